#include "placement/uninstall.h"

#include "ground/slug.h"
#include "host/app.h"
#include "disk/beneath.h"
#include "download/download_queue.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/placement_steps.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr auto kWorkerPoll = std::chrono::milliseconds(25);
// How long an uninstall waits for another launcher that works in the same install root.
constexpr auto kLockPatience = std::chrono::milliseconds(2000);

fs::path canonical_or_normal(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

// `inner` equals `outer` or lies under it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::vector<fs::path> home_folders() {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("HOME"); home && *home) out.emplace_back(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) out.emplace_back(entry->pw_dir);
    return out;
}

// Waits until the download worker no longer works on the slug, so that no installation
// recreates the folder after it is gone (a cancelled transfer stops at its next chunk; an
// unpacking build runs to its end and is recorded, then removed here).
void wait_for_worker(AppState& state, std::string_view slug) {
    while (state.downloads.with([&](const DownloadQueue& downloads) { return downloads.active && downloads.active->slug == slug; })) {
        std::this_thread::sleep_for(kWorkerPoll);
    }
}

// What a file-system failure means for the user, in words, with the system's own text.
std::string failure_words(const std::error_code& error) {
    const std::string text = io_error_text(error);
    switch (error.value()) {
        case EACCES:
        case EPERM: return "this user may not read or change it (" + text + ")";
        case ENAMETOOLONG: return "its name is longer than the file system allows (" + text + ")";
        case EROFS: return "its disk is mounted read-only (" + text + ")";
        case EIO: return "the disk reported an error (" + text + ")";
        case ENOSPC: return "the disk is full (" + text + ")";
        case EMFILE:
        case ENFILE:
        case ENOMEM: return "the system is out of resources just now (" + text + ")";
        default: return text;
    }
}

std::string mode_text(mode_t mode) {
    char out[8];
    std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
    return out;
}

// The game folder's own record, read as read_install_record reads it, but telling a file
// that is not there (or is no record) from one that could not be read: only the first
// proves the folder is not the game's; a failed read proves nothing either way.
struct FolderRecord {
    std::optional<InstallRecord> record;
    std::error_code error;  // the read failed: nothing is known
};

FolderRecord read_folder_record(int parent, const fs::path& folder, const std::error_code& parent_error) {
    FolderRecord out;
    const auto unknown = [](int code) { return code != ENOENT && code != ENOTDIR; };
    if (parent < 0) {
        if (unknown(parent_error.value())) out.error = parent_error;
        return out;
    }
    // Read through the folder holding the game, opened once: what is deleted is the folder
    // whose record was read, whatever the path names meanwhile (a link at the game
    // folder's name is followed, as a read by its path would).
    const std::string name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") return out;
    beneath::Fd game(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!game) {
        if (unknown(errno)) out.error = errno_code();
        return out;
    }
    const int fd = ::openat(game.get(), kInstallRecordFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (unknown(errno)) out.error = errno_code();
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = errno_code();
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRecordFileCap) {
        ::close(fd);
        return out;  // no record file: not the game's
    }
    errno = 0;
    auto bytes = read_open_file(fd, kRecordFileCap);
    if (!bytes) out.error = errno_code(errno && errno != EAGAIN ? errno : EIO);
    ::close(fd);
    if (!bytes) return out;
    out.record = parse_install_record(*bytes);
    if (out.record && !is_valid_slug(out.record->slug)) out.record.reset();
    if (out.record) out.record->dir = path_text(folder);
    return out;
}

// What keeps a game's folder from being deleted whole, found before anything moves: an
// entry marked immutable or append-only (no one can delete it), or a folder this user
// may not read or change (what it holds can't be deleted). `rel` is its path from the
// folder holding the game's folder; `why` the rule, in words.
struct Blocker {
    std::string rel;
    std::string why;
};

bool is_pinned(const struct statx& st) {
    const std::uint64_t marks = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (st.stx_attributes_mask & marks) && (st.stx_attributes & marks);
}

