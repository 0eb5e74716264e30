#include "disk/trust.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

std::optional<gid_t> private_group() {
    // Looked up at each use: the answer belongs to the user the process runs as now.
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* found_user = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &found_user) != 0 || !found_user || !user.pw_name) {
        return std::nullopt;
    }
    const std::string name = user.pw_name;
    const gid_t gid = user.pw_gid;
    group entry{};
    group* found_group = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found_group) != 0 || !found_group || !entry.gr_name) {
        return std::nullopt;
    }
    if (name != entry.gr_name) return std::nullopt;
    if (entry.gr_mem && entry.gr_mem[0]) return std::nullopt;
    return gid;
}

namespace {

bool group_write_allowed(gid_t group) {
    auto own = private_group();
    return own && *own == group;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

bool is_trusted_entry(const struct stat& st) { return !distrust_reason(st); }

std::optional<std::string> distrust_reason(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !group_write_allowed(st.st_gid))) {
        return "can be changed by other users (mode " + mode_text(st.st_mode) + ")";
    }
    return std::nullopt;
}

mode_t trusted_mode(mode_t mode, gid_t group) {
    mode &= 07777;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if ((mode & S_IWGRP) != 0 && !group_write_allowed(group)) mode &= ~static_cast<mode_t>(S_IWGRP);
    return mode;
}

std::optional<AppError> check_install_root(int fd, const fs::path& path) {
    const std::string shown = utf8_lossy(path.native());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return app_error_from_io(errno_code());
    if (!S_ISDIR(st.st_mode)) return AppError{"install_dir", "The install folder " + shown + " is not a folder; choose another folder", 0};
    if (auto why = distrust_reason(st)) {
        return AppError{"install_dir", "The install folder " + shown + " " + *why + "; choose a folder of your own", 0};
    }
    return std::nullopt;
}

Result<beneath::Fd> open_install_root(const fs::path& root, bool create) {
    std::error_code error;
    if (create && !root.empty()) {
        // The missing folders, outermost first; each one made here gets a mode that passes
        // the rule, whatever the umask.
        std::vector<fs::path> missing;
        for (fs::path at = root; !at.empty() && at != at.root_path(); at = at.parent_path()) {
            struct stat st {};
            if (::lstat(at.c_str(), &st) == 0) break;
            missing.push_back(at);
            if (at.parent_path() == at) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0755) != 0) {
                if (errno == EEXIST) continue;
                return app_error_from_io(errno_code());
            }
            beneath::Fd made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (made && ::fstat(made.get(), &st) == 0 && st.st_uid == ::geteuid()) {
                const mode_t wanted = trusted_mode(st.st_mode, st.st_gid);
                if (wanted != (st.st_mode & 07777)) (void)::fchmod(made.get(), wanted);
            }
        }
    }
    beneath::Fd fd = beneath::open_dir(root, error);
    if (!fd) return app_error_from_io(error);
    if (auto refused = check_install_root(fd.get(), root)) return *refused;
    return fd;
}

namespace {

// The folder `path` opened and judged: an open descriptor when it passes.
beneath::Fd open_trusted_folder(const fs::path& path) {
    beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !is_trusted_entry(st)) return {};
    return fd;
}

fs::path folder_of(const fs::path& folder) {
    fs::path out = folder.lexically_normal();
    if (out.filename().empty()) out = out.parent_path();
    return out;
}

}  // namespace

bool is_trusted_game_folder(const fs::path& folder) {
    std::error_code error;
    return static_cast<bool>(open_trusted_game_folder(folder, error));
}

beneath::Fd open_trusted_game_folder(const fs::path& folder, std::error_code& error) {
    const fs::path normal = folder_of(folder);
    const std::string name = normal.filename().string();
    if (normal.empty() || !normal.has_parent_path() || name.empty() || name == "." || name == "..") {
        error = errno_code(ENOENT);
        return {};
    }
    const auto judged = [&](beneath::Fd fd) -> beneath::Fd {
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            error = errno_code();
            return {};
        }
        if (!is_trusted_entry(st)) {
            error = errno_code(EPERM);
            return {};
        }
        return fd;
    };
    beneath::Fd holder = judged(beneath::Fd(::open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!holder) return {};
    return judged(beneath::Fd(::openat(holder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::optional<InstallRecord> read_trusted_install_record(const fs::path& folder) {
    const fs::path normal = folder_of(folder);
    if (normal.empty() || !normal.has_parent_path() || !open_trusted_folder(normal.parent_path())) return std::nullopt;
    beneath::Fd dir = open_trusted_folder(normal);
    if (!dir) return std::nullopt;
    beneath::Fd file(::openat(dir.get(), kInstallRecordFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !is_trusted_entry(st)) return std::nullopt;
    auto bytes = read_open_file(file.get());
    if (!bytes) return std::nullopt;
    auto record = parse_install_record(*bytes);
    if (!record || !is_valid_slug(record->slug)) return std::nullopt;
    record->dir = path_text(folder);
    return record;
}

}  // namespace zv
