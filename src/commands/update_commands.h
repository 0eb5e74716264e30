// The game-update commands of the page: update one game, and check for updates now.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <string>

namespace zv {
class App;
}

namespace zv::commands {

// Starts the stored update of `slug` (deferred while the game runs); "bad_slug" for an
// invalid id, "no_update" when none is stored.
Result<void> update_game(App& app, std::string slug);

// One update check now; answers the service's list of updates as a JSON array.
Task<Result<json>> check_game_updates(App& app);

}  // namespace zv::commands
