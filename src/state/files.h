// Small file helpers: the atomic file write (through a temporary file of its own), the
// lock that serialises a record file's read-change-write between processes, the tolerant
// JSON file reader, and the per-user directories with their fixtures-mode suffix.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zv {

// Writes to a temporary file of its own beside the target (temp_path_for, locked with
// flock(2) by this call until it is renamed), syncs, renames over the target and syncs
// the folder, so that the new content survives a power cut once
// this returns; a failed sync fails the write (a failed file sync before anything is
// renamed). The temporary file is created by this call (O_EXCL | O_NOFOLLOW: a name
// already taken, a link included, is passed over for the next one), so the write never
// lands outside the folder, and it is removed again when the write fails (only while its
// name still leads to the file this call made). Its mode is set
// by this call, whatever the umask: 0600 when `private_file`, else 0644 (never writable by
// the group or others). Two writes of one target, from any threads or processes, never
// mix. Returns the first file-system error, or an empty error_code.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);

// The same beneath the open folder `dir`, for the entry `name` directly in it: the
// temporary file is created there (O_EXCL | O_NOFOLLOW), renamed over `name` with renameat
// (a link at `name` is replaced, never followed) and the folder synced. Without `durable`
// nothing is synced (write_replacing_unsynced).
std::error_code write_atomic_at(int dir, const std::string& name, std::string_view bytes, bool private_file = false,
                                bool durable = true);

namespace files_testing {
// Called by every atomic write just before its temporary file `temp` (in `dir`) is renamed
// into place; tests look at the temporary file there. Not thread-safe: set it while no
// write runs.
void set_before_rename(std::function<void(int dir, const std::string& temp)> hook);
// Called by a write that failed just before it removes its temporary file `temp` (in
// `dir`); tests swap what stands at that name there. Not thread-safe: set it while no
// write runs.
void set_before_remove(std::function<void(int dir, const std::string& temp)> hook);
// How many times a lock take on this thread paused to wait for another holder.
std::uint64_t lock_waits();
}  // namespace files_testing

// Syncs a folder's entries to disk (what was renamed or created in it).
std::error_code sync_folder(const std::filesystem::path& folder);

// A temporary path beside `target` that no other call, thread or process uses: the
// target's name with its extension (a leading dot is none) replaced by
// "<pid>-<n>.tmp~", n counting this process's temporary names ("settings.json" ->
// "settings.4242-7.tmp~").
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// The same as a name alone ("settings.json" -> "settings.4242-7.tmp~").
std::string temp_name_for(std::string_view name);

// Removes the temporary files of the target `name` in the open folder `dir`
// (temp_name_for's names) that a write of a process no longer running left behind (it was
// killed mid-write). The caller holds the lock that every writer of the target holds: no
// writer is then between its temporary file and its rename. A file is removed only when
// its process id names no process here and the lock its writer holds on it until the
// rename can be taken at once: a file of a running process (or of this one) is never
// removed, nor one of a live process in another PID namespace whose id means nothing
// here; nor is anything not named exactly so, nor anything but the user's own regular
// file. An unreadable folder: nothing happens.
void remove_dead_temp_files_at(int dir, const std::string& name);
// The same for the temporary files of every target in `dir` (a cache folder, whose
// writers hold no lock of the target: a writer's own lock on its file still keeps it).
void remove_all_dead_temp_files_at(int dir);

// Errors of an open that answer a question about the entry rather than say the look
// failed: it is missing (ENOENT), a component is no folder (ENOTDIR), it is a link that
// was not followed (ELOOP), or it is a socket (ENXIO). Every other error is a failed look:
// nothing is known of the entry.
bool is_answer_error(int error);

// What an entry that is no regular file is, in words: "a FIFO", "a folder", "a socket",
// "a device", "a symbolic link".
std::string kind_words(mode_t mode);

