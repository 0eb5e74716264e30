// The table of installed games on disk ("installs.json") and the lookup of one install's
// record. The download queue's operations live in installer/download_queue.h.
#pragma once

#include "ground/app_error.h"
#include "installer/download_queue.h"
#include "state/app_state.h"

#include <memory>
#include <string_view>

namespace zv {

class App;

// Writes data_dir/installs.json (slug -> install folder); a failed write is dropped.
void save_installs(const AppState& state);

// A copy of the slug's record, or "not_installed" "This game isn't installed".
Result<InstallRecord> find_install(const AppState& state, std::string_view slug);

}  // namespace zv
