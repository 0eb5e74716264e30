#include "launch/play_native.h"

#include "ground/json.h"
#include "ground/slug.h"
#include "host/app.h"
#include "download/download_queue.h"
#include "disk/beneath.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "disk/trust.h"
#include "launch/playtime.h"
#include "state/app_state.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zv {

namespace fs = std::filesystem;

namespace {

AppError game_error(const char* code, std::string message) { return AppError{code, std::move(message), 0}; }

// The program opened (as a path) beneath the game's folder, judged with its access list:
// reopened for reading through its descriptor, never by its path. A program that can't be
// read is judged by its mode bits alone.
bool program_is_trusted(int program, const struct stat& seen) {
    // Only a file or a folder is opened (a FIFO or a device is never opened to be judged).
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return !distrust_reason(seen);
    const std::string self = "/proc/self/fd/" + std::to_string(program);
    beneath::Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int failed = errno;
        return failed == EACCES && !distrust_reason(seen);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return false;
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
    const std::string shown = path_text(dir / exec);

    // The program is a file of the game's folder: an exec that is absolute or climbs out
    // of it (a record written before installations refused such builds) is never run.
    std::string rel;
    if (!beneath::split_relative(exec, rel) || rel.empty()) {
        return game_error("no_exec", "This build's file to run, " + exec + ", lies outside the game's folder " +
                                         path_text(dir) + ", so it is not run. Reinstall the game.");
    }
    const AppError missing{"missing", "The game files are missing. Use Verify files or reinstall.", 0};
    const auto untrusted = [&](const std::string& what) {
        return game_error("untrusted", what + " can be changed by other users or belongs to another user; reinstall the game in a folder of your own");
    };

    // Only what the user alone can change is run: the game's folder and the folder holding
    // it (a link at the game folder's name is followed and its target judged), then the
    // program's own folder and the program. Everything after the check goes through the
    // folders opened for it, so a folder renamed or replaced meanwhile changes nothing.
    std::error_code error;
    std::string why;
    beneath::Fd game = open_trusted_game_folder(dir, error, &why);
    if (!game) {
        if (error.value() == EPERM) return game_error("untrusted", why + "; reinstall it in a folder of your own");
        return missing;
    }
    beneath::Fd program = beneath::open_at(game.get(), rel, O_PATH, 0, error, beneath::Links::inside);
    if (!program) {
        // A link that leads out of the game's folder is not run; one that leads nowhere is
        // missing like any other file.
        struct stat anywhere {};
        if (error.value() == EXDEV && ::stat((dir / rel).c_str(), &anywhere) == 0) {
            return game_error("no_exec", "The file to run, " + shown + ", is a link that leads out of the game's folder " +
                                             path_text(dir) + ", so it is not run. Reinstall the game.");
        }
        return missing;
    }
    struct stat info {};
    if (::fstat(program.get(), &info) != 0 || S_ISLNK(info.st_mode)) return missing;
    if (!program_is_trusted(program.get(), info)) return untrusted("The file to run " + shown);

    // Working folder: the game's folder for a folder (which then fails to start), else the
    // program's own folder, opened beneath the game's folder.
    const std::size_t slash = rel.rfind('/');
    const bool in_top = S_ISDIR(info.st_mode) || slash == std::string::npos;
    beneath::Fd work = in_top ? beneath::Fd(::fcntl(game.get(), F_DUPFD_CLOEXEC, 0))
                              : beneath::open_at(game.get(), rel.substr(0, slash), O_RDONLY | O_DIRECTORY, 0, error,
                                                 beneath::Links::inside);
    if (!work) return missing;
    struct stat work_info {};
    if (::fstat(work.get(), &work_info) != 0) return missing;
    if (!in_top && distrust_reason(work.get(), work_info)) return untrusted("The folder " + path_text((dir / rel).parent_path()));
    const std::string leaf = S_ISDIR(info.st_mode) || slash == std::string::npos ? rel : rel.substr(slash + 1);
    const fs::path working_dir = in_top ? dir : (dir / rel).parent_path();
    journal_step("play-checked");

    GameLaunch launch{"./" + leaf, working_dir, {{"ZORVANE_LAUNCHER", "1"}, {"ZORVANE_GAME", slug}}, work.get(),
                      (dir / rel).string()};
    auto child = start_game_process(launch, error);
    if (!child) {
        // A file of no format the system starts (text without a "#!" line, a program made
        // for another system or processor) is named in words, not by its error number.
        if (error == std::errc::executable_format_error) {
            return game_error("launch_failed", "Couldn't start the game: " + shown + " isn't a program this system can run");
        }
        return game_error("launch_failed", "Couldn't start the game: " + io_error_text(error));
    }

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
