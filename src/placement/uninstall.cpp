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

// The answer when the game is gone but the list of installed games, at `list` (when
// known), couldn't be saved.
std::string unsaved_list_words(const fs::path& list, const std::error_code& error) {
    return "The game was removed but the list of installed games " + (list.empty() ? std::string() : "(" + path_text(list) + ") ") +
           "couldn't be saved: " + disk_error_words(error);
}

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

std::string mode_text(mode_t mode) {
    char out[8];
    std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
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
        return Blocker{name, examine_failure_words(errno_code())};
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
            return Blocker{folder.rel, "can't be opened: " + disk_error_words(error)};
        }
        // Deleting what a folder holds needs the right to change it.
        if (::faccessat(fd.get(), "", R_OK | W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
            return Blocker{folder.rel, folder_rule("changed", folder.mode, folder.owner)};
        }
        struct stat here {};
        if (::fstat(fd.get(), &here) != 0) return Blocker{folder.rel, examine_failure_words(errno_code())};
        std::vector<std::string> names;
        errno = 0;
        if (!beneath::for_each_entry(fd.get(), "", [&](std::string_view entry, bool) { names.emplace_back(entry); })) {
            const int failed = errno ? errno : EIO;
            if (failed == EACCES) return Blocker{folder.rel, folder_rule("read", folder.mode, folder.owner)};
            return Blocker{folder.rel, "can't be read to its end: " + disk_error_words(errno_code(failed))};
        }
        for (const std::string& entry : names) {
            const std::string rel = folder.rel + "/" + entry;
            struct statx st {};
            if (!status_of(fd.get(), entry, st)) {
                if (errno == ENOENT) continue;  // gone meanwhile
                return Blocker{rel, examine_failure_words(errno_code())};
            }
            if (is_pinned(st)) return Blocker{rel, kPinnedRule};
            // Folders on another disk are left to the mount check.
            const bool same_disk = makedev(st.stx_dev_major, st.stx_dev_minor) == here.st_dev;
            if (S_ISDIR(st.stx_mode) && same_disk) pending.push_back(Pending{rel, st.stx_mode, st.stx_uid});
        }
    }
    return std::nullopt;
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

// True when `a` and `b` are the same file.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The words for a linked game forgotten with its link while nothing where the link led
// could be told as the game's: that folder is not there (`missing`: its disk not
// connected), or holds no record of the game (its disk not mounted there), so whatever
// the game has there stays.
std::string left_where_linked(const fs::path& folder, const fs::path& target, bool missing) {
    const std::string there = target.empty() ? "the folder its link led to" : path_text(target);
    const std::string link = "its folder " + path_text(folder) + " was a link to " + (target.empty() ? "another folder" : "there");
    if (missing) {
        return "its files stay in " + there + ": " + link + ", which can't be reached now (is its disk connected?), so nothing there was removed";
    }
    return "its files, if any, stay in " + there + ": " + link + ", which holds no record of the game now (is its disk mounted?), so " +
           "nothing there was removed";
}

// True when another installed game than `slug` has its folder at `folder`.
bool another_game_in(AppState& state, std::string_view slug, const fs::path& folder) {
    return state.installs.read([&](const auto& installs) {
        for (const auto& [other, record] : installs) {
            if (other != slug && absolute_normal(record.dir) == folder) return true;
        }
        return false;
    });
}

