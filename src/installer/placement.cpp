#include "installer/placement.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "installer/beneath.h"
#include "installer/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

namespace zv {

namespace fs = std::filesystem;

namespace {

std::atomic<placement_testing::RenameFn> g_rename{nullptr};

constexpr const char* kSweepFolder = ".sweep";
constexpr std::string_view kListCopySuffix = ".files";
constexpr std::string_view kBackupSuffix = "-old";

std::error_code errno_code(int value = errno) { return std::error_code(value, std::system_category()); }

int do_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    if (auto fn = g_rename.load()) return fn(old_dir, old_name, new_dir, new_name);
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

void log_problem(const std::string& text) { std::fprintf(stderr, "[install] %s\n", text.c_str()); }

// The folders of one placement, opened beneath the install root without following links.
struct Folders {
    fs::path root_path;
    beneath::Fd root;
    std::string staging_rel;   // ".staging/<slug>-<id>"
    std::string install_name;  // "<slug>"
};

bool folders_valid(const Folders& folders) {
    std::string check;
    return beneath::split_relative(folders.staging_rel, check) && !check.empty() &&
           beneath::split_relative(folders.install_name, check) && !check.empty() &&
           folders.install_name.find('/') == std::string::npos;
}

std::optional<AppError> open_folders(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                                     Folders& out) {
    std::error_code error;
    out.root_path = install_root;
    out.root = beneath::open_dir(install_root, error);
    if (!out.root) return app_error_from_io(error);
    out.staging_rel = staging.lexically_relative(install_root).generic_string();
    out.install_name = install_folder.lexically_relative(install_root).generic_string();
    if (!folders_valid(out)) return app_error_from_io(errno_code(EXDEV));
    return std::nullopt;
}

std::string leaf_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// ".staging/<slug>-<id>.files": the new build's file list, kept beside the journal until
// the placement is done, wherever its files stand.
std::string list_copy_rel(const Folders& folders) { return folders.staging_rel + std::string(kListCopySuffix); }
std::string trash_rel_for(const Folders& folders) {
    return std::string(kTrashFolder) + "/" + folders.install_name + "-" + std::to_string(::getpid());
}
std::string backup_rel_for(const Folders& folders) { return trash_rel_for(folders) + std::string(kBackupSuffix); }

std::error_code rename_at(int from_dir, std::string_view from_rel, int to_dir, std::string_view to_rel, bool create_parent) {
    std::string from_name, to_name;
    std::error_code error;
    beneath::Fd from = beneath::open_parent(from_dir, from_rel, from_name, false, error);
    if (!from) return error;
    beneath::Fd to = beneath::open_parent(to_dir, to_rel, to_name, create_parent, error);
    if (!to) return error;
    if (do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) return errno_code();
    return {};
}

// lstat of `rel` beneath `dir`: 1 found, 0 missing, -1 failed (with `error`).
int stat_at(int dir, std::string_view rel, struct stat& st, std::error_code& error) {
    std::string name;
    beneath::Fd parent = beneath::open_parent(dir, rel, name, false, error);
    if (!parent) {
        if (error.value() == ENOENT || error.value() == ENOTDIR) {
            error.clear();
            return 0;
        }
        return -1;
    }
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    if (errno == ENOENT) return 0;
    error = errno_code();
    return -1;
}

bool exists_at(int dir, std::string_view rel) {
    struct stat st {};
    std::error_code ignored;
    return stat_at(dir, rel, st, ignored) == 1;
}

// Existence checks that keep the first failure: an entry that cannot be examined is
// neither there nor missing, and the step that asked must not go on.
struct Probe {
    std::error_code error;
    bool operator()(int dir, std::string_view rel) {
        struct stat st {};
        std::error_code failed;
        const int found = stat_at(dir, rel, st, failed);
        if (found < 0 && !error) error = failed;
        return found == 1;
    }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Every entry under the folder `rel` that is not a folder, as paths relative to it. Unlike
// beneath::list_files it fails when any folder cannot be listed: what it misses could be
// deleted.
std::error_code list_tree(int dir, std::string_view rel, std::vector<std::string>& files) {
    std::error_code error;
    beneath::Fd top = beneath::open_at(dir, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return error;
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const bool listed = beneath::for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
            if (is_dir) pending.push_back(std::move(child));
            else files.push_back(std::move(child));
        });
        if (!listed) return errno_code(errno ? errno : EIO);
    }
    return {};
}

std::set<std::string> normalized_set(const std::vector<FileEntry>& entries) {
    std::set<std::string> out;
    for (const FileEntry& entry : entries) {
        if (auto p = normalize_entry_path(entry.p)) out.insert(std::move(*p));
    }
    return out;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::size_t depth_of(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1; }

bool is_record_file(std::string_view rel) { return rel == kInstallRecordFile || rel == kManifestFile; }

// What one placement moves: the new build's files and then its two record files.
struct Lists {
    std::vector<FileEntry> entries;
    std::vector<std::string> moves;
    std::set<std::string> new_set;  // normalized paths of the new build's files
};

Lists lists_of(std::vector<FileEntry> entries, bool with_records = true) {
    Lists out;
    out.entries = std::move(entries);
    for (const FileEntry& entry : out.entries) out.moves.push_back(entry.p);
    if (with_records) {
        out.moves.emplace_back(kManifestFile);
        out.moves.emplace_back(kInstallRecordFile);
    }
    out.new_set = normalized_set(out.entries);
    return out;
}

// The previous build's file list in the open folder `dir`. One that is there but cannot
// be read fails (its files would be taken for the user's, or stay behind); one that is
// missing or does not parse lists nothing.
Result<std::vector<FileEntry>> read_old_list(int dir) {
    Probe exists;
    const bool listed = exists(dir, kManifestFile);
    if (exists.error) return app_error_from_io(exists.error);
    if (!listed) return std::vector<FileEntry>{};
    errno = 0;
    auto bytes = read_file_bytes_at(dir, kManifestFile, kManifestCap);
    if (!bytes) return app_error_from_io(errno_code(errno ? errno : EIO));
    if (auto old = parse_manifest(*bytes)) return std::move(old->files);
    return std::vector<FileEntry>{};
}

// ---- merge ---------------------------------------------------------------------------------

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
    beneath::Fd staging = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging) return app_error_from_io(error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);
    beneath::Fd backup = open_backup(root, backup_rel, true, error);
    if (!backup) return app_error_from_io(error);

