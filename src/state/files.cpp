#include "state/files.h"

#include "config/app_context.h"
#include "state/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <sys/sysmacros.h>
#include <algorithm>
#include <functional>
#include <dirent.h>
#include <signal.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Numbers this process's temporary names.
std::atomic<std::uint64_t> g_temp_number{0};

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::function<void(int dir, const std::string& temp)>& before_remove_hook() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}

// Removes the temporary file `temp` in `dir` of a write that failed, only while that name
// still leads to the file `fd` this write made: whatever was put at the name since (a
// file of someone else's, a link, a folder) is left as it is.
void remove_own_temp(int dir, const std::string& temp, int fd) {
    if (before_remove_hook()) before_remove_hook()(dir, temp);
    struct stat made {};
    struct stat named {};
    if (::fstat(fd, &made) == 0 && ::fstatat(dir, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
        (void)::unlinkat(dir, temp.c_str(), 0);
    }
}

// How many taken names a write passes over before it gives up (with EEXIST).
constexpr int kTempAttempts = 64;

// Creates a temporary file of this call's own beside `name` in `dir`: O_EXCL | O_NOFOLLOW,
// so a name already taken (another writer's file, or anything planted there, a link
// included) is never opened, removed or written through; the next name is tried instead.
// It is created 0600 (never more under any umask) and then given its mode: 0600 for a
// private file, else 0644, whatever the umask. The writer holds an flock on it until it is
// renamed: the sign, for remove_dead_temp_files_at, that a live process owns it (a process
// id alone means nothing to a process in another PID namespace).
int open_temp(int dir, const std::string& name, bool private_file, std::string& temp, std::error_code& error) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        temp = temp_name_for(name);
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
            const mode_t wanted = private_file ? 0600 : 0644;
            struct stat made {};
            // A disk that keeps no modes (exFAT) may refuse the change: what it shows then
            // must still give nobody else write.
            if (::fchmod(fd, wanted) != 0 && (::fstat(fd, &made) != 0 || (made.st_mode & 022) != 0)) {
                error = last_error();
                remove_own_temp(dir, temp, fd);
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) break;
    }
    error = last_error();
    return -1;
}

}  // namespace

std::string temp_name_for(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string stem(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(g_temp_number.fetch_add(1));
    return stem + "." + unique + ".tmp~";
}

fs::path temp_path_for(const fs::path& target) { return target.parent_path() / temp_name_for(target.filename().string()); }

namespace {

// The process id of a temporary name ("<stem>.<pid>-<n>.tmp~") of `stem`, or of any stem
// when `stem` is empty; 0 for any other name.
pid_t temp_owner(std::string_view name, std::string_view stem) {
    constexpr std::string_view kTail = ".tmp~";
    if (!name.ends_with(kTail)) return 0;
    const std::string_view body = name.substr(0, name.size() - kTail.size());
    const std::size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return 0;
    if (stem.empty() ? false : body.substr(0, dot) != stem) return 0;
    const std::string_view middle = body.substr(dot + 1);
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size() || dash > 10) return 0;
    auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) return 0;
    const long pid = std::strtol(std::string(middle.substr(0, dash)).c_str(), nullptr, 10);
    return pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files of `stem` (of every stem when empty) in `dir_fd` whose
// writer is gone.
void remove_dead_temps(int dir_fd, std::string_view stem) {
    const int dir = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temp_owner(entry->d_name, stem);
        if (owner == 0 || owner == ::getpid()) continue;
        // A process that is gone here: ESRCH. EPERM is a running process of another user.
        if (::kill(owner, 0) != 0 && errno == ESRCH) dead.emplace_back(entry->d_name);
    }
    bool removed = false;
    for (const std::string& file : dead) {
        // Its own regular file only (never through a link, and a FIFO never blocks the
        // open), and only while no live process holds the lock its writer takes on it:
        // the process id may belong to another PID namespace, where that process lives.
        const int fd = ::openat(::dirfd(listing), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        struct stat named {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(::dirfd(listing), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == info.st_dev &&
            named.st_ino == info.st_ino && ::unlinkat(::dirfd(listing), file.c_str(), 0) == 0) {
            removed = true;
        }
        ::close(fd);
    }
    if (removed) (void)::fsync(::dirfd(listing));
    ::closedir(listing);
}

}  // namespace

void remove_dead_temp_files_at(int dir, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!stem.empty()) remove_dead_temps(dir, stem);
}

void remove_all_dead_temp_files_at(int dir) { remove_dead_temps(dir, {}); }

namespace {
std::function<void(int dir, const std::string& temp)>& before_rename_hook() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}
}  // namespace

namespace files_testing {
void set_before_rename(std::function<void(int dir, const std::string& temp)> hook) { before_rename_hook() = std::move(hook); }
void set_before_remove(std::function<void(int dir, const std::string& temp)> hook) { before_remove_hook() = std::move(hook); }
}  // namespace files_testing

