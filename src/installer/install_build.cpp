#include "installer/install_build.h"

#include "installer/unpacking.h"
#include "installer/resumable_download.h"

#include "ground/hex.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "installer/beneath.h"
#include "installer/exec_choice.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/root_lock.h"
#include "installer/trust.h"
#include "state/records.h"


#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


namespace zv {

namespace fs = std::filesystem;

using namespace unpacking;

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The build's "sha256" in lower case, or the empty text.
std::string expected_digest(const json& build) {
    if (!build.is_object()) return {};
    auto it = build.find("sha256");
    return it != build.end() && it->is_string() ? lower_ascii(it->get<std::string>()) : std::string();
}

// The file's content against the expected digest (none: nothing to check).
Result<void> check_digest(const std::string& expected, int downloaded_file, CancelFlag cancel) {
    if (expected.empty()) return {};
    auto file = reopen_download(downloaded_file);
    if (!file) return file.error();
    std::error_code error;
    auto digest = sha256_fd_hex(file->get(), &error, cancel);
    if (is_cancelled(cancel)) return install_cancelled_error();
    if (!digest) return app_error_from_io(error ? error : errno_code(EIO));
    if (*digest != expected) return checksum_mismatch_error();
    return {};
}

}  // namespace

Result<beneath::Fd> open_downloaded_file(const fs::path& path) {
    beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return app_error_from_io(errno_code());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return app_error_from_io(errno_code());
    if (!S_ISREG(st.st_mode)) return app_error_from_io(errno_code(EINVAL));
    return fd;
}

// ---- kinds and names ---------------------------------------------------------------------

std::string detect_build_kind(const json& build) {
    if (build.is_object()) {
        if (auto kind = build.find("kind"); kind != build.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty()) {
            return lower_ascii(kind->get<std::string>());
        }
        if (auto name = build.find("filename"); name != build.end() && name->is_string()) {
            const std::string lower = lower_ascii(name->get<std::string>());
            if (lower.ends_with(".zip")) return "zip";
            if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return "tar.gz";
            if (lower.ends_with(".dmg")) return "dmg";
            if (lower.ends_with(".appimage")) return "appimage";
        }
    }
    return "exe";
}

std::int64_t read_build_id(const json& build) {
    if (!build.is_object()) return 0;
    auto id = build.find("id");
    if (id == build.end() || !id->is_number_integer()) return 0;
    if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : 0;
    }
    return id->get<std::int64_t>();
}

std::string single_file_name(const json& build, const std::string& slug) {
    if (build.is_object()) {
        if (auto name = build.find("filename"); name != build.end() && name->is_string()) {
            // A backslash separates too: the file list could not name a file holding one.
            std::string full = name->get<std::string>();
            std::replace(full.begin(), full.end(), '\\', '/');
            const fs::path last = fs::path(full).filename();
            if (!last.empty() && last != "." && last != "..") {
                std::string text = utf8_lossy(last.native());
                if (!text.empty() && text.front() != '.') return text;
            }
        }
    }
    return slug + ".bin";
}


Result<void> place_bare_file(int downloaded_file, const fs::path& staging, const std::string& name) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    if (!root) return app_error_from_io(error);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return app_error_from_io(errno_code(EINVAL));
    }
    auto source = reopen_download(downloaded_file);
    if (!source) return source.error();
    // The very file that was opened (and checked) gets the new name, as a second link; the
    // worker deletes the download's own name afterwards.
    const std::string self = "/proc/self/fd/" + std::to_string(source->get());
    if (::linkat(AT_FDCWD, self.c_str(), root.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};

    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return app_error_from_io(errno_code());
    beneath::Fd out = beneath::create_file(root.get(), name, st.st_mode & 07777, error);
    if (!out) return app_error_from_io(error);
    (void)::fchmod(out.get(), st.st_mode & 07777);
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t n = ::sendfile(out.get(), source->get(), &offset, static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return app_error_from_io(errno_code());
        }
        if (n == 0) break;
    }
    return {};
}

// ---- the installation --------------------------------------------------------------------

