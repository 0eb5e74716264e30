// The setup step that turns the process into a running launcher, and the small
// resolvers other modules call: fixtures switch, effective install root and API base.
#pragma once

#include "state/app_error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zv {

class App;
struct AppState;

inline constexpr const char* kUserAgent = "Zorvane-Launcher/0.1.0 (linux; x86_64)";

// ZORVANE_FIXTURES is exactly "1", "yes" or "true"; read on every call.
bool fixtures_enabled();

// The trimmed `install_dir` when not empty, else `default_install_root`.
std::filesystem::path resolve_install_root(const AppState& state);

// The override, else the stored `api_base` when not empty, else the service's default.
std::string resolve_api_base(const AppState& state);

// ZORVANE_API normalisation; nothing when unusable.
std::optional<std::string> normalize_api_override(const char* value);

// Fills `installs` from data_dir/installs.json and the install root's game folders
// (an entry of installs.json wins), each record keyed by its own slug.
void rebuild_installs(AppState& state);

// Runs once on the main thread when the loop starts; fails only when a per-user
// directory cannot be resolved (or, fatally, when an HTTP client cannot be built).
Result<void> setup_app(App& app);

}  // namespace zv
