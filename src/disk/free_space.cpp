/*
 * Reads the free space of the disk under an open descriptor through fstatvfs and words byte counts
 * for the "io" error raised when a build needs more than that. A file system with no block count,
 * or a product too large for 64 bits, gives the largest value.
 */
#include "disk/free_space.h"

#include "state/records.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <iterator>
#include <limits>

namespace zv {

std::uint64_t reported_free_bytes(std::uint64_t total_blocks, std::uint64_t available_blocks, std::uint64_t block_size) {
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    if (total_blocks == 0) return kUnknown;
    // The division check keeps available_blocks * block_size from wrapping. With 4096-byte blocks,
    // more than kUnknown / 4096 blocks answers the most rather than a small wrapped number.
    if (block_size != 0 && available_blocks > kUnknown / block_size) return kUnknown;
    return available_blocks * block_size;
}

Result<std::uint64_t> free_bytes_of(int fd, std::string_view shown) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0) return io_error_at("find the free space of the disk holding", shown, errno_code());
    return reported_free_bytes(info.f_blocks, info.f_bavail, info.f_frsize);
}

std::string byte_words(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // 999.95 is the bound because %.1f would print 999.96 as "1000.0 kB"; such a value moves on to
    // "1.0 MB" instead. EB is the last unit, and the largest uint64 comes to about 18.4 EB.
    while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

AppError build_does_not_fit(const std::filesystem::path& folder, std::uint64_t free, std::uint64_t needed) {
    return AppError{"io", "Couldn't install the game: the disk holding " + path_text(folder) + " has " + byte_words(free) +
                              " free, the build needs " + byte_words(needed), 0};
}

}  // namespace zv
