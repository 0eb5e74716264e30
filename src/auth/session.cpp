#include "auth/session.h"

#include "cache/json_cache.h"
#include "host/app.h"
#include "state/files.h"
#include "state/records.h"

#include <filesystem>

namespace zv {

Result<void> set_auth(App& app, std::optional<Auth> auth) {
    AppState& state = app.state();
    const std::filesystem::path path = state.config_dir / "auth.json";
    try {
        if (auth) {
            (void)write_atomic(path, serialize_auth(*auth), true);
        } else {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } catch (...) {
        // The file keeps its previous content; the memory still changes below.
    }
    state.auth.write([&auth](std::optional<Auth>& held) { held = std::move(auth); });
    return {};
}

void sign_out(App& app) {
    (void)set_auth(app, std::nullopt);
    std::error_code ignored;
    std::filesystem::remove(json_cache_path(app.state(), "library"), ignored);
    app.emit("auth://changed", json{{"user", nullptr}});
}

}  // namespace zv
