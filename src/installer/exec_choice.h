// Which file starts a game (`choose_exec`) and giving it the execute permission
// (`mark_executable`), both on the unpacked staging folder before the file list is taken.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zv {

// The executable relative to `staging`, "/"-separated, or the empty text. Never fails.
// The search never enters a linked folder, so it never looks outside the staging folder.
std::string choose_exec(const std::filesystem::path& staging, std::string_view kind, std::string_view single_file_name,
                        std::string_view build_exec);

// Adds 0755 to the chosen regular file (or to the regular files directly in an ".app"
// bundle's Contents/MacOS). A link is followed only while it stays inside the staging
// folder; nothing outside it is ever changed. Never fails.
void mark_executable(const std::filesystem::path& staging, std::string_view exec);

}  // namespace zv
