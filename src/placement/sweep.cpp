#include "placement/sweep.h"

#include "disk/beneath.h"
#include "placement/placement_steps.h"
#include "disk/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <tuple>
#include <string>
#include <unordered_set>
#include <vector>


namespace zv {

using namespace placement;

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

// What a look through a leftover found.
enum class Pinned { none, pinned, unreadable };

// Looks through the leftover `name` in `dir` (never through a link, never onto another
// file system) for an entry marked immutable or append-only: nothing can delete it, so the
// leftover is better left where it is than retried at every start. `where` is that entry's
// path from `dir`, or the folder that could not be read to its end.
Pinned find_pinned(int dir, const std::string& name, std::string& where, std::error_code& failure) {
    struct stat top {};
    if (::fstatat(dir, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Pinned::none;
        where = name;
        failure = errno_code();
        return Pinned::unreadable;
    }
    if (!S_ISREG(top.st_mode) && !S_ISDIR(top.st_mode)) return Pinned::none;
    std::vector<std::string> pending{name};
    dev_t device = 0;
    bool first = true;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        beneath::Fd fd = beneath::open_at(dir, rel, O_RDONLY | O_NONBLOCK, 0, error);
        struct stat st {};
        if (!fd) {
            // A link put there meanwhile (never entered), an entry gone meanwhile or one
            // the user may not read: nothing to learn of it, and deleting it needs no read.
            const int failed = error.value();
            if (failed == ELOOP || failed == ENOENT || failed == EACCES) continue;
            where = rel;
            failure = error;
            return Pinned::unreadable;
        }
        if (::fstat(fd.get(), &st) != 0) {
            where = rel;
            failure = errno_code();
            return Pinned::unreadable;
        }
        if (first) device = st.st_dev;
        first = false;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        int flags = 0;
        if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
            where = rel;
            return Pinned::pinned;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != device) continue;
        // Only files and folders are opened (a device or a FIFO never is), judged by their
        // own status, never through a link.
        std::error_code unseen;
        const bool listed = beneath::for_each_entry(fd.get(), "", [&](std::string_view entry, bool) {
            const std::string entry_name(entry);
            struct stat inner {};
            if (::fstatat(fd.get(), entry_name.c_str(), &inner, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && !unseen) unseen = errno_code();
                return;
            }
            if (S_ISREG(inner.st_mode) || S_ISDIR(inner.st_mode)) pending.push_back(rel + "/" + entry_name);
        });
        if (!listed || unseen) {
            where = rel;
            failure = unseen ? unseen : errno_code(errno ? errno : EIO);
            return Pinned::unreadable;
        }
    }
    return Pinned::none;
}

// True when the leftover `name` of the folder `dir` (at `folder`, named in the log) may be
// deleted; otherwise says why it is left in place.
bool deletable(int dir, const fs::path& folder, const std::string& name) {
    std::string where;
    std::error_code failure;
    const Pinned found = find_pinned(dir, name, where, failure);
    if (found == Pinned::pinned) {
        log_problem("left in place: " + path_text(folder / where) +
                    " is marked immutable or append-only and can't be deleted (chattr -ia lifts the mark)");
    } else if (found == Pinned::unreadable) {
        log_problem("left in place: " + path_text(folder / where) + " can't be read to its end: " + disk_error_words(failure));
    }
    return found == Pinned::none;
}

