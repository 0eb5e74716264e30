// Which file starts a game (`choose_exec`) and giving it the execute permission
// (`mark_executable`), both on the unpacked staging folder before the file list is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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
// folder; nothing outside it is ever changed. Never fails.
void mark_executable(const std::filesystem::path& staging, std::string_view exec);

// The modes an archive gave the regular files it unpacked, by their paths in the build as
// written ("/"-separated; a later file of the same path replaces the earlier one's).
using ArchiveModes = std::unordered_map<std::string, std::uint32_t>;

// Both for the open staging folder `staging`. With `archive_modes` (the staging folder's
// disk keeps no modes of its own: exFAT, FAT, where the mount gives every file the same
// mode), a file found by the search passes the execute-bit test by the mode the archive
// gave it, so a build chooses the same program on every disk.
std::string choose_exec(int staging, std::string_view kind, std::string_view single_file_name, std::string_view build_exec,
                        std::error_code* listing_error = nullptr, const ArchiveModes* archive_modes = nullptr);
void mark_executable(int staging, std::string_view exec);

}  // namespace zv
