// Which file starts a game (`choose_exec`) and giving it the execute permission
// (`mark_executable`), both on the unpacked staging folder before the file list is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <unordered_map>

namespace zv {

// The executable relative to `staging`, "/"-separated, or the empty text. Never fails, but
// a folder that could not be read to its end during the search is told through
// `listing_error` (the choice may then differ from the one a full listing makes).
// The search never enters a linked folder, so it never looks outside the staging folder.
std::string choose_exec(const std::filesystem::path& staging, std::string_view kind, std::string_view single_file_name,
                        std::string_view build_exec, std::error_code* listing_error = nullptr);

// Adds 0755 to the chosen regular file (or to the regular files directly in an ".app"
// bundle's Contents/MacOS). A link is followed only while it stays inside the staging
// folder; nothing outside it is ever changed. A mode change that fails is returned, with
// the file's path in the staging folder in `failed_rel`: a program left without its
// execute mark can't start, so the installation fails.
std::error_code mark_executable(const std::filesystem::path& staging, std::string_view exec, std::string* failed_rel = nullptr);

// Sets `mode` on an unpacked file or folder open as `fd`. A disk that keeps no modes
// (FAT refuses the change with EPERM on a file we made ourselves) is no failure: its modes
// are the mount's. Every other failure is returned.
std::error_code set_unpacked_mode(int fd, mode_t mode);

// The modes an archive gave the regular files it unpacked, by their paths in the build as
// written ("/"-separated; a later file of the same path replaces the earlier one's).
using ArchiveModes = std::unordered_map<std::string, std::uint32_t>;

// Both for the open staging folder `staging`. With `archive_modes` (the staging folder's
// disk keeps no modes of its own: exFAT, FAT, where the mount gives every file the same
// mode), a file found by the search passes the execute-bit test by the mode the archive
// gave it, so a build chooses the same program on every disk.
std::string choose_exec(int staging, std::string_view kind, std::string_view single_file_name, std::string_view build_exec,
                        std::error_code* listing_error = nullptr, const ArchiveModes* archive_modes = nullptr);
std::error_code mark_executable(int staging, std::string_view exec, std::string* failed_rel = nullptr);

}  // namespace zv
