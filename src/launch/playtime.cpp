#include "launch/playtime.h"

#include "api/api_request.h"
#include "disk/file_lock.h"
#include "disk/own_files.h"
#include "ground/json.h"
#include "ground/slug.h"
#include "host/app.h"
#include "state/app_state.h"
#include "state/files.h"
#include "updates/game_updates.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();

fs::path pending_path(const AppState& state) { return state.data_dir / kPendingPlaytimeFile; }

bool is_signed_in(const AppState& state) {
    return state.auth.read([](const std::optional<Auth>& auth) { return auth.has_value(); });
}

void add_seconds(std::uint64_t& to, std::uint64_t seconds) { to = to > kMaxSeconds - seconds ? kMaxSeconds : to + seconds; }


// The file's entries: none when it is missing or counts as absent (not the user's own
// regular file that nobody else can change, in folders nobody else can change (logged),
// too large, not a table of seconds); `error` when it could not be read.
PendingPlaytimeMap read_pending(const fs::path& path, std::error_code& error) {
    OwnFile file = read_own_file(path, kRecordFileCap, "[playtime]");
    if (file.error) {
        error = file.error;
        return {};
    }
    if (!file.bytes) return {};
    return parse_pending_playtime(*file.bytes).value_or(PendingPlaytimeMap{});
}

// The entries with this process's unwritten changes applied.
void apply_changes(PendingPlaytimeMap& entries, const PendingPlaytime& pending) {
    for (const auto& [slug, seconds] : pending.added) add_seconds(entries[slug], seconds);
    for (const auto& [slug, seconds] : pending.sent) {
        auto it = entries.find(slug);
        if (it != entries.end()) it->second = it->second > seconds ? it->second - seconds : 0;
    }
}

// The seconds still to report: the file with the changes it does not hold yet. Nothing
// when the file could not be read. The caller holds the pending lock.
std::optional<PendingPlaytimeMap> current_pending(const AppState& state, const PendingPlaytime& pending) {
    std::error_code error;
    PendingPlaytimeMap entries = read_pending(pending_path(state), error);
    if (error) return std::nullopt;
    apply_changes(entries, pending);
    return entries;
}

// Writes this process's changes into the file: under the lock file, reads it, applies
// them and writes it back (compact JSON, or no file when nothing is left). A failure keeps
// the changes for the next write. The caller holds the pending lock.
void write_pending(const AppState& state, PendingPlaytime& pending) {
    std::error_code error;
    OwnLock lock = lock_own_file(state.data_dir, std::string(kPendingPlaytimeLockFile));
    if (!lock) {
        std::fprintf(stderr, "[playtime] not saved yet: %s\n", lock.failure.words.c_str());
        return;
    }
    PendingPlaytimeMap entries = read_pending(pending_path(state), error);
    if (error) return;
    apply_changes(entries, pending);
    // An entry whose seconds were all sent goes; so does one of 0 seconds that was sent.
    for (const auto& [slug, seconds] : pending.sent) {
        if (auto it = entries.find(slug); it != entries.end() && it->second == 0) entries.erase(it);
    }
    // Only beneath a data folder that passes the rule; in one that fails the seconds stay
    // in memory, to be sent by the next flush.
    OwnChange changed;
    if (entries.empty()) {
        changed = delete_own_file(pending_path(state));
    } else {
        json object = json::object();
        for (const auto& [slug, seconds] : entries) object[slug] = seconds;
        changed = write_own_file(pending_path(state), dump_json(object));
    }
    if (changed) {
        std::fprintf(stderr, "[playtime] not saved yet: %s\n", changed.words.c_str());
        return;
    }
    pending.added.clear();
    pending.sent.clear();
}

void add_pending(AppState& state, const std::string& slug, std::uint64_t seconds) {
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        add_seconds(pending.added[slug], seconds);
        write_pending(state, pending);
    });
}

Task<bool> report_played(App& app, const std::string& slug, std::uint64_t seconds) {
    auto request = api_post(app, "/library/" + slug + "/played", json{{"seconds", seconds}});
    auto answer = co_await std::move(request);
    co_return answer.ok();
}