// Removes the link `name` in `parent` (the game's folder, a link to a folder elsewhere),
// only while it is still a link, and forgets the game once it is gone and that is on
// disk. Any failure keeps both the link and the record, in words.
FolderRemoval remove_game_link(int parent, const fs::path& folder, const std::string& name, const std::string& done,
                               const std::function<std::error_code()>& forget, const fs::path& list) {
    FolderRemoval out;
    const std::string keeps = ". The game stays installed; uninstall it again once that is fixed";
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            out.error = errno_code();
            out.message = done + "the link " + path_text(folder) + " " + examine_failure_words(out.error) + keeps;
            return out;
        }
    } else if (!S_ISLNK(st.st_mode)) {
        // Something put in its place is not the game's: it stays, and so does the game.
        out.error = errno_code(EEXIST);
        out.message = done + path_text(folder) + " is no longer a link: something else was put in its place, and it was left alone" + keeps;
        return out;
    } else {
        // What the link says, to put it back when its removal can't be made sure on disk.
        std::vector<char> text(4096);
        const ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) {
            out.error = n < 0 ? errno_code() : errno_code(ENAMETOOLONG);
            out.message = done + "the link " + path_text(folder) + " can't be read: " + disk_error_words(out.error) + keeps;
            return out;
        }
        const std::string lead(text.data(), static_cast<std::size_t>(n));
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            out.error = errno_code();
            out.message = done + "the link " + path_text(folder) + " can't be deleted: " + disk_error_words(out.error) + keeps;
            return out;
        }
        // The link must be gone on disk before the game is forgotten; else it is put back.
        if (auto unsynced = beneath::fsync_fd(parent)) {
            if (::symlinkat(lead.c_str(), parent, name.c_str()) == 0) {
                out.error = unsynced;
                out.message = done + "the removal of the link " + path_text(folder) + " couldn't be made sure on disk: " +
                              disk_error_words(unsynced) + keeps;
                return out;
            }
            out.error = unsynced;
            out.message = "The game is uninstalled, but the disk reported an error (" + io_error_text(unsynced) +
                          ") while its link " + path_text(folder) + " was removed";
        }
    }
    out.forgotten = true;
    if (auto unsaved = forget()) {
        out.error = unsaved;
        out.message = unsaved_list_words(list, unsaved);
    }
    return out;
}

// What would stop the deletion of a linked game's files half-way, found before anything
// moves: an unchangeable listed entry, or a folder holding one (or the record, the list, the
// link) that is unchangeable or may not be changed by this user. `game` is the folder the
// link leads to; `rels` the entries to delete there.
std::optional<Blocker> find_linked_blocker(int parent, int game, const std::vector<std::string>& rels) {
    const auto folder_blocker = [](int fd, const std::string& rel) -> std::optional<Blocker> {
        struct statx st {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_UID, &st) != 0) {
            return Blocker{rel, examine_failure_words(errno_code())};
        }
        if (is_pinned(st)) return Blocker{rel, kPinnedRule};
        if (::faccessat(fd, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS) return Blocker{rel, folder_rule("changed", st.stx_mode, st.stx_uid)};
            return Blocker{rel, examine_failure_words(errno_code())};
        }
        return std::nullopt;
    };
    // The folder holding the link, and the folder the link leads to.
    if (auto blocked = folder_blocker(parent, "")) return blocked;
    if (auto blocked = folder_blocker(game, ".")) return blocked;
    std::set<std::string> seen_folders;
    for (const std::string& rel : rels) {
        std::error_code error;
        std::string leaf;
        beneath::Fd holder = beneath::open_parent(game, rel, leaf, false, error);
        const std::size_t slash = rel.rfind('/');
        const std::string holder_rel = slash == std::string::npos ? "." : rel.substr(0, slash);
        if (!holder) {
            if (error.value() == ENOENT || error.value() == ENOTDIR) continue;  // nothing there to delete
            if (error.value() == EACCES) return Blocker{holder_rel, "can't be opened: " + disk_error_words(error)};
            return Blocker{holder_rel, examine_failure_words(error)};
        }
        if (holder_rel != "." && seen_folders.insert(holder_rel).second) {
            if (auto blocked = folder_blocker(holder.get(), holder_rel)) return blocked;
        }
        struct statx st {};
        if (!status_of(holder.get(), leaf, st)) {
            if (errno == ENOENT) continue;
            return Blocker{rel, examine_failure_words(errno_code())};
        }
        if (is_pinned(st)) return Blocker{rel, kPinnedRule};
    }
    return std::nullopt;
}

