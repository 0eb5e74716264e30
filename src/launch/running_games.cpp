#include "launch/running_games.h"

#include "disk/file_lock.h"
#include "disk/own_files.h"
#include "ground/json.h"
#include "ground/slug.h"
#include "host/app.h"
#include "launch/game_process.h"
#include "launch/play_native.h"
#include "launch/playtime.h"
#include "state/files.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

fs::path running_path(const AppState& state) { return state.data_dir / kRunningGamesFile; }

// This boot's id: a process of an earlier boot is never this one, whatever its numbers.
const std::string& boot_id() {
    static const std::string id = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(file, text);
        return text;
    }();
    return id;
}

std::optional<std::map<std::string, NativeSession>> parse_running(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    std::map<std::string, NativeSession> out;
    for (const auto& [slug, entry] : value->items()) {
        if (!is_valid_slug(slug) || !entry.is_object()) continue;
        const auto pid = entry.find("pid");
        const auto start = entry.find("start");
        const auto boot = entry.find("boot");
        const auto counted = entry.find("counted");
        if (pid == entry.end() || !pid->is_number_unsigned() || start == entry.end() || !start->is_number_unsigned() ||
            boot == entry.end() || !boot->is_string() || counted == entry.end() || !counted->is_number_integer()) {
            continue;
        }
        const auto pid_value = pid->get<std::uint64_t>();
        if (pid_value == 0 || pid_value > 0x3fffffff) continue;
        NativeSession session;
        session.process = ProcessIdentity{static_cast<pid_t>(pid_value), start->get<std::uint64_t>(), boot->get<std::string>()};
        session.counted = Clock::time_point(std::chrono::nanoseconds(counted->get<std::int64_t>()));
        out[slug] = session;
    }
    return out;
}

// The file's entries; nothing when it could not be read (a failed look is no answer, and
// nothing is written over it then).
std::optional<std::map<std::string, NativeSession>> read_running(const AppState& state) {
    OwnFile file = read_own_file(running_path(state), kRecordFileCap, "[play]");
    if (file.error) return std::nullopt;
    if (!file.bytes) return std::map<std::string, NativeSession>{};
    return parse_running(*file.bytes).value_or(std::map<std::string, NativeSession>{});
}

// Applies `change` to the file's entries under its lock, and writes them back (no file
// when none is left). False when the file could not be changed (logged).
bool change_running(AppState& state, const std::function<void(std::map<std::string, NativeSession>&)>& change) {
    OwnLock lock = lock_own_file(state.data_dir, std::string(kRunningGamesLockFile));
    if (!lock) {
        std::fprintf(stderr, "[play] running games not saved: %s\n", lock.failure.words.c_str());
        return false;
    }
    auto entries = read_running(state);
    if (!entries) return false;
    change(*entries);
    OwnChange changed;
    if (entries->empty()) {
        changed = delete_own_file(running_path(state));
    } else {
        json object = json::object();
        for (const auto& [slug, session] : *entries) {
            object[slug] = json{{"pid", static_cast<std::uint64_t>(session.process.pid)},
                                {"start", session.process.start},
                                {"boot", session.process.boot},
                                {"counted", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                          session.counted.time_since_epoch())
                                                                          .count())}};
        }
        changed = write_own_file(running_path(state), dump_json(object));
    }
    if (changed) {
        std::fprintf(stderr, "[play] running games not saved: %s\n", changed.words.c_str());
        return false;
    }
    return true;
}

// Watches the session's process (open as `process`) until it ends, then ends the session.
void watch(App& app, const std::string& slug, std::shared_ptr<GameProcess> process, const NativeSession& session) {
    app.runtime().spawn_task("game watcher", [&app, slug, process, session] {
        return watch_game_process(app, slug, process, session);
    });
}

}  // namespace

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // "pid (name) state ppid …": the name may hold anything, so the fields are counted
    // after its last ")"; the state is the 3rd field, the start the 22nd.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || boot_id().empty()) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
    std::string field;
    for (int index = 4; index < 22 && fields >> field; ++index) {
    }
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return ProcessIdentity{pid, start, boot_id()};
}

std::map<std::string, NativeSession> load_running_games(const AppState& state) {
    return read_running(state).value_or(std::map<std::string, NativeSession>{});
}

void remember_running_game(AppState& state, const std::string& slug, const NativeSession& session) {
    (void)change_running(state, [&](auto& entries) { entries[slug] = session; });
}

void forget_running_game(AppState& state, const std::string& slug, const ProcessIdentity& process) {
    (void)change_running(state, [&](auto& entries) {
        if (auto it = entries.find(slug); it != entries.end() && it->second.process == process) entries.erase(it);
    });
}

void resume_running_games(App& app) {
    AppState& state = app.state();
    const auto entries = read_running(state);
    if (!entries || entries->empty()) return;
    std::vector<std::string> ended;
    for (const auto& entry : *entries) {
        const std::string& slug = entry.first;
        const NativeSession& session = entry.second;
        // The descriptor first: once it is open, a process found with the same id and start
        // is the one it names.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, session.process.pid, 0));
        const auto now = identify_process(session.process.pid);
        if (pidfd < 0 || !now || *now != session.process) {
            if (pidfd >= 0) ::close(pidfd);
            ended.push_back(slug);
            continue;
        }
        state.running.with([&](auto& running) { running[slug] = session.counted; });
        state.native_sessions.with([&](auto& sessions) { sessions[slug] = session; });
        watch(app, slug, std::make_shared<GameProcess>(session.process.pid, pidfd), session);
    }
    if (ended.empty()) return;
    // A game whose process is gone, or whose id another process has now, ended unseen: its
    // playtime up to the last close was kept then.
    (void)change_running(state, [&](auto& now) {
        for (const auto& slug : ended) {
            if (auto it = now.find(slug); it != now.end() && it->second.process == entries->at(slug).process) now.erase(it);
        }
    });
}

void keep_native_sessions_at_exit(AppState& state) {
    const auto sessions = state.native_sessions.with([](auto& open) { return std::exchange(open, {}); });
    for (const auto& open : sessions) {
        const std::string& slug = open.first;
        NativeSession session = open.second;
        const auto now = Clock::now();
        const std::uint64_t seconds = whole_seconds_between(session.counted, now);
        session.counted = now;
        // Counted so first: a kill before the seconds are kept loses them, never counts
        // them twice. Not written down, the next start counts them from the old instant.
        if (!change_running(state, [&](auto& entries) { entries[slug] = session; })) continue;
        keep_playtime_at_exit(state, slug, seconds);
    }
}

Task<void> end_native_session(App& app, std::string slug, NativeSession session) {
    AppState& state = app.state();
    state.native_sessions.with([&](auto& open) {
        if (auto it = open.find(slug); it != open.end() && it->second.process == session.process) open.erase(it);
    });
    const std::uint64_t seconds = whole_seconds_since(session.counted);
    auto recording = record_playtime(app, slug, seconds);
    co_await std::move(recording);
    // After the seconds are kept: a kill in between leaves an entry whose process is gone,
    // which the next start drops without counting.
    forget_running_game(state, slug, session.process);
}

}  // namespace zv
