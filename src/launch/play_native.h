// Native play sessions: `play_game` starts an installed game's executable and
// `watch_game_process` ends the session when that process exits.
#pragma once

#include "ground/app_error.h"
#include "host/runtime.h"
#include "launch/game_process.h"
#include "state/app_state.h"

#include <chrono>
#include <memory>
#include <string>

namespace zv {

class App;

// Quick command (UI thread): checks, in order, the slug, a session already running, a
// pending download, the install record, its `exec` and the file it names; then starts the
// game, marks it running, emits "game://running" and hands the child to its watcher.
// Answers as soon as the process has started.
Result<void> play_game(App& app, std::string slug);

// Waits for the child to end, then ends the session (end_native_session): its whole
// seconds are recorded and the game leaves the running-games file.
Task<void> watch_game_process(App& app, std::string slug, std::shared_ptr<GameProcess> child, NativeSession session);

}  // namespace zv
