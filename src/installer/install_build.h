// Turns one downloaded build file into an installed game: unpacks it into its own
// staging folder under the install root (zip, gzip-compressed tar, or a single file),
// chooses and marks the executable, lists every file with its digest, places the result
// in the game's folder with its ".zorvane-files.json" and ".zorvane.json" (journalled,
// see installer/placement.h; `commit` records the install in installs.json before the
// journal goes). Blocking: the download worker runs it on the blocking pool.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "installer/placement.h"
#include "state/app_state.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zv {

Result<InstallRecord> install_build(const std::filesystem::path& install_root, const std::string& slug,
                                    const std::string& title, const std::string& version, const json& build,
                                    const std::filesystem::path& downloaded_file, const CommitInstall& commit = {});

// The pieces, exposed for tests.
std::string detect_build_kind(const json& build);
std::int64_t read_build_id(const json& build);
std::string single_file_name(const json& build, const std::string& slug);
// The entry name of a zip archive made safe: "/" and "\" separate, "." vanishes, ".."
// removes the component before it; none for a NUL, a root, a drive prefix, a climb above
// the top or an empty result.
std::optional<std::string> zip_safe_path(std::string_view name);
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& staging);
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& staging);
Result<void> place_bare_file(const std::filesystem::path& downloaded, const std::filesystem::path& staging,
                             const std::string& name);

}  // namespace zv
