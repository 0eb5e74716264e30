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
#include <optional>
#include <vector>

namespace zv {

namespace {

// Where a game's own web view keeps its storage and caches, apart from the launcher's.
constexpr std::string_view kWebGameDataFolder = "web-games";

// What a game keeps (its cookies, a signed-in session) is the user's alone: its folder is
// closed to everyone else, whatever mode an older launcher or the umask gave it, and the
// disk must show it so. A folder that can't be closed is not used.
void close_to_others(OwnFolder& folder) {
    const std::error_code error = beneath::set_made_mode(folder.fd.get(), 0700, true);
    if (!error) return;
    folder.refusal = error == beneath::shown_to_others()
                         ? shown_to_others_words(folder.path)
                         : path_text(folder.path) + " couldn't be closed to other users: " + disk_error_words(error);
    folder.error = error;
    folder.fd = {};
}

// "web-games/<slug>" beneath the judged folder `base`; what was set aside on the way is
// added to `set_aside` as "<folder> to <kept>".
OwnFolder open_game_folder(OwnFolder base, const std::string& slug, std::vector<std::string>& set_aside) {
    OwnFolder folder = std::move(base);
    for (const std::string& name : {std::string(kWebGameDataFolder), slug}) {
        if (!folder) break;
        std::filesystem::path kept;
        folder = renew_own_subfolder(folder.fd.get(), folder.path, name, kept);
        if (!kept.empty()) set_aside.push_back(path_text(folder.path) + " to " + path_text(kept));
        if (folder) close_to_others(folder);
    }
    if (!folder && folder.refusal.empty()) folder.refusal = path_text(folder.path) + " " + open_failure_words(ENOENT);
    return folder;
}

}  // namespace

WebGameStorage open_web_game_storage(const AppState& state, const std::string& slug) {
    WebGameStorage out;
    // Both judged from "/" now, as they are handed over: the engine opens them by path, and
    // a folder judged at an earlier time may have been swapped since.
    for (const auto* home : {&state.data_dir, &state.cache_dir}) {
        OwnFolder folder = open_game_folder(open_own_folder(*home, true), slug, out.set_aside);
        if (!folder) {
            out.refusal = folder.refusal;
            out.data_dir.clear();
            return out;
        }
        (home == &state.data_dir ? out.data_dir : out.cache_dir) = folder.path;
    }
    // Every folder on these paths, from "/" down, was just judged to be root's or the
    // user's and changeable by nobody else, so no other user can put anything else at
    // these paths before the engine opens them.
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
    if (!storage.refusal.empty()) {
        settings.notice = "Nothing of this game is kept: its saves, settings and sign-in are gone once this window "
                          "closes. The folder " + storage.refusal + ".";
    }
    return settings;
}

std::optional<json> web_game_notice(const std::string& name, const WebGameStorage& storage) {
    std::vector<std::string> lines;
    for (const std::string& moved : storage.set_aside) {
        lines.push_back("The folder " + moved + " was set aside whole, as other users could change it; a new one only you can open was made");
    }
    if (!storage.refusal.empty()) {
        lines.push_back("The folder " + storage.refusal +
                        ", so the game plays with nothing kept: its saves, settings and sign-in are gone once its window closes");
    }
    if (lines.empty()) return std::nullopt;
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : ". ") + line;
    const std::string title = storage.refusal.empty() ? "A folder of " + name + " was set aside"
                                                      : "Your progress in " + name + " can't be kept";
    return json{{"stay", true}, {"text", text}, {"title", title}};
}

Task<Result<void>> play_web(App& app, std::string slug, std::string title, std::string url) {
    if (!is_valid_slug(slug)) co_return AppError{"bad_slug", "Invalid game id", 0};
    auto link = url::parse(url);
    if (!link || (link->scheme != "https" && link->scheme != "http")) co_return AppError{"bad_url", "Invalid play link", 0};

    const WebGameStorage storage = open_web_game_storage(app.state(), slug);
    for (const std::string& moved : storage.set_aside) {
        std::fprintf(stderr, "[play] %s: a folder others could change was set aside whole: %s\n", slug.c_str(), moved.c_str());
    }
    if (!storage.refusal.empty()) {
        std::fprintf(stderr, "[play] %s keeps nothing: the folder %s\n", slug.c_str(), storage.refusal.c_str());
    }
    const std::optional<json> notice = web_game_notice(title.empty() ? slug : title, storage);
    WebGameWindowSettings settings = web_game_window_settings(slug, title, link->href(), storage);

    // Runs on the UI thread once the new window exists, before any of its events: the
    // session starts here, so its end can never come before its start.
    auto on_opened = [&app, slug, notice]() -> WebGameWindowHandler {
        const auto started = std::chrono::steady_clock::now();
        app.state().running.with([&](auto& running) { running[slug] = started; });
        json running{{"running", true}, {"slug", slug}};
        // At every play while the reason lasts, and kept on the page until read.
        if (notice) running["notice"] = *notice;
        app.emit(kGameRunningEvent, running);
        return [&app, slug, started](WebGameWindowEvent event) {
            on_web_game_window_event(app, slug, started, event, std::chrono::steady_clock::now());
        };
    };
    auto opening = app.open_web_game_window(std::move(settings), std::move(on_opened));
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
