#include "installer/uninstall.h"

#include "host/app.h"
#include "installer/beneath.h"
#include "installer/download_queue.h"
#include "installer/installs.h"
#include "installer/journal.h"
#include "installer/placement.h"
#include "installer/root_lock.h"
#include "installer/trust.h"
#include "state/app_state.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr auto kWorkerPoll = std::chrono::milliseconds(25);
// How long an uninstall waits for another launcher that works in the same install root.
constexpr auto kLockPatience = std::chrono::milliseconds(2000);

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

FolderRemoval delete_install_folder(const fs::path& folder, const std::function<std::error_code()>& forget) {
    FolderRemoval out;
    // A root that others can change (itself or through a folder above it) takes no new
    // work; a game folder that is not the user's own is no game of the launcher's to delete.
    auto opened = open_install_root(folder.parent_path(), false);
    if (!opened) {
        out.error = errno_code(EPERM);
        out.message = opened.error().message;
        return out;
    }
    beneath::Fd parent = std::move(*opened);
    if (auto why = game_folder_distrust(folder)) {
        out.error = errno_code(EPERM);
        out.message = *why + "; it was left alone";
        return out;
    }
    // Another launcher working in this root is waited for only briefly: the uninstall says
    // so rather than hang.
    RootLock lock = RootLock::acquire(parent.get(), out.error, LockWait{nullptr, kLockPatience, {}});
    if (!lock) {
        out.message = folder_error_text(out.error, folder.parent_path());
        return out;
    }
    const std::string name = folder.filename().string();
    // An unfinished update of the game goes first, forward or back: a journal must never
    // outlive its folder.
    if (auto unsettled = settle_placement(parent.get(), folder.parent_path(), name); unsettled && unsettled.value() != EBADMSG) {
        out.error = unsettled;
        out.message = "Couldn't remove files: an unfinished update of the game could be neither finished nor undone (" +
                      io_error_text(unsettled) + "); nothing was removed";
        return out;
    }
    // Nothing on another file system is deleted: a folder mounted inside the game's folder
    // stops the uninstall before anything changes.
    {
        std::string where;
        if (auto failed = beneath::find_other_mount(parent.get(), name, where)) {
            out.error = failed;
            if (failed.value() == EXDEV) {
                out.message = "Couldn't remove files: " + (folder / where).lexically_normal().string() +
                              " is another file system mounted in the game's folder; unmount it first. Nothing was removed";
            } else if (failed.value() == ENOENT) {
                out.error.clear();  // gone already: the rename below says so
            } else {
                out.message = "Couldn't remove files: the game's folder can't be read (" + io_error_text(failed) + "); nothing was removed";
            }
            if (out.error) return out;
        }
    }
    const std::string trash_name = name + "-" + std::to_string(::getpid()) + "-removed";
    // ".trash" is opened beneath the parent without following a link, and only when it is
    // the launcher's own; made again when a placement of this process removed it as empty
    // in between.
    beneath::Fd trash;
    for (int attempt = 0; attempt < 3; ++attempt) {
        out.error.clear();
        trash = open_private_dir(parent.get(), kTrashFolder, true, out.error);
        if (!trash) {
            if (is_folder_refusal(out.error)) out.message = folder_error_text(out.error, folder.parent_path());
            return out;
        }
        if (auto stale = beneath::remove_entry(trash.get(), trash_name)) {
            out.error = stale;
            return out;
        }
        // One rename takes the whole folder out of sight, so that no start sees it half
        // deleted; when it fails, nothing has changed.
        if (::renameat(parent.get(), name.c_str(), trash.get(), trash_name.c_str()) == 0) break;
        out.error = std::error_code(errno, std::system_category());
        struct stat st {};
        const bool folder_there = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (out.error.value() != ENOENT || !folder_there) return out;
    }
    if (out.error) return out;
    // The move must be on disk before the game is forgotten; else it is undone.
    std::error_code unsynced = beneath::fsync_fd(trash.get());
    if (!unsynced) unsynced = beneath::fsync_fd(parent.get());
    if (unsynced) {
        out.error = unsynced;
        if (::renameat(trash.get(), trash_name.c_str(), parent.get(), name.c_str()) == 0) {
            (void)beneath::fsync_fd(parent.get());
            out.message = "Couldn't remove files: " + io_error_text(unsynced) + "; nothing was removed";
            return out;
        }
    }
    journal_step("uninstall-trash");
    out.forgotten = true;
    out.error.clear();
    if (auto unsaved = forget()) {
        out.error = unsaved;
        out.message = "The game was removed but the list of installed games couldn't be saved: " + io_error_text(unsaved);
    } else if (unsynced) {
        out.error = unsynced;
        out.message = "The game is uninstalled, but the disk reported an error (" + io_error_text(unsynced) +
                      "); the rest of its files are removed at the next start";
    }
    journal_step("uninstall-forget");
    // What cannot be deleted now stays in the trash, forgotten; the next start sweeps it.
    if (auto failed = beneath::remove_entry(trash.get(), trash_name)) {
        if (!out.error) {
            out.error = failed;
            out.message = "The game is uninstalled, but some of its files couldn't be removed yet (" + io_error_text(failed) +
                          "); they are removed at the next start";
        }
        return out;
    }
    journal_step("uninstall-delete");
    trash.reset();
    (void)::unlinkat(parent.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
    return out;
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
    const auto forget = [&] {
        state.installs.write([&](auto& installs) { installs.erase(std::string(slug)); });
        const std::error_code error = save_installs(state);
        if (error) keep_saving_installs(app);
        return error;
    };
    std::optional<AppError> failure;
    const auto on_disk = read_install_record(folder);
    if (on_disk && on_disk->slug == slug && !is_protected_folder(folder, resolve_install_root(state)) &&
        !is_protected_folder(folder, state.default_install_root)) {
        FolderRemoval removal = delete_install_folder(folder, forget);
        if (removal.error) {
            failure = AppError{"uninstall_failed",
                               removal.message.empty() ? "Couldn't remove files: " + io_error_text(removal.error) : removal.message, 0};
        }
        // Still in place: still installed.
        if (!removal.forgotten) return failure.value_or(AppError{"uninstall_failed", "Couldn't remove files", 0});
    } else if (auto error = forget()) {
        failure = AppError{"uninstall_failed", "Couldn't save the list of installed games: " + io_error_text(error), 0};
    }
    state.updates.with([&](auto& updates) { updates.erase(std::string(slug)); });
    try {
        app.emit("game://uninstalled", json{{"slug", std::string(slug)}});
    } catch (...) {
    }
    if (failure) return *failure;
    return {};
}

}  // namespace zv
