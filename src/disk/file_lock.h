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

// The process holding an flock on a lock file, as far as /proc shows it.
struct LockHolder {
    // A process whose open descriptors show the lock (it holds it now); 0 when none could
    // be seen (another user's process, or one in another PID namespace).
    pid_t pid = 0;
    std::string program;     // its name as the system shows it
    bool launcher = false;   // its executable is this launcher's own file
    bool self = false;       // this very process (through another of its descriptors)
    std::string user;        // its real user, when that is not the running user
    std::string running_as;  // its effective user, when that differs from its real user
    int others = 0;          // further processes seen holding it (a holder that forked)
    // The process the kernel's lock list names as the one that took the lock (it may
    // have passed it on to a child and ended); 0 when not listed.
    pid_t taker = 0;
    bool taker_ended = false;
};

// Who holds the flock on the lock file `lock_file` (its stat).
LockHolder lock_holder(const struct stat& lock_file);

// "<lock file> is held by <the holder as seen>; if no launcher of yours is running,
// remove <lock file>, and the launcher makes a new one": the one sentence for a lock file
// held past the wait.
std::string held_lock_words(const std::filesystem::path& lock_file, const LockHolder& holder);

// Why a lock file could not be taken.
struct LockFailure {
    std::error_code error;  // EWOULDBLOCK: held by another process past the wait
    mode_t kind = 0;        // the type bits of what stands at its name, when that is no regular file
    // A regular file of another user's, or one others can change (`why` says which).
    bool foreign = false;
    std::string why;
    bool unexamined = false;  // a look at it failed (`error`): nothing is known of it
    LockHolder holder;        // for EWOULDBLOCK
    // "<lock file> is held by …" (held_lock_words), and the like for the other failures.
    std::string words(const std::filesystem::path& lock_file) const;
};

// Opens the lock file `name` directly in the judged folder `dir`: made when missing, never
// through a link, and a FIFO or a device is never opened (anything but a regular file
// fails with EINVAL and its kind). It must be the user's own file that nobody else can
// change (its access list counted); another's fails with EPERM and `foreign`. Its mode is
// set to 0600 through the one made-mode rule (an older one made wider is narrowed; a disk
// that keeps no modes can't narrow it, and it is used as it is). -1 on failure.
int open_lock_file_at(int dir, const std::string& name, LockFailure& failure);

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
    // Lets go of the lock and removes its file `name` in `dir` first, while it is still the
    // file locked (a lock file kept only while its work lasts). A failed removal leaves the
    // file, which a later take uses as before.
    void remove_at(int dir, const std::string& name);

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
    static FileLock take_once_at(int dir, const std::string& name, bool wait, LockFailure& failure);
    int fd_ = -1;
};

}  // namespace zv
