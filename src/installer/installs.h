// The table of installed games on disk ("installs.json") and the lookups the commands
// use: one install's record, a download's shared control, the "dl://progress" event and
// resuming a paused download.
#pragma once

#include "ground/app_error.h"
#include "state/app_state.h"

#include <memory>
#include <string_view>

namespace zv {

class App;

inline constexpr std::string_view kDownloadProgressEvent = "dl://progress";

// Writes data_dir/installs.json (slug -> install folder); a failed write is dropped.
void save_installs(const AppState& state);

// A copy of the slug's record, or "not_installed" "This game isn't installed".
Result<InstallRecord> find_install(const AppState& state, std::string_view slug);

// The active download's control when its slug matches, else the first queued item's.
// Takes the downloads lock itself: the caller must not hold it.
std::shared_ptr<DownloadControl> find_download_control(AppState& state, std::string_view slug);

// Emits "dl://progress" with the row; a failed emit is dropped.
void emit_download_progress(App& app, const DownloadEntry& entry);

// Un-pauses the slug's download, turns its row back to "queued" (emitted) and wakes the
// worker; nothing happens for a slug with no queued or active download.
void resume_download(App& app, std::string_view slug);

}  // namespace zv