// One pass of the flush; the caller makes sure no other pass runs.
Task<void> flush_once(App& app) {
    AppState& state = app.state();
    if (!is_signed_in(state)) co_return;
    // Another launcher sending (it holds the lock) is left to it, not waited for.
    std::optional<OwnLock> sending;
    {
        FileLock::NoWait no_wait;
        sending.emplace(lock_own_file(state.data_dir, std::string(kPlaytimeFlushLockFile)));
    }
    // Held by another launcher: it sends. A data folder that fails the rule holds no file
    // to share: the seconds kept in memory are sent without the lock.
    if (!*sending && sending->failure.error.value() != EPERM) co_return;
    auto snapshot = state.pending_playtime.with([&](PendingPlaytime& pending) { return current_pending(state, pending); });
    if (!snapshot || snapshot->empty()) co_return;

    // Finished entries: those sent, those of 0 seconds (nothing to tell), and those that can
    // never be sent (a key that is no slug would change the request's path).
    std::vector<std::string> finished;
    for (const auto& [slug, seconds] : *snapshot) {
        if (seconds == 0 || !is_valid_slug(slug)) {
            finished.push_back(slug);
            continue;
        }
        auto reporting = report_played(app, slug, seconds);
        if (co_await std::move(reporting)) finished.push_back(slug);
    }

    // A finished entry's seconds that were sent leave the file; seconds recorded meanwhile
    // (by this process or another) stay for the next flush.
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        for (const auto& slug : finished) {
            auto& sent = pending.sent[slug];
            sent = sent > kMaxSeconds - snapshot->at(slug) ? kMaxSeconds : sent + snapshot->at(slug);
        }
        write_pending(state, pending);
    });
    app.emit(kLibraryChangedEvent, json(nullptr));
}

}  // namespace

std::optional<PendingPlaytimeMap> parse_pending_playtime(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    PendingPlaytimeMap out;
    for (const auto& [slug, seconds] : value->items()) {
        if (!seconds.is_number_unsigned()) return std::nullopt;
        out[slug] = seconds.get<std::uint64_t>();
    }
    return out;
}

std::optional<PendingPlaytimeMap> load_pending_playtime(const fs::path& path) {
    OwnFile file = read_own_file(path, kRecordFileCap, "[playtime]");
    if (!file.bytes) return std::nullopt;
    return parse_pending_playtime(*file.bytes);
}

std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point start,
                                    std::chrono::steady_clock::time_point now) {
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    return whole_seconds_between(start, std::chrono::steady_clock::now());
}

void keep_playtime_at_exit(AppState& state, const std::string& slug, std::uint64_t seconds) {
    state.running.with([&](auto& running) { running.erase(slug); });
    if (seconds > 0) add_pending(state, slug, seconds);
}

Task<void> record_playtime(App& app, std::string slug, std::uint64_t seconds) {
    AppState& state = app.state();
    // First, so that the deferred update below no longer finds the game running.
    state.running.with([&](auto& running) { running.erase(slug); });
    app.emit(kGameRunningEvent, json{{"running", false}, {"seconds", seconds}, {"slug", slug}});

    if (seconds > 0) {
        bool reported = false;
        if (is_signed_in(state)) {
            auto reporting = report_played(app, slug, seconds);
            reported = co_await std::move(reporting);
        }
        if (!reported) add_pending(state, slug, seconds);
        app.emit(kLibraryChangedEvent, json(nullptr));
    }

    const bool deferred = state.deferred_updates.with([&](auto& slugs) { return slugs.erase(slug) > 0; });
    // The update put off while the game ran starts now; its outcome (an AppError such as
    // "no_update" included) is not looked at.
    if (deferred) (void)start_game_update(app, slug);
}

Task<void> flush_pending_playtime(App& app) {
    AppState& state = app.state();
    // A second flush waits for the running one, so that no entry is sent twice.
    while (state.playtime_flush_running.exchange(true)) {
        auto pause = sleep_for(50ms);
        co_await std::move(pause);
    }
    struct Release {
        AppState& state;
        ~Release() { state.playtime_flush_running.store(false); }
    } release{state};
    auto flushing = flush_once(app);
    co_await std::move(flushing);
}

}  // namespace zv
