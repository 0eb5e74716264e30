// The install manifest ".zorvane-files.json": one entry per installed file (its path,
// size and SHA-256 digest, or a link's target), how it is collected from a folder,
// written, read back, and the conversion of a stored path into a safe relative one.
#pragma once

#include "ground/app_error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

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

// A cancel flag (the download's, or a verification's): long reads check it between
// buffers and stop with ECANCELED. Null: never cancelled.
using CancelFlag = const std::atomic<bool>*;
inline bool is_cancelled(CancelFlag cancel) { return cancel && cancel->load(std::memory_order_relaxed); }
// The error an installation stopped by its cancel flag ends with.
AppError install_cancelled_error();

// SHA-256 of a regular file (opened without blocking; anything else fails), read in
// 1 MiB blocks, as 64 lower-case hex characters.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::error_code* error = nullptr,
                                           CancelFlag cancel = nullptr);
// The same for an open descriptor (must be a regular file).
std::optional<std::string> sha256_fd_hex(int fd, std::error_code* error = nullptr, CancelFlag cancel = nullptr);

// Digests taken while the files were written (the unpacking hashes what it writes), by
// the file's identity: a name reached later through a link or a hard link is the same
// file, and a file replaced by a later entry is a new one.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};
struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 31 + static_cast<std::uint64_t>(id.dev));
    }
};
struct KnownDigest {
    std::uint64_t size = 0;
    std::string hex;
};
using KnownDigests = std::unordered_map<FileIdentity, KnownDigest, FileIdentityHash>;

// Runs `work(i)` for i in [0, count) on up to one thread per core; returns when all ended.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

// The text a file name is listed by: the name itself, which must be valid UTF-8 without
// a backslash (the list's readers take it for a separator); none when it cannot be listed
// exactly.
std::optional<std::string> listable_path(std::string_view raw);

// Every file and link under `folder` (folders are walked, never listed; links are never
// entered), in path order, with sizes and digests. The two record files at the top are
// left out. A file whose digest `known` holds for its identity and size is not read
// again; the others are hashed on every core. Nothing is followed out of the folder. A
// name that cannot be listed exactly fails with "io" (EILSEQ); a set cancel flag ends it
// with the cancelled error.
Result<std::vector<FileEntry>> collect_file_entries(const std::filesystem::path& folder, const KnownDigests* known = nullptr,
                                                    CancelFlag cancel = nullptr);
// The same for the open folder `folder`.
Result<std::vector<FileEntry>> collect_file_entries(int folder, const KnownDigests* known = nullptr, CancelFlag cancel = nullptr);

// The compact JSON text of a manifest.
std::string render_manifest(const Manifest& manifest);
// Strict reader of the JSON text; none when anything is refused.
std::optional<Manifest> parse_manifest(std::string_view text);

// The largest file list that is written, and read back (about 2.5 million files).
inline constexpr std::uint64_t kManifestCap = 512ull * 1024 * 1024;
// "io": the file list would be larger than kManifestCap.
AppError manifest_too_large_error();

// Writes `folder`/.zorvane-files.json atomically, never following a link in the folder;
// refuses a list over kManifestCap.
Result<void> write_manifest(const std::filesystem::path& folder, const Manifest& manifest);
// The one reader of a game's file list: `name` (the list, or its copy beside a journal)
// directly in the open folder `dir`, never through a link. Nothing, with `failure` clear,
// when it is missing or holds no list (invalid JSON). Anything else at its name (a link, a
// folder, a FIFO, a file larger than any list) or a look that failed sets `failure`: a
// list is there that was not read, and nothing is known of it.
std::optional<Manifest> read_file_list_at(int dir, std::error_code& failure, const std::string& name = kManifestFile);
// The same for `folder`/.zorvane-files.json; the folder missing is no list. Without
// `failure`, a list that was not read is none as well.
std::optional<Manifest> read_manifest(const std::filesystem::path& folder, std::error_code* failure = nullptr);

}  // namespace zv
