#include "lib/setup.h"

#include "auth/session.h"
#include "cache/image_trim.h"
#include "commands/settings_commands.h"
#include "config/app_context.h"
#include "deeplink/deeplink.h"
#include "disk/atomic_write.h"
#include "disk/file_lock.h"
#include "fixtures/fixture_service.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "host/app.h"
#include "worker/download_worker.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "launch/playtime.h"
#include "launch/running_games.h"
#include "lib/desktop_handler.h"
#include "net/http_client.h"
#include "net/service_transport.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "updates/game_updates.h"
#include "updates/launcher_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef ZV_DEFAULT_FIXTURES_DIR
#error "ZV_DEFAULT_FIXTURES_DIR must name the source tree's dev-fixtures folder"
#endif

namespace zv {

namespace fs = std::filesystem;

bool fixtures_enabled() {
    const char* value = std::getenv("ZORVANE_FIXTURES");
    if (!value) return false;
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "yes") == 0 || std::strcmp(value, "true") == 0;
}

std::optional<std::string> normalize_api_override(const char* value) {
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    std::string_view text = trim_unicode_whitespace(value);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
    return std::nullopt;
}

namespace {

// True when `root` is a folder that can be listed and holds at least one entry: a root
// that is missing, unreadable or empty (an unmounted disk's mount point) cannot show
// whether a game in it is gone.
bool root_is_visible(const fs::path& root) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return false;
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) found = false;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) found = true;
    }
    ::closedir(dir);
    return found;
}

// A listed install folder as the rebuild sees it: its record, or that it is gone (no
// usable record in a root that can be seen), or neither (`unseen`: the record or its root
// could not be looked at, or the rule refuses it, so the entry is kept as it was).
struct ListedFolder {
    std::optional<InstallRecord> record;
    bool unseen = false;
};

// False only when the look at `path` found nothing there: a look that failed knows of no
// absence (the entry is kept, the file not used is told with its reason).
bool maybe_at(const fs::path& path) {
    struct stat st {};
    std::error_code unseen;
    return beneath::stat_path(path, st, unseen) != 0;
}

// True when a placement of the game folder `normal` is journalled: another launcher is in
// the middle of swapping it, or the recovery below finishes it.
bool placement_journalled(const fs::path& normal) {
    return maybe_at(normal.parent_path() / kStagingFolder / (normal.filename().string() + std::string(kJournalSuffix)));
}

// The record of the game folder `folder` opened beneath the judged folder `game`; only a
// record that was read decides, every failed or refused look keeps the entry.
ListedFolder look_at_game(const GameFolder& game, const fs::path& folder) {
    ListedFolder out;
    const GameRecord read = read_game_record(game.dir.get(), folder);
    if (read.record) {
        out.record = read.record;
    } else if (read.error) {
        out.unseen = true;
        std::fprintf(stderr, "[install] kept as listed: %s can't be read: %s\n", path_text(folder / kInstallRecordFile).c_str(),
                     io_error_text(read.error).c_str());
    } else if (!read.why.empty()) {
        out.unseen = true;
        std::fprintf(stderr, "[install] kept as listed, not shown: %s\n", read.why.c_str());
    }
    return out;
}

ListedFolder look_at_listed_folder(const fs::path& folder) {
    ListedFolder out;
    fs::path normal = absolute_normal(folder);
    if (normal.filename().empty()) normal = normal.parent_path();
    const GameFolder game = open_game_folder(normal);
    if (game) return look_at_game(game, folder);
    if (game.missing()) {
        // Gone, unless a placement of it is journalled, or its root can't be seen (an
        // unmounted disk shows nothing of the games on it), or it is a link that leads
        // nowhere now (to a disk that is not there).
        out.unseen = game.leads_nowhere() || placement_journalled(normal) || !root_is_visible(normal.parent_path());
        if (game.leads_nowhere()) {
            std::fprintf(stderr, "[install] kept as listed: %s is a link to %s, which is not there\n", path_text(normal).c_str(),
                         path_text(game.target).c_str());
        }
        return out;
    }
    out.unseen = true;
    std::fprintf(stderr, "[install] kept as listed%s: %s\n", game.refused() ? ", not shown" : "", game.why.c_str());
    return out;
}

}  // namespace

InstallsAtStart start_installs(AppState& state) {
    InstallsAtStart out;
    rebuild_installs(state);
    // Placements a killed process left journalled are finished before the worker starts.
    out.leftovers = recover_installs(state);
    out.unsaved = static_cast<bool>(save_installs(state));
    // The queue is empty until the worker starts: the downloads of installed builds go.
    remove_installed_downloads(state);
    return out;
}

