// The launcher's update commands: asking for a newer launcher and installing it.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

namespace zv {
class App;
}

namespace zv::commands {

// The offer, null when there is no update, or an "updater" error.
Task<Result<json>> launcher_check_update(App& app);

// Downloads, checks and installs the kept (or a newly found) update and restarts; answers
// only on failure.
Task<Result<void>> launcher_install_update(App& app);

}  // namespace zv::commands
