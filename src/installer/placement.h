// Puts an unpacked build from its staging folder into the game's install folder: a
// first install by one rename, a reinstall by merging file by file (keeping whatever
// neither file list names), and, when the merge fails, by swapping the whole folder
// through the install root's ".trash" while carrying the user's files over.
#pragma once

#include "ground/app_error.h"
#include "installer/manifest.h"

#include <filesystem>
#include <vector>

namespace zv {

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