    // Until the new list is renamed into place, the folder's list is the old build's.
    auto old_entries = read_old_list(install.get());
    if (!old_entries) return old_entries.error();

    const std::size_t files = lists.entries.size();
    for (std::size_t i = 0; i < files; ++i) {
        if (auto failed = move_in(staging.get(), install.get(), backup.get(), lists.moves[i])) return app_error_from_io(failed);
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
        if (found < 0) return app_error_from_io(error);
        if (found == 1 && !S_ISDIR(st.st_mode)) {
            if (auto failed = back_up(install.get(), backup.get(), *rel, st, false)) return app_error_from_io(failed);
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
        if (auto failed = move_in(staging.get(), install.get(), backup.get(), lists.moves[i])) return app_error_from_io(failed);
        journal_step(lists.moves[i] == kManifestFile ? "file-list" : "record");
    }
    return {};
}

// The merge undone, from wherever it stopped: every new file goes back to the staging
// folder, then everything the backup keeps returns to its path.
Result<void> merge_back(Folders& folders, const std::string& backup_rel, const Lists& lists) {
    std::error_code error;
    const int root = folders.root.get();
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);
    // The merge never removes the staging folder. Without it (deleted by hand) the new
    // files cannot be told apart: only what the backup keeps returns.
    beneath::Fd staging = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging && error.value() != ENOENT) return app_error_from_io(error);
    beneath::Fd backup = open_backup(root, backup_rel, false, error);
    if (!backup && error.value() != ENOENT) return app_error_from_io(error);

    for (auto it = lists.moves.rbegin(); staging && it != lists.moves.rend(); ++it) {
        const std::string& rel = *it;
        struct stat placed {};
        if (const int found = stat_at(install.get(), rel, placed, error); found <= 0) {
            if (found < 0) return app_error_from_io(error);
            continue;
        }
        if (S_ISDIR(placed.st_mode)) continue;  // no file of the new build
        struct stat other {};
        if (const int staged = stat_at(staging.get(), rel, other, error); staged != 0) {
            if (staged < 0) return app_error_from_io(error);
            continue;  // never moved
        }
        if (backup) {
            const int kept = stat_at(backup.get(), rel, other, error);
            if (kept < 0) return app_error_from_io(error);
            if (kept == 1 && same_file(other, placed)) continue;  // the old file, never replaced
        }
        if (auto failed = rename_at(install.get(), rel, staging.get(), rel, true)) return app_error_from_io(failed);
        journal_step("move-back");
    }
    if (!backup) return {};

    std::vector<std::string> kept_files;
    if (auto failed = list_tree(root, backup_rel, kept_files)) return app_error_from_io(failed);
    for (const std::string& rel : kept_files) {
        std::string kept_name, name;
        beneath::Fd kept = beneath::open_parent(backup.get(), rel, kept_name, false, error);
        if (!kept) return app_error_from_io(error);
        struct stat old {};
        if (::fstatat(kept.get(), kept_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return app_error_from_io(errno_code());
        beneath::Fd parent = beneath::open_parent(install.get(), rel, name, true, error);
        if (!parent) return app_error_from_io(error);
        struct stat there {};
        if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (same_file(there, old)) {
                if (::unlinkat(kept.get(), kept_name.c_str(), 0) != 0) return app_error_from_io(errno_code());
                continue;
            }
            // A folder the merge made for a new file where the old build had a file.
            if (S_ISDIR(there.st_mode) && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
                return app_error_from_io(errno_code());
            }
        } else if (errno != ENOENT) {
            return app_error_from_io(errno_code());
        }
        if (do_rename(kept.get(), kept_name.c_str(), parent.get(), name.c_str()) != 0) return app_error_from_io(errno_code());
        journal_step("restore");
    }
    return {};
}

