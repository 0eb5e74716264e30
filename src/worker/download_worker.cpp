#include "worker/download_worker.h"

#include "api/api_request.h"
#include "host/app.h"
#include "download/available_updates.h"
#include "download/download_queue.h"
#include "unpack/install_build.h"
#include "placement/installs.h"
#include "download/resumable_download.h"
#include "disk/file_lock.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
#include "ground/unicode_text.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

namespace zv {

namespace fs = std::filesystem;

namespace {

// The first unpaused item, moved out of the queue and made active.
std::optional<QueuedDownload> take_next(AppState& state) {
    return state.downloads.with([](DownloadQueue& downloads) -> std::optional<QueuedDownload> {
        for (auto it = downloads.queue.begin(); it != downloads.queue.end(); ++it) {
            if (it->control->paused.load()) continue;
            QueuedDownload item = std::move(*it);
            downloads.queue.erase(it);
            downloads.active = ActiveDownload{item.slug, item.control};
            return item;
        }
        return std::nullopt;
    });
}

std::optional<InstallRecord> installed_record(const AppState& state, const std::string& slug) {
    auto record = find_install(state, slug);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// The install root a build of the slug goes to: an installed game's own root (the folder
// holding the folder its record names), so that an update or repair lands where the game
// and the user's files are, whatever the install folder setting says now; the setting's
// root for a game that is not installed, or whose root is no longer there. A root that is
// there is judged by the trust rule before it takes the build (prepare_root), and a root
// that fails it refuses the build rather than strand the game.
fs::path root_for_build(const AppState& state, const std::string& slug) {
    if (auto record = find_install(state, slug)) {
        fs::path folder = fs::path(record->dir).lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        // Games are placed as <install root>/<slug>; any other folder is no root of ours.
        if (folder.is_absolute() && folder.filename() == slug) {
            fs::path root = folder.parent_path();
            struct stat st {};
            if (::stat(root.c_str(), &st) == 0 || errno != ENOENT) return root;
        }
    }
    return resolve_install_root(state);
}

void clear_active(AppState& state) {
    state.downloads.with([](DownloadQueue& downloads) { downloads.active.reset(); });
}

// Removes the build's partial files where the attempt wrote them and, when the setting
// has moved since, where the install root is now.
void remove_partials(AppState& state, const fs::path& used_root, const QueuedDownload& item) {
    remove_partial_download(used_root, item.slug, item.build);
    const fs::path now = resolve_install_root(state);
    if (now != used_root) remove_partial_download(now, item.slug, item.build);
}

void finish_cancelled(App& app, const fs::path& used_root, const QueuedDownload& item) {
    AppState& state = app.state();
    remove_partials(state, used_root, item);
    auto row = update_download_entry(state, item.slug, [](DownloadEntry& e) { e.phase = "cancelled"; });
    remove_download_entries(state, item.slug);
    if (row) emit_download_progress(app, *row);
}

// What the installation set aside in the install folder (a work folder the launcher can't
// prove it made), told once with the row that ends it; empty when nothing was.
std::string set_aside_note() {
    std::string out;
    for (const std::string& note : take_set_aside_notes()) out += (out.empty() ? "" : " ") + note;
    return out;
}

void finish_failed(App& app, const QueuedDownload& item, const AppError& error) {
    AppState& state = app.state();
    clear_active(state);
    const std::string note = set_aside_note();
    auto row = update_download_entry(state, item.slug, [&](DownloadEntry& e) {
        e.phase = "error";
        e.bps = 0;
        e.error = note.empty() ? error.message : error.message + " (" + note + ")";
    });
    if (row) emit_download_progress(app, *row);
}

void emit_installed(App& app, const InstallRecord& record) {
    try {
        ordered_json payload = install_record_to_json(record);
        // Once, with the update that kept them: where the user's displaced files are.
        auto kept = app.state().kept_files.with([&](auto& all) {
            std::optional<json> out;
            if (auto it = all.find(record.slug); it != all.end()) {
                out = std::move(it->second);
                all.erase(it);
            }
            return out;
        });
        if (kept) payload["kept"] = parse_ordered_json(dump_json(*kept)).value_or(ordered_json::object());
        app.emit(kGameInstalledEvent, payload);
    } catch (...) {
    }
}

void finish_installed(App& app, const fs::path& part, const QueuedDownload& item, const InstallRecord& record) {
    AppState& state = app.state();
    remove_partial_download(part.parent_path().parent_path(), item.slug, item.build);
    // Normally saved already when the installation recorded it; a save that failed there
    // is tried again here and then in the background.
    if (record_install(state, record)) keep_saving_installs(app);
    const bool had_update = state.updates.with([&](auto& updates) { return updates.erase(item.slug) > 0; });
    emit_installed(app, record);
    if (had_update) emit_updates_available(app);
    clear_active(state);
    // A done row carries no error; its `error` then tells what the installation set aside.
    const std::string note = set_aside_note();
    auto row = update_download_entry(state, item.slug, [&](DownloadEntry& e) {
        e.phase = "done";
        e.downloaded = e.total;
        e.bps = 0;
        if (!note.empty()) e.error = note;
    });
    remove_download_entries(state, item.slug);
    if (row) emit_download_progress(app, *row);
    const bool signed_in = state.auth.read([](const std::optional<Auth>& auth) { return auth.has_value(); });
    if (signed_in) add_to_library_task(app, item.slug);
}

// The install root for a build: made when missing, refused when another user owns it or
// others can change it, with its ".downloads" the user's private folder, opened beneath
// the root that was judged: the download's files are reached only through it.
Result<beneath::Fd> prepare_root(const fs::path& root) {
    auto opened = open_install_root(root, true);
    if (!opened && opened.error().code == "install_dir") return opened.error();
    if (!opened) return AppError{"install_dir", "Can't write to the install folder: " + path_text(root) + ": " + opened.error().message, 0};
    std::error_code error;
    if (beneath::Fd downloads = open_downloads_dir(opened->get(), true, error)) return downloads;
    if (is_folder_refusal(error)) return AppError{"install_dir", folder_error_text(error, root), 0};
    return AppError{"install_dir", "The folder " + path_text(root / kDownloadsFolder) + " " + open_failure_words(error.value()), 0};
}

void set_phase(App& app, const std::string& slug, const char* phase) {
    auto row = update_download_entry(app.state(), slug, [&](DownloadEntry& e) {
        e.phase = phase;
        e.bps = 0;
    });
    if (row) emit_download_progress(app, *row);
}

// The installation under the install root's lock. While another process (another
// launcher of this or another session) holds the root, the row says so ("waiting") and a
// cancel ends the wait; the installation's own taking of the lock then shares this one.
Result<InstallRecord> install_locked(App& app, const InstallStep& install, const fs::path& root, const QueuedDownload& item,
                                     const fs::path& part, int file) {
    auto opened = open_install_root(root, false);
    if (!opened) return opened.error();
    bool waited = false;
    LockWait wait;
    wait.cancel = &item.control->cancelled;
    wait.on_wait = [&] {
        waited = true;
        set_phase(app, item.slug, "waiting");
    };
    std::error_code error;
    RootLock lock = RootLock::acquire(opened->get(), error, wait);
    if (!lock) {
        if (error == make_error_code(install_folder_errc::cancelled)) return AppError{"cancelled", folder_error_text(error, root), 0};
        return AppError{error.category() == install_folder_category() ? "install_dir" : "io", folder_error_text(error, root), 0};
    }
    if (waited) set_phase(app, item.slug, "installing");
    return install(root, item.slug, item.title, item.version, item.build, part, file, &item.control->cancelled);
}

Task<void> work_on(App& app, QueuedDownload item, const InstallStep& install) {
    AppState& state = app.state();
    const fs::path root = root_for_build(state, item.slug);
    auto downloads = prepare_root(root);
    if (!downloads) {
        finish_failed(app, item, downloads.error());
        co_return;
    }
    const fs::path part = partial_download_path(root, item.slug, item.build);
    item.part_root = root;
    // One download of a build at a time in an install folder, whichever launcher runs it:
    // its partial file is written, checked, installed from and deleted under its lock
    // file, held until the build is done with. A second one is told who holds it, at once,
    // and touches nothing of the first's.
    const std::string lock_name = part.filename().string() + ".lock";
    LockFailure busy;
    FileLock build_lock;
    {
        FileLock::NoWait at_once;
        build_lock = FileLock::acquire_at(downloads->get(), lock_name, busy);
    }
    if (!build_lock) {
        const std::string words = busy.words(part.parent_path() / lock_name);
        finish_failed(app, item,
                      busy.error.value() == EWOULDBLOCK
                          ? AppError{"download_failed", "Another download of this build is under way into " + path_text(part) + ": " + words, 0}
                          : AppError{"io", "Couldn't download the game: " + words, 0});
        co_return;
    }
    // The lock file lasts while the work does: it goes with the lock, whichever way the
    // work ends (its folder kept open for that, the download taking the other descriptor).
    const beneath::Fd lock_dir(::fcntl(downloads->get(), F_DUPFD_CLOEXEC, 3));
    struct DoneWithBuild {
        FileLock& lock;
        int dir;
        const std::string& name;
        ~DoneWithBuild() { dir >= 0 ? lock.remove_at(dir, name) : void(lock = FileLock()); }
    } done_with_build{build_lock, lock_dir.get(), lock_name};

    beneath::Fd finished;
    // The disk must hold the rest of the download and what the installation unpacks beside it.
    auto download = download_build(app, item, std::move(*downloads), part, {}, &finished, room_beyond_download(item.build));
    Result<DownloadOutcome> outcome = co_await std::move(download);
    if (!outcome) {
        finish_failed(app, item, outcome.error());
        co_return;
    }
    if (*outcome == DownloadOutcome::Cancelled) {
        clear_active(state);
        finish_cancelled(app, root, item);
        co_return;
    }
    if (*outcome == DownloadOutcome::Paused) {
        clear_active(state);
        auto row = update_download_entry(state, item.slug, [](DownloadEntry& e) {
            e.phase = "paused";
            e.bps = 0;
        });
        if (row) emit_download_progress(app, *row);
        if (item.control->cancelled.load()) {
            // A cancel that came after the transfer had stopped on the pause.
            finish_cancelled(app, root, item);
        } else {
            state.downloads.with([&](DownloadQueue& downloads) { downloads.queue.push_front(std::move(item)); });
        }
        co_return;
    }

    auto row = update_download_entry(state, item.slug, [](DownloadEntry& e) {
        e.phase = "installing";
        e.bps = 0;
    });
    if (row) emit_download_progress(app, *row);
    const std::optional<InstallRecord> before = installed_record(state, item.slug);
    const int file = finished.get();
    auto job = app.runtime().spawn_blocking_job(
        [&app, install, root, item, part, file] { return install_locked(app, install, root, item, part, file); });
    Result<Result<InstallRecord>> installed = co_await std::move(job);
    if (!installed || !*installed) {
        // A placement that was recorded in the installs although the installation failed
        // afterwards (installs.json could not be saved), or an earlier unfinished one of
        // this game that it finished first: the build is in place, so the page is told.
        // The installation asked for counts as done when that is its build.
        const std::optional<InstallRecord> after = installed_record(state, item.slug);
        if (after && after != before) {
            if (after->build_id == read_build_id(item.build)) {
                finish_installed(app, part, item, *after);
                co_return;
            }
            if (save_installs(state)) keep_saving_installs(app);
            emit_installed(app, *after);
        }
        if (!installed) {  // the job ended without a result
            finish_failed(app, item, AppError{"install_failed", installed.error().message, 0});
            co_return;
        }
        if (item.control->cancelled.load()) {
            clear_active(state);
            finish_cancelled(app, root, item);
            co_return;
        }
        finish_failed(app, item, installed->error());
        co_return;
    }
    finish_installed(app, part, item, installed->value());
}

}  // namespace

namespace {

Task<void> put_library_entry(App& app, std::string slug) {
    auto request = api_request(app, "PUT", "/library/" + slug);
    auto ignored = co_await std::move(request);
    (void)ignored;
}

}  // namespace

json kept_files_json(const PutBackReport& report) { return put_back_json(report); }

void add_to_library_task(App& app, std::string slug) {
    app.runtime().spawn_task("library add", [&app, slug = std::move(slug)] { return put_library_entry(app, slug); });
}

Task<void> run_download_worker(App& app) {
    // The installation records the build in installs.json itself, before its journal goes.
    InstallStep install = [&app](const fs::path& root, const std::string& slug, const std::string& title,
                                 const std::string& version, const json& build, const fs::path&, int file,
                                 const std::atomic<bool>* cancel) {
        // The file the download checked, open since the check: the installation checks and
        // unpacks this very file, whatever happens to its name meanwhile.
        PutBackReport report;
        auto installed = install_build(root, slug, title, version, build, file, cancel,
                                       [&app](const InstallRecord& record) { return record_install(app.state(), record); },
                                       &report);
        app.state().kept_files.with([&](auto& all) {
            if (report.empty()) all.erase(slug);
            else all[slug] = kept_files_json(report);
        });
        return installed;
    };
    return run_download_worker(app, std::move(install));
}

Task<void> run_download_worker(App& app, InstallStep install) {
    AppState& state = app.state();
    for (;;) {
        std::optional<QueuedDownload> item = take_next(state);
        if (!item) {
            auto wake = state.download_wake.wait();
            co_await std::move(wake);
            continue;
        }
        // One build's failure, returned or thrown, ends in its row; the worker goes on.
        QueuedDownload kept = *item;
        std::optional<std::string> thrown;
        try {
            auto work = work_on(app, std::move(*item), install);
            co_await std::move(work);
        } catch (const std::exception& e) {
            thrown = e.what();
        } catch (...) {
            thrown = "unknown error";
        }
        if (thrown) finish_failed(app, kept, AppError{"install_failed", *thrown, 0});
    }
}

}  // namespace zv
