#include "disk/own_files.h"

#include "disk/beneath.h"
#include "disk/trust.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zv {

namespace fs = std::filesystem;

namespace {

// What a file that is not regular is, in words.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

// True when an error met opening a folder on the way says that the look failed, not that
// the folder is no folder of the user's.
bool look_failed(int error) { return error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP; }

std::string error_words(int error) {
    char buffer[256];
    return "can't be read (" + std::string(strerror_r(error, buffer, sizeof buffer)) + ")";
}

OwnFile read_checked(const fs::path& path, std::uint64_t cap) {
    OwnFile out;
    PathCheck folder = open_trusted_path(path.parent_path());
    if (!folder) {
        if (folder.error == ENOENT) return out;
        out.why = "can't be trusted: the folder " + folder.sentence();
        if (look_failed(folder.error)) out.error = errno_code(folder.error);
        return out;
    }
    // Never through a link, and a FIFO or a device never blocks the open.
    beneath::Fd file(::openat(folder.fd.get(), path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int failed = errno;
        if (failed == ENOENT) return out;
        struct stat link {};
        if (failed == ELOOP && ::fstatat(folder.fd.get(), path.filename().c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
            out.why = "is not a regular file (" + kind_of(link.st_mode) + ")";
            return out;
        }
        out.why = error_words(failed);
        out.error = errno_code(failed);
        return out;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        out.error = errno_code();
        out.why = error_words(out.error.value());
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.why = "is not a regular file (" + kind_of(st.st_mode) + ")";
        return out;
    }
    if (auto reason = distrust_reason(file.get(), st)) {
        out.why = *reason;
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        out.why = "is larger than " + std::to_string(cap) + " bytes";
        return out;
    }
    out.bytes = read_open_file(file.get(), cap);
    if (!out.bytes) {
        out.error = errno_code(errno != 0 ? errno : EIO);
        out.why = error_words(out.error.value());
    }
    return out;
}

}  // namespace

std::string OwnFile::sentence(const fs::path& path) const { return path_text(path) + " " + why; }

OwnFile read_own_file(const fs::path& path, std::uint64_t cap, std::string_view log_tag) {
    OwnFile out = read_checked(path, cap);
    if (!out.why.empty() && !log_tag.empty()) {
        std::fprintf(stderr, "%.*s not used: %s\n", static_cast<int>(log_tag.size()), log_tag.data(), out.sentence(path).c_str());
    }
    return out;
}

std::optional<std::string> own_folder_distrust(const fs::path& folder) {
    PathCheck check = open_trusted_path(folder);
    if (check || check.error == ENOENT) return std::nullopt;
    return "the folder " + check.sentence();
}

}  // namespace zv