// ---- swap ----------------------------------------------------------------------------------

// Every folder under the install folder lies on the install root's mount, so that each
// file of the user's can be carried over by rename; else the swap does not begin.
std::optional<AppError> check_carry(int root, const std::string& install_name) {
    struct statx root_stat {};
    if (::statx(root, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &root_stat) != 0) {
        return app_error_from_io(errno_code());
    }
    std::error_code error;
    beneath::Fd top = beneath::open_at(root, install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return app_error_from_io(error);
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        beneath::Fd dir = beneath::open_at(top.get(), folder, O_RDONLY | O_DIRECTORY, 0, error);
        if (!dir) return app_error_from_io(error);
        struct statx st {};
        if (::statx(dir.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) {
            return app_error_from_io(errno_code());
        }
        const bool same_mount = (st.stx_mask & STATX_MNT_ID) && (root_stat.stx_mask & STATX_MNT_ID)
                                    ? st.stx_mnt_id == root_stat.stx_mnt_id
                                    : st.stx_dev_major == root_stat.stx_dev_major && st.stx_dev_minor == root_stat.stx_dev_minor;
        if (!same_mount) {
            return AppError{"io",
                            "The update can't keep your files in the game's folder: " +
                                (folder.empty() ? std::string("the folder") : utf8_lossy(folder)) +
                                " is on another file system",
                            0};
        }
        const bool listed = beneath::for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            if (is_dir) pending.push_back(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
        });
        if (!listed) return app_error_from_io(errno_code(errno ? errno : EIO));
    }
    return std::nullopt;
}