// Why a lock file could not be taken.
struct LockFailure {
    std::error_code error;  // EWOULDBLOCK: held by another process past the wait
    mode_t kind = 0;        // the type bits of what stands at its name, when that is no regular file
    bool foreign = false;   // a regular file of another user's
    pid_t holder = 0;       // the process holding it, when known
    std::string holder_user;  // the name of that process's user, when it is not the running user
    // "<lock file> is held by another process (pid N); close the other launcher", and
    // the like for the other failures ("… is held by a program of the user bob (pid N) …"
    // when its holder is another user's).
    std::string words(const std::filesystem::path& lock_file) const;
};

// The process holding an flock on the file `lock_file` (its fstat) by /proc/locks, and the
// name of that process's user when it is not the running user (its number when it has no
// name); 0 and empty when unknown.
pid_t flock_holder(const struct stat& lock_file, std::string* other_user = nullptr);

// How long a lock held by another process is waited for before the operation fails.
inline constexpr std::chrono::milliseconds kLockWait{4000};

// An exclusive flock(2) on a lock file, held until the object goes: serialises a record
// file's read-change-write between the threads of this process and between processes
// that share the folder. The lock file is created when missing, never through a link, and
// made 0600 whatever the umask (an older one is narrowed to 0600), so that only the user
// can open it; it must be a regular file of the user's (anything else at its name fails
// with EINVAL and is never opened; another user's file fails with EPERM). A lock another
// holder has is waited for at most kLockWait (polled, never a blocking flock), then the
// take fails with EWOULDBLOCK; on a thread inside a NoWait scope (the UI thread) it is not
// waited for at all.
class FileLock {
public:
    FileLock() = default;
    // `name` directly in the open folder `dir` (a folder the caller judged).
    static FileLock acquire_at(int dir, const std::string& name, LockFailure& failure);
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    explicit operator bool() const { return fd_ >= 0; }

    // While one lives, a take on this thread does not wait for a held lock.
    class NoWait {
    public:
        NoWait();
        ~NoWait();
        NoWait(const NoWait&) = delete;
        NoWait& operator=(const NoWait&) = delete;

    private:
        bool before_;
    };

private:
    static FileLock take_at(int dir, const std::string& name, bool wait, LockFailure& failure);
    int fd_ = -1;
};

// Size caps of the files we read, by kind.
inline constexpr std::uint64_t kRecordFileCap = 8ull * 1024 * 1024;  // settings, sign-in, records, lists

// Whole file as bytes: a regular file of at most `cap` bytes, opened without blocking
// (a FIFO, device, directory or a larger file reads as absent); nothing on any failure.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap = kRecordFileCap);
// The same for the entry `name` directly in the open folder `dir`, never through a link.
// `failure`, when given, is set when a call failed (the open for another reason than a
// missing entry or a link, fstat, read): then nothing was learnt about the file, which
// is neither missing nor other content.
std::optional<std::string> read_file_bytes_at(int dir, const std::string& name, std::uint64_t cap = kRecordFileCap,
                                              std::error_code* failure = nullptr);
// The same for a file already open (it must be regular).
std::optional<std::string> read_open_file(int fd, std::uint64_t cap = kRecordFileCap);

// One JSON value with only white space around it, read as read_file_bytes reads; nothing
// on any failure.
std::optional<json> read_json_file(const std::filesystem::path& path, std::uint64_t cap = kRecordFileCap);

// The per-user directories of the launcher (XDG base directories + the application
// identifier, + "fixtures" in fixtures mode) and the default install root.
struct UserDirs {
    std::filesystem::path data_home;  // the XDG data home itself
    std::filesystem::path data_dir;
    std::filesystem::path config_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path default_install_root;
};

// Fails only when a directory cannot be resolved (no home directory and the XDG
// variable is not an absolute path).
Result<UserDirs> resolve_user_dirs(bool fixtures);

// Replaces a file by renaming a fresh temporary file over it, as write_atomic does (a
// temporary name of its own, created the same way, two writes of one target never mix), but syncs
// nothing: readers see the old or the new content whole, yet after a power cut the file
// may be missing, empty or torn. For files that are fetched again when lost (caches),
// whose readers take a torn file for a missing one.
std::error_code write_replacing_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                         bool private_file = false);

}  // namespace zv
