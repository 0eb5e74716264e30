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
            // The token is written only beneath a config folder that passes the trust rule
            // (never where anyone else could read it or put another file in its place): in
            // one that fails, the sign-in lasts only while the launcher runs.
            if (OwnChange failed = write_own_file(path, serialize_auth(*auth))) {
                std::fprintf(stderr, "[auth] the sign-in is not saved in %s: %s; it lasts until the launcher closes\n",
                             path_text(path).c_str(), failed.words.c_str());
            }
        } else if (OwnChange failed = delete_own_file(path)) {
            // Nothing is deleted in a config folder that fails the rule, nor through a link.
            std::fprintf(stderr, "[auth] %s is not deleted: %s\n", path_text(path).c_str(), failed.words.c_str());
        }
    } catch (...) {
        // The file keeps its previous content; the memory still changes below.
    }
    state.auth.write([&auth](std::optional<Auth>& held) { held = std::move(auth); });
    return {};
}

void sign_out(App& app) {
    (void)set_auth(app, std::nullopt);
    cache_delete(app.state(), "library");
    app.emit("auth://changed", json{{"user", nullptr}});
}

}  // namespace zv