// What the swap carries from the old folder into the new one: everything but the old
// build's own files, the record files, and what the new build has at the same path.
bool is_carried(const std::string& raw, const std::set<std::string>& old_set, const Lists& lists) {
    if (is_record_file(raw)) return false;
    std::string text = utf8_lossy(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto rel = normalize_entry_path(text);
    const bool in_new = rel && lists.new_set.contains(*rel);
    const bool in_old = rel && old_set.contains(*rel);
    return !(in_old && !in_new);
}

// The swap, also from any point an interruption left it at: while both the staging and
// the install folder exist it has not begun; a missing install folder means the old one is
// in the trash already; a missing staging folder means the new build is in place and only
// the carrying over of the user's files (from the trash folder) is left.
Result<void> swap_forward(Folders& folders, const std::string& trash_rel, const Lists& lists) {
    const int root = folders.root.get();
    Probe exists;
    const bool staged = exists(root, folders.staging_rel);
    const bool installed = exists(root, folders.install_name);
    const bool trashed = exists(root, trash_rel);
    if (exists.error) return app_error_from_io(exists.error);
    if (staged && installed) {
        if (trashed) return app_error_from_io(errno_code(EEXIST));
        if (auto refused = check_carry(root, folders.install_name)) return *refused;
        std::error_code error;
        if (!open_private_dir(root, kTrashFolder, true, error)) return app_error_from_io(error);
        if (auto failed = rename_at(root, folders.install_name, root, trash_rel, false)) return app_error_from_io(failed);
        journal_step("swap-out");
    }
    if (staged) {
        if (auto failed = rename_at(root, folders.staging_rel, root, folders.install_name, false)) return app_error_from_io(failed);
        journal_step("swap-in");
    } else if (!trashed) {
        return {};
    }

    std::error_code error;
    beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!trash) return app_error_from_io(error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);
    auto old_entries = read_old_list(trash.get());
    if (!old_entries) return old_entries.error();
    const std::set<std::string> old_set = normalized_set(*old_entries);
    std::vector<std::string> found;
    if (auto failed = list_tree(root, trash_rel, found)) return app_error_from_io(failed);
    for (const std::string& raw : found) {
        if (!is_carried(raw, old_set, lists)) continue;
        const bool replaced = exists(install.get(), raw);
        if (exists.error) return app_error_from_io(exists.error);
        if (replaced) continue;
        if (auto failed = rename_at(trash.get(), raw, install.get(), raw, true)) return app_error_from_io(failed);
    }
    journal_step("carry");
    return {};
}

// The swap undone: the user's files carried so far go back to the old folder, the new
// build back to the staging folder and the old folder back into place.
Result<void> swap_back(Folders& folders, const std::string& trash_rel, const Lists& lists) {
    const int root = folders.root.get();
    Probe exists;
    const bool trashed = exists(root, trash_rel);
    const bool installed = exists(root, folders.install_name);
    const bool staged = exists(root, folders.staging_rel);
    if (exists.error) return app_error_from_io(exists.error);
    if (!trashed) return {};  // never began, or undone
    if (installed) {
        if (staged) return app_error_from_io(errno_code(EEXIST));
        std::error_code error;
        beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
        if (!trash) return app_error_from_io(error);
        beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
        if (!install) return app_error_from_io(error);
        std::vector<std::string> found;
        if (auto failed = list_tree(root, folders.install_name, found)) return app_error_from_io(failed);
        for (const std::string& raw : found) {
            if (is_record_file(raw)) continue;
            std::string text = utf8_lossy(raw);
            const auto rel = normalize_entry_path(text);
            if (rel && lists.new_set.contains(*rel)) continue;
            const bool kept = exists(trash.get(), raw);
            if (exists.error) return app_error_from_io(exists.error);
            if (kept) continue;
            if (auto failed = rename_at(install.get(), raw, trash.get(), raw, true)) return app_error_from_io(failed);
        }
        if (auto failed = rename_at(root, folders.install_name, root, folders.staging_rel, false)) return app_error_from_io(failed);
        journal_step("swap-back");
    }
    if (auto failed = rename_at(root, trash_rel, root, folders.install_name, false)) return app_error_from_io(failed);
    return {};
}

// ---- the placement as a whole --------------------------------------------------------------