void rebuild_installs(AppState& state) {
    std::unordered_map<std::string, InstallRecord> installs;
    // Under the lock of installs.json, taken beneath the judged data folder: another
    // launcher's change between the read and the write below is not lost. Without the lock
    // (a data folder that fails the rule included: nothing is made, written or deleted
    // there), or without a readable file, the table is built but nothing is written (the
    // next save adds this process's entries).
    OwnLock lock = lock_own_file(state.data_dir, kInstallsLockFile);
    const fs::path path = state.data_dir / kInstallsFile;
    if (lock) remove_dead_temp_files_at(lock.folder.fd.get(), kInstallsFile);  // of a save that was killed
    InstallsTable listed = read_installs_table(path);
    json kept = json::object();  // entries whose folder could not be looked at

    for (const auto& [slug, folder] : listed.table.items()) {
        if (!folder.is_string()) continue;
        ListedFolder found = look_at_listed_folder(fs::path(folder.get<std::string>()));
        if (found.record) installs[found.record->slug] = std::move(*found.record);
        else if (found.unseen) kept[slug] = folder;
    }

    // Game folders in the install root that installs.json does not list are found again.
    // Names beginning with "." (.downloads, .staging, .trash) are never games. Only game
    // folders and records of the user's own that nobody else can change count.
    // The root is judged once, from "/" down, and listed and read beneath that descriptor.
    const fs::path root = resolve_install_root(state);
    if (PathCheck judged = open_trusted_path(root)) {
        std::vector<std::string> names;
        (void)beneath::for_each_entry(judged.fd.get(), "", [&](std::string_view name, bool) { names.emplace_back(name); });
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '.') continue;
            const fs::path folder = absolute_normal(root) / name;
            const GameFolder game = open_game_folder_at(judged.fd.get(), folder);
            if (!game) continue;
            if (auto record = read_game_record(game.dir.get(), folder).record) installs.try_emplace(record->slug, std::move(*record));
        }
    }

    std::unordered_map<std::string, std::string> written;
    json table = std::move(kept);
    for (const auto& [slug, record] : installs) {
        table[slug] = record.dir;
        written.emplace(slug, record.dir);
    }
    state.installs.set(std::move(installs));
    if (!lock || listed.error) return;
    if (listed.present && listed.usable && table == listed.table) {
        state.installs_saved.set(std::move(written));
    } else if (listed.folder && set_installs_folder_aside(lock.folder.fd.get(), path)) {
        return;
    } else if (!write_atomic_at(lock.folder.fd.get(), kInstallsFile, dump_json(table, 2), true)) {
        state.installs_saved.set(std::move(written));
    }
}

namespace {

Result<std::shared_ptr<HttpClient>> build_client(HttpClientConfig config, const char* what) {
    try {
        auto client = HttpClient::create(std::move(config));
        if (client) return client;
        return AppError{"http_client", std::string(what) + ": could not be created", 0};
    } catch (const std::exception& e) {
        return AppError{"http_client", std::string(what) + ": " + e.what(), 0};
    }
}

std::optional<fs::path> fixtures_dir_from_env() {
    const char* value = std::getenv("ZORVANE_FIXTURES_DIR");
    if (value && is_valid_utf8(value)) return fs::path(value);
    return fs::path(ZV_DEFAULT_FIXTURES_DIR);
}

void ensure_desktop_handler(App& app, const fs::path& data_home) {
    auto executable = current_executable();
    if (!executable) return;
    SchemeHandlerSetup setup;
    setup.executable = *executable;
    if (const char* appimage = std::getenv("APPIMAGE")) setup.appimage = std::string(appimage);
    setup.data_home = data_home;
    setup.product_name = app.context().product_name;
    setup.schemes = app.context().schemes;
    (void)ensure_scheme_handler(setup);
}

// Test seam, fixtures mode only: ZORVANE_TEST_KILL_AT="<step>[:<n>]" kills the process
// with SIGKILL when a placement or an uninstall reaches the n-th (default first) step of
// that name (see placement/journal.h for the names: "journal", "move", "remove-old",
// "file-list", "record", "installs", ...), so that an end-to-end test can interrupt an
// update at a known point instead of racing a timer.
void install_test_stop_hook(bool fixtures) {
    const char* value = std::getenv("ZORVANE_TEST_KILL_AT");
    if (!fixtures || !value || !*value) return;
    std::string step(value);
    long count = 1;
    if (const std::size_t colon = step.find(':'); colon != std::string::npos) {
        count = std::max(1L, std::strtol(step.c_str() + colon + 1, nullptr, 10));
        step.resize(colon);
    }
    auto seen = std::make_shared<std::atomic<long>>(0);
    journal_testing::set_step_hook([step, count, seen](std::string_view reached) {
        if (reached == step && seen->fetch_add(1) + 1 == count) ::kill(::getpid(), SIGKILL);
    });
}

// The jobs that run beside the page. Each gets the application handle and is not awaited;
// starting them is cheap (a task or a job is queued, nothing runs here).
void start_background_jobs(App& app) {
    // Games an earlier launcher started that still run are running again, and the
    // sessions open when this launcher ends are kept.
    {
        FileLock::NoWait no_wait_on_the_ui_thread;
        resume_running_games(app);
    }
    app.listen(std::string(kAppExitingEvent), [&app](const std::string&) { keep_native_sessions_at_exit(app.state()); });

    // Tasks on the runtime, in this order: the download worker, the game-update loop and
    // the launcher-update check; then the image-cache trim on the blocking pool.
    app.runtime().spawn_task("download worker", [&app] { return run_download_worker(app); });

    // The game-update loop; after each check it sends the pending playtime.
    app.runtime().spawn_task("game update loop", [&app] { return run_update_loop(app, flush_pending_playtime); });

    app.runtime().spawn_blocking("image cache trim", [&app] { trim_image_cache(app); });
    // The launcher's own update check: once, 3 seconds after set-up.
    app.runtime().spawn_task("launcher update check", [&app] { return updates::run_startup_launcher_check(app); });
}

}  // namespace

