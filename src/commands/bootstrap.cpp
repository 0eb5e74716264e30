#include "commands/bootstrap.h"

#include "cache/json_cache.h"
#include "config/app_context.h"
#include "host/app.h"
#include "net/service_transport.h"
#include "platform/build_choice.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "updates/launcher_update.h"

namespace zv::commands {

std::string site_base_of(std::string_view api_base) {
    constexpr std::string_view suffix = "/api/v1";
    if (api_base.ends_with(suffix)) api_base.remove_suffix(suffix.size());
    return std::string(api_base);
}

namespace {

// The cached copy, read by the trust rule (cache_get).
json cached_value(const AppState& state, std::string_view key) { return cache_get(state, key); }

}  // namespace

json bootstrap(App& app) {
    AppState& state = app.state();

    // The flag is set under the queue's lock, the lock deep-link handlers hold while they
    // check it and append: every link is either in the queue taken below or emitted.
    state.pending_deep_links.with([&](std::vector<json>&) { state.ui_ready.store(true); });

    auto installed = state.installs.read([](const auto& installs) {
        std::vector<InstallRecord> out;
        out.reserve(installs.size());
        for (const auto& [slug, record] : installs) out.push_back(record);
        return out;
    });
    auto running = state.running.with([](const auto& map) {
        json out = json::array();
        for (const auto& [slug, started] : map) out.push_back(slug);
        return out;
    });
    auto deeplinks = state.pending_deep_links.with([](std::vector<json>& pending) { return std::exchange(pending, {}); });

    json boot = json::object();
    boot["version"] = app.context().version;
    boot["platform"] = std::string(SERVICE_PLATFORM);
    boot["arch"] = std::string(SERVICE_ARCH);
    boot["fixtures"] = state.fixtures_dir.has_value();
    boot["api_env"] = state.api_override.has_value();
    const std::string api_base = resolve_api_base(state);
    boot["api_base"] = api_base;
    boot["site_base"] = site_base_of(resolve_api_base(state));
    boot["img_base"] = kImageSchemeBase;
    boot["settings"] = settings_to_json(state.settings.copy());
    boot["install_root"] = path_text(resolve_install_root(state));
    boot["default_install_dir"] = path_text(state.default_install_root);
    boot["user"] = state.auth.read([](const std::optional<Auth>& auth) { return auth ? auth->user : json(nullptr); });

    json installed_json = json::array();
    for (const auto& record : installed) installed_json.push_back(to_sorted(install_record_to_json(record)));
    boot["installed"] = std::move(installed_json);

    boot["downloads"] = state.downloads.with([](const DownloadQueue& downloads) {
        json out = json::array();
        for (const auto& entry : downloads.entries) out.push_back(to_sorted(download_entry_to_json(entry)));
        return out;
    });
    boot["updates"] = state.updates.with([](const auto& updates) {
        json out = json::array();
        for (const auto& [slug, update] : updates) out.push_back(update);
        return out;
    });
    // Told once: a later bootstrap (a reloaded page) has none.
    boot["notices"] = json(state.startup_notices.with([](std::vector<json>& notices) { return std::exchange(notices, {}); }));
    boot["running"] = std::move(running);
    boot["deeplinks"] = json(std::move(deeplinks));

    json cache = json::object();
    cache["home"] = cached_value(state, "home");
    const bool signed_in = state.auth.read([](const std::optional<Auth>& auth) { return auth.has_value(); });
    cache["library"] = signed_in ? cached_value(state, "library") : json(nullptr);
    boot["cache"] = std::move(cache);

    // The launcher update the start-up check found before the page listened: the page
    // listens now (it subscribes before it calls bootstrap), so it is told as the check
    // would have told it.
    if (auto offer = updates::take_unannounced_offer(state)) app.emit("launcher://update", *offer);
    return boot;
}

}  // namespace zv::commands