// Before anything moves: the install root, the install folder and every folder of it that
// receives a new file must be writable (not read-only, not immutable), so that the common
// causes of a failed update end in a clear error with nothing changed.
std::optional<AppError> check_writable(Folders& folders, const Lists& lists) {
    const int root = folders.root.get();
    std::set<std::string> checked;
    const auto writable = [&](const std::string& rel) -> std::optional<AppError> {
        if (!checked.insert(rel).second) return std::nullopt;
        if (::faccessat(root, rel.empty() ? "." : rel.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // made by the merge, or the merge fails on it
        const std::string where = rel.empty() ? folders.root_path.string() : (folders.root_path / rel).string();
        return AppError{"io", "The game's folder can't be changed (" + utf8_lossy(where) + "): " + io_error_text(errno_code()), 0};
    };
    if (auto refused = writable("")) return refused;
    if (auto refused = writable(folders.install_name)) return refused;
    for (const FileEntry& entry : lists.entries) {
        auto rel = normalize_entry_path(entry.p);
        if (!rel) continue;
        for (std::string folder = parent_of(*rel); !folder.empty(); folder = parent_of(folder)) {
            if (auto refused = writable(folders.install_name + "/" + folder)) return refused;
        }
    }
    return std::nullopt;
}

void save_journal(Folders& folders, const PlacementJournal& journal, bool persist, std::error_code& error) {
    if (persist) error = write_journal(folders.root.get(), journal);
}

// The journal's placement carried forward to the new build: one rename for a first
// install, else the merge and, when it fails, the merge undone and the folder swapped.
Result<void> go_forward(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist) {
    const int root = folders.root.get();
    if (journal.mode == JournalMode::swap) return swap_forward(folders, journal.trash, lists);
    if (journal.backup.empty()) {
        Probe exists;
        const bool staged = exists(root, folders.staging_rel);
        const bool installed = exists(root, folders.install_name);
        if (exists.error) return app_error_from_io(exists.error);
        if (!staged && installed) return {};
        if (installed) return app_error_from_io(errno_code(EEXIST));
        if (auto failed = rename_at(root, folders.staging_rel, root, folders.install_name, false)) return app_error_from_io(failed);
        journal_step("move");
        return {};
    }
    std::error_code error;
    if (journal.mode == JournalMode::forward) {
        auto merged = merge_forward(folders, journal.backup, lists);
        if (merged) return merged;
        // Undone first, on the way to the swap (a journal going back that names a trash
        // folder is still going forward).
        journal.mode = JournalMode::back;
        journal.trash = trash_rel_for(folders);
        save_journal(folders, journal, persist, error);
        if (error) return merged;
    }
    if (auto back = merge_back(folders, journal.backup, lists); !back) return back;
    journal.mode = JournalMode::swap;
    save_journal(folders, journal, persist, error);
    if (error) return app_error_from_io(error);
    journal_step("journal-swap");
    return swap_forward(folders, journal.trash, lists);
}

// The journal's placement taken back to the previous build.
Result<void> go_back(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist) {
    if (journal.mode == JournalMode::swap) return swap_back(folders, journal.trash, lists);
    std::error_code error;
    if (journal.mode != JournalMode::back || !journal.trash.empty()) {
        journal.mode = JournalMode::back;
        journal.trash.clear();
        save_journal(folders, journal, persist, error);
        // Unrecorded, the journal still goes forward, which the next start can finish too.
    }
    if (!journal.backup.empty()) return merge_back(folders, journal.backup, lists);
    const int root = folders.root.get();
    Probe exists;
    const bool staged = exists(root, folders.staging_rel);
    const bool installed = exists(root, folders.install_name);
    if (exists.error) return app_error_from_io(exists.error);
    if (staged || !installed) return {};
    if (auto failed = rename_at(root, folders.install_name, root, folders.staging_rel, false)) return app_error_from_io(failed);
    return {};
}

// Flushes the install root's file system: the moved files' data and every rename.
std::error_code sync_root(int root) {
    if (::syncfs(root) != 0) return errno_code();
    return {};
}

// The folder's record when it is the journalled one (its `dir` aside: that is where it
// was read).
std::optional<InstallRecord> held_record(const fs::path& install_folder, const InstallRecord& record) {
    auto on_disk = read_install_record(install_folder);
    if (!on_disk) return std::nullopt;
    InstallRecord expected = record;
    expected.dir = on_disk->dir;
    if (*on_disk != expected) return std::nullopt;
    return on_disk;
}

// What a finished placement leaves: the staging, backup and trash folders, the list's
// copy, then ".staging" and ".trash" when nothing else is in them.
void clean_up(Folders& folders, const PlacementJournal& journal) {
    const int root = folders.root.get();
    (void)beneath::remove_tree(root, folders.staging_rel);
    (void)beneath::remove_tree(root, list_copy_rel(folders));
    if (!journal.backup.empty()) (void)beneath::remove_tree(root, journal.backup);
    if (!journal.trash.empty()) (void)beneath::remove_tree(root, journal.trash);
    (void)::unlinkat(root, std::string(kStagingFolder).c_str(), AT_REMOVEDIR);
    (void)::unlinkat(root, std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
}

// Records the placed build and lets the journal go. An error keeps the journal.
std::error_code finish(Folders& folders, const PlacementJournal& journal, const CommitInstall& commit) {
    const fs::path install_folder = folders.root_path / folders.install_name;
    if (auto held = held_record(install_folder, journal.record); held && commit) {
        if (auto failed = commit(*held)) return failed;
        journal_step("installs");
    }
    if (remove_journal(folders.root.get(), folders.install_name)) return {};  // done; the next start removes it
    journal_step("journal-removed");
    clean_up(folders, journal);
    return {};
}

// The new build's file list for a journal: the copy beside it, else the staging folder's.
std::optional<Manifest> journalled_list(const Folders& folders, const PlacementJournal& journal) {
    std::error_code error;
    beneath::Fd staging = open_private_dir(folders.root.get(), kStagingFolder, false, error);
    if (auto bytes = staging ? read_file_bytes_at(staging.get(), leaf_of(list_copy_rel(folders)), kManifestCap) : std::nullopt) {
        if (auto parsed = parse_manifest(*bytes)) return parsed;
    }
    if (auto staged = read_manifest(folders.root_path / folders.staging_rel)) return staged;
    // A journal of an earlier version whose list already moved with the record.
    if (held_record(folders.root_path / folders.install_name, journal.record)) return read_manifest(folders.root_path / folders.install_name);
    return std::nullopt;
}

bool folders_of(const fs::path& install_root, const PlacementJournal& journal, Folders& out) {
    std::error_code error;
    out.root_path = install_root;
    out.root = beneath::open_dir(install_root, error);
    out.staging_rel = journal.staging;
    out.install_name = journal.slug;
    return out.root && folders_valid(out);
}

// The staging folder a journal names is trusted only when it is the running user's own
// folder (never a link).
bool folders_are_ours(const Folders& folders, const PlacementJournal& journal) {
    const int root = folders.root.get();
    std::error_code error;
    if (!open_private_dir(root, kTrashFolder, false, error) && error.value() != ENOENT) return false;
    for (const std::string* rel : {&journal.staging, &journal.trash, &journal.backup}) {
        struct stat st {};
        if (!rel->empty() && stat_at(root, *rel, st, error) == 1 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) return false;
    }
    return true;
}

// Finishes one journalled placement, forward when it was going forward (else back when
// that fails), back when a step had failed. True when the journal is gone.
bool recover_one(const fs::path& install_root, PlacementJournal journal, const CommitInstall& commit) {
    Folders folders;
    if (!folders_of(install_root, journal, folders)) return false;
    if (!folders_are_ours(folders, journal)) {
        log_problem("left alone: a folder of " + journal.slug + "'s unfinished update is not the launcher's own");
        return false;
    }
    auto list = journalled_list(folders, journal);
    if (!list) {
        log_problem("left alone: the file list of " + journal.slug + "'s unfinished update can't be read");
        return false;
    }
    const Lists lists = lists_of(std::move(list->files));
    const bool forward = journal.mode != JournalMode::back || !journal.trash.empty();
    Result<void> done = forward ? go_forward(folders, journal, lists, true) : go_back(folders, journal, lists, true);
    if (done && forward) {
        if (auto failed = sync_root(folders.root.get())) done = app_error_from_io(failed);
    }
    if (!done && forward) {
        if (auto back = go_back(folders, journal, lists, true); back) {
            done = {};
            journal.mode = JournalMode::back;
        }
    }
    if (!done) {
        log_problem("unfinished update of " + journal.slug + " kept for the next start: " + done.error().message);
        return false;
    }
    if (journal.mode == JournalMode::back) {
        if (sync_root(folders.root.get()) || remove_journal(folders.root.get(), journal.slug)) return false;
        clean_up(folders, journal);
        return true;
    }
    return !finish(folders, journal, commit) && !exists_at(folders.root.get(), journal_rel(journal.slug));
}

}  // namespace

namespace placement_testing {
void set_rename(RenameFn fn) { g_rename.store(fn); }
}  // namespace placement_testing

Result<void> prepare_staging(int install_root) {
    std::error_code error;
    if (open_private_dir(install_root, kStagingFolder, true, error)) return {};
    if (error.value() == EPERM) return AppError{"io", foreign_folder_message(kStagingFolder), 0};
    return app_error_from_io(error);
}

Result<void> place_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                           const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    PlacementJournal journal{folders.install_name, folders.staging_rel, "", {}, "", JournalMode::forward};
    if (exists_at(folders.root.get(), folders.install_name)) journal.backup = backup_rel_for(folders);
    const Lists lists = lists_of(entries, false);
    if (auto moved = go_forward(folders, journal, lists, false); !moved) {
        (void)go_back(folders, journal, lists, false);
        return moved;
    }
    clean_up(folders, journal);
    return {};
}

Result<void> place_build(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                         const std::vector<FileEntry>& entries, const InstallRecord& record, const CommitInstall& commit) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    const int root = folders.root.get();
    std::error_code error;
    RootLock lock = RootLock::acquire(root, error);
    if (!lock) return app_error_from_io(error);
    if (auto prepared = prepare_staging(root); !prepared) return prepared;

    // An unfinished placement of this game goes first: its journal must not be lost.
    Probe exists;
    const bool unfinished = exists(root, journal_rel(folders.install_name));
    if (exists.error) return app_error_from_io(exists.error);
    if (unfinished) {
        auto earlier = read_journal(root, folders.install_name);
        if (!earlier || !recover_one(install_root, std::move(*earlier), commit)) {
            return AppError{"io", "An earlier update of this game is unfinished; restart the launcher to finish it", 0};
        }
    }

    // The new file list and record go into the staging folder first (under their own
    // names: a build's files can never be in their way), with a copy of the list beside
    // the journal; the journal points at them.
    std::string list_text, record_text;
    try {
        list_text = render_manifest(Manifest{entries});
        record_text = serialize_install_record(record);
    } catch (const std::exception& e) {
        return AppError{"json", e.what(), 0};
    }
    if (list_text.size() > kManifestCap) return manifest_too_large_error();
    if (record_text.size() > kRecordFileCap) return AppError{"io", "The game's record is too large to be saved", 0};
    beneath::Fd staged = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staged) return app_error_from_io(error);
    beneath::Fd staging_parent = beneath::open_at(root, kStagingFolder, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging_parent) return app_error_from_io(error);
    const std::string copy_name = leaf_of(list_copy_rel(folders));
    if (auto failed = beneath::write_synced_file(staged.get(), kManifestFile, list_text)) return app_error_from_io(failed);
    if (auto failed = beneath::write_synced_file(staged.get(), kInstallRecordFile, record_text)) return app_error_from_io(failed);
    if (auto failed = beneath::write_synced_file(staging_parent.get(), copy_name, list_text, 0600)) return app_error_from_io(failed);
    if (auto failed = beneath::fsync_fd(staged.get())) return app_error_from_io(failed);

    // A first install moves the whole folder; an update merges, keeping what it replaces.
    const Lists lists = lists_of(entries);
    PlacementJournal journal{folders.install_name, folders.staging_rel, "", record, "", JournalMode::forward};
    const bool update = exists(root, folders.install_name);
    if (exists.error) return app_error_from_io(exists.error);
    if (update) {
        journal.backup = backup_rel_for(folders);
        // Leftovers of this process's earlier placement of the game (the sweep takes
        // those of other processes).
        (void)beneath::remove_tree(root, journal.backup);
        (void)beneath::remove_tree(root, trash_rel_for(folders));
        if (auto refused = check_writable(folders, lists)) return *refused;
    }
    if (auto failed = write_journal(root, journal)) return app_error_from_io(failed);
    journal_step("journal");

    auto moved = go_forward(folders, journal, lists, true);
    if (moved) {
        if (auto failed = sync_root(root)) moved = app_error_from_io(failed);
    }
    if (!moved) {
        // Back to the previous build; where that fails too, the journal stays and the next
        // start finishes the placement one way or the other.
        if (go_back(folders, journal, lists, true) && !sync_root(root) && !remove_journal(root, folders.install_name)) {
            clean_up(folders, journal);
        }
        return moved;
    }
    if (auto failed = finish(folders, journal, commit)) {
        return AppError{"io", "The game was installed but the list of installed games couldn't be saved: " + io_error_text(failed), 0};
    }
    return {};
}

