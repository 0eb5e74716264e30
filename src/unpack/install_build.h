// Turns one downloaded build file into an installed game: unpacks it into its own
// staging folder under the install root (zip, gzip-compressed tar, or a single file),
// chooses and marks the executable, lists every file with its digest, places the result
// in the game's folder with its ".zorvane-files.json" and ".zorvane.json" (journalled,
// see placement/placement.h; `commit` records the install in installs.json before the
// journal goes). Blocking: the download worker runs it on the blocking pool.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "disk/beneath.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "state/app_state.h"
#include "unpack/archives.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zv {

// `downloaded_file` is the open completed download (see open_downloaded_file); everything
// the installation reads of it is read through that descriptor, and when the build names
// a "sha256" the content is checked against it before anything is placed (a mismatch
// leaves nothing behind), so what is placed is what was checked whatever happens to the
// download's name meanwhile. The descriptor stays the
// caller's. `cancel` is the download's cancel flag: once set, the unpacking and the
// hashing stop between two buffers and the installation ends with the cancelled error.
Result<InstallRecord> install_build(const std::filesystem::path& install_root, const std::string& slug,
                                    const std::string& title, const std::string& version, const json& build,
                                    int downloaded_file, CancelFlag cancel = nullptr, const CommitInstall& commit = {},
                                    PutBackReport* report = nullptr);

// What the installation of the build writes beside its finished download, as far as it is
// known before the download: an archive unpacks to files at least about as large as
// itself (its unpacked size is told only by the archive; the unpacking checks that
// against the disk again), a single file is linked into place and takes no more room.
std::uint64_t room_beyond_download(const json& build);

// The pieces, exposed for tests.
std::string detect_build_kind(const json& build);
std::int64_t read_build_id(const json& build);
std::string single_file_name(const json& build, const std::string& slug);
// The open downloaded file as the single file `name` of the staging folder: the same file
// under a second name, or a copy where no link can be made.
Result<void> place_bare_file(int downloaded_file, const std::filesystem::path& staging, const std::string& name);


}  // namespace zv
