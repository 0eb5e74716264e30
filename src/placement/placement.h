// Puts an unpacked build from its staging folder into the game's install folder: a
// first install by one rename, a reinstall by merging file by file (each file renamed
// over its old version, keeping whatever neither file list names), and, when the merge
// fails, by swapping the whole folder through the install root's ".trash" while carrying
// the user's files over.
//
// `place_build` journals all of it (see placement/journal.h) under the install root's lock
// (disk/root_lock.h). Every file of the previous build that the merge replaces or
// removes is first kept in a backup folder (a hard link, or the file itself), so that a
// step that fails takes the folder back to the previous build, and a process killed at any
// point leaves a placement that `recover_placements` finishes at the next start, one way
// or the other: the folder, its ".zorvane-files.json", its ".zorvane.json" and
// installs.json then all name one build. A file neither build lists is never moved away
// for good.
#pragma once

#include "ground/app_error.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "state/app_state.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zv {

// The journalled placement, under the install root's lock. The staged build's data must
// already be on disk (install_build syncs it), since the journal may send the next start
// forward to it. Writes the file list and the record into the staging folder, then the
// journal, moves the files (merge, else swap), syncs the file system, calls `commit`,
// puts the user's files out of the backup back into the folder, removes the journal and
// last deletes the staging folder and the previous build's files by its list. On a failure
// the previous build is put back and stays recorded; where even that fails, the journal
// stays for the next start. `install_root_fd`, when given, is the install root as the
// caller opened and judged it; everything then goes through it, never through the root's
// path. `report`, when given, receives where the user's displaced files went.
Result<void> place_build(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                         const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries,
                         const InstallRecord& record, const CommitInstall& commit, int install_root_fd = -1,
                         PutBackReport* report = nullptr);

// One game's outcome of the start-up recovery: its folder's record afterwards (none when
// the game is not installed any more), and where the recovery left the user's files that
// the new build displaced.
struct RecoveredInstall {
    std::string slug;
    std::optional<InstallRecord> record;
    PutBackReport kept;
};

// Finishes every placement whose journal lies under the install root and calls `commit`
// for each whose folder then holds the journalled record. The setup step runs it before
// the download worker starts. Does nothing while another process holds the root's lock
// (`skipped` is then set). A journal it cannot read is logged and left, with everything
// it may name.
std::vector<RecoveredInstall> recover_placements(const std::filesystem::path& install_root, const CommitInstall& commit,
                                                 bool* skipped = nullptr);

// Settles the unfinished placement of the game folder `slug` of the install root, if it
// has one, forward or back (without recording it), under the root's lock that the caller
// holds. An error when there is one and it can be neither finished nor undone (EBADMSG when
// its journal is no journal of the launcher's, which nothing can finish; the error of the
// read when reading it failed). `why`, when given, receives what stops it in words naming
// the file or folder.
std::error_code settle_placement(int install_root_fd, const std::filesystem::path& install_root, const std::string& slug,
                                 std::string* why = nullptr);

// The placement without journal, record or lock (for tests and benchmarks). `staging`
// and `install_folder` must lie directly under `install_root` (the staging folder one
// level deeper, under ".staging").
Result<void> place_install(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                           const std::filesystem::path& install_folder, const std::vector<FileEntry>& entries);

// Opens the install root's ".staging" for an installation: created 0700, refused with a
// clear error when it is not the running user's own folder.
Result<void> prepare_staging(int install_root);

namespace placement_testing {
// Replaces renameat(2) in this file's renames; null restores it. Tests only.
using RenameFn = int (*)(int old_dir, const char* old_name, int new_dir, const char* new_name);
void set_rename(RenameFn fn);
}  // namespace placement_testing

}  // namespace zv
