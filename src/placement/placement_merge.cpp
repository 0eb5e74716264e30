// The merge: an update placed file by file over the previous build, each replaced file kept
// in a backup first.
#include "placement/placement_steps.h"

#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "placement/placement_steps.h"
#include "disk/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

namespace zv::placement {

// Keeps the previous build's entry at `rel` in the backup folder before anything takes its
// place: a hard link for a file (the original stays at its path until the new file is
// renamed over it, so the path never lacks a file), the entry itself for a folder, when
// `keep` is false, or where links cannot be made. An entry the backup already holds (from
// an interrupted attempt) is kept as it is.
std::error_code back_up(int install, int backup, const std::string& rel, const struct stat& st, bool keep) {
    std::error_code error;
    std::string name, kept_name;
    beneath::Fd kept = beneath::open_parent(backup, rel, kept_name, true, error);
    if (!kept) return error;
    struct stat existing {};
    if (::fstatat(kept.get(), kept_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != ENOENT) return errno_code();
    beneath::Fd parent = beneath::open_parent(install, rel, name, false, error);
    if (!parent) return error;
    if (keep && !S_ISDIR(st.st_mode) && ::linkat(parent.get(), name.c_str(), kept.get(), kept_name.c_str(), 0) == 0) return {};
    if (do_rename(parent.get(), name.c_str(), kept.get(), kept_name.c_str()) != 0) return errno_code();
    return {};
}

// Moves one file of the new build from the staging folder over its place in the install
// folder, the previous entry there kept in the backup first. A file the staging folder no
// longer holds has been moved before an interruption.
std::error_code move_in(int staging, int install, int backup, const std::string& rel) {
    std::error_code error;
    std::string from_name, to_name;
    beneath::Fd from = beneath::open_parent(staging, rel, from_name, false, error);
    if (!from) return error.value() == ENOENT ? std::error_code() : error;
    struct stat source {};
    if (::fstatat(from.get(), from_name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::error_code() : errno_code();
    }
    beneath::Fd to = beneath::open_parent(install, rel, to_name, true, error);
    if (!to) return error;
    struct stat st {};
    if (::fstatat(to.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto failed = back_up(install, backup, rel, st, true)) return failed;
        if (S_ISDIR(st.st_mode) && ::fstatat(to.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            return errno_code(EISDIR);  // the backup holds another entry of that name
        }
    } else if (errno != ENOENT) {
        return errno_code();
    }
    if (do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) return errno_code();
    return {};
}

// The backup folder in ".trash"; made (with ".trash" again, when an uninstall of this
// process removed it as empty in between) when `create`.
beneath::Fd open_backup(int root, const std::string& backup_rel, bool create, std::error_code& error) {
    const std::string leaf = leaf_of(backup_rel);
    for (int attempt = 0; attempt < 3; ++attempt) {
        error.clear();
        beneath::Fd trash = open_private_dir(root, kTrashFolder, create, error);
        if (!trash) return trash;
        if (create && ::mkdirat(trash.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errno_code();
            if (error.value() == ENOENT) continue;
            return {};
        }
        beneath::Fd fd(::openat(trash.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) return fd;
        error = errno_code();
        if (!create || error.value() != ENOENT) return {};
    }
    return {};
}

// The merge, forward from wherever an earlier attempt stopped: the new files, then what
// only the old build had (into the backup) and the folders that leaves empty, then the two
// record files.
Result<void> merge_forward(Folders& folders, const std::string& backup_rel, const Lists& lists) {
    std::error_code error;
    const int root = folders.root.get();
    const auto in_game = [&](const std::string& rel) { return shown_at(folders, folders.install_name + "/" + rel); };
    beneath::Fd staging = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging) return io_error_at("open", shown_at(folders, folders.staging_rel), error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return io_error_at("open", shown_at(folders, folders.install_name), error);
    beneath::Fd backup = open_backup(root, backup_rel, true, error);
    if (!backup) return io_error_at("make", shown_at(folders, backup_rel), error);

    // Until the new list is renamed into place, the folder's list is the old build's.
    auto old_entries = read_old_list(install.get());
    if (!old_entries) return old_entries.error();

    const std::size_t files = lists.entries.size();
    for (std::size_t i = 0; i < files; ++i) {
        if (auto failed = move_in(staging.get(), install.get(), backup.get(), lists.moves[i])) {
            return io_error_at("put the new build's file in place at", in_game(lists.moves[i]), failed);
        }
        journal_step("move");
    }

    // Files only the old build had go to the backup (a failure fails the merge: the folder
    // would hold more than the new build), then the folders this leaves empty are removed.
    std::unordered_set<std::string> new_raw;
    for (const FileEntry& entry : lists.entries) new_raw.insert(entry.p);
    std::vector<std::string> noted;
    for (const FileEntry& entry : *old_entries) {
        if (new_raw.contains(entry.p)) continue;
        auto rel = normalize_entry_path(entry.p);
        if (!rel || lists.new_set.contains(*rel) || is_record_file(*rel)) continue;
        struct stat st {};
        const int found = stat_at(install.get(), *rel, st, error);
        if (found < 0) return io_error_at("examine", in_game(*rel), error);
        if (found == 1 && !S_ISDIR(st.st_mode)) {
            if (auto failed = back_up(install.get(), backup.get(), *rel, st, false)) {
                return io_error_at("keep the previous build's file " + in_game(*rel) + " in", shown_at(folders, backup_rel), failed);
            }
        }
        std::string folder = parent_of(*rel);
        if (std::find(noted.begin(), noted.end(), folder) == noted.end()) noted.push_back(std::move(folder));
    }
    std::stable_sort(noted.begin(), noted.end(), [](const std::string& a, const std::string& b) {
        return (a.empty() ? 0 : depth_of(a)) > (b.empty() ? 0 : depth_of(b));
    });
    for (std::string folder : noted) {
        while (!folder.empty()) {
            std::string name;
            std::error_code ignored;
            beneath::Fd parent = beneath::open_parent(install.get(), folder, name, false, ignored);
            if (!parent || ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) break;
            folder = parent_of(folder);
        }
    }
    journal_step("remove-old");

    for (std::size_t i = files; i < lists.moves.size(); ++i) {
        if (auto failed = move_in(staging.get(), install.get(), backup.get(), lists.moves[i])) {
            return io_error_at("put the new build's file in place at", in_game(lists.moves[i]), failed);
        }
        journal_step(lists.moves[i] == kManifestFile ? "file-list" : "record");
    }
    return {};
}

// The merge undone, from wherever it stopped: every new file goes back to the staging
// folder, then everything the backup keeps returns to its path.
Result<void> merge_back(Folders& folders, const std::string& backup_rel, const Lists& lists) {
    std::error_code error;
    const int root = folders.root.get();
    const auto in_game = [&](const std::string& rel) { return shown_at(folders, folders.install_name + "/" + rel); };
    const auto in_staging = [&](const std::string& rel) { return shown_at(folders, folders.staging_rel + "/" + rel); };
    const auto in_backup = [&](const std::string& rel) { return shown_at(folders, backup_rel + "/" + rel); };
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return io_error_at("open", shown_at(folders, folders.install_name), error);
    // The merge never removes the staging folder. Without it (deleted by hand) the new
    // files cannot be told apart: only what the backup keeps returns.
    beneath::Fd staging = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging && error.value() != ENOENT) return io_error_at("open", shown_at(folders, folders.staging_rel), error);
    beneath::Fd backup = open_backup(root, backup_rel, false, error);
    if (!backup && error.value() != ENOENT) return io_error_at("open", shown_at(folders, backup_rel), error);

    for (auto it = lists.moves.rbegin(); staging && it != lists.moves.rend(); ++it) {
        const std::string& rel = *it;
        struct stat placed {};
        if (const int found = stat_at(install.get(), rel, placed, error); found <= 0) {
            if (found < 0) return io_error_at("examine", in_game(rel), error);
            continue;
        }
        if (S_ISDIR(placed.st_mode)) continue;  // no file of the new build
        struct stat other {};
        if (const int staged = stat_at(staging.get(), rel, other, error); staged != 0) {
            if (staged < 0) return io_error_at("examine", in_staging(rel), error);
            continue;  // never moved
        }
        if (backup) {
            const int kept = stat_at(backup.get(), rel, other, error);
            if (kept < 0) return io_error_at("examine", in_backup(rel), error);
            if (kept == 1 && same_file(other, placed)) continue;  // the old file, never replaced
        }
        if (auto failed = rename_at(install.get(), rel, staging.get(), rel, true)) {
            return io_error_at("move " + in_game(rel) + " back to", in_staging(rel), failed);
        }
        journal_step("move-back");
    }
    if (!backup) return {};

    std::vector<std::string> kept_files;
    if (auto failed = list_tree(root, backup_rel, kept_files)) return io_error_at("list", shown_at(folders, backup_rel), failed);
    for (const std::string& rel : kept_files) {
        std::string kept_name, name;
        beneath::Fd kept = beneath::open_parent(backup.get(), rel, kept_name, false, error);
        if (!kept) return io_error_at("open the folder of", in_backup(rel), error);
        struct stat old {};
        if (::fstatat(kept.get(), kept_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
            const std::error_code failed = errno_code();
            return io_error_at("examine", in_backup(rel), failed);
        }
        beneath::Fd parent = beneath::open_parent(install.get(), rel, name, true, error);
        if (!parent) return io_error_at("open the folder of", in_game(rel), error);
        struct stat there {};
        if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (same_file(there, old)) {
                if (::unlinkat(kept.get(), kept_name.c_str(), 0) != 0) {
                    const std::error_code failed = errno_code();
                    return io_error_at("remove", in_backup(rel), failed);
                }
                continue;
            }
            // A folder the merge made for a new file where the old build had a file.
            if (S_ISDIR(there.st_mode) && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
                const std::error_code failed = errno_code();
                return io_error_at("remove the folder", in_game(rel), failed);
            }
        } else if (errno != ENOENT) {
            const std::error_code failed = errno_code();
            return io_error_at("examine", in_game(rel), failed);
        }
        if (do_rename(kept.get(), kept_name.c_str(), parent.get(), name.c_str()) != 0) {
            const std::error_code failed = errno_code();
            return io_error_at("move " + in_backup(rel) + " back to", in_game(rel), failed);
        }
        journal_step("restore");
    }
    return {};
}

}  // namespace zv::placement