constexpr const char* kPinnedRule = "is marked unchangeable (chattr +i or +a), so it can't be deleted; chattr -ia lifts the mark";

// The status of the entry `name` of `dir`, never through a link; false with errno set.
bool status_of(int dir, const std::string& name, struct statx& st) {
    return ::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_UID, &st) == 0;
}

// Only the owner of a folder (or root) can change its permissions: the advice says so.
std::string folder_rule(const char* right, mode_t mode, uid_t owner) {
    const std::string rule = std::string("may not be ") + right + " by this user (its permissions are " + mode_text(mode) + ")";
    if (owner != ::geteuid()) return rule + " and it belongs to another user, so what it holds can't be deleted; ask its owner";
    return rule + ", so what it holds can't be deleted; chmod u+rwx lifts that";
}

// Walks the game's folder `name` in `parent` (never through a link, never onto another
// file system: those are left to the mount check) for the first blocker.
std::optional<Blocker> find_blocker(int parent, const std::string& name) {
    struct statx top {};
    if (!status_of(parent, name, top)) {
        if (errno == ENOENT) return std::nullopt;  // the rename says so
        return Blocker{name, "can't be examined: " + failure_words(errno_code())};
    }
    if (is_pinned(top)) return Blocker{name, kPinnedRule};
    if (!S_ISDIR(top.stx_mode)) return std::nullopt;
    struct Pending {
        std::string rel;  // from `parent`
        mode_t mode;
        uid_t owner;
    };
    std::vector<Pending> pending{{name, top.stx_mode, top.stx_uid}};
    while (!pending.empty()) {
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        beneath::Fd fd = beneath::open_at(parent, folder.rel, O_RDONLY | O_DIRECTORY, 0, error);
        if (!fd) {
            if (error.value() == ENOENT) continue;  // gone meanwhile
            if (error.value() == EACCES) return Blocker{folder.rel, folder_rule("read", folder.mode, folder.owner)};
            return Blocker{folder.rel, "can't be opened: " + failure_words(error)};
        }
        // Deleting what a folder holds needs the right to change it.
        if (::faccessat(fd.get(), "", R_OK | W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
            return Blocker{folder.rel, folder_rule("changed", folder.mode, folder.owner)};
        }
        struct stat here {};
        if (::fstat(fd.get(), &here) != 0) return Blocker{folder.rel, "can't be examined: " + failure_words(errno_code())};
        std::vector<std::string> names;
        errno = 0;
        if (!beneath::for_each_entry(fd.get(), "", [&](std::string_view entry, bool) { names.emplace_back(entry); })) {
            const int failed = errno ? errno : EIO;
            if (failed == EACCES) return Blocker{folder.rel, folder_rule("read", folder.mode, folder.owner)};
            return Blocker{folder.rel, "can't be read to its end: " + failure_words(errno_code(failed))};
        }
        for (const std::string& entry : names) {
            const std::string rel = folder.rel + "/" + entry;
            struct statx st {};
            if (!status_of(fd.get(), entry, st)) {
                if (errno == ENOENT) continue;  // gone meanwhile
                return Blocker{rel, "can't be examined: " + failure_words(errno_code())};
            }
            if (is_pinned(st)) return Blocker{rel, kPinnedRule};
            // Folders on another disk are left to the mount check.
            const bool same_disk = makedev(st.stx_dev_major, st.stx_dev_minor) == here.st_dev;
            if (S_ISDIR(st.stx_mode) && same_disk) pending.push_back(Pending{rel, st.stx_mode, st.stx_uid});
        }
    }
    return std::nullopt;
}

// The game's file list in its folder `game`: nothing when it is missing or is no list,
// an error when it can't be read.
Result<std::optional<Manifest>> read_game_list(int game) {
    struct stat st {};
    if (::fstatat(game, kManifestFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<Manifest>();
        return app_error_from_io(errno_code());
    }
    if (!S_ISREG(st.st_mode)) return std::optional<Manifest>();
    errno = 0;
    auto bytes = read_file_bytes_at(game, kManifestFile, kManifestCap);
    if (!bytes) return app_error_from_io(errno_code(errno ? errno : EIO));
    return parse_manifest(*bytes);
}

// Deletes the file `rel` beneath `dir` (never through a link; a folder there is left):
// nothing when it is gone or was not there.
std::error_code delete_listed(int dir, const std::string& rel) {
    std::error_code error;
    std::string leaf;
    beneath::Fd parent = beneath::open_parent(dir, rel, leaf, false, error);
    if (!parent) return error.value() == ENOENT || error.value() == ENOTDIR ? std::error_code() : error;
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::error_code() : errno_code();
    }
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return errno_code();
    return {};
}

// A game folder that is a link to a folder elsewhere (another disk, the user's choice):
// that folder may hold more than the game, so the game's own files go by its file list,
// deleted through `game` (the target, judged already) and never through a link in it;
// then its record and list, the folders the list named once empty, the link, and the
// record in the installs. A listed file that can't be deleted stops it there: the game
// stays installed with its list, and the message names the file. The target folder and
// what the list does not name stay.
FolderRemoval delete_linked_game(int parent, int game, const fs::path& folder, const std::string& name,
                                 const std::function<std::error_code()>& forget) {
    FolderRemoval out;
    std::string target = "the folder it leads to";
    {
        std::vector<char> text(4096);
        const ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
        if (n > 0 && static_cast<std::size_t>(n) < text.size()) target = std::string(text.data(), static_cast<std::size_t>(n));
    }
    const fs::path shown = fs::path(target).is_absolute() ? fs::path(target) : folder.parent_path() / target;
    const auto refuse = [&](std::error_code error, const std::string& what) {
        out.error = error;
        out.message = "Couldn't remove files: " + what + ". Nothing was removed";
        return out;
    };
    // Nothing on another file system is deleted.
    {
        std::string where;
        if (auto failed = beneath::find_other_mount(game, ".", where)) {
            if (failed.value() == EXDEV) {
                return refuse(failed, (shown / where).lexically_normal().string() +
                                          " is another file system mounted in the game's folder; unmount it first");
            }
            return refuse(failed, "the game's folder " + path_text(shown) + " can't be read to its end: " + failure_words(failed));
        }
    }
    auto listed = read_game_list(game);
    if (!listed) {
        return refuse(errno_code(EIO), "the game's file list " + path_text(shown / kManifestFile) + " can't be read: " + listed.error().message);
    }
    if (!*listed) {
        return refuse(errno_code(ENOENT), "the game's folder " + path_text(folder) + " is a link to " + path_text(shown) +
                                              ", which holds no file list of the game, so its files can't be told from others there");
    }
    const std::set<std::string> names = placement::normalized_set((*listed)->files);
    std::vector<std::string> order(names.begin(), names.end());
    // The record and the list go last: while any listed file is left, the list that
    // names it stays beside it.
    order.emplace_back(kInstallRecordFile);
    order.emplace_back(kManifestFile);
    bool changed = false;
    for (const std::string& rel : order) {
        if (auto failed = delete_listed(game, rel)) {
            out.error = failed;
            out.message = "Couldn't remove files: " + path_text(shown / rel) + " can't be deleted: " + failure_words(failed) +
                          (changed ? ". The game stays installed with its file list; uninstall again once that is fixed"
                                   : ". Nothing was removed");
            return out;
        }
        changed = true;
    }
    // The folders the list named, deepest first, each only when nothing is left in it.
    std::set<std::string, std::greater<>> folders;
    for (const std::string& rel : names) {
        for (std::size_t slash = rel.rfind('/'); slash != std::string::npos && slash > 0; slash = rel.rfind('/', slash - 1)) {
            folders.insert(rel.substr(0, slash));
        }
    }
    for (const std::string& rel : folders) {
        std::error_code ignored;
        std::string leaf;
        beneath::Fd holder = beneath::open_parent(game, rel, leaf, false, ignored);
        if (holder) (void)::unlinkat(holder.get(), leaf.c_str(), AT_REMOVEDIR);
    }
    // The link last, and only while it is still a link (a folder put in its place stays).
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            out.error = errno_code();
            out.message = "The game's files were removed, but the link " + path_text(folder) + " can't be deleted: " +
                          failure_words(out.error);
        } else {
            (void)beneath::fsync_fd(parent);
        }
    }
    out.forgotten = true;
    if (auto unsaved = forget()) {
        out.error = unsaved;
        out.message = "The game was removed but the list of installed games couldn't be saved: " + io_error_text(unsaved);
    }
    return out;
}

}  // namespace

