/*
 * Keeps the shared download queue and the progress rows the page shows. Enqueueing, pausing,
 * resuming, cancelling and dismissing each change the queue, the active item and the rows under
 * the downloads lock. They then send a changed row to the page and wake the worker through
 * download_wake when it must look at the queue again. A build is known by its JSON "id"; its
 * partial file, meta file and lock file are named from the slug and that id in the install root's
 * downloads folder. Leftover files are removed only beneath an install root that passes the trust
 * rule, opened and judged anew each time.
 */
#include "download/download_queue.h"

#include "disk/file_lock.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
#include "host/app.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

// An unsigned id above INT64_MAX, a missing key, a non-integer value (a float included) or a build
// that is no object gives nothing; for example, id 18446744073709551615 gives nothing.
std::optional<std::int64_t> build_id_of(const json& build) {
    if (!build.is_object()) return std::nullopt;
    auto it = build.find("id");
    if (it == build.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// A negative integer, a missing key, a non-integer or a non-object gives 0, so the queued row's
// size is 0 then.
std::uint64_t build_size_of(const json& build) {
    if (!build.is_object()) return 0;
    auto it = build.find("size");
    if (it == build.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return 0;
}

void emit_download_progress(App& app, const DownloadEntry& entry) {
    try {
        app.emit(kDownloadProgressEvent, download_entry_to_json(entry));
    } catch (...) {
    }
}

// Refuses while the game runs or when the build has no usable id. A download already waiting or
// running is left as it is, and a paused one is resumed in place. Anything else replaces the
// slug's queued item and its row with the new build.
Result<void> enqueue_download(App& app, std::string_view slug, std::string_view title, std::string_view version,
                              json build) {
    AppState& state = app.state();
    if (is_game_running(state, slug)) return AppError{"game_running", "Close the game before updating it", 0};
    const auto id = build_id_of(build);
    if (!id) return AppError{"no_build", "No downloadable build", 0};

    // The same build already waits: un-pause it (only the slug's first item is compared).
    enum class Same { no, waiting, was_paused, active };
    // Only the slug's first queued item is compared: another build there stops the scan. An active
    // download of the slug then counts as the same, whatever its build.
    const Same same = state.downloads.with([&](DownloadQueue& downloads) {
        for (auto& item : downloads.queue) {
            if (item.slug != slug) continue;
            if (build_id_of(item.build) != id) break;
            // The atomic exchange both un-pauses and tells whether the item was paused, in one
            // step.
            return item.control->paused.exchange(false) ? Same::was_paused : Same::waiting;
        }
        if (downloads.active && downloads.active->slug == slug) return Same::active;
        return Same::no;
    });
    if (same == Same::waiting || same == Same::active) return {};
    if (same == Same::was_paused) {
        // The paused item keeps its queue place and control; its row goes back to "queued" and the
        // worker is woken to take it.
        auto row = update_download_entry(state, slug, [](DownloadEntry& e) { e.phase = "queued"; });
        if (row) emit_download_progress(app, *row);
        state.download_wake.notify();
        return {};
    }

    const std::uint64_t size = build_size_of(build);
    // A slug already in installs makes this an update; the flag travels in the row.
    const bool update = state.installs.read([&](const auto& installs) { return installs.contains(std::string(slug)); });

    state.downloads.with([&](DownloadQueue& downloads) {
        // Every queued item of the slug is dropped first, so this call leaves exactly one for it,
        // last in the queue, with a fresh control and its last field empty.
        std::erase_if(downloads.queue, [&](const QueuedDownload& item) { return item.slug == slug; });
        downloads.queue.push_back(QueuedDownload{std::string(slug), std::string(title), std::string(version),
                                                 std::move(build), std::make_shared<DownloadControl>(), {}});
    });

    // The row starts "queued" with the build's size and its counters at zero.
    DownloadEntry row{std::string(slug), std::string(title), std::string(version), "queued", 0, size, 0,
                      std::nullopt, update};
    // Overwrites the first row of the slug, such as a finished or cancelled one still shown, or
    // else appends one.
    state.downloads.with([&](DownloadQueue& downloads) {
        for (auto& entry : downloads.entries) {
            if (entry.slug == slug) {
                entry = row;
                return;
            }
        }
        downloads.entries.push_back(row);
    });
    emit_download_progress(app, row);
    state.download_wake.notify();
    return {};
}

// Paused queued items count as pending too.
bool is_download_pending(AppState& state, std::string_view slug) {
    return state.downloads.with([&](const DownloadQueue& downloads) {
        if (downloads.active && downloads.active->slug == slug) return true;
        for (const auto& item : downloads.queue) {
            if (item.slug == slug) return true;
        }
        return false;
    });
}

bool is_download_pending(App& app, std::string_view slug) { return is_download_pending(app.state(), slug); }

// The shared pointer keeps the control alive after the lock is released and after the item leaves
// the queue, so callers can set its flags outside the lock.
std::shared_ptr<DownloadControl> find_download_control(AppState& state, std::string_view slug) {
    return state.downloads.with([&](DownloadQueue& downloads) -> std::shared_ptr<DownloadControl> {
        if (downloads.active && downloads.active->slug == slug) return downloads.active->control;
        for (const auto& item : downloads.queue) {
            if (item.slug == slug) return item.control;
        }
        return nullptr;
    });
}

void remove_download_entries(AppState& state, std::string_view slug) {
    state.downloads.with([&](DownloadQueue& downloads) {
        std::erase_if(downloads.entries, [&](const DownloadEntry& e) { return e.slug == slug; });
    });
}

void remove_download_entries(App& app, std::string_view slug) { remove_download_entries(app.state(), slug); }

// Flags the active item of the slug as cancelled and takes every queued item of it out, keeping
// each build and part root. It then removes their partial files outside the lock and, when nothing
// of the slug is active, reports the cancel itself.
void cancel_download(App& app, std::string_view slug) {
    AppState& state = app.state();
    std::vector<std::pair<json, fs::path>> dropped;
    state.downloads.with([&](DownloadQueue& downloads) {
        if (downloads.active && downloads.active->slug == slug) downloads.active->control->cancelled.store(true);
        for (auto it = downloads.queue.begin(); it != downloads.queue.end();) {
            if (it->slug == slug) {
                // Build and part root are moved out before the erase so that the cleanup after the
                // lock can still use them.
                dropped.emplace_back(std::move(it->build), std::move(it->part_root));
                it = downloads.queue.erase(it);
            } else {
                ++it;
            }
        }
    });
    if (!dropped.empty()) {
        // Wherever an attempt of the build may have written: the install root the setting
        // names, the one its last attempt used, and, for an installed game, the root that
        // holds it (where its updates go, in this or an earlier session).
        std::vector<fs::path> roots{resolve_install_root(state)};
        if (auto own = game_install_root(state, slug)) roots.push_back(std::move(*own));
        for (const auto& [build, part_root] : dropped) {
            std::vector<fs::path> where = roots;
            if (!part_root.empty()) where.push_back(part_root);
            // Each distinct root is tried once: an entry is skipped when an earlier one is equal.
            // For example, a setting root and a game's root that are both /games give one removal
            // there.
            for (auto at = where.begin(); at != where.end(); ++at) {
                if (std::find(where.begin(), at, *at) == at) remove_partial_download(*at, slug, build);
            }
        }
    }
    // The worker reports the cancel of the build it holds once its transfer stops.
    const bool active = state.downloads.with(
        [&](const DownloadQueue& downloads) { return downloads.active && downloads.active->slug == slug; });
    if (active) return;
    // The first row is copied, then every row of the slug removed, and the copy is sent once as
    // "cancelled" so the page learns the download ended. With no row there is nothing to tell.
    auto row = state.downloads.with([&](const DownloadQueue& downloads) -> std::optional<DownloadEntry> {
        for (const auto& entry : downloads.entries) {
            if (entry.slug == slug) return entry;
        }
        return std::nullopt;
    });
    if (!row) return;
    remove_download_entries(state, slug);
    row->phase = "cancelled";
    emit_download_progress(app, *row);
}

// Every byte of the slug other than a-z, 0-9, '_' and '-' becomes '_', so no '/' or '.' can lead
// out of the folder; an empty slug becomes "_". For example, slug "My.Game" with id 42 gives
// "_y__ame-42.part"; a build without an id uses 0.
fs::path partial_download_path(const fs::path& install_root, std::string_view slug, const json& build) {
    std::string name;
    name.reserve(slug.size() + 32);
    for (char c : slug) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        name += allowed ? c : '_';
    }
    if (name.empty()) name = "_";
    name += '-';
    name += std::to_string(build_id_of(build).value_or(0));
    name += ".part";
    return install_root / kDownloadsFolder / name;
}

// For example, "x-42.part" gives "x-42.part.json".
fs::path partial_meta_path(const fs::path& part_path) {
    fs::path meta = part_path;
    meta += ".json";
    return meta;
}

// For example, "/games/./foo/" normalizes to "/games/foo/", whose empty filename is stripped to
// "/games/foo", giving root "/games". A relative path or a folder not named like the slug gives
// nothing.
std::optional<fs::path> game_install_root(AppState& state, std::string_view slug) {
    return state.installs.read([&](const auto& installs) -> std::optional<fs::path> {
        auto it = installs.find(std::string(slug));
        if (it == installs.end()) return std::nullopt;
        // Games are placed as <install root>/<slug>; any other folder is no root of ours.
        fs::path folder = fs::path(it->second.dir).lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        if (!folder.is_absolute() || folder.filename() != slug) return std::nullopt;
        return folder.parent_path();
    });
}

namespace {

// The build's lock file beside its partial file `part` in the open folder `dir`, left by a
// launcher that ended during the download, goes with the download; one that a running
// download holds stays (its work removes it when done).
void remove_build_lock_at(int dir, const fs::path& part) {
    // Nothing is tried unless an entry with the lock's name exists (looked at without following a
    // link).
    const std::string lock_name = part.filename().string() + ".lock";
    struct stat info {};
    if (::fstatat(dir, lock_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    LockFailure busy;
    FileLock::NoWait at_once;
    FileLock lock = FileLock::acquire_at(dir, lock_name, busy);
    // The lock is got only when no running download holds it, and it is removed while still held.
    if (lock) lock.remove_at(dir, lock_name);
}

}  // namespace

// The part path is built only for its file names: the files are unlinked by name relative to the
// judged downloads folder's descriptor, never by path. Unlink failures, a missing file among them,
// are ignored.
void remove_partial_download(const fs::path& install_root, std::string_view slug, const json& build) {
    // Only in a root that passes the rule, through its ".downloads" opened beneath the
    // root that was judged, and only the two names the build's download uses.
    auto root = open_install_root(install_root, false);
    if (!root) return;
    std::error_code error;
    beneath::Fd dir = open_downloads_dir(root->get(), false, error);
    if (!dir) return;
    const fs::path part = partial_download_path(install_root, slug, build);
    (void)::unlinkat(dir.get(), partial_meta_path(part).filename().c_str(), 0);
    (void)::unlinkat(dir.get(), part.filename().c_str(), 0);
    remove_build_lock_at(dir.get(), part);
}

namespace {

// Deletes `name` in the open folder when it is a regular file of this user's own.
void remove_own_file_at(int dir, const std::string& name) {
    struct stat info {};
    // The entry itself is looked at, not a link's target; anything else, or a file of another
    // user, stays.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    (void)::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

// Removes the leftover files of each installed game's installed build, unless the queue still
// needs them. The records are copied first, so the installs lock is not held while the downloads
// lock is taken and the disk is touched.
void remove_installed_downloads(AppState& state) {
    std::vector<InstallRecord> installed;
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) installed.push_back(record);
    });
    for (const InstallRecord& record : installed) {
        // A build holding only the id, so that partial_download_path gives the same names the
        // download used.
        const json build = {{"id", record.build_id}};
        // Kept while the slug's download is active (any build) or the same build still waits in
        // the queue.
        const bool named = state.downloads.with([&](const DownloadQueue& downloads) {
            if (downloads.active && downloads.active->slug == record.slug) return true;
            for (const auto& item : downloads.queue) {
                if (item.slug == record.slug && build_id_of(item.build) == record.build_id) return true;
            }
            return false;
        });
        if (named) continue;
        // Games are placed as <install root>/<slug>; a record naming any other folder
        // names no install root of ours.
        fs::path folder = fs::path(record.dir).lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        if (!folder.is_absolute() || folder.filename() != record.slug) continue;
        const fs::path part = partial_download_path(folder.parent_path(), record.slug, build);
        // Only in a root that passes the rule, beneath its descriptor that was judged, in
        // its ".downloads" while that is the user's private folder.
        auto root = open_install_root(folder.parent_path(), false);
        if (!root) continue;
        std::error_code error;
        beneath::Fd dir = open_downloads_dir(root->get(), false, error);
        if (!dir) continue;
        // Unlike remove_partial_download, only regular files owned by the effective user are
        // deleted here.
        remove_own_file_at(dir.get(), partial_meta_path(part).filename().string());
        remove_own_file_at(dir.get(), part.filename().string());
        remove_build_lock_at(dir.get(), part);
    }
}

// A slug with no active or queued download is ignored. The row shows "paused" with its rate at
// zero; the worker is not woken.
void pause_download(App& app, std::string_view slug) {
    AppState& state = app.state();
    auto control = find_download_control(state, slug);
    if (!control) return;
    control->paused.store(true);
    auto row = update_download_entry(state, slug, [](DownloadEntry& e) {
        e.phase = "paused";
        e.bps = 0;
    });
    if (row) emit_download_progress(app, *row);
}

// Clears the shared paused flag, marks the row "queued" again and wakes the worker so it looks at
// the queue.
void resume_download(App& app, std::string_view slug) {
    AppState& state = app.state();
    auto control = find_download_control(state, slug);
    if (!control) return;
    control->paused.store(false);
    auto row = update_download_entry(state, slug, [](DownloadEntry& e) { e.phase = "queued"; });
    if (row) emit_download_progress(app, *row);
    state.download_wake.notify();
}

void dismiss_download(App& app, std::string_view slug) {
    // Only rows of a download that is neither active nor queued are removed, so a live row stays.
    if (!is_download_pending(app, slug)) remove_download_entries(app, slug);
}

void dl_pause(App& app, std::string slug) { pause_download(app, slug); }
void dl_cancel(App& app, std::string slug) { cancel_download(app, slug); }
void dl_dismiss(App& app, std::string slug) { dismiss_download(app, slug); }

}  // namespace zv