// Gives u+rwx to every folder under the entry `name` of `dir` (itself included) that the
// running user owns, so that what a game made read-only (a 0500 folder, say) can be
// deleted. Never through a link, never onto another file system; what cannot be opened
// even then is passed over (the deletion that follows says what is left).
void open_up_owned(int dir, const std::string& name) {
    struct stat top {};
    if (::fstatat(dir, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(top.st_mode)) return;
    std::vector<std::pair<beneath::Fd, std::string>> pending;  // (parent, name in it)
    pending.emplace_back(beneath::Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), name);
    while (!pending.empty()) {
        auto [parent, entry] = std::move(pending.back());
        pending.pop_back();
        if (!parent) continue;
        struct stat st {};
        if (::fstatat(parent.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_dev != top.st_dev || st.st_uid != ::geteuid()) continue;
        if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(parent.get(), entry.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
        beneath::Fd inner(::openat(parent.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // The folder that was opened up, not something put there meanwhile.
        if (!inner || ::fstat(inner.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) continue;
        std::vector<std::string> folders;
        (void)beneath::for_each_entry(inner.get(), "", [&](std::string_view child, bool is_dir) {
            if (is_dir) folders.emplace_back(child);
        });
        for (std::string& child : folders) pending.emplace_back(beneath::Fd(::fcntl(inner.get(), F_DUPFD_CLOEXEC, 0)), std::move(child));
    }
}

// Deletes the set-aside entry `name` of ".sweep"; one a game left read-only is opened up
// first. What still can't go is said, and tried again at the next start.
void delete_swept(int sweep, const std::string& name, const fs::path& install_root) {
    if (!beneath::remove_entry(sweep, name)) return;
    open_up_owned(sweep, name);
    if (auto failed = beneath::remove_entry(sweep, name)) {
        log_problem("left in place: " + path_text(install_root / kSweepFolder / name) +
                    " can't be deleted: " + disk_error_words(failed));
    }
}

// Lists the folder `dir` (the launcher's folder at `folder`) into `visit`; false, with a
// line in the log, when the listing may be incomplete: nothing is then taken from that folder.
bool list_whole(int dir, const fs::path& folder, const std::function<void(std::string_view, bool)>& visit) {
    if (beneath::for_each_entry(dir, "", visit)) return true;
    log_problem("nothing swept from " + path_text(folder) + ": it can't be listed to its end: " +
                disk_error_words(errno_code(errno ? errno : EIO)));
    return false;
}

constexpr std::string_view kRemovedSuffix = "-removed";

// An update's backup or swapped-out folder in ".trash" ("<slug>-<id>" or "<slug>-<id>-old")
// whose journal is gone: never deleted whole, since the user's files that could not be put
// back are in it. The user's files go back into the game folder where they can, then the
// old build's files are deleted by its list; what the list does not name stays.
void dispose_backup(const fs::path& install_root, const std::string& name) {
    std::string_view game = name;
    if (game.ends_with(kBackupSuffix)) game.remove_suffix(kBackupSuffix.size());
    const std::size_t dash = game.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return;
    Folders folders;
    std::error_code error;
    folders.root_path = install_root;
    folders.root = beneath::open_dir(install_root, error);
    folders.install_name = std::string(game.substr(0, dash));
    if (!folders.root) return;
    dispose_old(folders, std::string(kTrashFolder) + "/" + name);
}

// The name in the install root that an uninstall's kept folder ("<name>-<pid>-uninstalling")
// came from; empty for any other entry.
std::string kept_origin(std::string_view entry) {
    if (!entry.ends_with(kLeavingSuffix)) return {};
    entry.remove_suffix(kLeavingSuffix.size());
    const std::size_t dash = entry.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || !is_number(entry.substr(dash + 1))) return {};
    const std::string_view name = entry.substr(0, dash);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

// A folder an uninstall moved into ".trash" (`trash`) but did not remove (it could not
// finish, or was killed): put back at its name in the install root when that is free,
// else set aside whole beside it as "<name>.kept-<n>", which is told once (`notes`).
// Nothing in it is deleted.
void restore_kept(int root, int trash, const fs::path& install_root, const std::string& entry, const std::string& name,
                  KeptFolders* kept_folders) {
    const fs::path from = install_root / kTrashFolder / entry;
    if (beneath::rename_unless_taken(trash, entry.c_str(), root, name.c_str()) == 0) {
        (void)beneath::fsync_fd(root);
        (void)beneath::fsync_fd(trash);
        log_problem("put back " + path_text(install_root / name) + " from " + path_text(from) + ", where an unfinished uninstall kept it");
        if (kept_folders) kept_folders->restored.push_back(install_root / name);
        return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
        log_problem("left in place: " + path_text(from) + " can't be put back: " + disk_error_words(errno_code()));
        return;
    }
    std::error_code error;
    const std::string kept = set_aside(trash, entry, root, name, error);
    if (kept.empty()) {
        log_problem("left in place: " + path_text(from) + " can't be set aside: " + disk_error_words(error));
        return;
    }
    const std::string note = "An uninstall that could not finish kept the folder " + path_text(install_root / name) +
                             "; something else stands at that name now, so it was set aside whole as " +
                             path_text(install_root / kept) + ". Nothing in it was deleted";
    log_problem(note);
    if (kept_folders) kept_folders->notes.push_back(note);
}

}  // namespace

bool set_aside_leftovers(const fs::path& install_root, KeptFolders* kept) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return false;
    // Only folders the launcher made (disk/root_lock.h): one it did not make is left
    // whole, whatever its names, and the next install says so.
    beneath::Fd staging = open_private_dir(root.get(), kStagingFolder, false, error);
    // A ".staging" that could not be opened for a failure of the disk may hold journals.
    const bool staging_unread = !staging && error != std::errc::no_such_file_or_directory && !is_folder_refusal(error);
    const std::error_code staging_error = error;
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
    std::vector<std::tuple<int, std::string_view, std::string>> leftovers;  // (folder, its name, name in it)
    bool journals_known = !staging && !staging_unread;
    if (staging_unread) {
        log_problem("nothing swept, since the journals can't be read: " + failure_at("open", install_root / kStagingFolder, staging_error));
    }
    if (staging) {
        // What the journals name is known only from a whole listing: without one, nothing
        // anywhere is taken, since a journal missed could name anything in ".trash".
        std::vector<std::string> names;
        journals_known = list_whole(staging.get(), install_root / kStagingFolder, [&](std::string_view name, bool) { names.emplace_back(name); });
        if (journals_known) {
            for (const std::string& name : names) {
                if (!name.ends_with(kJournalSuffix)) continue;
                const std::string slug(name.substr(0, name.size() - kJournalSuffix.size()));
                if (auto journal = read_journal(root.get(), slug)) {
                    for (const std::string* rel : {&journal->staging, &journal->trash, &journal->backup}) {
                        if (!rel->empty()) journalled.insert(leaf_of(*rel));
                    }
                    journalled.insert(leaf_of(journal->staging) + std::string(kListCopySuffix));
                } else {
                    unreadable.insert(slug);
                }
            }
            for (const std::string& name : names) {
                if (is_staging_leftover(name)) leftovers.emplace_back(staging.get(), kStagingFolder, name);
            }
        }
    }
    if (trash) {
        // What an uninstall kept goes back whatever else is known: nothing is deleted for it.
        // Only a whole listing, with the journals known, names leftovers to delete.
        std::vector<std::string> names;
        const bool whole = list_whole(trash.get(), install_root / kTrashFolder, [&](std::string_view name, bool) { names.emplace_back(name); });
        for (const std::string& name : names) {
            if (const std::string origin = kept_origin(name); !origin.empty()) {
                if (owned_entry(trash.get(), name)) restore_kept(root.get(), trash.get(), install_root, name, origin, kept);
            } else if (whole && journals_known && is_trash_name(name)) {
                leftovers.emplace_back(trash.get(), kTrashFolder, name);
            }
        }
    }
    int next = 0;
    beneath::Fd sweep;
    for (const auto& [folder, folder_name, name] : leftovers) {
        if (journalled.contains(name) || belongs_to(name, unreadable) || !owned_entry(folder, name)) continue;
        if (!deletable(folder, install_root / folder_name, name)) continue;
        // (A link or a file of such a name holds nothing of the user's.)
        if (folder == trash.get() && !name.ends_with(kRemovedSuffix) &&
            ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            dispose_backup(install_root, name);
            continue;
        }
        if (!sweep) sweep = open_private_dir(root.get(), kSweepFolder, true, error);
        if (!sweep) {
            log_problem("nothing more swept: " + failure_at("open", install_root / kSweepFolder, error));
            break;
        }
        while (::fstatat(sweep.get(), std::to_string(next).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ++next;
        // Only a name looked at and found free is taken.
        if (errno != ENOENT) {
            log_problem("nothing more swept: " + failure_at("examine", install_root / kSweepFolder / std::to_string(next), errno_code()));
            break;
        }
        (void)do_rename(folder, name.c_str(), sweep.get(), std::to_string(next).c_str());
    }
    // Only the launcher's own folders go, and only when nothing is left in them.
    if (staging) remove_work_dir(root.get(), kStagingFolder);
    if (trash) remove_work_dir(root.get(), kTrashFolder);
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
    if (!list_whole(sweep.get(), install_root / kSweepFolder, [&](std::string_view name, bool) {
            if (is_number(name)) numbered.emplace_back(name);
        })) {
        return;
    }
    for (const std::string& name : numbered) {
        if (deletable(sweep.get(), install_root / kSweepFolder, name)) delete_swept(sweep.get(), name, install_root);
    }
    sweep.reset();
    remove_work_dir(root.get(), kSweepFolder);
}

}  // namespace zv
