// The settings commands: applying a patch to the stored Settings (checked, normalised,
// written to settings.json) and the native chooser for a new install folder.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "state/app_state.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zv {
class App;
}

namespace zv::commands {

struct SettingsPatchOutcome {
    std::optional<AppError> error;  // the first refused value; keys applied before it stay applied
    bool switched_on = false;       // auto_update_games went from false to true
    bool changed_base = false;      // api_base was applied with a different text
};

// Applies the known keys of an object patch, in the fixed order install_dir,
// auto_update_games, api_base; creates a non-empty install folder.
SettingsPatchOutcome apply_settings_patch(Settings& settings, const json& patch);

// The refusal of an install folder (already trimmed) that is not a full path, or that is
// written with a ".." in it: after a link, ".." leads elsewhere than the tidied path, so
// the folder is used only as its full path without "..". Nothing for an empty one (the
// default) or a full path without "..".
std::optional<AppError> install_dir_refusal(const std::string& dir);

// The lock file (in the data folder) under which settings.json is read, changed and
// written, by every process that shares the folders.
inline constexpr const char* kSettingsLockFile = "settings.lock";

// settings.json read by the trust rule (read_own_file, logged as "[settings]"): the
// settings it holds; nothing when it is missing, doesn't parse, or is not used (`why`
// then says why, after its path).
std::optional<Settings> read_own_settings(const std::filesystem::path& path, std::string& why);

// {"api_base", "install_root", "settings"} or "install_dir" / "api_base" / "io".
Result<json> settings_set(App& app, json patch);

// The chosen folder as text, or null.
Task<json> pick_folder(App& app);

}  // namespace zv::commands
