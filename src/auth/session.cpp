#include "auth/session.h"

#include "cache/json_cache.h"
#include "disk/own_files.h"
#include "host/app.h"
#include "state/files.h"
#include "state/records.h"

#include <cstdio>
#include <filesystem>

namespace zv {

Result<void> set_auth(App& app, std::optional<Auth> auth, json* notice) {
    AppState& state = app.state();
    const std::filesystem::path path = state.config_dir / "auth.json";
    try {
        if (auth) {
            // The token is written only beneath a config folder that passes the trust rule,
            // and only where the disk shows the file as the user's alone (never where anyone
            // else could read it or put another file in its place): elsewhere the sign-in
            // lasts only while the launcher runs.
            if (OwnChange failed = write_own_file(path, serialize_auth(*auth), true, true, true)) {
                const bool shown = failed.error == beneath::shown_to_others();
                const std::string why = shown ? shown_to_others_words(state.config_dir) : failed.words;
                std::fprintf(stderr, "[auth] the sign-in is not saved in %s: %s; it lasts until the launcher closes\n",
                             path_text(path).c_str(), why.c_str());
                if (shown) {
                    // An older sign-in there is as readable as this one would be.
                    (void)delete_own_file(path);
                    if (notice && !state.auth_unsaved_told.exchange(true)) {
                        *notice = json{{"stay", true},
                                       {"text", "You stay signed in until the launcher closes. The folder " + why},
                                       {"title", "Your sign-in isn't saved"}};
                    }
                }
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
