// Native games that outlive the launcher: each game being played is written down in
// "running-games.json" in the data folder (its process as the system shows it, and the
// instant up to which its playtime was counted) from its start to its end. When the
// launcher ends while a game runs, that session's playtime up to then is kept as pending
// playtime; the next start shows a game whose very process still runs as running again,
// watches it, and counts its playtime from there to its end.
#pragma once

#include "host/runtime.h"
#include "state/app_state.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

class App;

inline constexpr std::string_view kRunningGamesFile = "running-games.json";
// Held while the file is read, changed and written.
inline constexpr std::string_view kRunningGamesLockFile = "running-games.lock";

// The process `pid` as the system shows it now; nothing when there is none (or it has
// ended and waits to be reaped).
std::optional<ProcessIdentity> identify_process(pid_t pid);

// The entries of the file (slug -> session); entries that are not one are skipped.
std::map<std::string, NativeSession> load_running_games(const AppState& state);

// Writes the game's session into the file (under its lock): its process and the instant
// counted so far. Failures are logged: the game plays on.
void remember_running_game(AppState& state, const std::string& slug, const NativeSession& session);

// Takes the game out of the file, only while the entry is of that process.
void forget_running_game(AppState& state, const std::string& slug, const ProcessIdentity& process);

// At start: each game of the file whose very process still runs (its id, its start and
// its boot) is running again, watched to its end; the others leave the file.
void resume_running_games(App& app);

// The launcher ends: each native session still open is counted up to now, written down as
// counted so, and its seconds kept as pending playtime (in this order: a kill in between
// never counts them twice).
void keep_native_sessions_at_exit(AppState& state);

// Ends a native session when its process has ended: its seconds since the instant counted
// are recorded (record_playtime), then the game leaves the file.
Task<void> end_native_session(App& app, std::string slug, NativeSession session);

}  // namespace zv
