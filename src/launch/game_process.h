// Starting a game's executable and waiting for it to end. The child is started directly
// (never through a shell) in a process group of its own, with standard input, output and
// error on /dev/null, no other inherited descriptor, every signal at its default action
// and none blocked. Its end is reported by a pidfd watched on the runtime's reactor, so a
// waiting game holds no thread.
#pragma once

#include "host/runtime.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zv {

// A started child: its process id and a pidfd of it (-1 when the kernel gave none). The
// descriptor is closed with the object; the process is never signalled by it.
class GameProcess {
public:
    GameProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    GameProcess(GameProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}
    GameProcess& operator=(GameProcess&&) = delete;
    GameProcess(const GameProcess&) = delete;
    ~GameProcess();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

private:
    pid_t pid_;
    int pidfd_;
};

struct GameLaunch {
    std::filesystem::path program;      // run with no arguments
    std::filesystem::path working_dir;
    std::vector<std::pair<std::string, std::string>> env_additions;  // over the launcher's own environment
    // An open folder to work in instead of `working_dir`: the child changes into this very
    // folder (fchdir), whatever its path names by then, and a relative `program` is taken
    // from it.
    int working_dir_fd = -1;
    std::string arg0;  // the program's name as the game sees it (empty: `program`)
};

// Starts the program; on failure sets `error` to the operating system's error.
std::optional<GameProcess> start_game_process(const GameLaunch& launch, std::error_code& error);

// Ends when the process has ended, and reaps it. A wait that cannot be watched on the
// reactor falls back to a job on the blocking pool.
Task<void> wait_for_game_exit(Runtime& runtime, const GameProcess& process);

}  // namespace zv
