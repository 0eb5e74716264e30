#include "launch/play_native.h"

#include "ground/json.h"
#include "ground/unicode_text.h"
#include "ground/slug.h"
#include "host/app.h"
#include "download/download_queue.h"
#include "disk/beneath.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "disk/trust.h"
#include "launch/playtime.h"
#include "launch/running_games.h"
#include "disk/file_lock.h"
#include "state/app_state.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace zv {

namespace fs = std::filesystem;

namespace {

AppError game_error(const char* code, std::string message) { return AppError{code, std::move(message), 0}; }

// The program opened (as a path) beneath the game's folder, judged with its access list:
// reopened for reading through its descriptor, never by its path. A program that can't be
// read is judged by its mode bits alone. 0 when it passes, -1 when it does not, and the
// system's error when a look failed (which says nothing of who may change it).
int program_trust(int program, const struct stat& seen) {
    // Only a file or a folder is opened (a FIFO or a device is never opened to be judged).
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return distrust_reason(seen) ? -1 : 0;
    const std::string self = "/proc/self/fd/" + std::to_string(program);
    beneath::Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int failed = errno;
        if (failed != EACCES) return failed;
        return distrust_reason(seen) ? -1 : 0;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return -1;
    int unseen = 0;
    if (distrust_reason(fd.get(), st, unseen)) return -1;
    return unseen;
}

// The "#!" line's program of the script open (as a path) as `program`, when the file
// starts with one; empty otherwise (or when it can't be read).
std::string script_interpreter(int program) {
    const std::string self = "/proc/self/fd/" + std::to_string(program);
    beneath::Fd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char head[256];
    ssize_t n;
    do {
        n = ::read(file.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 2 || head[0] != '#' || head[1] != '!') return {};
    const std::string_view line(head + 2, static_cast<std::size_t>(n - 2));
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const std::size_t end = line.find_first_of(" \t\r\n", start);
    return utf8_lossy(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Why the program `program` (open as a path; `leaf` in the folder `work`, shown as
// `shown`, `info` as looked at) did not start with `error`: in words that say what is
// wrong, the system's own error otherwise.
AppError launch_failure(int program, int work, const std::string& leaf, const std::string& shown, const struct stat& info,
                        const std::error_code& error) {
    const auto failed = [](const std::string& why) { return AppError{"launch_failed", "Couldn't start the game: " + why, 0}; };
    // A file of no format the system starts (text without a "#!" line, a program made for
    // another system or processor) is named in words, not by its error number.
    if (error == std::errc::executable_format_error) return failed(shown + " isn't a program this system can run");
    if (S_ISDIR(info.st_mode)) return failed(shown + " is a folder, not a program. Try Verify files or reinstall.");
    if (error == std::errc::no_such_file_or_directory) {
        // The file is there (it was just looked at): what is missing is what it needs.
        const std::string interpreter = script_interpreter(program);
        if (!interpreter.empty()) return failed(shown + " starts with #!" + interpreter + ", which is not installed");
        return failed(shown + " needs a program loader or library that is not installed (" + io_error_text(error) + ")");
    }
    if (error == std::errc::permission_denied) {
        if (::faccessat(work, leaf.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
            struct statvfs disk {};
            if (::fstatvfs(work, &disk) == 0 && (disk.f_flag & ST_NOEXEC) != 0) {
                return failed(shown + " lies on a disk mounted with noexec, where no program may run; install the game on another disk");
            }
            if ((info.st_mode & 0111) == 0) {
                return failed(shown + " is not marked as a program (it has no execute permission). Try Verify files or reinstall.");
            }
            return failed(shown + " may not be run by this user (" + io_error_text(error) + ")");
        }
        const std::string interpreter = script_interpreter(program);
        if (!interpreter.empty()) return failed(shown + " starts with #!" + interpreter + ", which this user may not run");
    }
    return failed(shown + ": " + io_error_text(error));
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
    if (const int trust = program_trust(program.get(), info); trust < 0) {
        return untrusted("The file to run " + shown);
    } else if (trust > 0) {
        return game_error("launch_failed", "Couldn't start the game: " + shown + " " + examine_failure_words(errno_code(trust)));
    }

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
    if (!child) return launch_failure(program.get(), work.get(), leaf, shown, info, error);

    const auto started = std::chrono::steady_clock::now();
    state.running.with([&](auto& running) { running[slug] = started; });
    app.emit(kGameRunningEvent, json{{"running", true}, {"slug", slug}});

    // Written down while it runs, so that a launcher closed meanwhile keeps the session and
    // the next start knows the game runs. A child already gone is just watched to its end.
    NativeSession session{ProcessIdentity{child->pid(), 0, {}}, started};
    if (auto seen = identify_process(child->pid())) {
        session.process = *seen;
        state.native_sessions.with([&](auto& open) { open[slug] = session; });
        FileLock::NoWait no_wait_on_the_ui_thread;
        remember_running_game(state, slug, session);
    }
    auto process = std::make_shared<GameProcess>(std::move(*child));
    app.runtime().spawn_task("game watcher", [&app, slug, process, session] {
        return watch_game_process(app, slug, process, session);
    });
    return {};
}

Task<void> watch_game_process(App& app, std::string slug, std::shared_ptr<GameProcess> child, NativeSession session) {
    // The outcome of the wait (exit status, a failed wait) does not matter: the session
    // ends either way.
    auto waiting = wait_for_game_exit(app.runtime(), *child);
    co_await std::move(waiting);
    auto ending = end_native_session(app, std::move(slug), session);
    co_await std::move(ending);
}

}  // namespace zv
