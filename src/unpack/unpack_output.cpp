/*
 * Shared pieces of the unpackings: the byte budget an unpacking may write, the errors that tell an
 * archive's fault from the disk's, making fresh files and links beneath the staging folder, and
 * making the written files durable. The budget's ratio cap and the free disk space are kept apart,
 * so an overrun can be blamed on the archive or on the disk. A system error met while making an
 * entry goes through entry_unmade, which turns the errnos a hostile or clashing archive causes
 * into bad_archive and leaves the rest as write errors. Tests can inject read faults through
 * unpack_testing.
 */
#include "unpack/unpacking.h"

#include "ground/unicode_text.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace zv {

namespace fs = std::filesystem;

std::uint64_t unpack_budget(std::uint64_t archive_size, std::uint64_t free_bytes) {
    // The product is taken only when it cannot wrap: a size above max / kMaxUnpackRatio gives the
    // uint64 maximum instead.
    const std::uint64_t ratio_cap = archive_size > std::numeric_limits<std::uint64_t>::max() / kMaxUnpackRatio
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : archive_size * kMaxUnpackRatio;
    return std::min(ratio_cap, free_bytes);
}

namespace unpacking {

AppError bad_archive(std::string_view text) {
    return AppError{"bad_archive", "Couldn't extract the game: " + std::string(text), 0};
}


AppError download_unreadable(int archive, const std::error_code& error) {
    return io_error_at("read the downloaded file", opened_path(archive), error);
}

AppError file_unwritable(int staging, std::string_view rel, const std::error_code& error) {
    std::string path = opened_path(staging);
    const std::string inside = utf8_lossy(std::string(rel));
    // Either half may be empty: no staging path gives just the entry, no entry gives just the
    // folder, else both are joined with "/".
    path = path.empty() ? inside : inside.empty() ? path : path + "/" + inside;
    return io_error_at("write", path, error);
}

AppError entry_unmade(int staging, std::string_view rel, std::string_view name, const std::error_code& error) {
    // Only errno-style codes are mapped; an error of any other category is always reported as a
    // failed write.
    const bool system = error.category() == std::system_category() || error.category() == std::generic_category();
    if (system) {
        switch (error.value()) {
            case ELOOP:
            case EXDEV:
                return bad_archive("trying to unpack outside of destination path: " + utf8_lossy(std::string(name)));
            case ENOTDIR:
            case EEXIST:
            case EISDIR:
                return bad_archive("failed to unpack `" + utf8_lossy(std::string(name)) +
                                   "`: the archive holds a file and a folder of the same name");
            case ENAMETOOLONG:
                return bad_archive("failed to unpack `" + utf8_lossy(std::string(name)) + "`: its name is too long");
            default:
                break;
        }
    }
    return file_unwritable(staging, rel, error);
}

// Makes a new file at `name`, replacing any earlier non-folder entry of the same name, so a
// repeated archive entry overwrites the earlier one. A folder is left in place, so O_EXCL then
// fails with EEXIST or EISDIR, which entry_unmade reports as a file and a folder of one name. An
// ENOENT from unlinkat means the name is already gone and is accepted.
Result<beneath::Fd> fresh_file(int staging, int parent, const std::string& name, std::string_view rel, mode_t mode) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode) && ::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            return file_unwritable(staging, rel, errno_code());
        }
    } else if (errno != ENOENT) {
        return file_unwritable(staging, rel, errno_code());
    }
    beneath::Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        // One name opened in its folder never leads out of it: EXDEV here is the system's.
        const std::error_code failed = errno_code();
        return failed.value() == EXDEV ? file_unwritable(staging, rel, failed) : entry_unmade(staging, rel, rel, failed);
    }
    return out;
}

namespace unpack_testing {
namespace {
// Test-only fault hooks, read by the unpackings on each read.
Faults g_faults;
}  // namespace
void set_faults(Faults faults) { g_faults = std::move(faults); }
const Faults& faults() { return g_faults; }
}  // namespace unpack_testing

Result<beneath::Fd> reopen_download(int fd) {
    // The duplicate stays this function's; it shares its file offset with the caller's descriptor,
    // so the rewind below moves both.
    beneath::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return download_unreadable(fd, errno_code());
    struct stat st {};
    if (::fstat(own.get(), &st) != 0) return download_unreadable(fd, errno_code());
    if (!S_ISREG(st.st_mode)) return AppError{"io", "The downloaded file " + opened_path(fd) + " is not a regular file", 0};
    if (::lseek(own.get(), 0, SEEK_SET) != 0) return download_unreadable(fd, errno_code());
    return own;
}

