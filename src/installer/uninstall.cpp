#include "installer/uninstall.h"

#include "host/app.h"
#include "installer/beneath.h"
#include "installer/download_queue.h"
#include "installer/installs.h"
#include "installer/journal.h"
#include "state/app_state.h"
#include "state/records.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <thread>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr auto kWorkerPoll = std::chrono::milliseconds(25);

fs::path canonical_or_normal(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

// `inner` equals `outer` or lies under it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::vector<fs::path> home_folders() {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("HOME"); home && *home) out.emplace_back(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) out.emplace_back(entry->pw_dir);
    return out;
}

// Waits until the download worker no longer works on the slug, so that no installation
// recreates the folder after it is gone (a cancelled transfer stops at its next chunk; an
// unpacking build runs to its end and is recorded, then removed here).
void wait_for_worker(AppState& state, std::string_view slug) {
    while (state.downloads.with([&](const DownloadQueue& downloads) { return downloads.active && downloads.active->slug == slug; })) {
        std::this_thread::sleep_for(kWorkerPoll);
    }
}

}  // namespace

std::error_code delete_install_folder(const fs::path& folder, const std::function<void(bool keep)>& record) {
    std::error_code error;
    beneath::Fd parent = beneath::open_dir(folder.parent_path(), error);
    if (!parent) return error;
    const std::string name = folder.filename().string();
    const std::string trash = std::string(kTrashFolder) + "/" + name + "-" + std::to_string(::getpid()) + "-removed";
    (void)beneath::remove_tree(parent.get(), trash);
    // One rename takes the whole folder out of sight, so that no start sees it half deleted.
    // ".trash" is made again when a placement removed it meanwhile (it does when empty).
    int renamed = -1;
    for (int attempt = 0; attempt < 2 && renamed != 0; ++attempt) {
        (void)::mkdirat(parent.get(), std::string(kTrashFolder).c_str(), 0777);
        renamed = ::renameat(parent.get(), name.c_str(), parent.get(), trash.c_str());
        if (renamed != 0 && errno != ENOENT) break;
    }
    if (renamed != 0) return std::error_code(errno, std::system_category());
    while (::fsync(parent.get()) != 0 && errno == EINTR) {
    }
    journal_step("uninstall-trash");
    record(false);
    journal_step("uninstall-forget");
    error = beneath::remove_tree(parent.get(), trash, true);
    if (error) {
        // What could not be deleted goes back under its record.
        if (::renameat(parent.get(), trash.c_str(), parent.get(), name.c_str()) == 0) record(true);
        return error;
    }
    journal_step("uninstall-delete");
    (void)::unlinkat(parent.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
    return {};
}

bool is_protected_folder(const fs::path& folder, const fs::path& install_root) {
    if (folder.empty() || !folder.is_absolute()) return true;
    const fs::path target = canonical_or_normal(folder);
    if (target == target.root_path()) return true;
    for (const fs::path& home : home_folders()) {
        if (target == canonical_or_normal(home)) return true;
    }
    return is_within(canonical_or_normal(install_root), target);
}

Result<void> remove_install(App& app, std::string_view slug) {
    AppState& state = app.state();
    if (is_game_running(state, slug)) return AppError{"game_running", "Close the game first", 0};
    if (is_download_pending(state, slug)) cancel_download(app, slug);
    wait_for_worker(state, slug);

    auto record = find_install(state, slug);
    if (!record) return record.error();
    fs::path folder = fs::path(record->dir).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    const auto on_disk = read_install_record(folder);
    if (on_disk && on_disk->slug == slug && !is_protected_folder(folder, resolve_install_root(state)) &&
        !is_protected_folder(folder, state.default_install_root)) {
        if (auto failed = delete_install_folder(folder, [&](bool keep) {
                // Forgotten before the files go; recorded again when they cannot all go.
                if (keep) {
                    state.installs.write([&](auto& installs) { installs[std::string(slug)] = *record; });
                } else {
                    state.installs.write([&](auto& installs) { installs.erase(std::string(slug)); });
                }
                save_installs(state);
            })) {
            return AppError{"uninstall_failed", "Couldn't remove files: " + io_error_text(failed), 0};
        }
    } else {
        state.installs.write([&](auto& installs) { installs.erase(std::string(slug)); });
        save_installs(state);
    }
    state.updates.with([&](auto& updates) { updates.erase(std::string(slug)); });
    try {
        app.emit("game://uninstalled", json{{"slug", std::string(slug)}});
    } catch (...) {
    }
    return {};
}

}  // namespace zv
