// Game updates: the periodic check that asks the service which installed games have a
// newer build, keeps the answer as the available updates and tells the page, and the start
// of one stored update as a queued download (deferred while the game runs).
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "state/app_state.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv {

class App;

inline constexpr std::chrono::milliseconds kFirstUpdateCheckDelay{4000};
inline constexpr std::chrono::milliseconds kUpdateCheckInterval{1800 * 1000};

// The update check's "installed" list: {slug, version} for every record with a version.
json build_installed_list(const std::unordered_map<std::string, InstallRecord>& installs);

// The version an update leads to: its build's non-empty "version", else its "to" text,
// else the empty text.
std::string update_target_version(const json& update);

// One check: reports the installed games with POST "/updates/check", replaces the
// available updates with the answer's updates that differ from what is installed, emits
// "updates://available" and, with `auto_update_games` on, starts every stored update.
// Returns the answer's list as received (every element), or the request's AppError (the
// available updates then stay as they were and no event is sent).
Task<Result<std::vector<json>>> fetch_game_updates(App& app);

// Turns the slug's stored update into a queued download, or defers it while the game
// runs. "no_update" when nothing is stored; enqueue_download's error otherwise.
// Quick: no network or disk work.
Result<void> start_game_update(App& app, std::string_view slug);

// What the update loop waits with; tests give a fake clock.
using UpdateLoopWait = std::function<Task<void>(std::chrono::milliseconds)>;
// What runs after each check (the pending-playtime flush).
using UpdateLoopAfterCheck = std::function<Task<void>(App&)>;

// The background check: 4 s after start, then 1800 s after each check and its
// `after_check` have ended. Results are dropped. Never returns (unless `wait` throws).
Task<void> run_update_loop(App& app, UpdateLoopAfterCheck after_check, UpdateLoopWait wait = {});

// The check started when automatic updates are switched on; its result is dropped.
Task<void> check_updates_after_settings(App& app);

}  // namespace zv
