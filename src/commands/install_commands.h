// The game-installation commands of the page: install (queue a build for download and
// installation, or answer with a browser or Android link), verify an install's files,
// and uninstall.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <optional>
#include <string>

namespace zv {
class App;
}

namespace zv::commands {

// {"action":"installed"|"queued"} or {"action":"web"|"android","title","url"}.
Task<Result<json>> install_game(App& app, std::string slug, std::optional<bool> force);

// The VerifyResult of the slug's install, or "not_installed".
Task<Result<json>> verify_game(App& app, std::string slug);

// Null, or "bad_slug", "game_running", "not_installed", "uninstall_failed".
Task<Result<void>> uninstall_game(App& app, std::string slug);

}  // namespace zv::commands
