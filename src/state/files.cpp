#include "state/files.h"

#include "config/app_context.h"

#include <cerrno>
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

// How many taken names a write passes over before it gives up (with EEXIST).
constexpr int kTempAttempts = 64;

// Creates a temporary file of this call's own beside `path`: O_EXCL | O_NOFOLLOW, so a
// name already taken (another writer's file, or anything planted there, a link included)
// is never opened, removed or written through; the next name is tried instead. A private
// file gets 0600 from the start. The writer holds an flock on it until it is renamed:
// the sign, for remove_dead_temp_files, that a live process owns it (a process id alone
// means nothing to a process in another PID namespace).
int open_temp(const fs::path& path, bool private_file, fs::path& temp, std::error_code& error) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        temp = temp_path_for(path);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              private_file ? 0600 : 0666);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
            return fd;
        }
        if (errno != EEXIST) break;
    }
    error = last_error();
    return -1;
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(g_temp_number.fetch_add(1));
    return target.parent_path() / (stem + "." + unique + ".tmp~");
}

namespace {

// The process id of a temporary name of `stem` ("<stem>.<pid>-<n>.tmp~"), or 0.
pid_t temp_owner(std::string_view name, std::string_view stem) {
    constexpr std::string_view kTail = ".tmp~";
    if (!name.starts_with(stem) || name.size() <= stem.size() + 1 || name[stem.size()] != '.' || !name.ends_with(kTail)) return 0;
    std::string_view middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kTail.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size() || dash > 10) return 0;
    auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) return 0;
    const long pid = std::strtol(std::string(middle.substr(0, dash)).c_str(), nullptr, 10);
    return pid > 0 && pid <= 0x3fffffff ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

void remove_dead_temp_files(const fs::path& target) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    fs::path temp;
    const int fd = open_temp(path, private_file, temp, error);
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
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
    if (error) {
        (void)::unlink(temp.c_str());
        ::close(fd);
        return error;
    }
    if (::close(fd) != 0) return last_error();
    // The rename lasts through a power cut only once the folder holding it is synced.
    if (!durable) return {};
    return sync_folder(parent.empty() ? fs::path(".") : parent);
}

}  // namespace

std::error_code write_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
    return replace_file(path, bytes, private_file, true);
}

std::error_code write_replacing_unsynced(const fs::path& path, std::string_view bytes, bool private_file) {
    return replace_file(path, bytes, private_file, false);
}

FileLock FileLock::acquire(const fs::path& lock_file, std::error_code& error) { return take(lock_file, LOCK_EX, error); }

FileLock FileLock::try_acquire(const fs::path& lock_file, std::error_code& error) {
    return take(lock_file, LOCK_EX | LOCK_NB, error);
}

FileLock FileLock::take(const fs::path& lock_file, int operation, std::error_code& error) {
    FileLock lock;
    if (lock_file.has_parent_path()) {
        fs::create_directories(lock_file.parent_path(), error);
        if (error) return lock;
    }
    // Anything but a regular file at its name (a FIFO, a device, a folder, a link) is not
    // opened at all: EINVAL, as when it turns out so after the open.
    struct stat there {};
    if (::lstat(lock_file.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        error = std::error_code(EINVAL, std::system_category());
        return lock;
    }
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = last_error();
        return lock;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = last_error();
    } else if (!S_ISREG(info.st_mode)) {
        error = std::error_code(EINVAL, std::system_category());
    } else {
        int locked;
        while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
        }
        if (locked != 0) error = last_error();
    }
    if (error) {
        ::close(fd);
        return lock;
    }
    lock.fd_ = fd;
    return lock;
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
        if (failure && error != ENOENT && error != ENOTDIR && error != ELOOP && error != ENXIO) {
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
