// The download queue: the builds waiting for the download worker, the one it works on,
// and the rows of the page's download panel ("dl://progress"). Every operation holds the
// downloads lock only for a short copy or update; events are emitted and files deleted
// after it is released. The page's commands dl_pause, dl_cancel and dl_dismiss act here.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "state/app_state.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

class App;

inline constexpr std::string_view kDownloadProgressEvent = "dl://progress";
inline constexpr const char* kDownloadsFolder = ".downloads";

// A build's "id" when it is an integer that fits a signed 64-bit value (7.0, "7", null
// and 2^63 do not).
std::optional<std::int64_t> build_id_of(const json& build);
// A build's "size" when it is a non-negative integer, else 0.
std::uint64_t build_size_of(const json& build);

// Queues a build (or un-pauses the same build when it waits paused), emits its row and
// wakes the worker. Fails with "game_running" while the game runs and with "no_build"
// when the build has no usable "id".
Result<void> enqueue_download(App& app, std::string_view slug, std::string_view title, std::string_view version,
                              json build);

// True when the slug is active or has a queued item; rows are not consulted.
bool is_download_pending(App& app, std::string_view slug);
bool is_download_pending(AppState& state, std::string_view slug);

// The active download's control when its slug matches, else the first queued item's.
// Takes the downloads lock itself: the caller must not hold it.
std::shared_ptr<DownloadControl> find_download_control(AppState& state, std::string_view slug);

// Flags an active download cancelled (the worker reports it), drops queued items with
// their partial files, and otherwise removes the row and emits it as "cancelled".
void cancel_download(App& app, std::string_view slug);

// Removes every row of the slug; emits nothing.
void remove_download_entries(App& app, std::string_view slug);
void remove_download_entries(AppState& state, std::string_view slug);

// install_root/.downloads/"{slug}-{id}.part". The id counts 0 unless it fits a signed
// 64-bit integer. Characters a slug may not hold become "_", so the name never leaves
// the folder. No file is touched.
std::filesystem::path partial_download_path(const std::filesystem::path& install_root, std::string_view slug,
                                            const json& build);
// The metadata file beside a partial file: "x.part" -> "x.part.json".
std::filesystem::path partial_meta_path(const std::filesystem::path& part_path);

// Deletes the build's metadata file, then its partial file, inside .downloads only, in an
// install root that passes the trust rule (disk/trust.h), through the descriptors that
// were judged (a link in place of either folder is not followed); failures are ignored.
void remove_partial_download(const std::filesystem::path& install_root, std::string_view slug, const json& build);

// The install root holding the installed game `slug` (the folder holding the folder its
// record names, when that folder is "<root>/<slug>"); nothing when it is not installed.
std::optional<std::filesystem::path> game_install_root(AppState& state, std::string_view slug);

// Start-up, once the queue is known: deletes the partial file and its metadata file of
// every installed build (in the ".downloads" of the install root that holds the game's
// folder) that no queued or active download names: a download kept after its build was
// placed is of no further use. Only those two names, only regular files of this user's
// own, never through a link. Partial files of builds that are not installed stay, so that
// a later download of the same build resumes.
void remove_installed_downloads(AppState& state);

// Emits "dl://progress" with the row; a failed emit is dropped.
void emit_download_progress(App& app, const DownloadEntry& entry);

// Changes the slug's first row under the downloads lock and returns a copy of it, or
// nothing when the slug has no row.
template <class F>
std::optional<DownloadEntry> update_download_entry(AppState& state, std::string_view slug, F&& change) {
    return state.downloads.with([&](DownloadQueue& downloads) -> std::optional<DownloadEntry> {
        for (auto& entry : downloads.entries) {
            if (entry.slug == slug) {
                change(entry);
                return entry;
            }
        }
        return std::nullopt;
    });
}

// Pause: sets the slug's paused flag and shows its row "paused".
void pause_download(App& app, std::string_view slug);
// Un-pauses the slug's download, turns its row back to "queued" (emitted) and wakes the
// worker; nothing happens for a slug with no queued or active download.
void resume_download(App& app, std::string_view slug);
// Dismiss: removes the rows of a slug that is neither queued nor active.
void dismiss_download(App& app, std::string_view slug);

// The page's commands; each answers null.
void dl_pause(App& app, std::string slug);
void dl_cancel(App& app, std::string slug);
void dl_dismiss(App& app, std::string slug);

}  // namespace zv
