// Uninstall: removes an installed game's folder (only when it proves to belong to the
// game), forgets the install and tells the page.
#pragma once

#include "ground/app_error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <string>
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

// How delete_install_folder ended.
struct FolderRemoval {
    bool forgotten = false;  // the folder left its place and `forget` ran
    std::error_code error;   // the first failure, if any
    std::string message;     // the sentence for the user, when it is not the plain one
};

// Deletes a game folder so that a kill or a failure at any point leaves it either whole
// under its record or forgotten: under the install root's lock, renames it into
// "<its parent>/.trash" (the launcher's own folder, opened without following a link),
// calls `forget` to forget it, then deletes it without following a link. A failed rename
// changes nothing (`forgotten` stays false). A failed deletion leaves the rest in the
// trash, which the next start sweeps; the game stays forgotten.
FolderRemoval delete_install_folder(const std::filesystem::path& folder, const std::function<std::error_code()>& forget);
// The same through the folder holding it, already open as `parent` (the path is then used
// for its name and for messages only).
FolderRemoval delete_install_folder(int parent, const std::filesystem::path& folder, const std::function<std::error_code()>& forget);

// True for a folder that an uninstall must never delete whatever a record says: "/", the
// user's home, the install root or a folder above it, or a path that is not absolute.
bool is_protected_folder(const std::filesystem::path& folder, const std::filesystem::path& install_root);

}  // namespace zv
