#include "updates/launcher_update.h"

#include "config/app_context.h"
#include "host/app.h"
#include "state/app_state.h"
#include "url/url.h"

#include <cstdlib>

namespace zv::updates {

namespace {

std::string configured_public_key(const AppContext& context) {
    const json& plugins = context.plugins;
    if (plugins.is_object()) {
        auto updater = plugins.find("updater");
        if (updater != plugins.end() && updater->is_object()) {
            auto key = updater->find("pubkey");
            if (key != updater->end() && key->is_string()) return key->get<std::string>();
        }
    }
    return {};
}

std::optional<json> take_kept_update(AppState& state) {
    return state.launcher_update.with([](std::optional<json>& slot) { return std::exchange(slot, std::nullopt); });
}

// The kept update's mark of an offer the page has not been told: the start-up check found
// it before the page listened for events.
constexpr const char* kUnannounced = "unannounced";

AppError install_failure(const AppError& error) {
    return AppError{"updater", "Launcher update failed: " + error.message, 0};
}

}  // namespace

json update_record_to_json(const UpdateRecord& update) {
    return json{
        {"version", update.version},
        {"current", update.current_version},
        {"notes", update.notes},
        {"pub_date", update.pub_date ? json(*update.pub_date) : json(nullptr)},
        {"date", update.date_text ? json(*update.date_text) : json(nullptr)},
        {"url", update.url},
        {"signature", update.signature},
        {"settings",
         {{"endpoint", update.settings.endpoint},
          {"current_version", update.settings.current_version},
          {"public_key", update.settings.public_key},
          {"timeout_ms", update.settings.timeout.count()},
          {"user_agent", update.settings.user_agent},
          {"extra_ca_file", update.settings.extra_ca_file},
          {"max_download_bytes", update.settings.max_download_bytes}}},
    };
}

std::optional<UpdateRecord> update_record_from_json(const json& value) {
    try {
        UpdateRecord update;
        update.version = value.at("version").get<std::string>();
        update.current_version = value.at("current").get<std::string>();
        update.notes = value.at("notes").get<std::string>();
        if (!value.at("pub_date").is_null()) update.pub_date = value.at("pub_date").get<std::string>();
        if (!value.at("date").is_null()) update.date_text = value.at("date").get<std::string>();
        update.url = value.at("url").get<std::string>();
        update.signature = value.at("signature").get<std::string>();
        const json& s = value.at("settings");
        update.settings.endpoint = s.at("endpoint").get<std::string>();
        update.settings.current_version = s.at("current_version").get<std::string>();
        update.settings.public_key = s.at("public_key").get<std::string>();
        update.settings.timeout = std::chrono::milliseconds(s.at("timeout_ms").get<std::int64_t>());
        update.settings.user_agent = s.at("user_agent").get<std::string>();
        update.settings.extra_ca_file = s.at("extra_ca_file").get<std::string>();
        update.settings.max_download_bytes = s.at("max_download_bytes").get<std::uint64_t>();
        return update;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

Task<Result<std::optional<json>>> check_launcher_update(App& app) {
    AppState& state = app.state();
    if (state.fixtures_dir) co_return std::optional<json>();

    UpdaterSettings settings;
    settings.endpoint = resolve_api_base(state) + std::string(kLauncherUpdatePath);
    url::ParseError parse_error;
    if (!url::parse(settings.endpoint, nullptr, &parse_error)) co_return AppError{"updater", parse_error.message, 0};
    settings.current_version = app.context().version;
    settings.public_key = configured_public_key(app.context());
    settings.timeout = std::chrono::seconds(30);
    if (const char* ca = std::getenv(kUpdaterCaFileVariable); ca && *ca) settings.extra_ca_file = ca;

    auto updater = SelfUpdater::create(std::move(settings));
    if (!updater) co_return updater.error();
    auto check = (*updater)->check();
    auto found = co_await std::move(check);
    if (!found) co_return AppError{"updater", "Couldn't check for launcher updates: " + found.error().message, 0};
    if (!*found) co_return std::optional<json>();

    json offer = offer_json(**found);
    json kept = update_record_to_json(**found);
    state.launcher_update.set(std::move(kept));
    co_return std::optional<json>(std::move(offer));
}

Task<void> run_startup_launcher_check(App& app) {
    auto wait = sleep_for(std::chrono::seconds(3));
    co_await std::move(wait);
    try {
        auto check = check_launcher_update(app);
        auto found = co_await std::move(check);
        if (!found || !*found) co_return;
        // The page listens once it has called bootstrap; one that has not yet (a busy
        // machine starts it late) would lose the event. The kept update is marked instead,
        // under its lock, and bootstrap hands the offer over: told once, either way.
        AppState& state = app.state();
        const bool listening = state.launcher_update.with([&](std::optional<json>& kept) {
            if (state.ui_ready.load()) return true;
            if (kept && kept->is_object()) (*kept)[kUnannounced] = true;
            return false;
        });
        if (listening) app.emit("launcher://update", **found);
    } catch (...) {
        // The start-up check stays silent.
    }
}

std::optional<json> take_unannounced_offer(AppState& state) {
    auto kept = state.launcher_update.with([](std::optional<json>& slot) -> std::optional<json> {
        if (!slot || !slot->is_object()) return std::nullopt;
        auto mark = slot->find(kUnannounced);
        if (mark == slot->end()) return std::nullopt;
        slot->erase(mark);
        return *slot;
    });
    if (!kept) return std::nullopt;
    auto update = update_record_from_json(*kept);
    if (!update) return std::nullopt;
    return offer_json(*update);
}

Task<Result<void>> install_launcher_update(App& app, InstallSeams seams) {
    AppState& state = app.state();
    std::optional<json> kept = take_kept_update(state);
    if (!kept) {
        auto check = check_launcher_update(app);
        auto found = co_await std::move(check);
        if (!found) co_return found.error();
        kept = take_kept_update(state);
        if (!kept) co_return AppError{"no_update", "Already up to date", 0};
    }
    auto record = update_record_from_json(*kept);
    if (!record) co_return AppError{"updater", "Launcher update failed: the kept update is unreadable", 0};

    auto updater = SelfUpdater::create(record->settings);
    if (!updater) co_return install_failure(updater.error());

    std::uint64_t downloaded = 0;
    auto on_chunk = [&app, &downloaded](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        json progress = json::object();
        progress["downloaded"] = downloaded;
        progress["total"] = total ? json(*total) : json(nullptr);
        app.emit("launcher://progress", progress);
    };
    auto download = (*updater)->download(*record, on_chunk, [] {});
    auto bytes = co_await std::move(download);
    if (!bytes) co_return install_failure(bytes.error());

    std::optional<std::filesystem::path> target = seams.target ? seams.target : launcher_program_file();
    std::function<Result<void>(App&, const std::filesystem::path&)> restart =
        seams.restart ? seams.restart : restart_app;
    // Hashing, writing and syncing the program file are disk and CPU work for the pool.
    auto job = app.runtime().spawn_blocking_job([&]() -> Result<void> {
        if (auto verified = verify_update_signature(*bytes, *record); !verified) return verified.error();
        if (!target) return AppError{"updater", "the launcher's program file could not be found", 0};
        if (auto applied = apply_launcher_update(*bytes, *target); !applied) return applied.error();
        return restart(app, *target);
    });
    auto done = co_await std::move(job);
    if (!done) co_return install_failure(done.error());
    if (!*done) co_return install_failure(done->error());
    co_return Result<void>();
}

}  // namespace zv::updates
