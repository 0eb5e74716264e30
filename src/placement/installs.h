// The table of installed games on disk ("installs.json") and the lookup of one install's
// record. The download queue's operations live in download/download_queue.h.
#pragma once

#include "ground/app_error.h"
#include "download/download_queue.h"
#include "placement/journal.h"
#include "state/app_state.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>
#include <string_view>

namespace zv {

class App;

inline constexpr const char* kInstallsFile = "installs.json";
// The lock file (in the data folder) under which installs.json is read, changed and
// written, by every process that shares the folder.
inline constexpr const char* kInstallsLockFile = "installs.lock";

// The table of installs.json (slug -> install folder, as JSON texts): what the file holds,
// an empty object when there is none (`present` false). `usable` is false when the file is there but is no
// such table (not a regular file, too large, not a JSON object); `error` is set when it
// could not be read at all. `folder` is set when a folder stands at its name.
struct InstallsTable {
    json table = json::object();
    bool present = false;
    bool usable = true;
    bool folder = false;
    std::error_code error;
};
InstallsTable read_installs_table(const std::filesystem::path& path);

// Moves a folder standing at installs.json's name in the judged data folder `data_dir`
// whole to the first free "installs.json.kept-<n>" beside it (nothing in it is deleted),
// so that a fresh list can be written in its place; logged with both names.
std::error_code set_installs_folder_aside(int data_dir, const std::filesystem::path& path);

// Saves this process's changes to installs.json durably: under the lock file, reads the
// table from disk, puts in or takes out each slug whose folder in the installs differs from
// what the file held when this process last read or wrote it, and writes the table back
// (only when that changed it). The entries of other processes stay as they are. A file
// that could not be read is never overwritten. A failed save is logged and returned; its
// changes go with the next save.
std::error_code save_installs(AppState& state);

// Puts the record into the installs and saves installs.json; the save's error, in words
// naming the file (installs.json, or its lock file).
CommitFailure record_install(AppState& state, const InstallRecord& record);

// After a failed save: saves installs.json again in the background (after `first_wait`,
// then at doubling waits of up to 5 minutes) until a save succeeds, at most 10 times
// (about 25 minutes); a failure that lasts longer is left to the next change's save, which
// writes every unsaved change. One such loop at a time.
void keep_saving_installs(App& app, std::chrono::milliseconds first_wait = std::chrono::seconds(5));

// Start-up, before the download worker runs: finishes the placements that a killed
// process left journalled in the install root and in the folders holding recorded
// installs (recording each), and sets aside what interrupted placements and uninstalls
// left behind. A recovery that kept files of the user's that a new build displaced adds
// a start-up notice saying where (AppState::startup_notices). Returns the install roots
// whose set-aside leftovers `delete_leftovers` must delete (in the background).
std::vector<std::filesystem::path> recover_installs(AppState& state);
void delete_leftovers(const std::vector<std::filesystem::path>& roots);

// A copy of the slug's record, or "not_installed" "This game isn't installed".
Result<InstallRecord> find_install(const AppState& state, std::string_view slug);

}  // namespace zv
