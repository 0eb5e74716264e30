// The files the launcher keeps in its config, data and cache folders (settings, sign-in,
// installs.json, pending playtime, cached pages, game records and images), read and
// written by one rule: the whole path to the folder judged from "/" (open_trusted_path),
// and the work done beneath that judged folder's descriptor (openat, renameat, unlinkat,
// never following a link at the last step). A file read must be the user's own regular
// file that nobody else can change, within a size cap.
//
// Two outcomes that are not a file's content are told apart:
// - "not used": the look succeeded and the file (or a folder on its path) fails the rule;
//   `why` says which and why; logged as "<tag> not used: <path> <why>".
// - "couldn't look": a call failed, so nothing is known of the file; `error` is set and
//   `why` names the error in words; logged as "<tag> couldn't look: <path> <why>".
#pragma once

#include "disk/beneath.h"
#include "disk/file_lock.h"
#include "state/files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

struct OwnFile {
    std::optional<std::string> bytes;  // the file's content, when it is used
    // Why a file that is there is not used, to follow its path ("belongs to another user",
    // "is not a regular file (a FIFO)", "can't be trusted: the folder /x can be changed by
    // other users (mode 0777)"), or the failed call in words; empty when it is used or missing.
    std::string why;
    // Set when a call failed, so that nothing is known of the file; clear when the file was
    // looked at: used, missing or refused.
    std::error_code error;
    // The folder holding it failed the rule (nothing was looked at beneath it).
    bool folder_refused = false;
    // The type bits of what stands at the name when that is no regular file (S_IFIFO,
    // S_IFLNK, ...); 0 otherwise.
    unsigned kind = 0;

    // "<path> <why>"
    std::string sentence(const std::filesystem::path& path) const;
};

// One of the launcher's own folders, judged: its descriptor when it passed.
struct OwnFolder {
    beneath::Fd fd;
    std::filesystem::path path;
    // When it did not pass: "<folder> <why>" of the folder that failed (the folder itself
    // or one above it), and the error of a call that failed (a failed look), if any.
    std::string refusal;
    std::error_code error;
    bool missing = false;  // not there (and not made)
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Judges `folder` (its whole path). With `create`, the missing folders are made first by
// make_judged_folder, 0700, each beneath a folder that passed; nothing is made below a
// folder that fails.
OwnFolder open_own_folder(const std::filesystem::path& folder, bool create);

// The folder `name` directly in the judged folder `parent`, opened without following a
// link, when it is the user's own that nobody else can change (made first when missing
// and `create`).
OwnFolder open_own_subfolder(int parent, const std::filesystem::path& parent_path, const std::string& name, bool create);

// open_own_subfolder, made when missing, where a folder of the user's own that others could
// change (left so by an older version, or by the umask) is not refused: its contents can't
// be trusted, so it is set aside whole beside it as "<name>.kept-<n>" (nothing in it
// touched) and a fresh one made. `set_aside` is then the path it was moved to; else empty.
OwnFolder renew_own_subfolder(int parent, const std::filesystem::path& parent_path, const std::string& name,
                              std::filesystem::path& set_aside);

// open_own_folder, made when missing, where `folder` itself (never one above it) is a
// folder of the user's own that others could change: set aside and made afresh as
// renew_own_subfolder does, beneath the judged folder holding it, when that folder is the
// user's own too. A folder above that fails the rule, another user's folder and a look that
// failed are refused as open_own_folder refuses them, and nothing is moved.
OwnFolder renew_own_folder(const std::filesystem::path& folder, std::filesystem::path& set_aside);

// What to do about `folder`, on a disk that shows what it holds to other users whatever
// mode is set (set_made_mode's shown_to_others()): "<folder> is on a disk that shows what it
// holds to other users (it keeps no modes of its own); mount that disk with the options
// uid=<the user's id> and umask=077 to keep it yours alone".
std::string shown_to_others_words(const std::filesystem::path& folder);

// Why a file in `folder`, which did not pass, is not used, to follow the file's path:
// "can't be trusted: the folder <refusal>", or "couldn't be examined: the folder <refusal>"
// when a look at it failed.
std::string folder_refusal_words(const OwnFolder& folder);

// Reads `path` by the rule above. A missing file (or folder) gives nothing, no `why` and
// no error. With `log_tag` ("[settings]"), a file not used or not looked at is logged.
OwnFile read_own_file(const std::filesystem::path& path, std::uint64_t cap, std::string_view log_tag = {});

// The same for `name` directly in the judged folder `folder` (`path` names it in words).
OwnFile read_own_file_at(int folder, const std::string& name, const std::filesystem::path& path, std::uint64_t cap,
                         std::string_view log_tag = {});

// Logs a file that was not used or not looked at (nothing for one used or missing).
void log_own_file(std::string_view log_tag, const std::filesystem::path& path, const OwnFile& file);

// What a write, delete or lock in the launcher's folders did: nothing set on success;
// otherwise the error (EPERM for a folder that fails the rule) and a sentence naming the
// path and why ("the folder /x can be changed by other users (mode 0777)").
struct OwnChange {
    std::error_code error;
    std::string words;
    explicit operator bool() const { return static_cast<bool>(error); }
};

// Writes `path` through write_atomic_at beneath its judged folder (made when missing).
// Everything the launcher keeps in its own folders is the user's alone: the file is made
// 0600, whatever the umask (0644 without `private_file`, for a file others read). A
// `secret` (the sign-in) is not written where the disk shows the file to other users all
// the same: the error is then beneath::shown_to_others().
OwnChange write_own_file(const std::filesystem::path& path, std::string_view bytes, bool durable = true,
                         bool private_file = true, bool secret = false);

// Deletes the file `path` (a link there is removed, never followed) beneath its judged
// folder; a missing file or folder is success.
OwnChange delete_own_file(const std::filesystem::path& path);

// Deletes the entry `name` of the judged folder `folder` whole (a folder with all in it);
// links are removed, never followed; another mount is never entered. Missing: success.
OwnChange delete_own_tree_at(int folder, const std::filesystem::path& folder_path, const std::string& name);

// Takes the lock file `name` in the launcher's folder `folder` (judged, made when
// missing): waits at most kLockWait for another holder (not at all under FileLock::NoWait).
// Nothing is made or locked in a folder that fails the rule.
struct OwnLock {
    FileLock lock;
    OwnFolder folder;   // the judged folder holding it, while the lock is held
    OwnChange failure;  // why not, in words naming the lock file
    explicit operator bool() const { return static_cast<bool>(lock); }
};
OwnLock lock_own_file(const std::filesystem::path& folder, const std::string& name);

namespace own_files_testing {
// Called by lock_own_file once the folder is judged, before the lock file is opened in it;
// tests swap the folder at its path then. Not thread-safe: set it while no lock is taken.
void set_folder_judged(std::function<void(const std::filesystem::path& folder)> hook);
}  // namespace own_files_testing

}  // namespace zv
