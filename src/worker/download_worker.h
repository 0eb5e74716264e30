// The one download worker: takes the queue's builds one at a time, downloads each into
// its partial file, installs it on the blocking pool, records the install and tells the
// page. Any failure of one build ends in that build's "error" row; the worker goes on.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "placement/placement.h"
#include "state/app_state.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zv {

class App;

inline constexpr std::string_view kGameInstalledEvent = "game://installed";

// The installation step (install_build's shape); tests put their own in its place.
// `downloaded_file` names the completed download, `file` is that file open as the
// download checked it (the step reads only the descriptor). The last argument is the
// build's cancel flag, which the step checks while it works.
using InstallStep = std::function<Result<InstallRecord>(
    const std::filesystem::path& install_root, const std::string& slug, const std::string& title,
    const std::string& version, const json& build, const std::filesystem::path& downloaded_file, int file,
    const std::atomic<bool>* cancel)>;

// Runs for the life of the process; started once by the setup step.
Task<void> run_download_worker(App& app);
Task<void> run_download_worker(App& app, InstallStep install);

// What "game://installed" says of the user's files an update displaced, under "kept":
// {"kept": {"count", "first"}} for those kept beside the new build's file as ".old", and
// {"left": {"count", "first"}} for those that could not be put back (full paths).
json kept_files_json(const PutBackReport& report);

// PUT "/library/{slug}" as a detached task; its answer is dropped.
void add_to_library_task(App& app, std::string slug);

}  // namespace zv
