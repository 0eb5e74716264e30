// The small commands of the core: the page's log line, opening a web link or a game's
// folder, cancelling a device sign-in, and resuming a paused download.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"

#include <string>

namespace zv {
class App;
}

namespace zv::commands {

// Writes "[ui] " and the first 2000 characters of `msg` as one line to standard error.
json ui_log(App& app, std::string msg);

// Opens an "https://" or "http://" address in the browser; other texts are "bad_url".
Result<json> open_external(App& app, std::string url);

// Opens an installed game's folder in the file manager.
Result<json> open_game_folder(App& app, std::string slug);

// Ends a running device-code poll (it sees the generation change).
json auth_device_cancel(App& app);

json dl_resume(App& app, std::string slug);

}  // namespace zv::commands
