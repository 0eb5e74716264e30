#include "disk/beneath.h"

#include "disk/trust.h"
#include "ground/app_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace zv::beneath {

namespace {

// 1 available, 0 missing, -1 not probed yet.
std::atomic<int> g_openat2{-1};

long raw_openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

bool openat2_missing(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

// The mount an open file lies on.
struct MountOf {
    bool known_id = false;
    std::uint64_t id = 0;
    std::uint32_t dev_major = 0, dev_minor = 0;
    bool root = false;  // the file is the top of a mount
};

bool mount_of(int fd, MountOf& out) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return false;
    out.known_id = (st.stx_mask & STATX_MNT_ID) != 0;
    out.id = st.stx_mnt_id;
    out.dev_major = st.stx_dev_major;
    out.dev_minor = st.stx_dev_minor;
    out.root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return true;
}

bool same_mount(const MountOf& a, const MountOf& b) {
    if (a.known_id && b.known_id) return a.id == b.id;
    return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

// Whether the folder `inner` may be entered by a deletion that began on `outer`'s mount:
// never a mount point or anything on another file system. EXDEV when it may not.
std::error_code check_same_mount(int outer, int inner) {
    MountOf a, b;
    if (!mount_of(outer, a) || !mount_of(inner, b)) return errno_code();
    if (!same_mount(a, b) || b.root) return errno_code(EXDEV);
    return {};
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool has_openat2() {
    int known = g_openat2.load();
    if (known >= 0) return known == 1;
    const long fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS);
    const bool ok = fd >= 0 || !openat2_missing(errno);
    if (fd >= 0) ::close(static_cast<int>(fd));
    g_openat2.store(ok ? 1 : 0);
    return ok;
}

bool split_relative(std::string_view rel, std::string& normalized) {
    normalized.clear();
    if (!rel.empty() && rel.front() == '/') return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (part == "..") return false;
        if (part.find('\0') != std::string_view::npos) return false;
        if (!part.empty() && part != ".") {
            if (!normalized.empty()) normalized += '/';
            normalized.append(part);
        }
        start = end + 1;
    }
    return true;
}

Fd open_dir(const std::filesystem::path& path, std::error_code& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno_code();
    return Fd(fd);
}

namespace {

// Component-by-component walk: every folder opened with O_NOFOLLOW, the last component
// opened with `flags` | O_NOFOLLOW.
Fd walk_open(int dir, const std::string& rel, int flags, mode_t mode, std::error_code& error) {
    Fd holder;
    int current = dir;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = rel.substr(start, slash - start);
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = errno_code();
            return Fd();
        }
        holder.reset(next);
        current = next;
        start = slash + 1;
    }
    const std::string last = rel.substr(start);
    const int fd = ::openat(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) error = errno_code();
    return Fd(fd);
}

}  // namespace

Fd open_at(int dir, std::string_view rel, int flags, mode_t mode, std::error_code& error, Links links) {
    std::string clean;
    if (!split_relative(rel, clean)) {
        error = errno_code(EXDEV);
        return Fd();
    }
    if (clean.empty()) clean = ".";
    if (has_openat2()) {
        std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        int all_flags = flags | O_CLOEXEC;
        if (links == Links::none) {
            resolve |= RESOLVE_NO_SYMLINKS;
            all_flags |= O_NOFOLLOW;
        }
        long fd;
        do {
            fd = raw_openat2(dir, clean.c_str(), static_cast<std::uint64_t>(all_flags), mode, resolve);
        } while (fd < 0 && errno == EAGAIN);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (!openat2_missing(errno)) {
            error = errno_code();
            return Fd();
        }
        g_openat2.store(0);
    }
    if (clean == ".") {
        const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) error = errno_code();
        return Fd(fd);
    }
    return walk_open(dir, clean, flags, mode, error);
}