std::error_code write_atomic_at(int dir, const std::string& name, std::string_view bytes, bool private_file, bool durable) {
    std::error_code error;
    std::string temp;
    const int fd = open_temp(dir, name, private_file, temp, error);
    if (fd < 0) return error;
    error = write_all(fd, bytes);
    // A failed sync fails the save: the kernel may already have dropped the pages it could
    // not write, so nothing unsynced is renamed over the good file.
    if (!error && durable) {
        int synced;
        while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
        }
        if (synced != 0) error = last_error();
    }
    // The temporary file is this call's own: nobody else would ever reuse it. It is
    // renamed while still open, so its lock holds until it has its final name.
    if (!error && before_rename_hook()) before_rename_hook()(dir, temp);
    if (!error && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) error = last_error();
    if (error) {
        remove_own_temp(dir, temp, fd);
        ::close(fd);
        return error;
    }
    if (::close(fd) != 0) return last_error();
    // The rename lasts through a power cut only once the folder holding it is synced.
    if (!durable) return {};
    int synced;
    while ((synced = ::fsync(dir)) != 0 && errno == EINTR) {
    }
    return synced != 0 ? last_error() : std::error_code();
}

namespace {

// Writes through a fresh temporary file renamed over the target; with `durable`, the file
// is synced before the rename and its folder after it.
std::error_code replace_file(const fs::path& path, std::string_view bytes, bool private_file, bool durable) {
    std::error_code error;
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return error;
    }
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return last_error();
    error = write_atomic_at(dir, path.filename().string(), bytes, private_file, durable);
    ::close(dir);
    return error;
}

}  // namespace

std::error_code write_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
    return replace_file(path, bytes, private_file, true);
}

std::error_code write_replacing_unsynced(const fs::path& path, std::string_view bytes, bool private_file) {
    return replace_file(path, bytes, private_file, false);
}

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

bool is_answer_error(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENXIO; }

std::string kind_words(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    return "not a file";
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

std::error_code sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int synced;
    while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const std::error_code error = synced != 0 ? last_error() : std::error_code();
    ::close(fd);
    return error;
}

namespace {

// read_open_file, with `failed` set to the error of a call that failed (fstat, read); a
// file that is no regular file or over the cap reads as nothing with `failed` left at 0.
std::optional<std::string> read_open_file_or_error(int fd, std::uint64_t cap, int& failed) {
    failed = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failed = errno ? errno : EIO;
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > cap) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = errno ? errno : EIO;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > cap) return std::nullopt;  // grew while being read
    }
    return out;
}

}  // namespace

std::optional<std::string> read_open_file(int fd, std::uint64_t cap) {
    int failed = 0;
    auto out = read_open_file_or_error(fd, cap, failed);
    if (failed) errno = failed;
    return out;
}

std::optional<std::string> read_file_bytes(const fs::path& path, std::uint64_t cap) {
    // Non-blocking open: a FIFO put where a file was must not hang the reader; only a
    // regular file within the cap is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = read_open_file(fd, cap);
    ::close(fd);
    return out;
}

std::optional<std::string> read_file_bytes_at(int dir, const std::string& name, std::uint64_t cap, std::error_code* failure) {
    if (failure) failure->clear();
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Missing, a link, or a socket: an answer. Any other error is a look that failed.
        const int error = errno;
        if (failure && !is_answer_error(error)) {
            *failure = std::error_code(error ? error : EIO, std::system_category());
        }
        return std::nullopt;
    }
    int failed = 0;
    auto out = read_open_file_or_error(fd, cap, failed);
    ::close(fd);
    if (failed && failure) *failure = std::error_code(failed, std::system_category());
    return out;
}

std::optional<json> read_json_file(const fs::path& path, std::uint64_t cap) {
    auto bytes = read_file_bytes(path, cap);
    if (!bytes) return std::nullopt;
    return parse_json(*bytes);
}

namespace {

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> xdg_base(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    if (value && *value) {
        fs::path candidate(value);
        if (candidate.is_absolute()) return candidate;
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_below_home;
}

}  // namespace

Result<UserDirs> resolve_user_dirs(bool fixtures) {
    const std::string identifier(kAppIdentifier);
    auto resolve = [&](const char* variable, const char* fallback, const char* what) -> Result<fs::path> {
        auto base = xdg_base(variable, fallback);
        if (!base) return AppError{"no_home", std::string("couldn't resolve the ") + what + " directory", 0};
        return *base;
    };
    auto data_home = resolve("XDG_DATA_HOME", ".local/share", "data");
    if (!data_home) return data_home.error();
    auto config_home = resolve("XDG_CONFIG_HOME", ".config", "config");
    if (!config_home) return config_home.error();
    auto cache_home = resolve("XDG_CACHE_HOME", ".cache", "cache");
    if (!cache_home) return cache_home.error();

    UserDirs dirs;
    dirs.data_home = *data_home;
    dirs.data_dir = *data_home / identifier;
    dirs.config_dir = *config_home / identifier;
    dirs.cache_dir = *cache_home / identifier;
    if (fixtures) {
        dirs.data_dir /= "fixtures";
        dirs.config_dir /= "fixtures";
        dirs.cache_dir /= "fixtures";
        dirs.default_install_root = dirs.data_dir / "games";
    } else {
        dirs.default_install_root = *data_home / "zorvane" / "games";
    }
    return dirs;
}


}  // namespace zv
