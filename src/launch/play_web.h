// Web play sessions: `play_web` opens a browser game in a window of its own, "play-<slug>";
// the session lasts from the window's opening to its destruction.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/app.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv {

inline constexpr std::string_view kWebGameWindowPrefix = "play-";
inline constexpr std::string_view kWebGameTitleSuffix = " - Zorvane Games";

// Task command: checks the slug and the play link (http or https), brings an open window
// of the game forward, or opens a new one, marks the game running and emits
// "game://running". A game whose folders fail the rule plays with nothing kept: its window
// says so at its top while it is open, and its "game://running" carries `notice`
// ({"stay", "text", "title"}, a notice the page keeps until read) at every such play; so
// does a play that set a folder aside.
Task<Result<void>> play_web(App& app, std::string slug, std::string title, std::string url);

// Where a browser game keeps its website data (cookies, local storage) and its caches:
// "web-games/<slug>" in the data and in the cache folder.
struct WebGameStorage {
    std::filesystem::path data_dir;   // both empty when nothing is kept
    std::filesystem::path cache_dir;
    // Why nothing is kept: "<folder> <why>" of the folder that failed, or the look that failed.
    std::string refusal;
    // Folders of the user's own that others could change, set aside whole on the way:
    // "<folder> to <folder>.kept-<n>" each.
    std::vector<std::string> set_aside;
};

// Makes and judges the game's two folders at each play, as the web engine is handed their
// paths: the data (cache) folder judged from "/", then "web-games" and "<slug>" beneath
// it, each made when missing, opened without following a link, the user's own that nobody
// else can change, and closed to others (0700, as the disk shows it). One of the user's
// own that others could change is set aside whole and made afresh (`set_aside`). When one
// fails, nothing is kept and `refusal` says why; nothing was made beneath it.
WebGameStorage open_web_game_storage(const AppState& state, const std::string& slug);

// The settings of a new window of the game, keeping its data in `storage` (or saying at its
// top why it keeps nothing).
WebGameWindowSettings web_game_window_settings(const std::string& slug, const std::string& title, std::string url,
                                               const WebGameStorage& storage);

// The page's notice of a play of the game `name` that keeps nothing or set a folder aside
// ({"stay": true, "text", "title"}); nothing for a play that keeps its data as before.
std::optional<json> web_game_notice(const std::string& name, const WebGameStorage& storage);

// The handler of one web-game window's events (UI thread), `now` being the clock's reading
// at the event: on its destruction, measures the session and starts `web_playtime_task`;
// when the launcher ends with the window open, adds the session's seconds to the pending
// file before returning; every other event is ignored.
void on_web_game_window_event(App& app, const std::string& slug, std::chrono::steady_clock::time_point started,
                              WebGameWindowEvent event, std::chrono::steady_clock::time_point now);

// Records the seconds of one closed web-game window.
Task<void> web_playtime_task(App& app, std::string slug, std::uint64_t seconds);

}  // namespace zv
