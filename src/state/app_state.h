// The one shared state of the program (`AppState`) and the records it holds:
// Settings, Auth, InstallRecord, the download queue records and the mock's store.
// Readers and writers of the persisted records live in state/records.h.
#pragma once

#include "ground/json.h"
#include "host/runtime.h"
#include "state/kept_folder.h"
#include "state/locked.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zv {

class App;
class HttpClient;
class ServiceTransport;

struct Settings {
    std::string install_dir;
    bool auto_update_games = true;
    std::string api_base;
    bool operator==(const Settings&) const = default;
};

struct Auth {
    std::string token;
    json user;  // the service's user object as returned (may be null)
};

struct InstallRecord {
    std::string slug;
    std::string title;
    std::string version;
    std::int64_t build_id = 0;
    std::string platform;
    std::string arch;
    std::string kind;
    std::string exec;
    std::string installed_at;
    std::uint64_t size = 0;
    std::string dir;
    bool operator==(const InstallRecord&) const = default;
};

// Flags shared between a queued or active download and the commands.
struct DownloadControl {
    std::atomic<bool> paused{false};
    std::atomic<bool> cancelled{false};
};

// One row of the download panel; also the payload of "dl://progress".
struct DownloadEntry {
    std::string slug;
    std::string title;
    std::string version;
    std::string phase;  // queued, downloading, paused, verifying, installing, error, done, cancelled
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::uint64_t bps = 0;
    std::optional<std::string> error;
    bool update = false;
};

struct QueuedDownload {
    std::string slug;
    std::string title;
    std::string version;
    json build;
    std::shared_ptr<DownloadControl> control;
    // The install root the worker's last attempt wrote the partial file under; empty
    // before the first attempt. A cancel removes the files there too.
    std::filesystem::path part_root{};
};

struct ActiveDownload {
    std::string slug;
    std::shared_ptr<DownloadControl> control;
};

struct DownloadQueue {
    std::deque<QueuedDownload> queue;
    std::vector<DownloadEntry> entries;
    std::optional<ActiveDownload> active;
};

// In-memory state of the development service mock.
struct FixtureStore {
    bool loaded = false;
    std::vector<json> library;
    std::uint32_t device_polls = 0;
};

// Calls from a lower layer into a higher one, set once by the setup step before any
// command runs (tests set the ones they need). An unset hook does nothing.
struct AppHooks {
    // The request core's 401 rule: forget the sign-in and tell the page.
    std::function<void(App&)> sign_out;
    // Sends the playtime kept in "pending-playtime.json" (after every sign-in).
    std::function<Task<void>(App&)> flush_pending_playtime;
};

// The in-memory side of "pending-playtime.json": this process's changes that the file
// does not hold yet (a write failed): seconds to add, and seconds reported that are still
// to be taken off. Each write of the file reads it under its lock file, applies them and
// writes it back, so that other processes' seconds stay. Its lock serialises this
// process's changes.
struct PendingPlaytime {
    std::unordered_map<std::string, std::uint64_t> added;
    std::unordered_map<std::string, std::uint64_t> sent;
};

// A process as the system shows it: its id, its start (clock ticks after boot, from
// /proc/<pid>/stat) and the boot it runs in. An id alone may name another process later.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::string boot;
    bool operator==(const ProcessIdentity&) const = default;
};

// A native game being played: its process, and the instant (monotonic clock, the same in
// every process of one boot) up to which its playtime has been counted.
struct NativeSession {
    ProcessIdentity process;
    std::chrono::steady_clock::time_point counted;
};

struct AppState {
    std::filesystem::path config_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path data_dir;
    std::filesystem::path default_install_root;
    // cache_dir, judged once and kept open by the caches.
    KeptFolder cache_folder;

    RwLocked<Settings> settings;
    RwLocked<std::optional<Auth>> auth;

    std::shared_ptr<HttpClient> http;           // service requests and image fetches
    std::shared_ptr<HttpClient> download_http;  // game builds
    std::shared_ptr<ServiceTransport> service;  // the service's answerer (HTTP, or the mock)
    AppHooks hooks;

    std::optional<std::string> api_override;
    std::optional<std::filesystem::path> fixtures_dir;

    Locked<FixtureStore> fixture_store;
    RwLocked<std::unordered_map<std::string, InstallRecord>> installs;
    // What installs.json held for each slug when this process last read or wrote it: the
    // slugs whose record (folder) differs from it are this process's changes not yet saved.
    Locked<std::unordered_map<std::string, std::string>> installs_saved;
    std::atomic<bool> installs_save_retrying{false};  // keep_saving_installs runs
    // By slug: where the last installation kept the user's files that its build displaced,
    // until "game://installed" tells the page.
    Locked<std::unordered_map<std::string, json>> kept_files;
    Locked<DownloadQueue> downloads;
    WakeSignal download_wake;
    Locked<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> running;
    // The sign-in was told once that it isn't saved, its folder's disk showing it to others.
    std::atomic<bool> auth_unsaved_told{false};
    // The native games of `running` whose process this launcher watches.
    Locked<std::unordered_map<std::string, NativeSession>> native_sessions;
    Locked<std::unordered_map<std::string, json>> updates;  // slug -> GameUpdate as returned
    Locked<std::unordered_set<std::string>> deferred_updates;
    Locked<std::vector<json>> pending_deep_links;  // LinkAction objects, oldest first
    Locked<std::optional<json>> launcher_update;   // the offer kept for launcher_install_update
    Locked<PendingPlaytime> pending_playtime;
    std::atomic<bool> playtime_flush_running{false};  // one flush at a time

    // What the page is told once, at its start (bootstrap's "notices"): a file of the user's
    // that was not used because it failed the trust rule ({"title", "text"}), and the files
    // of theirs a start-up recovery kept ({"kept", "slug", "title"}, as "game://installed"
    // says it after an install).
    Locked<std::vector<json>> startup_notices;

    std::atomic<std::uint64_t> device_flow_generation{0};
    std::atomic<bool> ui_ready{false};
};

// The absolute, lexically normal form of `path`: relative to the working folder when it is
// relative, "." and ".." taken off against what precedes them (nothing resolved through a
// link), no trailing separator. The form in which an install folder is judged and used.
std::filesystem::path absolute_normal(const std::filesystem::path& path);

// The trimmed `install_dir` when not empty (in its absolute_normal form: the folder that was
// judged), else `default_install_root`.
std::filesystem::path resolve_install_root(const AppState& state);

// The override, else the stored `api_base` when not empty, else the service's default.
std::string resolve_api_base(const AppState& state);

}  // namespace zv
