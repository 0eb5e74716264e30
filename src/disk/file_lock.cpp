#include "disk/file_lock.h"

#include "ground/app_error.h"
#include "state/files.h"
#include "state/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }
}  // namespace

namespace {

thread_local bool t_lock_no_wait = false;
thread_local std::uint64_t t_lock_waits = 0;

// The name of the user `uid`, or its number when it has none.
std::string user_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name && *found->pw_name) {
        return found->pw_name;
    }
    return "#" + std::to_string(uid);
}

}  // namespace

pid_t flock_holder(const struct stat& st, std::string* other_user) {
    if (other_user) other_user->clear();
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    pid_t found = 0;
    char line[512];
    while (std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF"; a waiter's line has "->".
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        int index = 0;
        if (std::strstr(line, "->")) continue;
        if (std::sscanf(line, "%d: %15s %15s %15s %ld %x:%x:%llu", &index, kind, mode, access, &pid, &major, &minor, &inode) != 8) continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
        if (pid > 0 && pid != ::getpid()) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    std::fclose(locks);
    // Its user: the effective user of "Uid:" in its status (its /proc entry's owner is
    // root for a process that changed user).
    if (found > 0 && other_user) {
        const std::string status = "/proc/" + std::to_string(found) + "/status";
        if (std::FILE* file = std::fopen(status.c_str(), "re")) {
            unsigned long real = 0, effective = 0;
            while (std::fgets(line, sizeof line, file)) {
                if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
                    if (static_cast<uid_t>(effective) != ::geteuid()) *other_user = user_name(static_cast<uid_t>(effective));
                    break;
                }
            }
            std::fclose(file);
        }
    }
    return found;
}

namespace files_testing {
std::uint64_t lock_waits() { return t_lock_waits; }
}  // namespace files_testing

FileLock::NoWait::NoWait() : before_(std::exchange(t_lock_no_wait, true)) {}
FileLock::NoWait::~NoWait() { t_lock_no_wait = before_; }

FileLock FileLock::acquire_at(int dir, const std::string& name, LockFailure& failure) {
    return take_at(dir, name, !t_lock_no_wait, failure);
}

FileLock FileLock::take_at(int dir, const std::string& name, bool wait, LockFailure& failure) {
    FileLock lock;
    failure = LockFailure{};
    // Anything but a regular file at its name (a FIFO, a device, a folder, a link) is not
    // opened at all: EINVAL, as when it turns out so after the open.
    struct stat there {};
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) {
        failure.error = std::error_code(EINVAL, std::system_category());
        failure.kind = there.st_mode & S_IFMT;
        return lock;
    }
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        failure.error = last_error();
        if (failure.error.value() == ELOOP) {
            failure.error = std::error_code(EINVAL, std::system_category());
            failure.kind = S_IFLNK;
        }
        return lock;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failure.error = last_error();
    } else if (!S_ISREG(info.st_mode)) {
        failure.error = std::error_code(EINVAL, std::system_category());
        failure.kind = info.st_mode & S_IFMT;
    } else if (info.st_uid != ::geteuid()) {
        // Another user's file: whoever owns it can hold it, or swap what it is.
        failure.error = std::error_code(EPERM, std::system_category());
        failure.foreign = true;
    } else {
        // Only the user opens it: nobody else can take it to hold the launcher up.
        if ((info.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        std::chrono::milliseconds pause{5};
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK || !wait || std::chrono::steady_clock::now() >= deadline) {
                failure.error = std::error_code(error, std::system_category());
                if (error == EWOULDBLOCK) failure.holder = flock_holder(info, &failure.holder_user);
                break;
            }
            ++t_lock_waits;
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
        }
    }
    if (failure.error) {
        ::close(fd);
        return lock;
    }
    lock.fd_ = fd;
    return lock;
}

std::string LockFailure::words(const fs::path& lock_file) const {
    const std::string path = path_text(lock_file);
    if (kind != 0 && !S_ISREG(kind)) {
        return path + " is not a regular file (" + kind_words(kind) + "); only a regular file is used as a lock: remove it";
    }
    if (foreign) return path + " belongs to another user; only a lock file of your own is used: remove it";
    if (error.value() == EWOULDBLOCK && !holder_user.empty()) {
        return path + " is held by a program of the user " + holder_user + " (pid " + std::to_string(holder) +
               "), not by a launcher of yours; remove the file, and the launcher makes a new one that only you can open";
    }
    if (error.value() == EWOULDBLOCK) {
        return path + " is held by another process" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
               "; close the other launcher";
    }
    return path + " can't be used as a lock: " + disk_error_words(error);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the only descriptor of the open file releases the lock.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zv
