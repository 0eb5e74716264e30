#include "state/files.h"

#include "config/app_context.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// One writer at a time per temporary path. Entries live only while someone holds or
// waits for them, so the table stays as small as the number of writes in flight.
class TempPathLocks {
public:
    class Guard {
    public:
        Guard(TempPathLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.acquire(key_); }
        ~Guard() { owner_.release(key_); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        TempPathLocks& owner_;
        std::string key_;
    };

private:
    struct Entry {
        bool busy = false;
        int users = 0;
    };

    void acquire(const std::string& key) {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_[key];
        ++entry.users;
        released_.wait(lock, [&] { return !entry.busy; });
        entry.busy = true;
    }

    void release(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            it->second.busy = false;
            if (--it->second.users == 0) entries_.erase(it);
        }
        released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, Entry> entries_;
};

TempPathLocks& temp_path_locks() {
    static TempPathLocks locks;
    return locks;
}

std::string lock_key(const fs::path& temp) {
    std::error_code ec;
    fs::path absolute = fs::absolute(temp, ec);
    return (ec ? temp : absolute).lexically_normal().string();
}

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

// Creates the temporary file fresh: a stale one (or anything planted at its name, a link
// included) is unlinked first, and O_EXCL | O_NOFOLLOW refuse whatever appears there
// meanwhile, so the write never lands outside our folder and the rename moves only our own
// file. A private file gets 0600 from the start.
int open_temp(const fs::path& temp, bool private_file, std::error_code& error) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        error = last_error();
        return -1;
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          private_file ? 0600 : 0666);
    if (fd < 0) error = last_error();
    return fd;
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string temp_name;
    if (dot == std::string::npos || dot == 0) {
        temp_name = name + ".tmp~";
    } else {
        temp_name = name.substr(0, dot + 1) + "tmp~";
    }
    return target.parent_path() / temp_name;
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
    const fs::path temp = temp_path_for(path);
    TempPathLocks::Guard guard(temp_path_locks(), lock_key(temp));

    const int fd = open_temp(temp, private_file, error);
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
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return error;
    if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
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

std::optional<std::string> read_open_file(int fd, std::uint64_t cap) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > cap) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > cap) return std::nullopt;  // grew while being read
    }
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

std::optional<std::string> read_file_bytes_at(int dir, const std::string& name, std::uint64_t cap) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = read_open_file(fd, cap);
    ::close(fd);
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
