#include "unpack/install_build.h"

#include "unpack/unpacking.h"
#include "download/download_queue.h"
#include "download/resumable_download.h"

#include "ground/hex.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "unpack/exec_choice.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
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

// The download's content against the expected digest (none: nothing to check), taken on
// a thread of its own while the unpacking reads the same file, so that the file is not
// read twice in a row: both read the same pages, mostly from the page cache. The thread
// reads through a descriptor of its own with pread, which leaves the unpacking's file
// position alone. verdict() waits for it; nothing may be placed before that.
class DigestCheck {
public:
    DigestCheck(std::string expected, CancelFlag cancel) : expected_(std::move(expected)), cancel_(cancel) {}
    ~DigestCheck() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    DigestCheck(const DigestCheck&) = delete;
    DigestCheck& operator=(const DigestCheck&) = delete;

    // Starts hashing the open download; with `parallel` false the hash is taken here and now.
    Result<void> start(int downloaded_file, bool parallel) {
        if (expected_.empty()) return {};
        auto own = reopen_download(downloaded_file);
        if (!own) return own.error();
        file_ = std::move(*own);
        if (parallel) {
            try {
                thread_ = std::thread([this] { hash(); });
                return {};
            } catch (const std::system_error&) {
                // No thread to be had: the hash is taken before the unpacking instead.
            }
        }
        hash();
        return verdict();
    }
    // The verdict: the cancelled error, an "io" error naming the file when it could not be
    // read, or the checksum error when its content differs.
    Result<void> verdict() {
        if (expected_.empty()) return {};
        if (thread_.joinable()) thread_.join();
        if (is_cancelled(cancel_)) return install_cancelled_error();
        if (error_) return download_unreadable(file_.get(), error_);
        if (digest_ != expected_) return checksum_mismatch_error();
        return {};
    }

private:
    static constexpr std::size_t kBlock = 256 * 1024;

    void hash() {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlock]);
        if (!buffer) {
            error_ = errno_code(ENOMEM);
            return;
        }
        Sha256 digest;
        off_t offset = 0;
        while (true) {
            if (is_cancelled(cancel_) || stop_.load(std::memory_order_relaxed)) return;
            const ssize_t n = ::pread(file_.get(), buffer.get(), kBlock, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno_code();
                return;
            }
            if (n == 0) break;
            digest.update(buffer.get(), static_cast<std::size_t>(n));
            offset += n;
        }
        digest_ = digest.hex();
    }

    const std::string expected_;
    const CancelFlag cancel_;
    beneath::Fd file_;
    std::atomic<bool> stop_{false};
    std::error_code error_;  // the thread's until it is joined
    std::string digest_;     // likewise
    std::thread thread_;
};

