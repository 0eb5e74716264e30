#include "unpack/unpacking.h"

#include "ground/unicode_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace zv {

std::uint64_t unpack_budget(std::uint64_t archive_size, std::uint64_t free_bytes) {
    const std::uint64_t ratio_cap = archive_size > std::numeric_limits<std::uint64_t>::max() / kMaxUnpackRatio
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : archive_size * kMaxUnpackRatio;
    return std::min(ratio_cap, free_bytes);
}

std::uint64_t reported_free_bytes(std::uint64_t total_blocks, std::uint64_t available_blocks, std::uint64_t block_size) {
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    if (total_blocks == 0) return kUnknown;
    if (block_size != 0 && available_blocks > kUnknown / block_size) return kUnknown;
    return available_blocks * block_size;
}

namespace unpacking {

AppError bad_archive(std::string_view text) {
    return AppError{"bad_archive", "Couldn't extract the game: " + std::string(text), 0};
}

namespace {

// The path an open file or folder was reached by, for messages.
std::string path_of(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? utf8_lossy(std::string(buf, static_cast<std::size_t>(n))) : std::string();
}

// The system's error in words; a full disk as the install root's own check tells it.
std::string disk_words(const std::error_code& error) {
    const std::string text = io_error_text(error);
    const bool system = error.category() == std::system_category() || error.category() == std::generic_category();
    if (system && (error.value() == ENOSPC || error.value() == EDQUOT)) return "the disk is full (" + text + ")";
    return text;
}

}  // namespace

AppError download_unreadable(int archive, const std::error_code& error) {
    const std::string path = path_of(archive);
    return AppError{"io", "Couldn't read the downloaded file" + (path.empty() ? std::string() : " " + path) + ": " + disk_words(error), 0};
}

AppError file_unwritable(int staging, std::string_view rel, const std::error_code& error) {
    std::string path = path_of(staging);
    const std::string inside = utf8_lossy(std::string(rel));
    path = path.empty() ? inside : inside.empty() ? path : path + "/" + inside;
    return AppError{"io", "Couldn't write " + path + ": " + disk_words(error), 0};
}

bool is_disk_fault(const std::error_code& error) {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    const int value = error.value();
    return value == ENOSPC || value == EDQUOT || value == EIO || value == EROFS;
}

namespace unpack_testing {
namespace {
Faults g_faults;
}  // namespace
void set_faults(Faults faults) { g_faults = std::move(faults); }
const Faults& faults() { return g_faults; }
}  // namespace unpack_testing

Result<beneath::Fd> reopen_download(int fd) {
    beneath::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return app_error_from_io(errno_code());
    struct stat st {};
    if (::fstat(own.get(), &st) != 0) return app_error_from_io(errno_code());
    if (!S_ISREG(st.st_mode)) return app_error_from_io(errno_code(EINVAL));
    if (::lseek(own.get(), 0, SEEK_SET) != 0) return app_error_from_io(errno_code());
    return own;
}

// The budget of file content an unpacking may write.
Result<std::uint64_t> budget_for(const UnpackLimits& limits, int archive_fd, int staging_fd) {
    if (limits.max_bytes) return *limits.max_bytes;
    struct stat st {};
    struct statvfs fs_info {};
    if (::fstat(archive_fd, &st) != 0 || ::fstatvfs(staging_fd, &fs_info) != 0) return app_error_from_io(errno_code());
    const std::uint64_t free_bytes = reported_free_bytes(fs_info.f_blocks, fs_info.f_bavail, fs_info.f_frsize);
    return unpack_budget(static_cast<std::uint64_t>(st.st_size), free_bytes);
}

AppError too_large(std::uint64_t budget) {
    return bad_archive("the archive unpacks to more than " + std::to_string(budget) +
                       " bytes (the free space, or 1000 times its own size)");
}

std::error_code make_link(int root, std::string_view rel, const std::string& text, bool inside) {
    std::string name;
    std::error_code error;
    beneath::Fd parent = inside ? beneath::open_parent_inside(root, rel, name, error) : beneath::open_parent(root, rel, name, true, error);
    if (!parent) return error;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
    }
    if (::symlinkat(text.c_str(), parent.get(), name.c_str()) != 0) return errno_code();
    return {};
}

bool is_no_links_error(const std::error_code& error) {
    const int value = error.value();
    return error.category() == std::system_category() && (value == ENOSYS || value == EPERM || value == EOPNOTSUPP);
}

AppError links_unsupported(std::string_view rel) {
    return bad_archive("the build holds a link (" + std::string(rel) +
                       ") and the install folder's file system can't store links (exFAT or FAT, say); choose an install "
                       "folder on a Linux file system");
}

namespace {

// Syncs the folder `rel` beneath `root` and every folder in it, never through a link.
std::error_code sync_folders(int root, const std::string& rel) {
    std::error_code error;
    beneath::Fd dir = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!dir) return error;
    std::vector<std::string> folders;
    if (!beneath::for_each_entry(root, rel, [&](std::string_view name, bool is_dir) {
            if (is_dir) folders.push_back(rel + "/" + std::string(name));
        })) {
        return errno_code(errno ? errno : EIO);
    }
    for (const std::string& folder : folders) {
        if (auto failed = sync_folders(root, folder)) return failed;
    }
    return fsync_fd(dir.get());
}

}  // namespace

Result<void> make_durable(int root, const std::string& staging_rel, const std::vector<std::string>& touched, DataSync how) {
    switch (how) {
    case DataSync::file_system:
        if (::syncfs(root) != 0) return app_error_from_io(errno_code());
        return {};
    case DataSync::each_file:
        for (const std::string& rel : touched) {
            if (rel.empty()) continue;
            std::error_code error;
            beneath::Fd file = beneath::open_at(root, staging_rel + "/" + rel, O_RDONLY | O_NONBLOCK, 0, error, beneath::Links::inside);
            if (!file) continue;  // not a file it could change either
            if (auto failed = fsync_fd(file.get())) return app_error_from_io(failed);
        }
        if (auto failed = sync_folders(root, staging_rel)) return app_error_from_io(failed);
        return {};
    case DataSync::none:
        return {};
    }
    return {};
}

}  // namespace unpacking

}  // namespace zv
