// The setup step that turns the process into a running launcher, the fixtures switch
// and the API override it reads.
#pragma once

#include "ground/app_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv {

class App;
struct AppState;

inline constexpr const char* kUserAgent = "Zorvane-Launcher/0.1.0 (linux; x86_64)";

// ZORVANE_FIXTURES is exactly "1", "yes" or "true"; read on every call.
bool fixtures_enabled();

// ZORVANE_API normalisation; nothing when unusable.
std::optional<std::string> normalize_api_override(const char* value);

// Fills `installs` from data_dir/installs.json and the install root's game folders
// (an entry of installs.json wins), each record keyed by its own slug, and rewrites
// installs.json under its lock: an entry whose folder holds no record any more goes, one
// whose folder or root could not be looked at (missing, unreadable or empty root, a
// failed read) stays in the file, and other processes' changes are kept.
void rebuild_installs(AppState& state);

// The installs' part of the start, before the worker runs: rebuild_installs, the recovery
// of placements a killed process left journalled, the save of installs.json, and the
// removal of the partial downloads of builds that are installed (the queue is still
// empty). The install roots whose set-aside leftovers are to be deleted in the background,
// and whether installs.json is still unsaved.
struct InstallsAtStart {
    std::vector<std::filesystem::path> leftovers;
    bool unsaved = false;
};
InstallsAtStart start_installs(AppState& state);

// Runs once on the main thread when the loop starts; fails only when a per-user
// directory cannot be resolved (or, fatally, when an HTTP client cannot be built).
Result<void> setup_app(App& app);

}  // namespace zv