Fd make_dirs(int dir, std::string_view rel, std::error_code& error) {
    std::string clean;
    if (!split_relative(rel, clean)) {
        error = errno_code(EXDEV);
        return Fd();
    }
    Fd holder;
    const int self = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (self < 0) {
        error = errno_code();
        return Fd();
    }
    holder.reset(self);
    if (clean.empty()) return holder;
    std::size_t start = 0;
    while (start <= clean.size()) {
        std::size_t end = clean.find('/', start);
        if (end == std::string::npos) end = clean.size();
        const std::string part = clean.substr(start, end - start);
        int next = ::openat(holder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(holder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = errno_code();
                return Fd();
            }
            next = ::openat(holder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            error = errno_code();
            return Fd();
        }
        holder.reset(next);
        start = end + 1;
    }
    return holder;
}

namespace {
// Splits a relative path into its folder and last name; false (with `error`) for an empty,
// absolute or climbing path.
bool split_parent(std::string_view rel, std::string& parent, std::string& name, std::error_code& error) {
    std::string clean;
    if (!split_relative(rel, clean) || clean.empty()) {
        error = errno_code(clean.empty() ? EINVAL : EXDEV);
        return false;
    }
    const std::size_t slash = clean.rfind('/');
    name = slash == std::string::npos ? clean : clean.substr(slash + 1);
    parent = slash == std::string::npos ? std::string() : clean.substr(0, slash);
    return true;
}
}  // namespace

Fd open_parent(int dir, std::string_view rel, std::string& name, bool create, std::error_code& error) {
    std::string parent;
    if (!split_parent(rel, parent, name, error)) return Fd();
    if (create) return make_dirs(dir, parent, error);
    return open_at(dir, parent, O_RDONLY | O_DIRECTORY, 0, error);
}

Fd make_dirs_inside(int dir, std::string_view rel, std::error_code& error) {
    if (!has_openat2()) return make_dirs(dir, rel, error);
    std::string clean;
    if (!split_relative(rel, clean)) {
        error = errno_code(EXDEV);
        return Fd();
    }
    // Mostly the folder is there already.
    Fd whole = open_at(dir, clean, O_RDONLY | O_DIRECTORY, 0, error, Links::inside);
    if (whole || error.value() != ENOENT) return whole;
    error.clear();
    // Each prefix is resolved from `dir` again, so every link on the way is judged by the
    // kernel against `dir`; a missing last component is made inside the folder it
    // resolved to.
    Fd parent(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        error = errno_code();
        return Fd();
    }
    std::size_t start = 0;
    while (start < clean.size()) {
        std::size_t end = clean.find('/', start);
        if (end == std::string::npos) end = clean.size();
        const std::string prefix = clean.substr(0, end);
        const std::string part = clean.substr(start, end - start);
        std::error_code step;
        Fd next = open_at(dir, prefix, O_RDONLY | O_DIRECTORY, 0, step, Links::inside);
        if (!next && step.value() == ENOENT) {
            if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = errno_code();
                return Fd();
            }
            step.clear();
            next = open_at(dir, prefix, O_RDONLY | O_DIRECTORY, 0, step, Links::inside);
        }
        if (!next) {
            error = step;
            return Fd();
        }
        parent = std::move(next);
        start = end + 1;
    }
    return parent;
}

Fd open_parent_inside(int dir, std::string_view rel, std::string& name, std::error_code& error) {
    std::string parent;
    if (!split_parent(rel, parent, name, error)) return Fd();
    return make_dirs_inside(dir, parent, error);
}

Fd create_file(int dir, std::string_view rel, mode_t mode, std::error_code& error) {
    std::string name;
    Fd parent = open_parent(dir, rel, name, true, error);
    if (!parent) return Fd();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
    }
    const int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) error = errno_code();
    return Fd(fd);
}

