// The pieces an installation unpacks a build with, shared by the zip and the tar unpacking
// and the installation itself: the way the unpacked data reaches the disk, the unpacking
// budget, the archive helpers and the unpackings from an open file (the writing and
// hashing thread pair is unpack/write_behind.h). Internal to src/unpack (and its
// benchmark).
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "disk/beneath.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "state/app_state.h"
#include "unpack/archives.h"
#include "unpack/exec_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::unpacking {

inline constexpr std::size_t kCopyBuffer = 8192;
inline constexpr std::uint64_t kMaxLinkText = 4096;

// How the unpacked build reaches the disk before it is placed (a build placed and recorded
// must survive a power cut): its write-back started as it is written, then one syncfs of
// the install root's file system once everything is unpacked (what the launcher does:
// about as fast for a few large files, more than twice as fast for thousands of small
// ones; a tar whose files were all large enough to be synced as they ended gets its
// folders synced instead), or an fsync of every file as it is written and of every folder
// at the end; `none` leaves it to the kernel's write-back. The other two are there for the
// benchmark.
enum class DataSync { file_system, each_file, none };

AppError bad_archive(std::string_view text);

// The disks' failures during an unpacking, as "io" errors naming the file, never as a
// damaged archive: the downloaded file `archive` could not be read; the build's file or
// folder `rel` in the staging folder `staging` could not be made, written, synced or
// closed (a full disk, or a quota used up, is told as the disk being full).
AppError download_unreadable(int archive, const std::error_code& error);
AppError file_unwritable(int staging, std::string_view rel, const std::error_code& error);
// The rule for an entry of the archive that could not be made at `rel` (`name` as the
// archive gives it): only what the archive's own entries cause is the archive's fault (a
// path led out of the folder through a link the archive made, or through a file the
// archive put where a folder must be; a name longer than the disk allows); every other
// failure is the disk's or the system's (no permission, a read-only or full disk, a
// failing disk, out of descriptors or memory, an interrupted call), told by
// file_unwritable.
AppError entry_unmade(int staging, std::string_view rel, std::string_view name, const std::error_code& error);
// A fresh file `name` in `parent` (`rel` in `staging`) for an entry: a non-folder entry
// already there, a link included, is removed first, never followed. A look or a removal
// that fails is an error too, not an entry that was not there.
Result<beneath::Fd> fresh_file(int staging, int parent, const std::string& name, std::string_view rel, mode_t mode);

using beneath::fsync_fd;
using beneath::write_all;

// The downloaded file from its open descriptor: a descriptor of its own at the start of
// the file, which must be a regular file.
Result<beneath::Fd> reopen_download(int fd);


// The budget of file content an unpacking may write, and the error when it is exceeded.
struct Budget {
    std::uint64_t bytes = 0;      // what may be written: the smaller of the two below
    std::uint64_t ratio_cap = 0;  // 1000 times the archive's size, or the limit given
    std::uint64_t free = 0;       // the free space of the staging folder's disk (or unknown: the most)
    bool limit_given = false;
    int staging = -1;             // for the words
    // The error for a build that needs `needed` bytes, more than `bytes`: more than the
    // archive's size can hold is the archive's ("bad_archive"); more than the disk has
    // free is a full disk ("io": "the disk holding <folder> has N free, the build needs M").
    AppError exceeded(std::uint64_t needed) const;
};
Result<Budget> budget_for(const UnpackLimits& limits, int archive_fd, int staging_fd);

// Replaces whatever non-folder entry stands at `rel` by a symbolic link to `text`. With
// `inside`, the folders on the way may be links that stay beneath `root` (a tar archive's).
// `at_link`, when given, is set when the error is the link's own making (symlinkat), not a
// look or an open on the way.
std::error_code make_link(int root, std::string_view rel, const std::string& text, bool inside = false,
                          bool* at_link = nullptr);
// True when making a link failed (make_link with `at_link` set, or linkat) because the file
// system stores no links at all (exFAT, vfat); links_unsupported is then the installation's error: no game without its links.
bool is_no_links_error(const std::error_code& error);
AppError links_unsupported(std::string_view rel);

// Puts the unpacked build in the staging folder `staging_rel` on disk before anything
// points at it, as `how` says. `root` was opened before the unpacking, so syncfs also
// reports a write-back that failed meanwhile. `touched`: files changed after their writer
// synced them (the executable's mode, a single-file build).
Result<void> make_durable(int root, const std::string& staging_rel, const std::vector<std::string>& touched, DataSync how);

// The unpackings from the open downloaded file (read from its start; the descriptor stays
// the caller's) into the open staging folder `staging` (whatever its path names meanwhile). The tar unpacking hashes the file as it reads it: with `expected_sha256`
// (lower-case hex) it fails with the checksum error when the whole file differs.
// `modes`, when given, receives the mode the archive gave each regular file it unpacked.
// `all_synced`, when given, says after a tar unpacking that succeeded whether it already
// synced every file it wrote (DataSync::file_system syncs large files as they end) and made
// no symbolic link: a sync of the folders then completes the build (DataSync::each_file's
// make_durable) without the file system's.
Result<void> extract_zip(int archive_fd, int staging, const UnpackLimits& limits,
                         KnownDigests* digests, DataSync how, ArchiveModes* modes = nullptr);

namespace zip_testing {
// How many lanes a zip of many plain files is inflated on: `lanes`, or as the machine's cores
// allow when 0 (the default). Tests take the lanes on any machine.
void set_lanes(std::size_t lanes);
}  // namespace zip_testing
Result<void> extract_tar_gz(int archive_fd, int staging, const UnpackLimits& limits,
                            KnownDigests* digests, DataSync how, const std::string& expected_sha256,
                            ArchiveModes* modes = nullptr, bool* all_synced = nullptr);

namespace unpack_testing {
// Failures of the disks for tests, asked just before the real call; an errno fails that
// call as if the system had. `read`: each read of the downloaded archive, with the zip
// lane reading it (0 for the tar unpacking and for a zip unpacked entry by entry).
// `write`: each "write", "fchmod", "fsync" and "close" of a file of the build, with its path in
// the build. Set only while no unpacking runs.
struct Faults {
    std::function<int(std::size_t lane)> read{};
    std::function<int(std::string_view rel, std::string_view call)> write{};
};
void set_faults(Faults faults);
const Faults& faults();
}  // namespace unpack_testing

// Opens the download `archive` and the staging folder `staging` by their paths and runs
// `unpack(archive_fd, staging_fd)`: the path forms of the unpackings, for tests and tools.
template <typename Unpack>
Result<void> unpack_by_paths(const std::filesystem::path& archive, const std::filesystem::path& staging, Unpack unpack) {
    auto file = open_downloaded_file(archive);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd folder = beneath::open_dir(staging, error);
    if (!folder) return io_error_at("open", staging.string(), error);
    return unpack(file->get(), folder.get());
}

// place_bare_file into the open staging folder `staging`.
Result<void> place_bare_file(int downloaded_file, int staging, const std::string& name);

// install_build with the data's way to the disk chosen.
Result<InstallRecord> install_build(const std::filesystem::path& install_root, const std::string& slug,
                                    const std::string& title, const std::string& version, const json& build,
                                    int downloaded_file, CancelFlag cancel, const CommitInstall& commit, DataSync how,
                                    PutBackReport* report = nullptr);

}  // namespace zv::unpacking
