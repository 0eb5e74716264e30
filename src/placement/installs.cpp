#include "placement/installs.h"

#include "host/app.h"
#include "placement/placement.h"
#include "placement/sweep.h"
#include "disk/own_files.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
#include "ground/app_error.h"
#include "state/files.h"
#include "state/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

InstallsTable read_installs_table(const std::filesystem::path& path) {
    InstallsTable out;
    // The list names the folders whose programs Play runs: it is read only through a data
    // folder of the user's own that nobody else can change, and only when the file is the
    // user's own too. What is not used, or could not be looked at, gets its stderr line.
    OwnFile file = read_own_file(path, kRecordFileCap, "[install]");
    if (file.error || file.folder_refused) {
        // Nothing known of the list, or no folder to write it in: never written over.
        out.present = true;
        out.error = file.error ? file.error : std::error_code(EACCES, std::system_category());
        return out;
    }
    if (S_ISLNK(file.kind)) {
        // A link is never followed, nor written over: what it points to may be the list.
        out.present = true;
        out.error = std::error_code(ELOOP, std::system_category());
        return out;
    }
    if (!file.why.empty()) {
        // Not the user's own regular file within the cap (a FIFO, a folder, too large):
        // replaced by a fresh list at the next save, a folder first set aside whole.
        out.present = true;
        out.usable = false;
        out.folder = S_ISDIR(file.kind);
        return out;
    }
    if (!file.bytes) return out;
    out.present = true;
    auto value = parse_json(*file.bytes);
    if (value && value->is_object()) {
        out.table = std::move(*value);
    } else {
        out.usable = false;
        std::fprintf(stderr, "[install] not used: %s is not a list of installed games\n", path_text(path).c_str());
    }
    return out;
}

std::error_code set_installs_folder_aside(int data_dir, const std::filesystem::path& path) {
    std::error_code error;
    const std::string kept = set_aside(data_dir, kInstallsFile, error);
    if (error) {
        std::fprintf(stderr, "[install] %s is a folder and couldn't be set aside: %s\n", path_text(path).c_str(),
                     disk_error_words(error).c_str());
        return error;
    }
    std::fprintf(stderr, "[install] %s is a folder: set aside whole as %s; nothing in it was deleted\n", path_text(path).c_str(),
                 path_text(path.parent_path() / kept).c_str());
    return {};
}

namespace {

// The read-change-write of installs.json in the data folder `data_dir`; the caller holds
// its lock.
std::error_code apply_install_changes(AppState& state, int data_dir, const std::filesystem::path& path) {
    InstallsTable disk = read_installs_table(path);
    if (disk.error) return disk.error;
    std::unordered_map<std::string, std::string> mine;
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) mine.emplace(slug, record.dir);
    });
    const auto saved = state.installs_saved.copy();

    // A file that is no table keeps nothing of others: it starts from what this process
    // last saw in it.
    json table = disk.table;
    if (!disk.usable) {
        table = json::object();
        for (const auto& [slug, dir] : saved) table[slug] = dir;
    }
    for (const auto& [slug, dir] : mine) {
        auto was = saved.find(slug);
        if (was == saved.end() || was->second != dir) table[slug] = dir;
    }
    for (const auto& [slug, dir] : saved) {
        if (!mine.contains(slug)) table.erase(slug);
    }
    if (!disk.present || !disk.usable || table != disk.table) {
        if (disk.folder) {
            if (const std::error_code error = set_installs_folder_aside(data_dir, path)) return error;
        }
        if (OwnChange failed = write_own_file(path, dump_json(table, 2))) return failed.error;
    }
    state.installs_saved.set(std::move(mine));
    return {};
}

// save_installs, with a failure in words naming the file (installs.json, or its lock file).
CommitFailure save_installs_in_words(AppState& state) {
    const auto path = state.data_dir / kInstallsFile;
    CommitFailure out;
    std::string why;  // for the log line, which names installs.json itself
    {
        // Waited for at most a few seconds (not at all on the UI thread at start).
        OwnLock lock = lock_own_file(state.data_dir, kInstallsLockFile);
        if (!lock) {
            why = lock.failure.words;
            out = CommitFailure(lock.failure.error, why);
        } else if (const std::error_code error = apply_install_changes(state, lock.folder.fd.get(), path)) {
            why = disk_error_words(error);
            out = CommitFailure(error, path_text(path) + ": " + why);
        }
    }
    // The change stays unsaved: the next save writes it.
    if (out) std::fprintf(stderr, "[install] couldn't save %s: %s\n", path_text(path).c_str(), why.c_str());
    return out;
}

}  // namespace

std::error_code save_installs(AppState& state) { return save_installs_in_words(state).error; }

CommitFailure record_install(AppState& state, const InstallRecord& record) {
    state.installs.write([&](auto& installs) { installs.insert_or_assign(record.slug, record); });
    // Written even when this process saw the same folder there last: another launcher may
    // have taken the entry out meanwhile (it started while the game's folder was between
    // the two renames of a swap).
    state.installs_saved.with([&](auto& saved) { saved.erase(record.slug); });
    return save_installs_in_words(state);
}