std::vector<RecoveredInstall> recover_placements(const fs::path& install_root, const CommitInstall& commit, bool* skipped) {
    std::vector<RecoveredInstall> out;
    if (skipped) *skipped = false;
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return out;
    beneath::Fd staging = open_private_dir(root.get(), kStagingFolder, false, error);
    if (!staging) {
        if (error.value() == EPERM) log_problem(install_root.string() + ": " + foreign_folder_message(kStagingFolder));
        return out;  // no ".staging": nothing was interrupted
    }
    RootLock lock = RootLock::try_acquire(root.get(), error);
    if (!lock) {
        if (skipped) *skipped = true;
        return out;  // another launcher works here; its own start recovers what it left
    }
    std::vector<std::string> slugs;
    beneath::for_each_entry(root.get(), kStagingFolder, [&](std::string_view name, bool is_dir) {
        if (!is_dir && name.ends_with(kJournalSuffix)) slugs.emplace_back(name.substr(0, name.size() - kJournalSuffix.size()));
    });
    for (const std::string& slug : slugs) {
        auto journal = read_journal(root.get(), slug);
        if (!journal) {
            log_problem("left alone: an unfinished update's journal can't be read: " + install_root.string() + "/" +
                        journal_rel(utf8_lossy(slug)));
            continue;
        }
        if (!recover_one(install_root, *journal, commit)) continue;
        out.push_back(RecoveredInstall{slug, read_install_record(install_root / slug)});
    }
    return out;
}