// A game folder that is a link to a folder elsewhere (another disk, the user's choice):
// that folder may hold more than the game, so the game's own files go by its file list,
// deleted through `game` (the folder the link leads to, judged already) and never through
// a link in it; then the folders the list named once empty, the link, and only then the
// record and the list there, and the game is forgotten. Whatever would stop it half-way
// (an unchangeable entry, a mount inside) stops it before anything moves. A failure
// before the link is gone keeps the link and the record (the game stays installed and a
// later uninstall finishes); the target folder and what the list does not name stay.
FolderRemoval delete_linked_game(int parent, const GameFolder& linked, const fs::path& folder, const std::string& name,
                                 const std::function<std::error_code()>& forget, const fs::path& list) {
    FolderRemoval out;
    const int game = linked.dir.get();
    const fs::path& shown = linked.target;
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
            return refuse(failed, "the game's folder " + path_text(shown) + " can't be read to its end: " + disk_error_words(failed));
        }
    }
    std::error_code unread;
    auto listed = read_file_list_at(game, unread);
    if (unread) {
        return refuse(unread, "the game's file list " + path_text(shown / kManifestFile) + " can't be read: " + disk_error_words(unread));
    }
    if (!listed) {
        return refuse(errno_code(ENOENT), "the game's folder " + path_text(folder) + " is a link to " + path_text(shown) +
                                              ", which holds no file list of the game, so its files can't be told from others there");
    }
    const std::set<std::string> names = placement::normalized_set(listed->files);
    std::vector<std::string> order(names.begin(), names.end());
    std::vector<std::string> all = order;
    all.emplace_back(kInstallRecordFile);
    all.emplace_back(kManifestFile);
    if (auto blocked = find_linked_blocker(parent, game, all)) {
        const std::string where = blocked->rel.empty() ? path_text(folder.parent_path())
                                  : blocked->rel == "."  ? path_text(shown)
                                                         : path_text(shown / blocked->rel);
        return refuse(errno_code(EPERM), where + " " + blocked->why);
    }
    bool changed = false;
    for (const std::string& rel : order) {
        if (auto failed = delete_listed(game, rel)) {
            out.error = failed;
            out.message = "Couldn't remove files: " + path_text(shown / rel) + " can't be deleted: " + disk_error_words(failed) +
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
    // The link, and only while it is still a link; until it is gone the record and the list
    // stay beside the folder, so that the game stays installed and can be uninstalled again.
    journal_step("uninstall-link");
    out = remove_game_link(parent, folder, name, changed ? "The game's files were removed, but " : "Couldn't remove files: ", forget, list);
    if (!out.forgotten) return out;
    // What is left of the game there: its record and its list.
    for (const char* file : {kInstallRecordFile, kManifestFile}) {
        if (auto failed = delete_listed(game, file)) {
            if (!out.error) {
                out.error = failed;
                out.message = "The game is uninstalled, but " + path_text(shown / file) + " can't be deleted: " + disk_error_words(failed);
            }
        }
    }
    (void)beneath::fsync_fd(game);
    return out;
}

}  // namespace

FolderRemoval delete_install_folder(const fs::path& folder, const std::function<std::error_code()>& forget) {
    FolderRemoval out;
    beneath::Fd parent = beneath::open_dir(folder.parent_path(), out.error);
    if (!parent) return out;
    return delete_install_folder(parent.get(), folder, forget);
}

