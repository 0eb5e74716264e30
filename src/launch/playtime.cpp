#include "launch/playtime.h"

#include "api/api_request.h"
#include "ground/json.h"
#include "ground/slug.h"
#include "host/app.h"
#include "state/app_state.h"
#include "state/files.h"
#include "updates/game_updates.h"

#include <limits>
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

// The seconds still to report: the file, or what it should hold when its last write
// failed. Nothing when the file counts as absent and no write is behind. The caller holds
// the pending lock.
std::optional<PendingPlaytimeMap> current_pending(const AppState& state, const PendingPlaytime& pending) {
    if (pending.unwritten) return *pending.unwritten;
    return load_pending_playtime(pending_path(state));
}

// Makes `entries` the file: compact JSON, or no file when it is empty. A failed write or
// deletion keeps them in memory, standing for the file until the next write succeeds.
// The caller holds the pending lock.
void write_pending(const AppState& state, PendingPlaytime& pending, PendingPlaytimeMap entries) {
    std::error_code error;
    if (entries.empty()) {
        fs::remove(pending_path(state), error);
    } else {
        json object = json::object();
        for (const auto& [slug, seconds] : entries) object[slug] = seconds;
        error = write_atomic(pending_path(state), dump_json(object));
    }
    if (error) pending.unwritten = std::move(entries);
    else pending.unwritten.reset();
}

void add_pending(AppState& state, const std::string& slug, std::uint64_t seconds) {
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        PendingPlaytimeMap entries = current_pending(state, pending).value_or(PendingPlaytimeMap{});
        add_seconds(entries[slug], seconds);
        if (pending.since_snapshot) add_seconds((*pending.since_snapshot)[slug], seconds);
        write_pending(state, pending, std::move(entries));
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
    auto snapshot = state.pending_playtime.with([&](PendingPlaytime& pending) {
        auto entries = current_pending(state, pending);
        if (entries && !entries->empty()) pending.since_snapshot.emplace();
        return entries;
    });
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

    // A finished entry leaves the file whole; only seconds of sessions recorded meanwhile
    // stay for the next flush.
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        const PendingPlaytimeMap since = pending.since_snapshot ? std::move(*pending.since_snapshot) : PendingPlaytimeMap{};
        pending.since_snapshot.reset();
        PendingPlaytimeMap entries = current_pending(state, pending).value_or(PendingPlaytimeMap{});
        for (const auto& slug : finished) {
            auto added = since.find(slug);
            if (added == since.end() || added->second == 0) entries.erase(slug);
            else entries[slug] = added->second;
        }
        write_pending(state, pending, std::move(entries));
    });
    app.emit(kLibraryChangedEvent, json(nullptr));
}

}  // namespace

std::optional<PendingPlaytimeMap> load_pending_playtime(const fs::path& path) {
    auto value = read_json_file(path);
    if (!value || !value->is_object()) return std::nullopt;
    PendingPlaytimeMap out;
    for (const auto& [slug, seconds] : value->items()) {
        if (!seconds.is_number_unsigned()) return std::nullopt;
        out[slug] = seconds.get<std::uint64_t>();
    }
    return out;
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
