#include "launch/play_web.h"

#include "cache/json_cache.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "ground/json.h"
#include "ground/slug.h"
#include "launch/playtime.h"
#include "state/app_state.h"
#include "state/records.h"
#include "url/url.h"

#include <sys/stat.h>

#include <cstdio>

namespace zv {

namespace {

// Where a game's own web view keeps its storage and caches, apart from the launcher's.
constexpr std::string_view kWebGameDataFolder = "web-games";

// What a game keeps is the user's alone: its folder is closed to everyone else, whatever
// mode an older launcher or the umask gave it. A folder that can't be closed is not used.
void close_to_others(OwnFolder& folder) {
    struct stat st {};
    std::error_code error;
    if (::fstat(folder.fd.get(), &st) != 0) error = errno_code();
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.fd.get(), 0700) != 0) error = errno_code();
    if (!error) return;
    folder.refusal = path_text(folder.path) + " couldn't be closed to other users: " + disk_error_words(error);
    folder.error = error;
    folder.fd = {};
}

// "web-games/<slug>" beneath the judged folder `base`.
OwnFolder open_game_folder(OwnFolder base, const std::string& slug) {
    OwnFolder folder = std::move(base);
    for (const std::string& name : {std::string(kWebGameDataFolder), slug}) {
        if (!folder) break;
        folder = open_own_subfolder(folder.fd.get(), folder.path, name, true);
        if (folder) close_to_others(folder);
    }
    if (!folder && folder.refusal.empty()) folder.refusal = path_text(folder.path) + " " + open_failure_words(ENOENT);
    return folder;
}

}  // namespace

WebGameStorage open_web_game_storage(const AppState& state, const std::string& slug) {
    WebGameStorage out;
    OwnFolder data = open_game_folder(open_own_folder(state.data_dir, true), slug);
    if (!data) {
        out.refusal = data.refusal;
        return out;
    }
    OwnFolder cache = open_game_folder(open_cache_folder(state, true), slug);
    if (!cache) {
        out.refusal = cache.refusal;
        return out;
    }
    // The engine opens these by path: each folder on them, from "/" down, was just judged
    // to be root's or the user's and changeable by nobody else, so no other user can put
    // anything else at these paths before it does.
    out.data_dir = data.path;
    out.cache_dir = cache.path;
    return out;
}

WebGameWindowSettings web_game_window_settings(const std::string& slug, const std::string& title, std::string url,
                                               const WebGameStorage& storage) {
    WebGameWindowSettings settings;
    settings.label = std::string(kWebGameWindowPrefix) + slug;
    settings.title = title + std::string(kWebGameTitleSuffix);
    settings.url = std::move(url);
    settings.width = 1280;
    settings.height = 800;
    settings.min_width = 480;
    settings.min_height = 360;
    settings.background = {10, 12, 16, 255};
    settings.data_dir = storage.data_dir;
    settings.cache_dir = storage.cache_dir;
    return settings;
}

Task<Result<void>> play_web(App& app, std::string slug, std::string title, std::string url) {
    if (!is_valid_slug(slug)) co_return AppError{"bad_slug", "Invalid game id", 0};
    auto link = url::parse(url);
    if (!link || (link->scheme != "https" && link->scheme != "http")) co_return AppError{"bad_url", "Invalid play link", 0};

    const WebGameStorage storage = open_web_game_storage(app.state(), slug);
    if (!storage.refusal.empty()) {
        std::fprintf(stderr, "[play] %s keeps nothing: the folder %s\n", slug.c_str(), storage.refusal.c_str());
    }

    // Runs on the UI thread once the new window exists, before any of its events: the
    // session starts here, so its end can never come before its start.
    auto on_opened = [&app, slug, title, refusal = storage.refusal]() -> WebGameWindowHandler {
        const auto started = std::chrono::steady_clock::now();
        app.state().running.with([&](auto& running) { running[slug] = started; });
        json running{{"running", true}, {"slug", slug}};
        // Told once per game and reason: not at every play of it.
        if (!refusal.empty() &&
            app.state().web_storage_told.with([&](auto& told) { return told.insert(slug + '\n' + refusal).second; })) {
            running["notice"] = json{{"title", "Your progress in " + (title.empty() ? slug : title) + " can't be kept"},
                                     {"text", "The folder " + refusal +
                                                  ", so the game plays with nothing kept: its saves, settings and "
                                                  "sign-in are gone once its window closes"}};
        }
        app.emit(kGameRunningEvent, running);
        return [&app, slug, started](WebGameWindowEvent event) {
            on_web_game_window_event(app, slug, started, event, std::chrono::steady_clock::now());
        };
    };
    auto opening = app.open_web_game_window(web_game_window_settings(slug, title, link->href(), storage),
                                            std::move(on_opened));
    auto outcome = co_await std::move(opening);
    if (!outcome) co_return outcome.error();
    co_return Result<void>();
}

void on_web_game_window_event(App& app, const std::string& slug, std::chrono::steady_clock::time_point started,
                              WebGameWindowEvent event, std::chrono::steady_clock::time_point now) {
    // The process ends once this returns: no task would run, and there is no time for the
    // network. The seconds wait in the pending file for the next flush.
    if (event == WebGameWindowEvent::app_exiting) {
        keep_playtime_at_exit(app.state(), slug, whole_seconds_between(started, now));
        return;
    }
    // A close request is not intercepted: the window's destruction follows it.
    if (event != WebGameWindowEvent::destroyed) return;
    const std::uint64_t seconds = whole_seconds_between(started, now);
    app.runtime().spawn_task("web game playtime", [&app, slug, seconds] { return web_playtime_task(app, slug, seconds); });
}

Task<void> web_playtime_task(App& app, std::string slug, std::uint64_t seconds) {
    auto recording = record_playtime(app, std::move(slug), seconds);
    co_await std::move(recording);
}

}  // namespace zv
