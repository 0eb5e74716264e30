// What an unpacking may write, and the unpackings of a zip and a gzip-compressed tar
// archive into a staging folder, each file hashed as it is written.
#pragma once

#include "ground/app_error.h"
#include "disk/beneath.h"
#include "disk/free_space.h"
#include "placement/manifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Opens a downloaded file for install_build and the unpackings: a regular file (never
// through a link at its name), without blocking.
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

}  // namespace zv