namespace {

constexpr int kSaveTries = 10;

Task<void> save_installs_until_saved(App& app, std::chrono::milliseconds wait) {
    using namespace std::chrono_literals;
    AppState& state = app.state();
    for (int tries = 0; tries < kSaveTries; ++tries) {
        auto sleeping = sleep_for(wait);
        co_await std::move(sleeping);
        auto job = app.runtime().spawn_blocking_job([&state] { return !save_installs(state); });
        Result<bool> saved = co_await std::move(job);
        if (saved && *saved) break;
        wait = std::min<std::chrono::milliseconds>(wait * 2, 300s);
    }
    state.installs_save_retrying.store(false);
}

}  // namespace

void keep_saving_installs(App& app, std::chrono::milliseconds first_wait) {
    if (app.state().installs_save_retrying.exchange(true)) return;
    app.runtime().spawn_task("installs save", [&app, first_wait] { return save_installs_until_saved(app, first_wait); });
}

std::vector<std::filesystem::path> recover_installs(AppState& state) {
    std::vector<std::filesystem::path> roots{resolve_install_root(state)};
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) {
            std::filesystem::path folder = std::filesystem::path(record.dir).lexically_normal();
            if (folder.filename().empty()) folder = folder.parent_path();
            // Games are placed as <install root>/<slug>: a record naming any other folder
            // (an edited .zorvane.json) makes its parent no install root of ours to sweep.
            if (!folder.is_absolute() || folder.filename() != slug) continue;
            std::filesystem::path parent = folder.parent_path();
            if (!parent.empty() && std::find(roots.begin(), roots.end(), parent) == roots.end()) roots.push_back(std::move(parent));
        }
    });
    std::vector<std::filesystem::path> swept;
    for (const auto& root : roots) {
        // A root that another user owns or others can change is neither recovered nor swept.
        std::error_code missing;
        beneath::Fd opened = beneath::open_dir(root, missing);
        if (!opened) continue;
        if (auto refused = check_install_root(opened.get(), root)) {
            std::fprintf(stderr, "[install] left alone: %s\n", refused->message.c_str());
            continue;
        }
        bool skipped = false;
        auto recovered = recover_placements(
            root,
            [&](const InstallRecord& record) {
                auto error = record_install(state, record);
                // The installed build's download is of no further use, as after any install.
                remove_partial_download(root, record.slug, json{{"id", record.build_id}});
                return error;
            },
            &skipped);
        // What the folders hold now (the records read before recovery may name the build
        // an undone placement took away).
        // Each game folder is judged as Play judges it: the whole path to it, and a link at
        // its own name followed to the folder it leads to. A look that fails says nothing
        // of the game: its listing stays as it is.
        for (const RecoveredInstall& game : recovered) {
            // The page is told once where the user's displaced files are, in the words it
            // has for an install that kept them.
            if (!game.kept.empty()) {
                json notice = json{{"kept", put_back_json(game.kept)}, {"slug", game.slug},
                                   {"title", game.record && !game.record->title.empty() ? game.record->title : game.slug}};
                state.startup_notices.with([&](std::vector<json>& notices) { notices.push_back(std::move(notice)); });
            }
            bool listed = false;
            if (game.record) {
                std::error_code error;
                std::string why;
                beneath::Fd folder = open_trusted_game_folder(game.record->dir, error, &why);
                listed = static_cast<bool>(folder);
                if (!folder && error.value() != EPERM && error.value() != ENOENT && error.value() != ENOTDIR) {
                    std::fprintf(stderr, "[install] left as listed: the game's folder %s %s\n",
                                 game.record->dir.c_str(), examine_failure_words(error).c_str());
                    continue;
                }
                if (!folder && error.value() == EPERM) {
                    // Refused, as the start refuses it: kept in installs.json, not shown.
                    std::fprintf(stderr, "[install] kept as listed, not shown: %s\n", why.c_str());
                    continue;
                }
            }
            if (listed) {
                (void)record_install(state, *game.record);
            } else if (state.installs.write([&](auto& installs) { return installs.erase(game.slug) > 0; })) {
                (void)save_installs(state);
            }
        }
        KeptFolders kept;
        if (!skipped && set_aside_leftovers(root, &kept)) swept.push_back(root);
        // A game folder an unfinished uninstall kept is back in its place: the game is
        // listed again, unless another folder of that game is.
        for (const auto& folder : kept.restored) {
            auto record = read_trusted_install_record(folder);
            if (!record) continue;
            const bool listed = state.installs.read([&](const auto& installs) { return installs.contains(record->slug); });
            if (!listed) (void)record_install(state, *record);
        }
        for (std::string& note : kept.notes) {
            json notice = json{{"title", "A game's folder was kept"}, {"text", std::move(note)}};
            state.startup_notices.with([&](std::vector<json>& notices) { notices.push_back(std::move(notice)); });
        }
    }
    return swept;
}

void delete_leftovers(const std::vector<std::filesystem::path>& roots) {
    for (const auto& root : roots) delete_set_aside(root);
}

Result<InstallRecord> find_install(const AppState& state, std::string_view slug) {
    auto record = state.installs.read([&](const auto& installs) -> std::optional<InstallRecord> {
        auto it = installs.find(std::string(slug));
        if (it == installs.end()) return std::nullopt;
        return it->second;
    });
    if (!record) return AppError{"not_installed", "This game isn't installed", 0};
    return std::move(*record);
}

}  // namespace zv
