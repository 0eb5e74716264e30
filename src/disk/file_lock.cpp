#include "disk/file_lock.h"

#include "disk/beneath.h"
#include "disk/trust.h"
#include "ground/app_error.h"
#include "state/files.h"
#include "state/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <signal.h>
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

namespace {

// The lock's line in /proc/locks or in a descriptor's fdinfo ("1: FLOCK  ADVISORY  WRITE
// 4242 fd:01:123456 0 EOF", after "lock:\t" there): the pid it names when it is an flock
// on the file `st`, else 0. A waiter's line ("->") holds nothing.
long flock_line_pid(const char* line, const struct stat& st) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    int index = 0;
    if (std::strstr(line, "->")) return 0;
    if (std::sscanf(line, "%d: %15s %15s %15s %ld %x:%x:%llu", &index, kind, mode, access, &pid, &major, &minor, &inode) != 8) return 0;
    if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) return 0;
    return pid > 0 ? pid : 0;
}

// Whether the process `pid` has a descriptor that holds the flock on `st` (its fdinfo
// shows the lock). Only what can be read counts: another user's process can't be seen.
bool holds_flock(pid_t pid, const struct stat& st) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(fds.c_str());
    if (!listing) return false;
    bool holds = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        struct stat open_file {};
        // The descriptor's file first (one call), its lock lines only for the lock file.
        if (::stat((fds + "/" + entry->d_name).c_str(), &open_file) != 0 || open_file.st_dev != st.st_dev ||
            open_file.st_ino != st.st_ino) {
            continue;
        }
        const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
        std::FILE* file = std::fopen(info.c_str(), "re");
        if (!file) continue;
        char line[512];
        while (!holds && std::fgets(line, sizeof line, file)) {
            if (std::strncmp(line, "lock:", 5) == 0) holds = flock_line_pid(line + 5 + std::strspn(line + 5, " \t"), st) != 0;
        }
        std::fclose(file);
        if (holds) break;
    }
    ::closedir(listing);
    return holds;
}

// The whole first line of /proc/<pid>/<name>, without its line end.
std::string proc_line(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return {};
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, file) ? line : "";
    std::fclose(file);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What is seen of the holding process `pid`: its name, whether its executable is this
// launcher's own file (device and inode, as far as its link can be followed), its users.
void describe(pid_t pid, LockHolder& holder) {
    holder.pid = pid;
    holder.program = proc_line(pid, "comm");
    struct stat ours {};
    struct stat theirs {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    holder.launcher = ::stat("/proc/self/exe", &ours) == 0 && ::stat(exe.c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
                      ours.st_ino == theirs.st_ino;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    if (std::FILE* file = std::fopen(status.c_str(), "re")) {
        char line[512];
        unsigned long real = 0, effective = 0;
        while (std::fgets(line, sizeof line, file)) {
            if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
                if (static_cast<uid_t>(real) != ::geteuid()) holder.user = user_name(static_cast<uid_t>(real));
                if (effective != real) holder.running_as = user_name(static_cast<uid_t>(effective));
                break;
            }
        }
        std::fclose(file);
    }
}

}  // namespace

LockHolder lock_holder(const struct stat& st) {
    LockHolder holder;
    if (std::FILE* locks = std::fopen("/proc/locks", "re")) {
        char line[512];
        while (std::fgets(line, sizeof line, locks)) {
            const long pid = flock_line_pid(line, st);
            if (pid > 0) {
                holder.taker = static_cast<pid_t>(pid);
                break;
            }
        }
        std::fclose(locks);
    }
    // Taken through another descriptor of this very process (another thread's take).
    if (holder.taker == ::getpid()) {
        describe(holder.taker, holder);
        holder.self = true;
        return holder;
    }
    if (holder.taker > 0) holder.taker_ended = ::kill(holder.taker, 0) != 0 && errno == ESRCH;
    // The taker when it still holds it (the usual case, one look); otherwise every process
    // whose descriptors can be read: the lock goes with the open file to a child.
    if (holder.taker > 0 && !holder.taker_ended && holds_flock(holder.taker, st)) {
        describe(holder.taker, holder);
        return holder;
    }
    DIR* processes = ::opendir("/proc");
    if (!processes) return holder;
    pid_t first = 0;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        if (!holds_flock(static_cast<pid_t>(pid), st)) continue;
        if (first == 0) first = static_cast<pid_t>(pid);
        else ++holder.others;
    }
    ::closedir(processes);
    if (first > 0) describe(first, holder);
    return holder;
}

