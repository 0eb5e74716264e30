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
constexpr std::int64_t kMaxDelta = std::numeric_limits<std::int64_t>::max();

fs::path pending_path(const AppState& state) { return state.data_dir / kPendingPlaytimeFile; }

bool is_signed_in(const AppState& state) {
    return state.auth.read([](const std::optional<Auth>& auth) { return auth.has_value(); });
}

std::int64_t as_delta(std::uint64_t seconds) {
    return seconds > static_cast<std::uint64_t>(kMaxDelta) ? kMaxDelta : static_cast<std::int64_t>(seconds);
}

void add_delta(std::int64_t& to, std::int64_t delta) {
    if (delta > 0 && to > kMaxDelta - delta) to = kMaxDelta;
    else if (delta < 0 && to < std::numeric_limits<std::int64_t>::min() - delta) to = std::numeric_limits<std::int64_t>::min();
    else to += delta;
}

// The seconds still to report: the file with what it is behind applied. Nothing when the
// file counts as absent and nothing is behind. The caller holds the pending lock.
std::optional<PendingPlaytimeMap> current_pending(const AppState& state, const PendingPlaytime& pending) {
    auto from_file = load_pending_playtime(pending_path(state));
    if (!from_file && pending.unwritten.empty()) return std::nullopt;
    PendingPlaytimeMap merged = from_file ? std::move(*from_file) : PendingPlaytimeMap{};
    for (const auto& [slug, delta] : pending.unwritten) {
        if (delta == 0) continue;
        const std::uint64_t present = merged.contains(slug) ? merged[slug] : 0;
        std::uint64_t value;
        if (delta > 0) {
            const auto add = static_cast<std::uint64_t>(delta);
            value = present > kMaxSeconds - add ? kMaxSeconds : present + add;
        } else {
            const std::uint64_t sub = static_cast<std::uint64_t>(-(delta + 1)) + 1;
            value = present > sub ? present - sub : 0;
        }
        if (value == 0) merged.erase(slug);
        else merged[slug] = value;
    }
    return merged;
}

// Rewrites the file from current_pending: compact JSON, or no file when nothing is left.
// On success nothing is behind any more; a failed write or deletion keeps `unwritten`, so
// its seconds go into the next write. The caller holds the pending lock.
void write_pending(const AppState& state, PendingPlaytime& pending) {
    const PendingPlaytimeMap merged = current_pending(state, pending).value_or(PendingPlaytimeMap{});
    std::error_code error;
    if (merged.empty()) {
        fs::remove(pending_path(state), error);
    } else {
        json object = json::object();
        for (const auto& [slug, seconds] : merged) object[slug] = seconds;
        error = write_atomic(pending_path(state), dump_json(object));
    }
    if (!error) pending.unwritten.clear();
}

void add_pending(AppState& state, const std::string& slug, std::uint64_t seconds) {
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        add_delta(pending.unwritten[slug], as_delta(seconds));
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
    auto snapshot = state.pending_playtime.with([&](PendingPlaytime& pending) { return current_pending(state, pending); });
    if (!snapshot || snapshot->empty()) co_return;

    // Entries sent, and entries that can never be sent (a key that is no slug would change
    // the request's path): both leave the file.
    std::vector<std::pair<std::string, std::uint64_t>> done;
    for (const auto& [slug, seconds] : *snapshot) {
        if (!is_valid_slug(slug)) {
            done.emplace_back(slug, seconds);
            continue;
        }
        auto reporting = report_played(app, slug, seconds);
        if (co_await std::move(reporting)) done.emplace_back(slug, seconds);
    }

    // Only what was sent is taken off: seconds of sessions recorded meanwhile stay.
    state.pending_playtime.with([&](PendingPlaytime& pending) {
        for (const auto& [slug, seconds] : done) add_delta(pending.unwritten[slug], -as_delta(seconds));
        write_pending(state, pending);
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

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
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