namespace {

// Deletes the game folder `game` (opened and judged at the check, its record read through
// it) of the install root open as `parent_fd`. Nothing is reached through the path again:
// a folder renamed or put in its place after the check is not touched. `slug`, when not
// empty, is the game the record named: a folder an unfinished update put in place must
// name it too.
FolderRemoval delete_game_folder(int parent_fd, GameFolder game, const fs::path& folder, std::string_view slug,
                                 const std::function<std::error_code()>& forget, const fs::path& list) {
    FolderRemoval out;
    beneath::Fd parent(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    if (!parent) {
        out.error = errno_code();
        return out;
    }
    // A root that others can change takes no new work.
    if (auto refused = check_install_root(parent.get(), folder.parent_path())) {
        out.error = errno_code(EPERM);
        out.message = refused->message;
        return out;
    }
    // A game folder that is not the user's own (or leads to one) is no game of the
    // launcher's to delete.
    if (!game) {
        out.error = game.missing() || game.refused() ? errno_code(EPERM) : game.error;
        out.message = (game.why.empty() ? "The game's folder " + path_text(folder) + " does not exist" : game.why) + "; it was left alone";
        return out;
    }
    const std::string name = folder.filename().string();
    // Another launcher working in this root is waited for only briefly: the uninstall says
    // so rather than hang.
    RootLock lock = RootLock::acquire(parent.get(), out.error, LockWait{nullptr, kLockPatience, {}});
    if (!lock) {
        out.message = folder_error_text(out.error, folder.parent_path());
        return out;
    }
    const auto replaced = [&] {
        out.error = errno_code(ESTALE);
        out.message = "Couldn't remove files: the game's folder " + path_text(folder) +
                      " was replaced after it was checked; nothing was removed. Try again";
        return out;
    };
    struct stat held {};
    if (::fstat(game.dir.get(), &held) != 0) {
        out.error = errno_code();
        out.message = "Couldn't remove files: the game's folder " + path_text(folder) + " " +
                      examine_failure_words(out.error) + ". Nothing was removed";
        return out;
    }
    // What stands at the game's name: the folder opened at the check, or its link.
    struct stat entry {};
    if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        out.error = errno_code();
        if (out.error.value() == ENOENT) return replaced();
        out.message = "Couldn't remove files: the game's folder " + path_text(folder) + " " +
                      examine_failure_words(out.error) + ". Nothing was removed";
        return out;
    }
    if (game.linked != S_ISLNK(entry.st_mode) || (!game.linked && !same_file(entry, held))) return replaced();
    // An unfinished update of the game goes first, forward or back: a journal must never
    // outlive its folder.
    std::string unsettled_why;
    const std::error_code unsettled = settle_placement(parent.get(), folder.parent_path(), name, &unsettled_why);
    // A journal that is no journal of the launcher's can never be finished: it goes with
    // the folder (below), so that it refuses no later install of the game.
    const bool unfinishable = unsettled.value() == EBADMSG;
    if (unsettled && !unfinishable) {
        out.error = unsettled;
        out.message = "Couldn't remove files: an unfinished update of the game (" + path_text(folder.parent_path() / journal_rel(name)) +
                      ") could be neither finished nor undone: " + (unsettled_why.empty() ? disk_error_words(unsettled) : unsettled_why) +
                      "; nothing was removed. Once that is out of the way (or the disk is fixed), uninstall the game again";
        return out;
    }
    if (game.linked) return delete_linked_game(parent.get(), game, folder, name, forget, list);
    if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(entry, held)) {
        // The settled update put its folder in place (forward or back): that one is judged
        // and read again, and must be the same game's.
        game = open_game_folder_at(parent.get(), folder);
        if (!game || game.linked) return replaced();
        const GameRecord record = read_game_record(game.dir.get(), folder);
        if (!record.record || (!slug.empty() && record.record->slug != slug)) return replaced();
        if (::fstat(game.dir.get(), &held) != 0) return replaced();
    }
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
                              disk_error_words(failed) + ". Nothing was removed";
            }
            if (out.error) return out;
        }
    }
    // The folder goes out of sight under a name that says it is kept (a start puts it back),
    // and takes the name that says it is removed only once it proved to be the folder that
    // was checked: a kill or a failure at any point leaves it either kept or removed, and
    // nothing is cleared that an answer called kept.
    const std::string number = std::to_string(::getpid());
    const std::string leaving_name = name + "-" + number + std::string(placement::kLeavingSuffix);
    const std::string trash_name = name + "-" + number + "-removed";
    const fs::path trash_path = folder.parent_path() / kTrashFolder;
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
            out.message = "Couldn't remove files: the leftover " + path_text(trash_path / trash_name) +
                          " of an earlier uninstall can't be deleted: " + disk_error_words(stale) + ". Nothing was removed";
            return out;
        }
        // A folder an earlier uninstall kept there is the user's until a start puts it back.
        struct stat st {};
        const bool taken = ::fstatat(trash.get(), leaving_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken || errno != ENOENT) {
            out.error = taken ? errno_code(EEXIST) : errno_code();
            out.message = "Couldn't remove files: " + path_text(trash_path / leaving_name) +
                          (out.error.value() == EEXIST ? " is kept from an earlier uninstall; the next start puts it back"
                                                       : " " + examine_failure_words(out.error)) +
                          ". Nothing was removed";
            return out;
        }
        // One rename takes the whole folder out of sight, so that no start sees it half
        // deleted; when it fails, nothing has changed.
        if (placement::do_rename(parent.get(), name.c_str(), trash.get(), leaving_name.c_str()) == 0) break;
        out.error = std::error_code(errno, std::system_category());
        const bool folder_there = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (out.error.value() != ENOENT || !folder_there) {
            out.message = "Couldn't remove files: " + path_text(folder) + " can't be moved out of sight into " + path_text(trash_path) +
                          ": " + disk_error_words(out.error) + ". Nothing was removed";
            return out;
        }
    }
    if (out.error) return out;
    journal_step("uninstall-moved");
    // What stands at `from` in the trash goes back to the game's name (never over anything
    // put there since); the words of a failure, empty when it is back.
    const auto put_back = [&](const std::string& from) -> std::string {
        if (beneath::rename_unless_taken(trash.get(), from.c_str(), parent.get(), name.c_str()) != 0) {
            const std::error_code failed = errno_code();
            return "it can't be put back from " + path_text(trash_path / from) + ": " + disk_error_words(failed) +
                   ". Nothing in it was removed: it stays there, and the next start puts it back";
        }
        (void)beneath::fsync_fd(parent.get());
        (void)beneath::fsync_fd(trash.get());
        return {};
    };
    // What moved must be the folder that was checked; anything else goes back untouched. A
    // look that fails is no answer: the folder goes back all the same, and the error is told.
    {
        struct stat moved {};
        if (::fstatat(trash.get(), leaving_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) {
            out.error = errno_code();
            const std::string why = "Couldn't remove files: the game's folder " + path_text(folder) + ", moved into " +
                                    path_text(trash_path) + ", " + examine_failure_words(out.error);
            const std::string unput = put_back(leaving_name);
            out.message = unput.empty() ? why + "; it was put back, and nothing was removed" : why + ", and " + unput;
            return out;
        }
        if (!same_file(moved, held)) {
            const std::string unput = put_back(leaving_name);
            if (unput.empty()) return replaced();
            out.error = errno_code(ESTALE);
            out.message = "Couldn't remove files: the game's folder " + path_text(folder) +
                          " was replaced after it was checked, and what stood in its place " + unput;
            return out;
        }
    }
    // The folder that was checked: from here on it is removed.
    if (placement::do_rename(trash.get(), leaving_name.c_str(), trash.get(), trash_name.c_str()) != 0) {
        out.error = errno_code();
        const std::string why = "Couldn't remove files: " + path_text(trash_path / leaving_name) + " can't be renamed: " +
                                disk_error_words(out.error);
        const std::string unput = put_back(leaving_name);
        out.message = unput.empty() ? why + "; the game's folder was put back, and nothing was removed" : why + ", and " + unput;
        return out;
    }
    // The move must be on disk before the game is forgotten; else it is undone.
    std::error_code unsynced = beneath::fsync_fd(trash.get());
    if (!unsynced) unsynced = beneath::fsync_fd(parent.get());
    if (unsynced) {
        out.error = unsynced;
        if (put_back(trash_name).empty()) {
            out.message = "Couldn't remove files: the move of " + path_text(folder) + " out of the way couldn't be made sure on disk: " +
                          disk_error_words(unsynced) + "; nothing was removed";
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
        out.message = unsaved_list_words(list, unsaved);
    } else if (unsynced) {
        out.error = unsynced;
        out.message = "The game is uninstalled, but the disk reported an error (" + io_error_text(unsynced) + ") while " +
                      path_text(folder) + " was removed; the rest of its files are removed at the next start";
    }
    journal_step("uninstall-forget");
    // What cannot be deleted now stays in the trash, forgotten; the next start sweeps it.
    if (auto failed = beneath::remove_entry(trash.get(), trash_name)) {
        if (!out.error) {
            out.error = failed;
            out.message = "The game is uninstalled, but some of its files couldn't be removed yet from " +
                          path_text(folder.parent_path() / kTrashFolder / trash_name) + ": " + disk_error_words(failed) +
                          "; they are removed at the next start";
        }
        return out;
    }
    journal_step("uninstall-delete");
    trash.reset();
    remove_work_dir(parent.get(), kTrashFolder);
    return out;
}

}  // namespace

