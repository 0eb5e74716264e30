// The launcher's own updates: the check (at start-up and on request), the kept update and
// its installation with progress events, the signature check, the replacement of the
// program file and the restart.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "updates/self_updater.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace zv {
class App;
struct AppState;
}

namespace zv::updates {

// The endpoint path after the API base, placeholders as they stand.
inline constexpr std::string_view kLauncherUpdatePath = "/launcher/update/{{target}}/{{arch}}/{{current_version}}";
// A PEM file of a further certificate authority the self-updater trusts beside the
// system's store (for tests against a local server); unset in normal use.
inline constexpr const char* kUpdaterCaFileVariable = "ZORVANE_UPDATER_CA_FILE";

// The offer, nothing when there is no update (always nothing in fixtures mode), or an
// "updater" error. An update found replaces the kept one.
Task<Result<std::optional<json>>> check_launcher_update(App& app);

// Waits 3 seconds, checks once and announces an offer with "launcher://update"; failures
// are dropped silently. An offer found before the page listens (it has not called
// bootstrap yet) is kept for the page instead: see take_unannounced_offer.
Task<void> run_startup_launcher_check(App& app);

// The offer the start-up check kept for a page that was not listening yet, taken once: the
// page's first bootstrap announces it. Nothing when there is none, or when it was told.
std::optional<json> take_unannounced_offer(AppState& state);

// The file replaced and the way the launcher starts again; the defaults are the launcher's
// program file and restart_app. The restart does not return on success.
struct InstallSeams {
    std::optional<std::filesystem::path> target;
    std::function<Result<void>(App&, const std::filesystem::path&)> restart;
};

// launcher_install_update: returns only on failure (or after a restart seam returned).
Task<Result<void>> install_launcher_update(App& app, InstallSeams seams = {});

// The kept update as stored in the state, and back.
json update_record_to_json(const UpdateRecord& update);
std::optional<UpdateRecord> update_record_from_json(const json& value);

}  // namespace zv::updates
