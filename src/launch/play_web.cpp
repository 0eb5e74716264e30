#include "launch/play_web.h"

#include "ground/json.h"
#include "ground/slug.h"
#include "launch/playtime.h"
#include "state/app_state.h"
#include "url/url.h"

namespace zv {

namespace {

// Where a game's own web view keeps its storage and caches, apart from the launcher's.
constexpr std::string_view kWebGameDataFolder = "web-games";

}  // namespace

WebGameWindowSettings web_game_window_settings(const AppState& state, const std::string& slug,
                                               const std::string& title, std::string url) {
    WebGameWindowSettings settings;
    settings.label = std::string(kWebGameWindowPrefix) + slug;
    settings.title = title + std::string(kWebGameTitleSuffix);
    settings.url = std::move(url);
    settings.width = 1280;
    settings.height = 800;
    settings.min_width = 480;
    settings.min_height = 360;
    settings.background = {10, 12, 16, 255};
    settings.data_dir = state.data_dir / kWebGameDataFolder / slug;
    settings.cache_dir = state.cache_dir / kWebGameDataFolder / slug;
    return settings;
}

Task<Result<void>> play_web(App& app, std::string slug, std::string title, std::string url) {
    if (!is_valid_slug(slug)) co_return AppError{"bad_slug", "Invalid game id", 0};
    auto link = url::parse(url);
    if (!link || (link->scheme != "https" && link->scheme != "http")) co_return AppError{"bad_url", "Invalid play link", 0};

    // Runs on the UI thread once the new window exists, before any of its events: the
    // session starts here, so its end can never come before its start.
    auto on_opened = [&app, slug]() -> WebGameWindowHandler {
        const auto started = std::chrono::steady_clock::now();
        app.state().running.with([&](auto& running) { running[slug] = started; });
        app.emit(kGameRunningEvent, json{{"running", true}, {"slug", slug}});
        return [&app, slug, started](WebGameWindowEvent event) {
            on_web_game_window_event(app, slug, started, event, std::chrono::steady_clock::now());
        };
    };
    auto opening = app.open_web_game_window(web_game_window_settings(app.state(), slug, title, link->href()),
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
