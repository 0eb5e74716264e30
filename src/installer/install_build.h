// Turns one downloaded build file into an installed game: unpacks it into its own
// staging folder under the install root (zip, gzip-compressed tar, or a single file),
// chooses and marks the executable, lists every file with its digest, places the result
// in the game's folder with its ".zorvane-files.json" and ".zorvane.json" (journalled,
// see installer/placement.h; `commit` records the install in installs.json before the
// journal goes). Blocking: the download worker runs it on the blocking pool.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "state/app_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zv {

// `cancel` is the download's cancel flag: once set, the unpacking and the hashing stop
// between two buffers and the installation ends with the cancelled error.
Result<InstallRecord> install_build(const std::filesystem::path& install_root, const std::string& slug,
                                    const std::string& title, const std::string& version, const json& build,
                                    const std::filesystem::path& downloaded_file, CancelFlag cancel = nullptr,
                                    const CommitInstall& commit = {});

// What an unpacking may do: write at most `max_bytes` of file content in all (unset: the
// free space of the staging folder's file system, and never more than 1,000 times the
// archive's size, a ratio no real build reaches), and stop when `cancel` is set.
struct UnpackLimits {
    std::optional<std::uint64_t> max_bytes;
    CancelFlag cancel = nullptr;
};
inline constexpr std::uint64_t kMaxUnpackRatio = 1000;
std::uint64_t unpack_budget(std::uint64_t archive_size, std::uint64_t free_bytes);

// The pieces, exposed for tests.
std::string detect_build_kind(const json& build);
std::int64_t read_build_id(const json& build);
std::string single_file_name(const json& build, const std::string& slug);
// The entry name of a zip archive made safe: "/" and "\" separate, "." vanishes, ".."
// removes the component before it; none for a NUL, a root, a drive prefix, a climb above
// the top or an empty result.
std::optional<std::string> zip_safe_path(std::string_view name);
// Both unpack beneath `staging` and hash every file while writing it: `digests`, when
// given, receives each written file's digest by its identity (see collect_file_entries).
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& staging,
                         const UnpackLimits& limits = {}, KnownDigests* digests = nullptr);
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& staging,
                            const UnpackLimits& limits = {}, KnownDigests* digests = nullptr);
Result<void> place_bare_file(const std::filesystem::path& downloaded, const std::filesystem::path& staging,
                             const std::string& name);

// How the unpacked build reaches the disk before it is placed (a build placed and recorded
// must survive a power cut): its write-back started as it is written, then one syncfs of
// the install root's file system once everything is unpacked (the default: about as fast
// for a few large files, more than twice as fast for thousands of small ones), or an
// fsync of every file as it is written and of every folder at the end. `none` leaves it
// to the kernel's write-back. Benchmarks only.
namespace install_testing {
enum class DataSync { file_system, each_file, none };
void set_data_sync(DataSync how);
}  // namespace install_testing

}  // namespace zv
