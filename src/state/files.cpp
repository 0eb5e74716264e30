#include "state/files.h"

#include "config/app_context.h"
#include "state/records.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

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