// The budget of file content an unpacking may write.
Result<Budget> budget_for(const UnpackLimits& limits, int archive_fd, int staging_fd) {
    Budget out;
    out.staging = staging_fd;
    out.free = std::numeric_limits<std::uint64_t>::max();
    // An explicit limit skips the disk query: free stays at the maximum and the ratio cap equals
    // the limit, so an overrun is always reported as the archive's.
    if (limits.max_bytes) {
        out.limit_given = true;
        out.bytes = out.ratio_cap = *limits.max_bytes;
        return out;
    }
    struct stat st {};
    if (::fstat(archive_fd, &st) != 0) return download_unreadable(archive_fd, errno_code());
    const auto free = free_bytes_of(staging_fd, opened_path(staging_fd));
    if (!free) return free.error();
    out.free = *free;
    // Passing the maximum as free space yields the ratio cap alone; free space is kept separately
    // for the error.
    out.ratio_cap = unpack_budget(static_cast<std::uint64_t>(st.st_size), std::numeric_limits<std::uint64_t>::max());
    out.bytes = std::min(out.ratio_cap, out.free);
    return out;
}

AppError Budget::exceeded(std::uint64_t needed) const {
    // Past the ratio cap the archive is at fault whatever the disk holds; below it the disk is too
    // small, named by its install folder, e.g. "/games/.staging/x" becomes "/games".
    if (needed > ratio_cap) {
        return bad_archive("the archive unpacks to more than " + std::to_string(ratio_cap) + " bytes" +
                           (limit_given ? std::string() : ", 1000 times its own size"));
    }
    // The install folder holds ".staging/<name>", the folder being filled.
    fs::path folder = path_of(staging);
    if (folder.parent_path().filename() == ".staging") folder = folder.parent_path().parent_path();
    return build_does_not_fit(folder, free, needed);
}

// An entry other than a folder at the name is unlinked first, its failure ignored so that
// symlinkat reports it. `at_link` turns true only when symlinkat itself failed, letting callers
// tell the link's own failure from a failure to reach its folder.
std::error_code make_link(int root, std::string_view rel, const std::string& text, bool inside, bool* at_link) {
    if (at_link) *at_link = false;
    std::string name;
    std::error_code error;
    beneath::Fd parent = inside ? beneath::open_parent_inside(root, rel, name, error) : beneath::open_parent(root, rel, name, true, error);
    if (!parent) return error;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
    }
    if (::symlinkat(text.c_str(), parent.get(), name.c_str()) != 0) {
        if (at_link) *at_link = true;
        return errno_code();
    }
    return {};
}

// The errnos a file system that cannot store symbolic links gives for symlinkat or linkat.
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
    // The folder is opened before its subfolders are synced, and is synced after them, so the
    // deepest folders go first.
    beneath::Fd dir = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!dir) return error;
    std::vector<std::string> folders;
    if (!beneath::for_each_entry(root, rel, [&](std::string_view name, bool is_dir) {
            if (is_dir) folders.push_back(rel + "/" + std::string(name));
        })) {
        // A listing that failed without setting errno is reported as EIO.
        return errno_code(errno ? errno : EIO);
    }
    for (const std::string& folder : folders) {
        if (auto failed = sync_folders(root, folder)) return failed;
    }
    return fsync_fd(dir.get());
}

}  // namespace

// file_system syncs the whole file system holding `root` in one call. each_file syncs every
// touched path beneath the staging folder (empty names and paths that do not open are skipped),
// then every folder in it. none writes nothing to disk.
Result<void> make_durable(int root, const std::string& staging_rel, const std::vector<std::string>& touched, DataSync how) {
    switch (how) {
    case DataSync::file_system:
        if (::syncfs(root) != 0) return io_error_at("write the unpacked game to the disk holding", opened_path(root), errno_code());
        return {};
    case DataSync::each_file:
        for (const std::string& rel : touched) {
            if (rel.empty()) continue;
            std::error_code error;
            beneath::Fd file = beneath::open_at(root, staging_rel + "/" + rel, O_RDONLY | O_NONBLOCK, 0, error, beneath::Links::inside);
            if (!file) continue;  // not a file it could change either
            if (auto failed = fsync_fd(file.get())) return file_unwritable(root, staging_rel + "/" + rel, failed);
        }
        if (auto failed = sync_folders(root, staging_rel)) return file_unwritable(root, staging_rel, failed);
        return {};
    case DataSync::none:
        return {};
    }
    // Reached only for a value outside the listed modes, which is treated as nothing to sync.
    return {};
}

}  // namespace unpacking

}  // namespace zv