// Whether the disk of the open folder `dir` keeps the modes set on its files: a probe file
// made there is given two modes in turn, each read back. exFAT and FAT keep none (the
// mount gives every file one mode, often with every execute bit set; a chmod changes
// nothing or is refused), nor do such disks behind FUSE, whose file system type names
// FUSE only: asking the disk itself tells them all apart from the disks that keep modes,
// whatever their type. A probe that can't be made, read back or removed is an error, not
// an answer.
Result<bool> keeps_modes(int dir) {
    static const std::string kProbe = ".zorvane-probe";
    beneath::Fd probe(::openat(dir, kProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!probe) return file_unwritable(dir, kProbe, errno_code());
    bool kept = true;
    std::error_code failed;
    for (const mode_t mode : {mode_t{0700}, mode_t{0600}}) {
        struct stat st {};
        if (::fchmod(probe.get(), mode) != 0) {
            if (errno == EPERM) {
                kept = false;  // refused: FAT without its "quiet" option
            } else {
                failed = errno_code();
            }
            break;
        }
        if (::fstat(probe.get(), &st) != 0) {
            failed = errno_code();
            break;
        }
        if ((st.st_mode & 0777) != mode) {
            kept = false;
            break;
        }
    }
    probe.reset();
    if (::unlinkat(dir, kProbe.c_str(), 0) != 0 && !failed) failed = errno_code();
    if (failed) return file_unwritable(dir, kProbe, failed);
    return kept;
}

// Removes what an installation that failed before its placement had staged: the content
// of its staging folder `staged`, through that open folder and never through a link; then
// the folder's name `name` in ".staging" when it still names that very folder; then
// ".staging" when that leaves it empty. Whatever can't be removed is left to the next
// start, which clears leftover staging folders.
void remove_staging(int root, const std::string& name, int staged) {
    std::vector<std::string> names;
    if (!beneath::for_each_entry(staged, "", [&](std::string_view entry, bool) { names.emplace_back(entry); })) return;
    for (const std::string& entry : names) {
        if (beneath::remove_entry(staged, entry)) return;
    }
    std::error_code error;
    beneath::Fd parent = beneath::open_at(root, ".staging", O_RDONLY | O_DIRECTORY, 0, error);
    struct stat made {};
    struct stat named {};
    if (!parent || ::fstat(staged, &made) != 0 || ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != made.st_dev || named.st_ino != made.st_ino) {
        return;
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return;
    (void)::unlinkat(root, ".staging", AT_REMOVEDIR);
}

}  // namespace

Result<beneath::Fd> open_downloaded_file(const fs::path& path) {
    beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return io_error_at("open the downloaded file", path_text(path), errno_code());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error_at("read the downloaded file", path_text(path), errno_code());
    if (!S_ISREG(st.st_mode)) return AppError{"io", "Couldn't open the downloaded file " + path_text(path) + ": it is no regular file", 0};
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

std::uint64_t room_beyond_download(const json& build) {
    const std::string kind = detect_build_kind(build);
    return kind == "zip" || kind == "tar.gz" || kind == "tgz" ? build_size_of(build) : 0;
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
    if (!root) return io_error_at("open", path_text(staging), error);
    return unpacking::place_bare_file(downloaded_file, root.get(), name);
}

Result<void> unpacking::place_bare_file(int downloaded_file, int staging, const std::string& name) {
    std::error_code error;
    beneath::Fd root(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
    if (!root) return file_unwritable(staging, "", errno_code());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return file_unwritable(staging, name, errno_code(EINVAL));
    }
    auto source = reopen_download(downloaded_file);
    if (!source) return source.error();
    // The very file that was opened (and checked) gets the new name, as a second link; the
    // worker deletes the download's own name afterwards.
    const std::string self = "/proc/self/fd/" + std::to_string(source->get());
    if (::linkat(AT_FDCWD, self.c_str(), root.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};

    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return download_unreadable(source->get(), errno_code());
    beneath::Fd out = beneath::create_file(root.get(), name, st.st_mode & 07777, error);
    if (!out) return file_unwritable(root.get(), name, error);
    if (auto failed = set_unpacked_mode(out.get(), st.st_mode & 07777)) return file_unwritable(root.get(), name, failed);
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t n = ::sendfile(out.get(), source->get(), &offset, static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_unwritable(root.get(), name, errno_code());
        }
        if (n == 0) break;
    }
    return {};
}

// ---- the installation --------------------------------------------------------------------

namespace unpacking {

Result<InstallRecord> install_build(const fs::path& install_root, const std::string& slug, const std::string& title,
                                    const std::string& version, const json& build, int downloaded_file, CancelFlag cancel,
                                    const CommitInstall& commit, DataSync how, PutBackReport* report) {
    if (!is_valid_slug(slug)) return AppError{"bad_slug", "Invalid game id", 0};
    const std::int64_t id = read_build_id(build);
    const std::string kind = detect_build_kind(build);

    const std::string staging_name = slug + "-" + std::to_string(id);
    const std::string staging_rel = ".staging/" + staging_name;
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
    // The staging folder stays open from here to the placement: everything is unpacked,
    // chosen, marked and listed through it, whatever its path names meanwhile.
    beneath::Fd staged = beneath::make_dirs(root.get(), staging_rel, error);
    if (!staged) return io_error_at("make the folder", path_text(staging), error);
    journal_step("staging-open");

    // What is unpacked is what was checked: the digest the download was checked against,
    // taken again through the one open file the unpacking reads (beside an archive's
    // unpacking, on a thread of its own, so that the unpacking thread only unpacks; before
    // placing a single file), and judged before anything is placed. Until the placement, a
    // failure (a mismatch, an unpacking that failed, a cancel) removes what was staged at once.
    const std::string expected = expected_digest(build);
    const bool tar = kind == "tar.gz" || kind == "tgz";
    const auto fail = [&](AppError error) {
        remove_staging(root.get(), staging_name, staged.get());
        return error;
    };
    DigestCheck check(expected, cancel);
    if (auto started = check.start(downloaded_file, kind == "zip" || tar); !started) return fail(started.error());

    std::string build_exec;
    if (build.is_object()) {
        if (auto it = build.find("exec"); it != build.end() && it->is_string()) build_exec = it->get<std::string>();
    }
    // A program is searched for by its execute bit too; on a disk that keeps no modes the
    // bit is the archive's, as the unpacking reports it.
    ArchiveModes archive_modes;
    bool own_modes = true;
    if (build_exec.empty() && (kind == "zip" || tar)) {
        auto kept = keeps_modes(staged.get());
        if (!kept) return fail(kept.error());
        own_modes = *kept;
    }
    ArchiveModes* const modes = own_modes ? nullptr : &archive_modes;

    const std::string file_name = single_file_name(build, slug);
    const UnpackLimits limits{std::nullopt, cancel};
    KnownDigests digests;  // taken while unpacking: the file list reads nothing again
    bool all_synced = false;  // every unpacked file already synced: only the folders are left
    Result<void> unpacked;
    if (kind == "zip") {
        unpacked = extract_zip(downloaded_file, staged.get(), limits, &digests, how, modes);
    } else if (tar) {
        unpacked = extract_tar_gz(downloaded_file, staged.get(), limits, &digests, how, {}, modes, &all_synced);
    } else if (kind == "dmg") {
        unpacked = AppError{"unsupported", "Disk images can only be installed on macOS", 0};
    } else {
        unpacked = place_bare_file(downloaded_file, staged.get(), file_name);
    }
    // A file that is not the checked one explains whatever its unpacking ran into.
    if (auto verdict = check.verdict(); !verdict) return fail(verdict.error());
    if (!unpacked) return fail(unpacked.error());

    std::error_code listing;
    std::string exec = choose_exec(staged.get(), kind, file_name, build_exec, &listing, modes);
    if (listing) return fail(io_error_at("list the unpacked game in", path_text(staging), listing));
    // The file that starts the game is one of the game's own: a build that names a path
    // outside its folder is refused. A link that leads out of it is recorded as it is, and
    // starts nothing: it is never marked or followed here, and Play refuses it by name.
    if (std::string clean; !exec.empty() && (!beneath::split_relative(exec, clean) || clean.empty())) {
        return fail(AppError{"bad_build",
                             "The build names " + exec + " as the file to run, which lies outside the game's folder; it can't be installed",
                             0});
    }
    // A program that could not be given its execute mark can't start: the disk's failure.
    if (std::string marked; auto failed = mark_executable(staged.get(), exec, &marked)) {
        return fail(file_unwritable(staged.get(), marked, failed));
    }

    auto entries = collect_file_entries(staged.get(), &digests, cancel);
    if (!entries) return fail(entries.error());
    if (is_cancelled(cancel)) return fail(install_cancelled_error());
    // Nothing may point at the new build before its data is on disk: a power cut after
    // the placement must not leave empty or short files under a record that says done.
    const bool single_file = kind != "zip" && kind != "tar.gz" && kind != "tgz";
    const DataSync left = how == DataSync::file_system && all_synced ? DataSync::each_file : how;
    if (auto durable = make_durable(root.get(), staging_rel, {exec, single_file ? file_name : std::string()}, left); !durable) {
        return fail(durable.error());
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
    if (auto placed = place_build(install_root, staging, install_folder, *entries, record, commit, root.get(), report); !placed) {
        return placed.error();
    }
    return record;
}

}  // namespace unpacking

Result<InstallRecord> install_build(const fs::path& install_root, const std::string& slug, const std::string& title,
                                    const std::string& version, const json& build, int downloaded_file, CancelFlag cancel,
                                    const CommitInstall& commit, PutBackReport* report) {
    return unpacking::install_build(install_root, slug, title, version, build, downloaded_file, cancel, commit,
                                    DataSync::file_system, report);
}

}  // namespace zv