namespace {

// Makes the launcher's three folders where they are missing, each beneath a folder that
// passes the trust rule. One of the user's own that others could change (left so by an
// older version, or by the umask) is set aside whole beside it and made afresh: nothing in
// it can be trusted, so nothing in it is read, touched or deleted, and the page is told
// once, naming both, until the notice is closed. A folder that fails otherwise is logged
// with its path and the rule, and the page is told once: nothing is written there while
// the launcher runs.
void make_own_folders(const UserDirs& dirs, std::vector<json>& notices) {
    struct Folder {
        const fs::path* path;
        const char* title;
        const char* kept;
        const char* set_aside_title;
        const char* fresh;
    };
    const Folder folders[] = {
        {&dirs.config_dir, "Your settings and sign-in can't be saved", "settings and a sign-in last until the launcher closes",
         "Your settings folder was set aside", "the launcher uses its default settings and you sign in again"},
        {&dirs.cache_dir, "The cache can't be used", "pages and images are fetched again each time", "The cache folder was set aside",
         "pages and images are fetched again"},
        {&dirs.data_dir, "Your games list and playtime can't be saved", "changes to them last until the launcher closes",
         "Your data folder was set aside", "your games list is made again from the games in the install folder"},
    };
    for (const Folder& folder : folders) {
        fs::path kept;
        OwnFolder made = renew_own_folder(*folder.path, kept);
        const std::string moved = kept.empty() ? std::string()
                                               : "The folder " + path_text(*folder.path) + " was set aside whole as " + path_text(kept) +
                                                     ", as other users could change it";
        if (!kept.empty()) {
            std::fprintf(stderr, "[setup] a folder others could change was set aside whole: %s to %s\n", path_text(*folder.path).c_str(),
                         path_text(kept).c_str());
        }
        if (made) {
            if (!kept.empty()) {
                notices.push_back(json{{"stay", true},
                                       {"title", folder.set_aside_title},
                                       {"text", moved + "; a new one only you can open was made, so " + folder.fresh}});
            }
            continue;
        }
        if (made.missing) continue;
        std::fprintf(stderr, "[setup] nothing is written in %s: the folder %s\n", path_text(*folder.path).c_str(), made.refusal.c_str());
        json notice{{"title", folder.title},
                    {"text", (kept.empty() ? "The launcher writes nothing in " : moved + ", but the launcher writes nothing in ") +
                                 path_text(*folder.path) + ": the folder " + made.refusal + ", so " + folder.kept}};
        if (!kept.empty()) notice["stay"] = true;
        notices.push_back(std::move(notice));
    }
}

}  // namespace

