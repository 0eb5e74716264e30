// The lock that serialises a file's read-change-write between the threads of this process
// and between processes, and the words for a lock that could not be taken.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace zv {

namespace files_testing {
// How many times a lock take on this thread paused to wait for another holder.
std::uint64_t lock_waits();
}  // namespace files_testing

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

}  // namespace zv
