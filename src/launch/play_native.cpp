#include "launch/play_native.h"

#include "ground/json.h"
#include "ground/slug.h"
#include "host/app.h"
#include "installer/download_queue.h"
#include "installer/installs.h"
#include "installer/trust.h"
#include "launch/playtime.h"
#include "state/app_state.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace zv {

namespace fs = std::filesystem;

namespace {

AppError game_error(const char* code, std::string message) { return AppError{code, std::move(message), 0}; }

// The program is the user's own and nobody else can write to it, its access list counted.
bool program_is_trusted(const fs::path& program, const struct stat& seen) {
    beneath::Fd fd(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return false;
    return !distrust_reason(fd.get(), st);
}

}  // namespace

Result<void> play_game(App& app, std::string slug) {
    AppState& state = app.state();
    if (!is_valid_slug(slug)) return game_error("bad_slug", "Invalid game id");
    if (is_game_running(state, slug)) return game_error("already_running", "The game is already running");
    if (is_download_pending(state, slug)) return game_error("busy", "Wait for the download to finish");

    auto install = find_install(state, slug);
    if (!install) return install.error();
    std::string exec = install->exec;
    if (exec.empty()) {
        return game_error("no_exec", "This build doesn't say which file to run. Try Verify files or reinstall.");
    }
    std::replace(exec.begin(), exec.end(), '\\', '/');
    const fs::path dir(install->dir);
    const fs::path program = dir / exec;  // an absolute `exec` stands alone

    // Only what the user alone can change is run: the game's folder and the folder holding
    // it, and the program when it lies in the game's folder.
    const std::string untrusted = "The game's folder " + path_text(dir) +
                                  " can be changed by other users or belongs to another user; reinstall it in a folder of your own";
    if (auto why = game_folder_distrust(dir)) return game_error("untrusted", *why + "; reinstall it in a folder of your own");
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) {
        return game_error("missing", "The game files are missing. Use Verify files or reinstall.");
    }
    if (!program.lexically_relative(dir).empty() && *program.lexically_relative(dir).begin() != ".." &&
        !program_is_trusted(program, info)) {
        return game_error("untrusted", untrusted);
    }
    fs::path working_dir = dir;
    if (!S_ISDIR(info.st_mode) && program.has_parent_path()) working_dir = program.parent_path();

    std::error_code error;
    auto child = start_game_process({program, working_dir, {{"ZORVANE_LAUNCHER", "1"}, {"ZORVANE_GAME", slug}}}, error);
    if (!child) return game_error("launch_failed", "Couldn't start the game: " + io_error_text(error));

    const auto started = std::chrono::steady_clock::now();
    state.running.with([&](auto& running) { running[slug] = started; });
    app.emit(kGameRunningEvent, json{{"running", true}, {"slug", slug}});

    auto process = std::make_shared<GameProcess>(std::move(*child));
    app.runtime().spawn_task("game watcher", [&app, slug, process, started] {
        return watch_game_process(app, slug, process, started);
    });
    return {};
}

Task<void> watch_game_process(App& app, std::string slug, std::shared_ptr<GameProcess> child,
                              std::chrono::steady_clock::time_point started) {
    // The outcome of the wait (exit status, a failed wait) does not matter: the session
    // ends either way.
    auto waiting = wait_for_game_exit(app.runtime(), *child);
    co_await std::move(waiting);
    const std::uint64_t seconds = whole_seconds_since(started);
    auto recording = record_playtime(app, std::move(slug), seconds);
    co_await std::move(recording);
}

}  // namespace zv
