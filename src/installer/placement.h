// Puts an unpacked build from its staging folder into the game's install folder: a
// first install by one rename, a reinstall by merging file by file (each file renamed
// over its old version, keeping whatever neither file list names), and, when the merge
// fails, by swapping the whole folder through the install root's ".trash" while carrying
// the user's files over.
//
// `place_build` journals all of it (see installer/journal.h), so that a process killed at
// any point leaves a placement that `recover_placements` finishes at the next start: the
// folder, its ".zorvane-files.json", its ".zorvane.json" and installs.json then all name
// the new build.
#pragma once

#include "ground/app_error.h"
#include "installer/journal.h"
#include "installer/manifest.h"
#include "state/app_state.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace zv {

// Records a placed build in installs.json (durably); called before the journal goes.
using CommitInstall = std::function<void(const InstallRecord& record)>;

// The journalled placement: writes the file list and the record into the staging folder,
// then the journal, moves the files (merge, else swap), renames the file list and then the
// record into the install folder, calls `commit`, removes the journal and last the staging
// folder. On a failure the journal is removed and the previous install stays recorded.
Result<void> place_build(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                         const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries,
                         const InstallRecord& record, const CommitInstall& commit);

// Finishes every placement whose journal lies under the install root (rolling it forward
// from its staging folder) and calls `commit` for each whose folder then holds the new
// record. The setup step runs it before the download worker starts. Returns the records.
std::vector<InstallRecord> recover_placements(const std::filesystem::path& install_root, const CommitInstall& commit);

// Moves what an interrupted placement or uninstall left behind (trash folders, and staging
// folders that no journal names) into the install root's ".sweep" folder, never following
// a link; true when ".sweep" has something to delete. Quick: one failed open when there is
// nothing. `delete_set_aside` then deletes ".sweep" (slow; run in the background).
bool set_aside_leftovers(const std::filesystem::path& install_root);
void delete_set_aside(const std::filesystem::path& install_root);

// `staging` and `install_folder` must lie directly under `install_root` (the staging
// folder one level deeper, under ".staging").
Result<void> place_install(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                           const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries);

// The two phases, exposed for tests. A failed merge leaves every new file it had moved
// back in the staging folder (as far as renames allow).
Result<void> merge_install(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                           const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries);
Result<void> swap_install(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                          const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries);

namespace placement_testing {
// Replaces renameat(2) in this file's renames; null restores it. Tests only.
using RenameFn = int (*)(int old_dir, const char* old_name, int new_dir, const char* new_name);
void set_rename(RenameFn fn);
}  // namespace placement_testing

}  // namespace zv
