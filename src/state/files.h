// Small file helpers: the capped file readers, the tolerant JSON file reader, the words
// for what an entry is, and the per-user directories with their fixtures-mode suffix.
// Writing and locking live in disk/ (atomic_write.h, file_lock.h).
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zv {

// Errors of an open that answer a question about the entry rather than say the look
// failed: it is missing (ENOENT), a component is no folder (ENOTDIR), it is a link that
// was not followed (ELOOP), or it is a socket (ENXIO). Every other error is a failed look:
// nothing is known of the entry.
bool is_answer_error(int error);

// What an entry that is no regular file is, in words: "a FIFO", "a folder", "a socket",
// "a device", "a symbolic link".
std::string kind_words(mode_t mode);

// Size caps of the files we read, by kind.
inline constexpr std::uint64_t kRecordFileCap = 8ull * 1024 * 1024;  // settings, sign-in, records, lists

// Whole file as bytes: a regular file of at most `cap` bytes, opened without blocking
// (a FIFO, device, directory or a larger file reads as absent); nothing on any failure.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap = kRecordFileCap);
// The same for the entry `name` directly in the open folder `dir`, never through a link.
// `failure`, when given, is set when a call failed (the open for another reason than a
// missing entry or a link, fstat, read): then nothing was learnt about the file, which
// is neither missing nor other content.
std::optional<std::string> read_file_bytes_at(int dir, const std::string& name, std::uint64_t cap = kRecordFileCap,
                                              std::error_code* failure = nullptr);
// The same for a file already open (it must be regular).
std::optional<std::string> read_open_file(int fd, std::uint64_t cap = kRecordFileCap);

// One JSON value with only white space around it, read as read_file_bytes reads; nothing
// on any failure.
std::optional<json> read_json_file(const std::filesystem::path& path, std::uint64_t cap = kRecordFileCap);

// The per-user directories of the launcher (XDG base directories + the application
// identifier, + "fixtures" in fixtures mode) and the default install root.
struct UserDirs {
    std::filesystem::path data_home;  // the XDG data home itself
    std::filesystem::path data_dir;
    std::filesystem::path config_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path default_install_root;
};

// Fails only when a directory cannot be resolved (no home directory and the XDG
// variable is not an absolute path).
Result<UserDirs> resolve_user_dirs(bool fixtures);

}  // namespace zv