namespace {

// The slug a launcher name of ".staging" or ".trash" belongs to: the longest valid slug
// before a "-" (slugs may hold "-" themselves, so every prefix is tried).
bool belongs_to(std::string_view name, const std::set<std::string>& slugs) {
    for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
        if (slugs.contains(std::string(name.substr(0, dash)))) return true;
    }
    return false;
}

bool owned_entry(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

bool set_aside_leftovers(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return false;
    beneath::Fd staging = open_private_dir(root.get(), kStagingFolder, false, error);
    beneath::Fd trash = open_private_dir(root.get(), kTrashFolder, false, error);
    struct stat st {};
    const bool swept_before = ::fstatat(root.get(), kSweepFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!staging && !trash && !swept_before) return false;
    RootLock lock = RootLock::try_acquire(root.get(), error);
    if (!lock) return false;  // another launcher works here

    // What the journals still there name (their recovery failed; the next start tries
    // again), and everything of a game whose journal cannot be read.
    std::set<std::string> journalled;
    std::set<std::string> unreadable;
    std::vector<std::pair<int, std::string>> leftovers;  // (folder, name)
    if (staging) {
        beneath::for_each_entry(staging.get(), "", [&](std::string_view name, bool) {
            if (!name.ends_with(kJournalSuffix)) return;
            const std::string slug(name.substr(0, name.size() - kJournalSuffix.size()));
            if (auto journal = read_journal(root.get(), slug)) {
                for (const std::string* rel : {&journal->staging, &journal->trash, &journal->backup}) {
                    if (!rel->empty()) journalled.insert(leaf_of(*rel));
                }
                journalled.insert(leaf_of(journal->staging) + std::string(kListCopySuffix));
            } else {
                unreadable.insert(slug);
            }
        });
        beneath::for_each_entry(staging.get(), "", [&](std::string_view name, bool) {
            if (is_staging_leftover(name)) leftovers.emplace_back(staging.get(), std::string(name));
        });
    }
    if (trash) {
        beneath::for_each_entry(trash.get(), "", [&](std::string_view name, bool) {
            if (is_trash_name(name)) leftovers.emplace_back(trash.get(), std::string(name));
        });
    }
    int next = 0;
    beneath::Fd sweep;
    for (const auto& [folder, name] : leftovers) {
        if (journalled.contains(name) || belongs_to(name, unreadable) || !owned_entry(folder, name)) continue;
        if (!sweep) sweep = open_private_dir(root.get(), kSweepFolder, true, error);
        if (!sweep) break;
        while (::fstatat(sweep.get(), std::to_string(next).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ++next;
        (void)do_rename(folder, name.c_str(), sweep.get(), std::to_string(next).c_str());
    }
    (void)::unlinkat(root.get(), std::string(kStagingFolder).c_str(), AT_REMOVEDIR);
    (void)::unlinkat(root.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
    return ::fstatat(root.get(), kSweepFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void delete_set_aside(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return;
    // Only the launcher's own ".sweep", and in it only the numbered entries it put there.
    beneath::Fd sweep = open_private_dir(root.get(), kSweepFolder, false, error);
    if (!sweep) return;
    std::vector<std::string> numbered;
    beneath::for_each_entry(sweep.get(), "", [&](std::string_view name, bool) {
        if (is_number(name)) numbered.emplace_back(name);
    });
    for (const std::string& name : numbered) (void)beneath::remove_entry(sweep.get(), name);
    sweep.reset();
    (void)::unlinkat(root.get(), kSweepFolder, AT_REMOVEDIR);
}

}  // namespace zv
