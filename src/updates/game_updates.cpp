#include "updates/game_updates.h"

#include "api/api_request.h"
#include "ground/slug.h"
#include "host/app.h"
#include "download/available_updates.h"
#include "download/download_queue.h"
#include "platform/build_choice.h"
#include "state/records.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace zv {

namespace {

// True when the update's build is the installed build: an object "build" whose integer
// "id" equals the record's build_id.
bool is_installed_build(const json& update, std::int64_t installed_build_id) {
    const auto build = update.find("build");
    if (build == update.end() || !build->is_object()) return false;
    const auto id = build->find("id");
    if (id == build->end() || !id->is_number_integer()) return false;
    if (id->is_number_unsigned()) {
        const std::uint64_t value = id->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(value) == installed_build_id;
    }
    return id->get<std::int64_t>() == installed_build_id;
}

// Whether a stored update should be kept against the installed record.
bool differs_from_install(const json& update, const InstallRecord& record) {
    if (is_installed_build(update, record.build_id)) return false;
    const std::string target = update.contains("build") ? update_target_version(update) : std::string();
    return target != record.version;
}

}  // namespace

json build_installed_list(const std::unordered_map<std::string, InstallRecord>& installs) {
    json list = json::array();
    for (const auto& [slug, record] : installs) {
        if (record.version.empty()) continue;
        list.push_back(json{{"slug", record.slug}, {"version", record.version}});
    }
    return list;
}

std::string update_target_version(const json& update) {
    std::string to;
    if (update.is_object()) {
        if (auto it = update.find("to"); it != update.end() && it->is_string()) to = it->get<std::string>();
        if (auto it = update.find("build"); it != update.end()) return read_version_or(*it, to);
    }
    return to;
}

Task<Result<std::vector<json>>> fetch_game_updates(App& app) {
    AppState& state = app.state();

    json installed = state.installs.read([](const auto& installs) { return build_installed_list(installs); });
    if (installed.empty()) {
        state.updates.with([](auto& updates) { updates.clear(); });
        emit_updates_available(app);
        co_return std::vector<json>{};
    }

    json body = {{"arch", SERVICE_ARCH}, {"installed", std::move(installed)}, {"platform", SERVICE_PLATFORM}};
    auto request = api_request(app, "POST", "/updates/check", std::move(body));
    Result<json> reply = co_await std::move(request);
    if (!reply) co_return reply.error();

    std::vector<json> found;
    if (reply->is_object()) {
        if (auto it = reply->find("updates"); it != reply->end() && it->is_array()) {
            found.assign(it->begin(), it->end());
        }
    }

    // Installs before updates, both held while the answer is compared with what is
    // installed now: an install or uninstall that finished while the request was out is
    // seen here, so a game that is gone or already updated gets no entry.
    state.installs.read([&](const auto& installs) {
        state.updates.with([&](auto& updates) {
            updates.clear();
            for (const json& update : found) {
                if (!update.is_object()) continue;
                const auto slug = update.find("slug");
                if (slug == update.end() || !slug->is_string()) continue;
                const auto record = installs.find(slug->get<std::string>());
                if (record == installs.end() || !differs_from_install(update, record->second)) continue;
                updates.insert_or_assign(record->first, update);
            }
        });
    });

    emit_updates_available(app);

    const bool automatic = state.settings.read([](const Settings& s) { return s.auto_update_games; });
    if (automatic) {
        std::vector<std::string> slugs = state.updates.with([](const auto& updates) {
            std::vector<std::string> out;
            out.reserve(updates.size());
            for (const auto& entry : updates) out.push_back(entry.first);
            return out;
        });
        for (const std::string& slug : slugs) (void)start_game_update(app, slug);
    }

    co_return found;
}

Result<void> start_game_update(App& app, std::string_view slug) {
    AppState& state = app.state();

    std::optional<json> update = state.updates.with([&](const auto& updates) -> std::optional<json> {
        const auto it = updates.find(std::string(slug));
        if (it == updates.end()) return std::nullopt;
        return it->second;
    });
    if (!update) return AppError{"no_update", "No update available", 0};

    if (is_game_running(state, slug)) {
        state.deferred_updates.with([&](auto& deferred) { deferred.insert(std::string(slug)); });
        // The session may have ended between the two looks: then nobody would take the
        // slug back out, and the update would wait for the next session. Take it back and
        // go on; when the session end took it first, it starts the update itself.
        if (is_game_running(state, slug)) return {};
        const bool taken_back =
            state.deferred_updates.with([&](auto& deferred) { return deferred.erase(std::string(slug)) > 0; });
        if (!taken_back) return {};
    }

    if (is_download_pending(state, slug)) return {};

    json build = nullptr;
    if (auto it = update->find("build"); it != update->end()) build = *it;
    std::string version = update_target_version(*update);
    std::string title = state.installs.read([&](const auto& installs) {
        const auto it = installs.find(std::string(slug));
        return it == installs.end() ? std::string(slug) : it->second.title;
    });
    return enqueue_download(app, std::string(slug), std::move(title), std::move(version), std::move(build));
}

Task<void> run_update_loop(App& app, UpdateLoopAfterCheck after_check, UpdateLoopWait wait) {
    if (!wait) wait = [](std::chrono::milliseconds duration) { return sleep_for(duration); };
    auto first = wait(kFirstUpdateCheckDelay);
    co_await std::move(first);
    for (;;) {
        auto check = fetch_game_updates(app);
        (void)co_await std::move(check);
        if (after_check) {
            auto flush = after_check(app);
            co_await std::move(flush);
        }
        auto pause = wait(kUpdateCheckInterval);
        co_await std::move(pause);
    }
}

Task<void> check_updates_after_settings(App& app) {
    auto check = fetch_game_updates(app);
    (void)co_await std::move(check);
}

}  // namespace zv