std::error_code remove_entry(int parent, const std::string& name, bool missing_ok) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && missing_ok) return {};
        return errno_code();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0) return errno_code();
        return {};
    }

    // Depth-first without one open descriptor per level: a folder is entered by name
    // (O_NOFOLLOW) and left through "..", checked to be the folder it came from.
    struct Level {
        std::string name;  // the folder's name inside its parent
        dev_t parent_dev;
        ino_t parent_ino;
    };
    std::vector<Level> path;
    Fd current(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return errno_code();
    // Nothing on another file system is deleted, nor a mount point itself.
    if (auto other = check_same_mount(parent, current.get())) return other;
    while (true) {
        std::string child;
        {
            const int dup_fd = ::fcntl(current.get(), F_DUPFD_CLOEXEC, 0);
            if (dup_fd < 0) return errno_code();
            DIR* listing = ::fdopendir(dup_fd);
            if (!listing) {
                ::close(dup_fd);
                return errno_code();
            }
            ::rewinddir(listing);
            std::error_code failure;
            while (true) {
                errno = 0;
                dirent* entry = ::readdir(listing);
                if (!entry) {
                    if (errno != 0) failure = errno_code();
                    break;
                }
                const std::string_view entry_name = entry->d_name;
                if (entry_name == "." || entry_name == "..") continue;
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat est {};
                    if (::fstatat(current.get(), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                        failure = errno_code();
                        break;
                    }
                    is_dir = S_ISDIR(est.st_mode);
                }
                if (is_dir) {
                    child = entry->d_name;
                    break;
                }
                if (::unlinkat(current.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
                    failure = errno_code();
                    break;
                }
            }
            ::closedir(listing);
            if (failure) return failure;
        }
        if (!child.empty()) {
            struct stat here {};
            if (::fstat(current.get(), &here) != 0) return errno_code();
            Fd next(::openat(current.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return errno_code();
            if (auto other = check_same_mount(current.get(), next.get())) return other;
            path.push_back({child, here.st_dev, here.st_ino});
            current = std::move(next);
            continue;
        }
        if (path.empty()) {
            current.reset();
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return errno_code();
            return {};
        }
        Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return errno_code();
        struct stat up_stat {};
        if (::fstat(up.get(), &up_stat) != 0) return errno_code();
        if (up_stat.st_dev != path.back().parent_dev || up_stat.st_ino != path.back().parent_ino) {
            return errno_code(EXDEV);  // moved while we were inside: stop rather than guess
        }
        current = std::move(up);
        if (::unlinkat(current.get(), path.back().name.c_str(), AT_REMOVEDIR) != 0) return errno_code();
        path.pop_back();
    }
}

std::error_code find_other_mount(int dir, std::string_view rel, std::string& where) {
    where.clear();
    std::error_code error;
    Fd top = open_at(dir, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return error;
    if (auto other = check_same_mount(dir, top.get())) {
        if (other.value() == EXDEV) where = ".";
        return other;
    }
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> children;
        const bool listed = for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            if (is_dir) children.push_back(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
        });
        if (!listed) return errno_code(errno ? errno : EIO);
        for (std::string& child : children) {
            Fd opened = open_at(top.get(), child, O_RDONLY | O_DIRECTORY, 0, error);
            if (!opened) return error;
            if (auto other = check_same_mount(top.get(), opened.get())) {
                if (other.value() == EXDEV) where = child;
                return other;
            }
            pending.push_back(std::move(child));
        }
    }
    return {};
}

std::error_code remove_tree(int dir, std::string_view rel, bool missing_ok) {
    std::string name;
    std::error_code error;
    Fd parent = open_parent(dir, rel, name, false, error);
    if (!parent) {
        if (error == std::errc::no_such_file_or_directory && missing_ok) return {};
        return error;
    }
    return remove_entry(parent.get(), name, missing_ok);
}

bool for_each_entry(int dir, std::string_view rel, const std::function<void(std::string_view, bool)>& visit) {
    std::error_code error;
    Fd listed = open_at(dir, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!listed) {
        errno = error.value();
        return false;
    }
    DIR* listing = ::fdopendir(listed.get());
    if (!listing) return false;
    const int listed_fd = listed.release();  // owned by the listing from here on
    int failure = 0;
    while (true) {
        // A failed read ends the listing just as its end does, told apart only by errno.
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            failure = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(listed_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                failure = errno;
                break;
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        visit(name, is_dir);
    }
    ::closedir(listing);
    errno = failure;
    return failure == 0;
}

std::vector<std::string> list_files(int dir, std::string_view rel, std::error_code& error) {
    std::vector<std::string> files;
    Fd top = open_at(dir, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return files;
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const bool listed = for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
            if (is_dir) pending.push_back(std::move(child));
            else files.push_back(std::move(child));
        });
        if (!listed) {
            // What a short listing misses would be left out of a file list, or deleted.
            error = errno_code(errno ? errno : EIO);
            files.clear();
            return files;
        }
    }
    return files;
}

int rename_unless_taken(int from_dir, const char* from, int to_dir, const char* to) {
    const int moved = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
    if (moved == 0 || (errno != EINVAL && errno != ENOSYS)) return moved;
    // A file system without the flag (FUSE, older NFS): the free name is checked first;
    // only the user could put something there between the two calls.
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(from_dir, from, to_dir, to);
}

std::error_code fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno_code();
    }
    return {};
}

namespace {

class ShownToOthers final : public std::error_category {
public:
    const char* name() const noexcept override { return "zorvane.disk"; }
    std::string message(int) const override {
        return "its disk shows it to other users whatever mode is set (a disk that keeps no modes, mounted open to "
               "others)";
    }
};

}  // namespace

std::error_code shown_to_others() {
    static const ShownToOthers category;
    return std::error_code(1, category);
}

std::error_code set_made_mode(int fd, mode_t mode, bool secret) {
    const std::error_code refused = ::fchmod(fd, mode) == 0 ? std::error_code() : errno_code();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_code();
    // Group and other bits the disk shows beyond those asked for.
    const mode_t more = st.st_mode & ~mode & (S_IRWXG | S_IRWXO);
    if (st.st_uid != ::geteuid() || (more & (S_IWGRP | S_IWOTH)) != 0) return refused ? refused : errno_code(EPERM);
    if (secret) {
        mode_t readers = S_IROTH;
        if (more & S_IRGRP) {
            const auto own = private_group();
            if (!own || *own != st.st_gid) readers |= S_IRGRP;
        }
        if ((more & readers) != 0) return shown_to_others();
    }
    return {};
}

std::error_code write_synced_file(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno_code();
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errno_code();
    // Nobody else may write what we write.
    if (auto refused = set_made_mode(file.get(), mode & 0755)) return refused;
    if (auto error = write_all(file.get(), bytes.data(), bytes.size())) return error;
    return fsync_fd(file.get());
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::system_category());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

int stat_at(int dir, std::string_view rel, struct stat& st, std::error_code& error) {
    std::string name;
    Fd parent = open_parent(dir, rel, name, false, error);
    if (!parent) {
        if (error.value() == ENOENT || error.value() == ENOTDIR) {
            error.clear();
            return 0;
        }
        return -1;
    }
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    if (errno == ENOENT) return 0;
    error = errno_code();
    return -1;
}

int stat_path(const std::filesystem::path& path, struct stat& st, std::error_code& error) {
    error.clear();
    if (::lstat(path.c_str(), &st) == 0) return 1;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    error = errno_code();
    return -1;
}

}  // namespace zv::beneath
