// Uninstall: removes an installed game's folder (only when it proves to belong to the
// game), forgets the install and tells the page.
#pragma once

#include "ground/app_error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <string_view>

namespace zv {

class App;

// The blocking job of `uninstall_game`: refuses while the game runs, cancels its pending
// download and waits until the download worker has let go of the game, deletes the
// folder when its ".zorvane.json" names the slug (never "/", the home folder, the install
// root or a folder above it; links inside are removed, never followed; see
// delete_install_folder), removes the record, rewrites "installs.json", drops the available update and emits
// "game://uninstalled".
Result<void> remove_install(App& app, std::string_view slug);

// Deletes a game folder so that a kill at any point leaves it either in place under its
// record or gone from the records: renames it into "<its parent>/.trash" (what the next
// start sweeps), calls `record(false)` to forget it, then deletes it without following a
// link. When the deletion fails the rest goes back in place and `record(true)` records it
// again; the deletion's error is the result.
std::error_code delete_install_folder(const std::filesystem::path& folder, const std::function<void(bool keep)>& record);

// True for a folder that an uninstall must never delete whatever a record says: "/", the
// user's home, the install root or a folder above it, or a path that is not absolute.
bool is_protected_folder(const std::filesystem::path& folder, const std::filesystem::path& install_root);

}  // namespace zv
