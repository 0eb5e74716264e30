// Turns one downloaded build file into an installed game: unpacks it into its own
// staging folder under the install root (zip, gzip-compressed tar, or a single file),
// chooses and marks the executable, lists every file with its digest, places the result
// in the game's folder with its ".zorvane-files.json" and ".zorvane.json" (journalled,
// see installer/placement.h; `commit` records the install in installs.json before the
// journal goes). Blocking: the download worker runs it on the blocking pool.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "installer/beneath.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "state/app_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zv {

// `downloaded_file` is the open completed download (see open_downloaded_file); everything
// the installation reads of it is read through that descriptor, and when the build names
// a "sha256" the content is checked against it first, so what is unpacked is what was
// checked whatever happens to the download's name meanwhile. The descriptor stays the
// caller's. `cancel` is the download's cancel flag: once set, the unpacking and the
// hashing stop between two buffers and the installation ends with the cancelled error.
Result<InstallRecord> install_build(const std::filesystem::path& install_root, const std::string& slug,
                                    const std::string& title, const std::string& version, const json& build,
                                    int downloaded_file, CancelFlag cancel = nullptr, const CommitInstall& commit = {},
                                    PutBackReport* report = nullptr);

// Opens a downloaded file for install_build: a regular file (never through a link at its
// name), without blocking.
Result<beneath::Fd> open_downloaded_file(const std::filesystem::path& path);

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
// Both open the archive and unpack it beneath `staging`, hashing every file while writing
// it: `digests`, when given, receives each written file's digest by its identity (see
// collect_file_entries).
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& staging,
                         const UnpackLimits& limits = {}, KnownDigests* digests = nullptr);
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& staging,
                            const UnpackLimits& limits = {}, KnownDigests* digests = nullptr);
// The open downloaded file as the single file `name` of the staging folder: the same file
// under a second name, or a copy where no link can be made.
Result<void> place_bare_file(int downloaded_file, const std::filesystem::path& staging, const std::string& name);


}  // namespace zv