FolderRemoval delete_install_folder(int parent_fd, const fs::path& folder, const std::function<std::error_code()>& forget) {
    return delete_game_folder(parent_fd, open_game_folder_at(parent_fd, folder), folder, {}, forget, {});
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
    const fs::path folder = absolute_normal(record->dir);
    const fs::path list = state.data_dir / kInstallsFile;
    const auto forget = [&] {
        state.installs.write([&](auto& installs) { installs.erase(std::string(slug)); });
        const std::error_code error = save_installs(state);
        if (error) keep_saving_installs(app);
        return error;
    };
    const auto kept = [&](const std::string& what) {
        return AppError{"uninstall_failed", "Couldn't remove files: " + what + ". Nothing was removed and the game stays installed", 0};
    };
    // The game's folder is opened once, here, its whole path judged (and where a link at
    // its name leads); its record is read, the files deleted and the folder removed through
    // that one descriptor. A look that fails proves nothing: the game stays installed, as
    // it is, until its folder can be judged (and removed).
    GameFolder game = open_game_folder(folder);
    GameRecord on_disk;
    if (game) on_disk = read_game_record(game.dir.get(), folder);
    journal_step("uninstall-checked");
    if (game.refused()) return kept(game.why);
    // A look that failed on the way to the record (a folder above, the game's folder, where
    // its link leads, or the record itself) leaves the record unread.
    const std::error_code unread = !game && !game.missing() ? game.error : on_disk.error;
    if (unread) {
        return kept(path_text(folder / kInstallRecordFile) + ", which tells that the folder is the game's, can't be read: " +
                    disk_error_words(unread));
    }
    if (!on_disk.why.empty()) return kept(on_disk.why);

    std::optional<AppError> failure;
    const bool ours = on_disk.record && on_disk.record->slug == slug;
    if (ours && !is_protected_folder(folder, resolve_install_root(state)) && !is_protected_folder(folder, state.default_install_root)) {
        const int parent = game.parent.get();
        FolderRemoval removal = delete_game_folder(parent, std::move(game), folder, slug, forget, list);
        if (removal.error) {
            failure = AppError{"uninstall_failed",
                               removal.message.empty()
                                   ? "Couldn't remove files: " + path_text(folder) + ": " + disk_error_words(removal.error)
                                   : removal.message,
                               0};
        }
        // Still in place: still installed.
        if (!removal.forgotten) return failure.value_or(AppError{"uninstall_failed", "Couldn't remove files", 0});
    } else if (game.linked && !ours && !another_game_in(state, slug, folder)) {
        // A link that leads nowhere, or to a folder without this game's record, is the
        // game's own entry in the install folder: it goes (nothing it leads to is touched),
        // so that no link is left to refuse a later install of the game.
        FolderRemoval removal = remove_game_link(game.parent.get(), folder, folder.filename().string(), "Couldn't remove files: ", forget, list);
        if (!removal.forgotten) return AppError{"uninstall_failed", removal.message, 0};
        // Whatever the game left where the link led stays there: never a plain ok.
        if (!on_disk.record) {
            const std::string stays = left_where_linked(folder, game.target, game.leads_nowhere());
            failure = AppError{"uninstall_failed", removal.error ? removal.message + ". " + stays : "The game is uninstalled, but " + stays, 0};
        } else if (removal.error) {
            failure = AppError{"uninstall_failed", removal.message, 0};
        }
    } else if (auto error = forget()) {
        failure = AppError{"uninstall_failed", "Couldn't save the list of installed games " + path_text(list) + ": " + disk_error_words(error), 0};
    }
    // A folder that holds another game is never the game removed: the answer says so.
    if (!failure && on_disk.record && !ours) {
        failure = AppError{"uninstall_failed", "The game is no longer listed, but " + path_text(folder) +
                                                   " holds another game (" + on_disk.record->slug +
                                                   "), so nothing in it was removed",
                           0};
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
