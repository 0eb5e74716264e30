// Web play sessions: `play_web` opens a browser game in a window of its own, "play-<slug>";
// the session lasts from the window's opening to its destruction.
#pragma once

#include "ground/app_error.h"
#include "host/app.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zv {

inline constexpr std::string_view kWebGameWindowPrefix = "play-";
inline constexpr std::string_view kWebGameTitleSuffix = " - Zorvane Games";

// Task command: checks the slug and the play link (http or https), brings an open window
// of the game forward, or opens a new one, marks the game running and emits
// "game://running".
Task<Result<void>> play_web(App& app, std::string slug, std::string title, std::string url);

// The settings of a new window of the game.
WebGameWindowSettings web_game_window_settings(const AppState& state, const std::string& slug,
                                               const std::string& title, std::string url);

// The handler of one web-game window's events (UI thread), `now` being the clock's reading
// at the event: on its destruction, measures the session and starts `web_playtime_task`;
// when the launcher ends with the window open, adds the session's seconds to the pending
// file before returning; every other event is ignored.
void on_web_game_window_event(App& app, const std::string& slug, std::chrono::steady_clock::time_point started,
                              WebGameWindowEvent event, std::chrono::steady_clock::time_point now);

// Records the seconds of one closed web-game window.
Task<void> web_playtime_task(App& app, std::string slug, std::uint64_t seconds);

}  // namespace zv