Result<void> setup_app(App& app) {
    // The setup step runs on the UI thread before the window shows: a lock file another
    // process holds is never waited for here. What needs it is done later (installs.json
    // is saved again in the background) or skipped (the clean-up of dead temporary files).
    FileLock::NoWait no_wait_on_the_ui_thread;
    const bool fixtures = fixtures_enabled();

    auto dirs = resolve_user_dirs(fixtures);
    if (!dirs) return dirs.error();

    // Read by the trust rule: a file that fails is not used (logged), and the page is told.
    std::vector<json> notices;
    make_own_folders(*dirs, notices);

    {
        // What a settings change that was killed left behind, under the settings' lock.
        OwnLock lock = lock_own_file(dirs->data_dir, commands::kSettingsLockFile);
        OwnFolder config = lock ? open_own_folder(dirs->config_dir, false) : OwnFolder{};
        if (config) remove_dead_temp_files_at(config.fd.get(), "settings.json");
    }
    const fs::path settings_path = dirs->config_dir / "settings.json";
    std::string settings_why;
    Settings settings = commands::read_own_settings(settings_path, settings_why).value_or(Settings{});
    // Told only when there was a file that was not used (not for a fresh home).
    if (!settings_why.empty() && maybe_at(settings_path)) {
        notices.push_back(json{{"title", "Your settings weren't used"},
                               {"text", path_text(settings_path) + " " + settings_why + ", so the launcher uses its default settings"}});
    }
    // An install folder that is not a full path, or has ".." in it, is refused here as a
    // change from the page is: the default install folder is used until another is chosen.
    if (auto refused = commands::install_dir_refusal(std::string(trim_unicode_whitespace(settings.install_dir)))) {
        std::fprintf(stderr, "[settings] %s: %s\n", path_text(settings_path).c_str(), refused->message.c_str());
        notices.push_back(json{{"title", "Your install folder wasn't used"},
                               {"text", refused->message + " (in " + path_text(settings_path) +
                                            "); the launcher uses its default install folder until you choose one in Settings"}});
        settings.install_dir.clear();
    }
    const fs::path auth_path = dirs->config_dir / "auth.json";
    OwnFile auth_file = read_own_file(auth_path, kRecordFileCap, "[auth]");
    std::optional<Auth> auth = auth_file.bytes ? parse_auth(*auth_file.bytes) : std::nullopt;
    if (!auth_file.why.empty() && maybe_at(auth_path)) {
        notices.push_back(json{{"title", "Your sign-in wasn't used"}, {"text", auth_file.sentence(auth_path) + ", so you are signed out"}});
    }

    HttpClientConfig http_config;
    http_config.user_agent = kUserAgent;
    http_config.connect_timeout = std::chrono::seconds(10);
    http_config.idle_connection_timeout = std::chrono::seconds(60);
    http_config.transparent_gzip = true;
    auto http = build_client(std::move(http_config), "http client");
    if (!http) return http.error();

    HttpClientConfig download_config;
    download_config.user_agent = kUserAgent;
    download_config.connect_timeout = std::chrono::seconds(15);
    download_config.read_timeout = std::chrono::seconds(45);
    download_config.idle_connection_timeout = std::chrono::seconds(90);
    download_config.transparent_gzip = false;
    download_config.receive_buffer_bytes = 512 * 1024;
    auto download_http = build_client(std::move(download_config), "download client");
    if (!download_http) return download_http.error();

    auto state = std::make_unique<AppState>();
    state->config_dir = dirs->config_dir;
    state->cache_dir = dirs->cache_dir;
    state->data_dir = dirs->data_dir;
    state->default_install_root = dirs->default_install_root;
    state->settings.set(std::move(settings));
    state->auth.set(std::move(auth));
    state->startup_notices.set(std::move(notices));
    state->http = std::move(*http);
    state->download_http = std::move(*download_http);
    state->api_override = normalize_api_override(std::getenv("ZORVANE_API"));
    if (fixtures) state->fixtures_dir = fixtures_dir_from_env();
    // The service's answerer is chosen once: the mock in fixtures mode, else HTTP.
    state->service = state->fixtures_dir ? make_fixture_transport(*state->fixtures_dir) : make_http_transport(state->http);
    state->hooks.sign_out = [](App& signed_in) { sign_out(signed_in); };
    state->hooks.flush_pending_playtime = [](App& signed_in) { return flush_pending_playtime(signed_in); };

    InstallsAtStart started = start_installs(*state);
    std::vector<fs::path> leftovers = std::move(started.leftovers);
    const bool unsaved = started.unsaved;

    app.manage_state(std::move(state));
    if (unsaved) keep_saving_installs(app);
    install_test_stop_hook(fixtures);
    if (!leftovers.empty()) {
        app.runtime().spawn_blocking("install leftovers", [leftovers] { delete_leftovers(leftovers); });
    }

    if (!fixtures) ensure_desktop_handler(app, dirs->data_home);

    if (auto links = startup_deep_links(app.args(), app.context().schemes); !links.empty()) {
        handle_launch_deep_links(app, links);
    }
    app.listen(std::string(kNewDeepLinkShellEvent), [&app](const std::string& payload) {
        try {
            handle_new_deep_links(app, payload);
        } catch (...) {
        }
    });

    start_background_jobs(app);
    return {};
}

}  // namespace zv
