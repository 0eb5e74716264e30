// The table of installed games on disk ("installs.json") and the lookup of one install's
// record. The download queue's operations live in installer/download_queue.h.
#pragma once

#include "ground/app_error.h"
#include "installer/download_queue.h"
#include "state/app_state.h"

#include <filesystem>
#include <memory>
#include <vector>
#include <string_view>

namespace zv {

class App;

// Writes data_dir/installs.json (slug -> install folder) durably. A failed write is
// logged, returned, and tried again by the next record_install even when that changes
// nothing.
std::error_code save_installs(AppState& state);

// Puts the record into the installs and, when that changed them (or the last save
// failed), saves installs.json; the save's error.
std::error_code record_install(AppState& state, const InstallRecord& record);

// Start-up, before the download worker runs: finishes the placements that a killed
// process left journalled in the install root and in the folders holding recorded
// installs (recording each), and sets aside what interrupted placements and uninstalls
// left behind. Returns the install roots whose set-aside leftovers `delete_leftovers`
// must delete (in the background).
std::vector<std::filesystem::path> recover_installs(AppState& state);
void delete_leftovers(const std::vector<std::filesystem::path>& roots);

// A copy of the slug's record, or "not_installed" "This game isn't installed".
Result<InstallRecord> find_install(const AppState& state, std::string_view slug);

}  // namespace zv
