// The install manifest ".zorvane-files.json": one entry per installed file (its path,
// size and SHA-256 digest, or a link's target), how it is collected from a folder,
// written, read back, and the conversion of a stored path into a safe relative one.
#pragma once

#include "ground/app_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv {

inline constexpr const char* kManifestFile = ".zorvane-files.json";

struct FileEntry {
    std::string p;                 // relative, "/"-separated
    std::uint64_t s = 0;           // size in bytes (0 for a link)
    std::string h;                 // lower-case hex SHA-256 (empty for a link)
    std::optional<std::string> l;  // a link's target
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::vector<FileEntry> files;
    bool operator==(const Manifest&) const = default;
};

// Byte-wise, component by component; a path that is a prefix of another comes first
// ("B.dat" < "a.dat" < "a/b" < "a.txt").
bool path_order_less(std::string_view a, std::string_view b);

// "\" becomes "/", empty and "." components vanish; none for "..", a leading "/" or an
// empty result.
std::optional<std::string> normalize_entry_path(std::string_view text);

// `path` relative to `base` when it lies under it (else the whole path), as UTF-8 text
// with every "\" turned into "/".
std::string relative_slash_path(const std::filesystem::path& base, const std::filesystem::path& path);

// SHA-256 of a regular file (opened without blocking; anything else fails), read in
// 1 MiB blocks, as 64 lower-case hex characters.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::error_code* error = nullptr);
// The same for an open descriptor (must be a regular file).
std::optional<std::string> sha256_fd_hex(int fd, std::error_code* error = nullptr);

// Runs `work(i)` for i in [0, count) on up to one thread per core; returns when all ended.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

// Every file and link under `folder` (folders are walked, never listed; links are never
// entered), in path order, with sizes and digests. The two record files at the top are
// left out. Files are hashed on every core. Nothing is followed out of the folder.
Result<std::vector<FileEntry>> collect_file_entries(const std::filesystem::path& folder);

// The compact JSON text of a manifest.
std::string render_manifest(const Manifest& manifest);
// Strict reader of the JSON text; none when anything is refused.
std::optional<Manifest> parse_manifest(std::string_view text);

// Writes `folder`/.zorvane-files.json atomically, never following a link in the folder.
Result<void> write_manifest(const std::filesystem::path& folder, const Manifest& manifest);
// Reads `folder`/.zorvane-files.json; none when missing, unreadable or invalid.
std::optional<Manifest> read_manifest(const std::filesystem::path& folder);

}  // namespace zv
