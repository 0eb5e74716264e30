// Whom the install root and what lies in it belong to. A folder or file is trusted only
// when the running user owns it and nobody else can write to it: no write bit for
// others, and a group write bit only when the group is the user's own private group (the
// user's login group, named like the user, with no other members). The install root,
// the launcher's folders in it and the game folders are judged by this rule wherever
// they are used: a root that fails takes no new work, and a game folder that fails is
// neither listed as installed nor run.
#pragma once

#include "ground/app_error.h"
#include "disk/beneath.h"
#include "state/app_state.h"

#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct stat;

namespace zv {

// The running user's private group, when the user has one: the user's login group, named
// like the user, with no listed member, no other user having it as login group and no
// other group sharing its id.
// The verdict is kept until the account files (/etc/passwd, /etc/group, /etc/gshadow,
// /etc/nsswitch.conf) change; a walk that failed is not kept.
std::optional<gid_t> private_group();
namespace trust_testing {
// Drops the kept verdict (tests that fail a walk on purpose).
void forget_private_group();
}  // namespace trust_testing

// True when the running user owns `st` and nobody else can write to it.
bool is_trusted_entry(const struct stat& st);

// Why `st` is not trusted ("belongs to another user", "can be changed by other users
// (mode 1777)"); nothing when it is.
std::optional<std::string> distrust_reason(const struct stat& st);

// The same for the entry open as `fd` (with `st` its fstat), its access list (ACL)
// counted too: a list that gives anyone but the user write fails, and so does one that
// can't be read.
std::optional<std::string> distrust_reason(int fd, const struct stat& st);
// The same, telling a failed look apart: `failed` is set to the error of a read of the
// access list that failed, and then no reason is given.
std::optional<std::string> distrust_reason(int fd, const struct stat& st, int& failed);
bool is_trusted_fd(int fd);

// Why the access list of the entry open as `fd` lets anyone but the running user write
// (a named user, a group that is not the user's private group); with `owners_too`, root
// and the owner `st.st_uid` count as the user. Nothing when it does not; a list that can't
// be read is a reason too.
// `failed`, when given, is set to the error of a read of the list that failed (then no
// reason is given: nothing is known), instead of counting that as a list that can't be read.
std::optional<std::string> acl_write_reason(int fd, const struct stat& st, bool owners_too = false, int* failed = nullptr);

// Why anyone but the running user can change the entry open as `fd` (with `st` its fstat;
// -1 for the mode bits alone): a write bit for others, or for a group that is not the
// user's private group ("can be changed by other users (mode 0777)"), or its access list
// (acl_write_reason, with `owners_too` and `failed` as there). Who owns it is not judged.
std::optional<std::string> others_can_change(int fd, const struct stat& st, bool owners_too = false, int* failed = nullptr);

// Why the default access list of the folder open as `fd` would give anyone but the user
// write to what is made in it; nothing when it would not (or it has none).
std::optional<std::string> default_acl_write_reason(int fd);

// Words for a system error met while opening a folder, to follow its path: an answer
// about the entry ("does not exist", "is not a folder", "is a symbolic link (only real
// folders are used)"), else "can't be opened: " (or "can't be made: " for a full disk)
// and the error in words (disk_error_words).
std::string open_failure_words(int error);

// Words for a folder that can't be made, to follow its path: "can't be made: " and the
// error in words (disk_error_words; a quota met is a full disk too).
std::string unmade_words(const std::error_code& error);

// Words for a look at something (its status, mark, listing or access list) that failed,
// to follow its path: "couldn't be examined: " and the error in words (disk_error_words),
// or what could not be read (`detail`, "its access list (ACL) couldn't be read (…)").
std::string examine_failure_words(const std::error_code& error);
std::string examine_failure_words(std::string_view detail);

// The mode to give something the launcher made with `mode` (the umask's result) and
// owned by `group`: other write dropped, group write kept only for the private group.
mode_t trusted_mode(mode_t mode, gid_t group);

// One folder made directly in the folder open as `parent`, the one way the launcher makes
// a folder beneath a judged one (its own folders 0700, the install path 0755). Nothing is
// made unless `parent` is a folder of the user's own that nobody else can change (a sticky
// folder others can write, such as /tmp, is no exception) and its default access list
// would let nobody else write to what is made in it. The folder made gets exactly `mode`, whatever
// the umask or an inherited access list gives, and is judged before anything is made in
// it: opened beneath `parent` without following a link, a folder, the user's own, and
// nobody else able to change it (distrust_reason).
struct MadeFolder {
    beneath::Fd fd;               // the folder made and judged
    bool existed = false;         // something already stood at the name: nothing was made
    bool parent_refused = false;  // `why` is about `parent`, not the folder
    bool make_failed = false;     // the folder couldn't be made or given its mode
    std::string why;              // why not, to follow the path of the folder (or `parent`)
    std::error_code error;        // the failed call, when one failed
    explicit operator bool() const { return static_cast<bool>(fd); }
};
MadeFolder make_judged_folder(int parent, const std::string& name, mode_t mode);

namespace trust_testing {
// Called right after make_judged_folder made `name` in `parent` (`made` -1) and again
// once the folder is open and has its mode (`made` its descriptor), before it is judged.
// Null removes it. Tests only.
void set_made_folder_hook(std::function<void(int parent, const std::string& name, int made)> hook);
}  // namespace trust_testing

// A folder path judged from "/" down, as a careful server judges a user's home: every
// folder on the way is opened beneath the one before it (never through a link), owned by
// root or the user and writable by nobody else (mode bits and access list), except a
// folder with the sticky bit (like /tmp), whose entries only their owners can move; the
// last folder must be the user's own. The descriptor of the last folder is what was
// judged: use it, not the path.
struct PathCheck {
    beneath::Fd fd;      // the last folder, when every folder passed
    std::string folder;  // the folder that failed
    std::string why;     // why, in words ("can be changed by other users (mode 0777)")
    int error = 0;       // the system's error number when a folder could not be opened or
                         // examined (a failed look: nothing is known of who may change it)
    explicit operator bool() const { return static_cast<bool>(fd); }
    // "<folder> <why>"
    std::string sentence() const { return folder + " " + why; }
};
PathCheck open_trusted_path(const std::filesystem::path& path);

// Opens the install root for new work and judges its whole path: a root that is not a
// folder, that another user owns, that others can change (through a folder above it too)
// or whose default access list gives others write to what is made in it fails with code
// "install_dir" and a sentence naming the folder, the rule and what to do. With `create`,
// missing folders are made first, each with a mode that passes the rule; a folder that
// can't be made fails with code "io" and a sentence naming it and why.
Result<beneath::Fd> open_install_root(const std::filesystem::path& root, bool create);

// The same judgement of a root already open as `fd` (its path `path` is judged again and
// must still lead to `fd`).
std::optional<AppError> check_install_root(int fd, const std::filesystem::path& path);

// A game's folder opened once, for everything done to it after: the folder holding it
// judged from "/" down (never through a link), then the game's folder beneath it, which
// passes the rule itself. A link at the game folder's own name (the user's choice of
// another disk) is read, not followed: the folder it leads to is judged from "/" down like
// the install folder (no link anywhere on that path, every folder above it closed to
// others, the folder the user's own), and that judged folder is the game's.
struct GameFolder {
    beneath::Fd parent;               // the folder holding the game's folder (or its link)
    beneath::Fd dir;                  // the game's folder, or the folder its link leads to
    bool linked = false;              // the game's folder is a link
    std::filesystem::path target;     // where the link leads (absolute), when linked
    // ENOENT or ENOTDIR when the folder (or where its link leads) is not there; EPERM when a
    // folder fails the rule; else the error of a look that failed (nothing is known).
    std::error_code error;
    std::string why;  // the refusal or the failed look, in words naming the folder
    explicit operator bool() const { return static_cast<bool>(dir); }
    bool missing() const { return error.value() == ENOENT || error.value() == ENOTDIR; }
    bool refused() const { return error.value() == EPERM; }
    // The game's folder is a link that leads nowhere now (to a disk that is not there).
    bool leads_nowhere() const { return linked && missing(); }
};
GameFolder open_game_folder(const std::filesystem::path& folder);
// The same beneath the folder holding it, already judged and open as `parent`.
GameFolder open_game_folder_at(int parent, const std::filesystem::path& folder);

// The game folder's directory alone (open_game_folder), its error in `error` and, when
// given, its words in `why`.
beneath::Fd open_trusted_game_folder(const std::filesystem::path& folder, std::error_code& error,
                                     std::string* why = nullptr);

// The record ".zorvane.json" of the game folder open as `dir` (`folder` its path, for
// `dir` and words): read beneath it, never through a link, only when it is the user's own
// regular file nobody else can change, within the records' cap. `record` when it is one
// naming a valid slug; nothing in all three when there is no record (missing, or no record's
// content); `why` when it is refused (a link or no regular file, too large, or the rule);
// `error` when a look failed.
struct GameRecord {
    std::optional<InstallRecord> record;
    std::string why;
    std::error_code error;
};
GameRecord read_game_record(int dir, const std::filesystem::path& folder);

// The record of the game folder `folder` when open_game_folder and read_game_record give
// one; `dir` is set to the folder. Nothing otherwise.
std::optional<InstallRecord> read_trusted_install_record(const std::filesystem::path& folder);

}  // namespace zv