std::string held_lock_words(const fs::path& lock_file, const LockHolder& holder) {
    const std::string path = path_text(lock_file);
    std::string who;
    if (holder.pid > 0) {
        who = holder.self ? "this launcher itself" : holder.launcher ? "another launcher" : holder.program.empty() ? "a process" : "the program " + holder.program;
        who += " (pid " + std::to_string(holder.pid) + ")";
        if (!holder.user.empty()) who += " of the user " + holder.user;
        if (!holder.running_as.empty()) who += ", running as " + holder.running_as;
        if (holder.others > 0) {
            who += " and " + std::to_string(holder.others) + (holder.others == 1 ? " other process" : " other processes");
        }
    } else {
        // Nothing can be said of the holder but what the kernel's lock list says.
        who = "a process the launcher can't look into";
        if (holder.taker > 0) {
            who += " (the lock was taken by pid " + std::to_string(holder.taker) + (holder.taker_ended ? ", which has ended)" : ")");
        }
    }
    return path + " is held by " + who + "; " + (holder.launcher && !holder.self ? "close it, or " : "") +
           "if no launcher of yours is running, remove " + path + ", and the launcher makes a new one";
}

namespace files_testing {
std::uint64_t lock_waits() { return t_lock_waits; }
}  // namespace files_testing

FileLock::NoWait::NoWait() : before_(std::exchange(t_lock_no_wait, true)) {}
FileLock::NoWait::~NoWait() { t_lock_no_wait = before_; }

FileLock FileLock::acquire_at(int dir, const std::string& name, LockFailure& failure) {
    return take_at(dir, name, !t_lock_no_wait, failure);
}

int open_lock_file_at(int dir, const std::string& name, LockFailure& failure) {
    failure = LockFailure{};
    const auto wrong_kind = [&](mode_t kind) {
        failure.error = std::error_code(EINVAL, std::system_category());
        failure.kind = kind & S_IFMT;
        return -1;
    };
    // Anything but a regular file at its name (a FIFO, a device, a folder, a link) is not
    // opened at all, as when it turns out so after the open.
    struct stat there {};
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) return wrong_kind(there.st_mode);
    beneath::Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
        const int failed = errno;
        if (failed == ELOOP) return wrong_kind(S_IFLNK);
        // Swapped for something else since the look.
        if ((failed == EISDIR || failed == ENXIO || failed == EOPNOTSUPP) && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(there.st_mode)) {
            return wrong_kind(there.st_mode);
        }
        failure.error = std::error_code(failed, std::system_category());
        // Not allowed to open a file that is there: another user's.
        if ((failed == EACCES || failed == EPERM) && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_uid != ::geteuid()) {
            failure.error = std::error_code(EPERM, std::system_category());
            failure.foreign = true;
            failure.why = "belongs to another user";
        }
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        failure.error = last_error();
        failure.unexamined = true;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) return wrong_kind(info.st_mode);
    // The user's own that nobody else can change: whoever else may write it can hold it,
    // or swap what it is.
    int unseen = 0;
    if (auto why = distrust_reason(fd.get(), info, unseen)) {
        failure.error = std::error_code(EPERM, std::system_category());
        failure.foreign = true;
        failure.why = *why;
        return -1;
    }
    if (unseen != 0) {
        failure.error = std::error_code(unseen, std::system_category());
        failure.unexamined = true;
        return -1;
    }
    // Only the user opens it: nobody else can take it to hold the launcher up. A disk
    // that keeps no modes can't narrow it; the lock is still used there.
    if ((info.st_mode & 07777) != 0600) (void)beneath::set_made_mode(fd.get(), 0600);
    return fd.release();
}

FileLock FileLock::take_at(int dir, const std::string& name, bool wait, LockFailure& failure) {
    // A holder that is done may remove its lock file (remove_at): a lock taken on a file
    // whose name was removed meanwhile, or leads to another file now, is no lock, and the
    // take begins again on the file at the name.
    for (int tries = 0;; ++tries) {
        FileLock lock = take_once_at(dir, name, wait, failure);
        if (!lock) return lock;
        struct stat held {}, named {};
        if (::fstat(lock.fd_, &held) != 0) {
            failure.error = errno_code();
            failure.unexamined = true;
            return {};
        }
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return lock;
        } else if (errno != ENOENT) {
            failure.error = errno_code();
            failure.unexamined = true;
            return {};
        }
        if (tries >= 100) {
            failure.error = std::error_code(EWOULDBLOCK, std::system_category());
            return {};
        }
    }
}

void FileLock::remove_at(int dir, const std::string& name) {
    if (fd_ < 0) return;
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        (void)::unlinkat(dir, name.c_str(), 0);
    }
    ::close(std::exchange(fd_, -1));
}

FileLock FileLock::take_once_at(int dir, const std::string& name, bool wait, LockFailure& failure) {
    FileLock lock;
    const int fd = open_lock_file_at(dir, name, failure);
    if (fd < 0) return lock;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    std::chrono::milliseconds pause{5};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || !wait || std::chrono::steady_clock::now() >= deadline) {
            failure.error = std::error_code(error, std::system_category());
            struct stat info {};
            if (error == EWOULDBLOCK && ::fstat(fd, &info) == 0) failure.holder = lock_holder(info);
            break;
        }
        ++t_lock_waits;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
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
    if (foreign) return path + " " + why + "; only a lock file of your own that nobody else can change is used: remove it";
    if (error.value() == EWOULDBLOCK) return held_lock_words(lock_file, holder);
    if (unexamined) return path + " " + examine_failure_words(error);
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