namespace unpacking {

Result<InstallRecord> install_build(const fs::path& install_root, const std::string& slug, const std::string& title,
                                    const std::string& version, const json& build, int downloaded_file, CancelFlag cancel,
                                    const CommitInstall& commit, DataSync how) {
    if (!is_valid_slug(slug)) return AppError{"bad_slug", "Invalid game id", 0};
    const std::int64_t id = read_build_id(build);
    const std::string kind = detect_build_kind(build);

    const std::string staging_rel = ".staging/" + slug + "-" + std::to_string(id);
    const fs::path staging = install_root / ".staging" / (slug + "-" + std::to_string(id));
    const fs::path install_folder = install_root / slug;
    std::error_code error;
    // Made when missing, and refused when another user owns it or others can change it.
    auto opened = open_install_root(install_root, true);
    if (!opened) return opened.error();
    beneath::Fd root = std::move(*opened);
    // Held from the staging folder to the placement: another launcher's start-up sweep
    // must not take the folder being unpacked. A cancel ends the wait for another process.
    LockWait wait;
    wait.cancel = cancel;
    RootLock lock = RootLock::acquire(root.get(), error, wait);
    if (!lock) {
        if (error == make_error_code(install_folder_errc::cancelled)) return install_cancelled_error();
        return AppError{error.category() == install_folder_category() ? "install_dir" : "io", folder_error_text(error, install_root), 0};
    }
    if (auto prepared = prepare_staging(root.get()); !prepared) return prepared.error();
    (void)beneath::remove_tree(root.get(), staging_rel);
    if (!beneath::make_dirs(root.get(), staging_rel, error)) return app_error_from_io(error);

    // What is unpacked is what was checked: the digest the download was checked against,
    // taken again through the one open file the unpacking reads (by the tar unpacking as it
    // reads; before the unpacking for the rest), before anything is placed.
    const std::string expected = expected_digest(build);
    const bool tar = kind == "tar.gz" || kind == "tgz";
    if (auto checked = check_digest(tar ? std::string() : expected, downloaded_file, cancel); !checked) return checked.error();

    const std::string file_name = single_file_name(build, slug);
    const UnpackLimits limits{std::nullopt, cancel};
    KnownDigests digests;  // taken while unpacking: the file list reads nothing again
    if (kind == "zip") {
        if (auto unpacked = extract_zip(downloaded_file, staging, limits, &digests, how); !unpacked) return unpacked.error();
    } else if (kind == "tar.gz" || kind == "tgz") {
        if (auto unpacked = extract_tar_gz(downloaded_file, staging, limits, &digests, how, expected); !unpacked) return unpacked.error();
    } else if (kind == "dmg") {
        return AppError{"unsupported", "Disk images can only be installed on macOS", 0};
    } else if (auto placed = place_bare_file(downloaded_file, staging, file_name); !placed) {
        return placed.error();
    }

    std::string build_exec;
    if (build.is_object()) {
        if (auto it = build.find("exec"); it != build.end() && it->is_string()) build_exec = it->get<std::string>();
    }
    std::error_code listing;
    const std::string exec = choose_exec(staging, kind, file_name, build_exec, &listing);
    if (listing) return app_error_from_io(listing);
    mark_executable(staging, exec);

    auto entries = collect_file_entries(staging, &digests, cancel);
    if (!entries) return entries.error();
    if (is_cancelled(cancel)) return install_cancelled_error();
    // Nothing may point at the new build before its data is on disk: a power cut after
    // the placement must not leave empty or short files under a record that says done.
    const bool single_file = kind != "zip" && kind != "tar.gz" && kind != "tgz";
    if (auto durable = make_durable(root.get(), staging_rel, {exec, single_file ? file_name : std::string()}, how); !durable) {
        return durable.error();
    }
    std::uint64_t size = 0;
    for (const FileEntry& entry : *entries) size += entry.s;

    const auto text_of = [&](const char* key) {
        if (!build.is_object()) return std::string();
        auto it = build.find(key);
        return it != build.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    InstallRecord record;
    record.slug = slug;
    record.title = title;
    record.version = version;
    record.build_id = id;
    record.platform = text_of("platform");
    record.arch = text_of("arch");
    record.kind = kind;
    record.exec = exec;
    record.installed_at = format_utc_now();
    record.size = size;
    record.dir = path_text(install_folder);

    // Journalled: the files, ".zorvane-files.json", ".zorvane.json" and installs.json
    // (through `commit`) reach the new build together, also across a kill.
    if (auto placed = place_build(install_root, staging, install_folder, *entries, record, commit); !placed) {
        return placed.error();
    }
    return record;
}

}  // namespace unpacking

Result<InstallRecord> install_build(const fs::path& install_root, const std::string& slug, const std::string& title,
                                    const std::string& version, const json& build, int downloaded_file, CancelFlag cancel,
                                    const CommitInstall& commit) {
    return unpacking::install_build(install_root, slug, title, version, build, downloaded_file, cancel, commit,
                                    DataSync::file_system);
}

}  // namespace zv