FolderRemoval delete_install_folder(const fs::path& folder, const std::function<std::error_code()>& forget) {
    FolderRemoval out;
    beneath::Fd parent = beneath::open_dir(folder.parent_path(), out.error);
    if (!parent) return out;
    return delete_install_folder(parent.get(), folder, forget);
}

FolderRemoval delete_install_folder(int parent_fd, const fs::path& folder, const std::function<std::error_code()>& forget) {
    FolderRemoval out;
    // Everything below goes through this copy of the folder that was judged, never through
    // the path again: a folder renamed or put in its place meanwhile is not touched.
    beneath::Fd parent(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    if (!parent) {
        out.error = errno_code();
        return out;
    }
    // A root that others can change takes no new work; a game folder that is not the
    // user's own is no game of the launcher's to delete.
    if (auto refused = check_install_root(parent.get(), folder.parent_path())) {
        out.error = errno_code(EPERM);
        out.message = refused->message;
        return out;
    }
    const std::string name = folder.filename().string();
    beneath::Fd game(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat game_st {};
    if (!game) {
        out.error = errno_code(EPERM);
        out.message = "The game's folder " + path_text(folder) + " " + failure_words(errno) + "; it was left alone";
        return out;
    }
    if (::fstat(game.get(), &game_st) != 0) {
        out.error = errno_code();
        out.message = "The game's folder " + path_text(folder) + " couldn't be examined: " + failure_words(out.error) +
                      "; it was left alone";
        return out;
    }
    if (auto why = distrust_reason(game.get(), game_st)) {
        out.error = errno_code(EPERM);
        out.message = "The game's folder " + path_text(folder) + " " + *why + "; it was left alone";
        return out;
    }
    // Another launcher working in this root is waited for only briefly: the uninstall says
    // so rather than hang.
    RootLock lock = RootLock::acquire(parent.get(), out.error, LockWait{nullptr, kLockPatience, {}});
    if (!lock) {
        out.message = folder_error_text(out.error, folder.parent_path());
        return out;
    }
    // An unfinished update of the game goes first, forward or back: a journal must never
    // outlive its folder.
    const std::error_code unsettled = settle_placement(parent.get(), folder.parent_path(), name);
    // A journal that is no journal of the launcher's can never be finished: it goes with
    // the folder (below), so that it refuses no later install of the game.
    const bool unfinishable = unsettled.value() == EBADMSG;
    if (unsettled && !unfinishable) {
        out.error = unsettled;
        out.message = "Couldn't remove files: an unfinished update of the game could be neither finished nor undone (" +
                      io_error_text(unsettled) + "); nothing was removed";
        return out;
    }
    // A link at the game folder's name (to a folder on another disk) is followed: the game's
    // files go from the folder judged above, by its file list.
    struct stat entry {};
    if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        out.error = errno_code();
        out.message = "Couldn't remove files: the game's folder " + path_text(folder) + " couldn't be examined: " +
                      failure_words(out.error) + ". Nothing was removed";
        return out;
    }
    if (S_ISLNK(entry.st_mode)) return delete_linked_game(parent.get(), game.get(), folder, name, forget);
    // Whatever would stop the deletion half-way (a pinned file, a folder this user may not
    // read or change) stops the uninstall before anything moves, and says where.
    if (auto blocked = find_blocker(parent.get(), name)) {
        out.error = errno_code(EPERM);
        out.message = "Couldn't remove files: " + path_text(folder.parent_path() / blocked->rel) + " " + blocked->why +
                      ". Nothing was removed";
        return out;
    }
    // Nothing on another file system is deleted: a folder mounted inside the game's folder
    // stops the uninstall before anything changes.
    {
        std::string where;
        if (auto failed = beneath::find_other_mount(parent.get(), name, where)) {
            out.error = failed;
            if (failed.value() == EXDEV) {
                out.message = "Couldn't remove files: " + (folder / where).lexically_normal().string() +
                              " is another file system mounted in the game's folder; unmount it first. Nothing was removed";
            } else if (failed.value() == ENOENT) {
                out.error.clear();  // gone already: the rename below says so
            } else {
                out.message = "Couldn't remove files: the game's folder " + path_text(folder) + " can't be read to its end: " +
                              failure_words(failed) + ". Nothing was removed";
            }
            if (out.error) return out;
        }
    }
    const std::string trash_name = name + "-" + std::to_string(::getpid()) + "-removed";
    // ".trash" is opened beneath the parent without following a link, and only when it is
    // the launcher's own; made again when a placement of this process removed it as empty
    // in between.
    beneath::Fd trash;
    for (int attempt = 0; attempt < 3; ++attempt) {
        out.error.clear();
        trash = open_private_dir(parent.get(), kTrashFolder, true, out.error);
        if (!trash) {
            if (is_folder_refusal(out.error)) out.message = folder_error_text(out.error, folder.parent_path());
            return out;
        }
        if (auto stale = beneath::remove_entry(trash.get(), trash_name)) {
            out.error = stale;
            out.message = "Couldn't remove files: the leftover " + path_text(folder.parent_path() / kTrashFolder / trash_name) +
                          " of an earlier uninstall can't be deleted: " + failure_words(stale) + ". Nothing was removed";
            return out;
        }
        // One rename takes the whole folder out of sight, so that no start sees it half
        // deleted; when it fails, nothing has changed.
        if (::renameat(parent.get(), name.c_str(), trash.get(), trash_name.c_str()) == 0) break;
        out.error = std::error_code(errno, std::system_category());
        struct stat st {};
        const bool folder_there = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (out.error.value() != ENOENT || !folder_there) {
            out.message = "Couldn't remove files: " + path_text(folder) + " can't be moved out of sight into " +
                          path_text(folder.parent_path() / kTrashFolder) + ": " + failure_words(out.error) + ". Nothing was removed";
            return out;
        }
    }
    if (out.error) return out;
    // The move must be on disk before the game is forgotten; else it is undone.
    std::error_code unsynced = beneath::fsync_fd(trash.get());
    if (!unsynced) unsynced = beneath::fsync_fd(parent.get());
    if (unsynced) {
        out.error = unsynced;
        if (::renameat(trash.get(), trash_name.c_str(), parent.get(), name.c_str()) == 0) {
            (void)beneath::fsync_fd(parent.get());
            out.message = "Couldn't remove files: " + io_error_text(unsynced) + "; nothing was removed";
            return out;
        }
    }
    journal_step("uninstall-trash");
    if (unfinishable) {
        const std::string where = path_text(folder.parent_path() / journal_rel(name));
        std::string kept;
        if (auto failed = drop_foreign_journal(parent.get(), name, kept)) {
            placement::log_problem(where + " is no journal of the launcher's and can't be taken away: " + io_error_text(failed));
        } else if (!kept.empty()) {
            placement::log_problem("set aside " + where + " whole as " + path_text(folder.parent_path() / kStagingFolder / kept) +
                        ": it is no journal of the launcher's, so nothing can finish it");
        }
    }
    out.forgotten = true;
    out.error.clear();
    if (auto unsaved = forget()) {
        out.error = unsaved;
        out.message = "The game was removed but the list of installed games couldn't be saved: " + io_error_text(unsaved);
    } else if (unsynced) {
        out.error = unsynced;
        out.message = "The game is uninstalled, but the disk reported an error (" + io_error_text(unsynced) +
                      "); the rest of its files are removed at the next start";
    }
    journal_step("uninstall-forget");
    // What cannot be deleted now stays in the trash, forgotten; the next start sweeps it.
    if (auto failed = beneath::remove_entry(trash.get(), trash_name)) {
        if (!out.error) {
            out.error = failed;
            out.message = "The game is uninstalled, but some of its files couldn't be removed yet from " +
                          path_text(folder.parent_path() / kTrashFolder / trash_name) + ": " + failure_words(failed) +
                          "; they are removed at the next start";
        }
        return out;
    }
    journal_step("uninstall-delete");
    trash.reset();
    remove_work_dir(parent.get(), kTrashFolder);
    return out;
}

bool is_protected_folder(const fs::path& folder, const fs::path& install_root) {
    if (folder.empty() || !folder.is_absolute()) return true;
    const fs::path target = canonical_or_normal(folder);
    if (target == target.root_path()) return true;
    for (const fs::path& home : home_folders()) {
        if (target == canonical_or_normal(home)) return true;
    }
    return is_within(canonical_or_normal(install_root), target);
}

Result<void> remove_install(App& app, std::string_view slug) {
    AppState& state = app.state();
    if (is_game_running(state, slug)) return AppError{"game_running", "Close the game first", 0};
    if (is_download_pending(state, slug)) cancel_download(app, slug);
    wait_for_worker(state, slug);

    auto record = find_install(state, slug);
    if (!record) return record.error();
    fs::path folder = fs::path(record->dir).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    const auto forget = [&] {
        state.installs.write([&](auto& installs) { installs.erase(std::string(slug)); });
        const std::error_code error = save_installs(state);
        if (error) keep_saving_installs(app);
        return error;
    };
    std::optional<AppError> failure;
    // A record file that could not be read proves nothing: the game stays installed, as it
    // is, until its folder can be judged (and removed).
    std::error_code opened;
    beneath::Fd parent = beneath::open_dir(folder.parent_path(), opened);
    const FolderRecord read = read_folder_record(parent ? parent.get() : -1, folder, opened);
    journal_step("uninstall-checked");
    if (read.error) {
        return AppError{"uninstall_failed",
                        "Couldn't remove files: " + path_text(folder / kInstallRecordFile) +
                            ", which tells that the folder is the game's, can't be read: " + failure_words(read.error) +
                            ". Nothing was removed and the game stays installed",
                        0};
    }
    const std::optional<InstallRecord>& on_disk = read.record;
    if (on_disk && on_disk->slug == slug && !is_protected_folder(folder, resolve_install_root(state)) &&
        !is_protected_folder(folder, state.default_install_root)) {
        FolderRemoval removal = delete_install_folder(parent.get(), folder, forget);
        if (removal.error) {
            failure = AppError{"uninstall_failed",
                               removal.message.empty()
                                   ? "Couldn't remove files: " + path_text(folder) + ": " + failure_words(removal.error)
                                   : removal.message,
                               0};
        }
        // Still in place: still installed.
        if (!removal.forgotten) return failure.value_or(AppError{"uninstall_failed", "Couldn't remove files", 0});
    } else if (auto error = forget()) {
        failure = AppError{"uninstall_failed", "Couldn't save the list of installed games: " + io_error_text(error), 0};
    }
    state.updates.with([&](auto& updates) { updates.erase(std::string(slug)); });
    try {
        app.emit("game://uninstalled", json{{"slug", std::string(slug)}});
    } catch (...) {
    }
    if (failure) return *failure;
    return {};
}

}  // namespace zv
