#include "disk/atomic_write.h"

#include "disk/beneath.h"
#include "disk/own_files.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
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
// private file, else 0644, whatever the umask; a secret fails where the disk shows it to
// others all the same (set_made_mode). The writer holds an flock on it until it is
// renamed: the sign, for remove_dead_temp_files_at, that a live process owns it (a process
// id alone means nothing to a process in another PID namespace).
int open_temp(int dir, const std::string& name, bool private_file, bool secret, std::string& temp,
              std::error_code& error) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        temp = temp_name_for(name);
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
            if ((error = beneath::set_made_mode(fd, private_file ? 0600 : 0644, secret))) {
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

std::function<void(int dir, const std::string& temp)>& dead_temp_locked_hook() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}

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
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (dead_temp_locked_hook()) dead_temp_locked_hook()(::dirfd(listing), file);
            // Removed only while its name still leads to the file locked.
            if (::fstatat(::dirfd(listing), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == info.st_dev &&
                named.st_ino == info.st_ino && ::unlinkat(::dirfd(listing), file.c_str(), 0) == 0) {
                removed = true;
            }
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
void set_dead_temp_locked(std::function<void(int dir, const std::string& temp)> hook) { dead_temp_locked_hook() = std::move(hook); }
}  // namespace files_testing

std::error_code write_atomic_at(int dir, const std::string& name, std::string_view bytes, bool private_file, bool durable,
                                bool secret) {
    std::error_code error;
    std::string temp;
    const int fd = open_temp(dir, name, private_file, secret, temp, error);
    if (fd < 0) return error;
    error = beneath::write_all(fd, bytes.data(), bytes.size());
    // A failed sync fails the save: the kernel may already have dropped the pages it could
    // not write, so nothing unsynced is renamed over the good file.
    if (!error && durable) error = beneath::fsync_fd(fd);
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
    return beneath::fsync_fd(dir);
}

std::error_code write_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
    return write_own_file(path, bytes, true, private_file).error;
}

std::error_code sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const std::error_code error = beneath::fsync_fd(fd);
    ::close(fd);
    return error;
}

}  // namespace zv
