// Playtime: the end of every play session (native or in a browser window) and the
// pending-playtime file, "pending-playtime.json" in the data directory, that keeps the
// seconds the service could not be told about yet (signed out, unreachable, refused).
#pragma once

#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv {

class App;
struct AppState;

inline constexpr std::string_view kPendingPlaytimeFile = "pending-playtime.json";
// The lock file (in the data folder) under which the pending file is read, changed and
// written, by every process that shares the folder.
inline constexpr std::string_view kPendingPlaytimeLockFile = "pending-playtime.lock";
// Held (without waiting for it) while a flush sends: a launcher whose flush finds it taken
// leaves the sending to the one that holds it, so that no entry is sent twice.
inline constexpr std::string_view kPlaytimeFlushLockFile = "pending-playtime.flush.lock";
inline constexpr std::string_view kGameRunningEvent = "game://running";
inline constexpr std::string_view kLibraryChangedEvent = "library://changed";

// slug -> seconds not yet reported.
using PendingPlaytimeMap = std::unordered_map<std::string, std::uint64_t>;

// The file as one JSON object of slug to unsigned 64-bit seconds, white space around it
// allowed; nothing when it is missing, unreadable, fails the trust rule (read_own_file,
// logged) or anything else (the file counts as absent).
std::optional<PendingPlaytimeMap> load_pending_playtime(const std::filesystem::path& path);
std::optional<PendingPlaytimeMap> parse_pending_playtime(std::string_view text);

// Ends a session: takes the game off the running map, emits "game://running" (running
// false, the seconds), reports the seconds (POST "/library/{slug}/played") or adds them to
// the pending file, emits "library://changed", and starts an update that was put off while
// the game ran. A session of 0 seconds is neither reported nor stored. Never fails.
Task<void> record_playtime(App& app, std::string slug, std::uint64_t seconds);

// Sends every entry of the pending file while signed in; an entry the service took leaves
// the file (seconds recorded while it was being sent, by any process, stay), an entry it refused stays
// whole for the next flush, an entry of 0 seconds leaves without a request, and the file
// goes once nothing is left. Emits "library://changed" when there was something to send.
// One flush runs at a time, in this process and among the processes sharing the data
// folder (a flush that finds another process's flush running sends nothing).
Task<void> flush_pending_playtime(App& app);

// The launcher is ending while a session is open: takes the game off the running map and
// adds the session's seconds to the pending file, at once and on the calling thread; no
// request, no event (they reach the service with the next flush).
void keep_playtime_at_exit(AppState& state, const std::string& slug, std::uint64_t seconds);

// Whole seconds from `start` to `now` on the monotonic clock, the fraction dropped; 0 when
// `now` is earlier.
std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point start,
                                    std::chrono::steady_clock::time_point now);
// The same up to the clock's present reading.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace zv
