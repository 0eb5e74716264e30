#include "auth/session.h"

#include "cache/json_cache.h"
#include "disk/own_files.h"
#include "host/app.h"
#include "state/files.h"
#include "state/records.h"

#include <cstdio>
#include <filesystem>

namespace zv {

Result<void> set_auth(App& app, std::optional<Auth> auth) {
    AppState& state = app.state();
    const std::filesystem::path path = state.config_dir / "auth.json";
    try {
        if (auth) {
            // The token is never written where anyone else could read it or put another
            // file in its place: in a config folder that fails the trust rule the sign-in
            // lasts only while the launcher runs.
            std::error_code ignored;
            std::filesystem::create_directories(state.config_dir, ignored);
            if (auto why = own_folder_distrust(state.config_dir)) {
                std::fprintf(stderr, "[auth] the sign-in is not saved in %s: %s; it lasts until the launcher closes\n",
                             path_text(path).c_str(), why->c_str());
            } else {
                (void)write_atomic(path, serialize_auth(*auth), true);
            }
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
