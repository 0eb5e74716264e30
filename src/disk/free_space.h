// The free space of a disk, and the one rule and set of words for a build that does not
// fit on it: the download checks it before it writes anything, the unpacking before it
// writes more than the disk holds.
#pragma once

#include "ground/app_error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv {

// The free bytes a file system reports: one that reports no size at all (0 blocks: a
// ramfs) has unknown free space, not none, and gives no cap of its own (the most).
std::uint64_t reported_free_bytes(std::uint64_t total_blocks, std::uint64_t available_blocks, std::uint64_t block_size);

// The free bytes (for an unprivileged user) of the disk holding the open file or folder
// `fd`; a look that fails is an "io" error naming `shown`, never an answer.
Result<std::uint64_t> free_bytes_of(int fd, std::string_view shown);

// a + b, or the most when that overflows: what a build needs, counted.
inline std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A number of bytes in words ("512 bytes", "1.5 MB").
std::string byte_words(std::uint64_t bytes);

// A build that needs `needed` bytes, more than the `free` bytes of the disk holding the
// install folder `folder` ("io"): "Couldn't install the game: the disk holding <folder>
// has N free, the build needs M".
AppError build_does_not_fit(const std::filesystem::path& folder, std::uint64_t free, std::uint64_t needed);

}  // namespace zv
