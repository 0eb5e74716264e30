#include "launch/game_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace zv {

GameProcess::~GameProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

namespace {

// The launcher's environment without the names set in `additions`, then the additions.
std::vector<std::string> game_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [added, value] : additions) replaced = replaced || name == added;
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : additions) out.push_back(name + "=" + value);
    return out;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool has_exited(int pidfd) {
    pollfd poll_fd{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&poll_fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Completes when the pidfd turns readable (the process has ended). The reactor watches a
// duplicate of the descriptor, which it closes itself. An end that came before the wait
// was registered may have been seen by nobody, so the state is looked at once more after
// registering; the wait is then cancelled, which completes it at once.
struct ExitWait {
    asio::any_io_executor executor;
    int pidfd;

    template <class Handler>
    void operator()(Handler handler) const {
        auto completion_executor = asio::get_associated_executor(handler, executor);
        auto complete = [handler = std::move(handler)](std::error_code) mutable { std::move(handler)(); };
        const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (watched < 0) {
            asio::post(completion_executor, [complete = std::move(complete)]() mutable { complete({}); });
            return;
        }
        auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, watched);
        descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                               asio::bind_executor(completion_executor,
                                                   [descriptor, complete = std::move(complete)](std::error_code ec) mutable {
                                                       complete(ec);
                                                   }));
        if (has_exited(pidfd)) descriptor->cancel();
    }
};

void reap(const GameProcess& process) {
    siginfo_t info{};
    if (process.pidfd() >= 0) {
        while (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd()), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
        }
    } else {
        while (::waitpid(process.pid(), nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

std::optional<GameProcess> start_game_process(const GameLaunch& launch, std::error_code& error) {
    SpawnSetup setup;
    int failed = 0;
    const auto step = [&](int result) {
        if (failed == 0 && result != 0) failed = result;
    };

    sigset_t all_signals;
    sigfillset(&all_signals);
    // sigfillset leaves out the two real-time signals glibc keeps for itself (32 and 33),
    // and posix_spawn sets every signal missing from the default set to "ignored" in the
    // child, where exec keeps it so. Their bits are set directly (a sigset_t is a bit
    // array on Linux, bit n - 1 for signal n), so the game starts with every signal at
    // its default action.
    constexpr std::size_t kBitsPerWord = 8 * sizeof(unsigned long);
    auto* words = reinterpret_cast<unsigned long*>(&all_signals);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const auto bit = static_cast<std::size_t>(signal - 1);
        words[bit / kBitsPerWord] |= 1UL << (bit % kBitsPerWord);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    step(posix_spawnattr_setsigdefault(&setup.attributes, &all_signals));
    step(posix_spawnattr_setsigmask(&setup.attributes, &no_signals));
    step(posix_spawnattr_setpgroup(&setup.attributes, 0));
    step(posix_spawnattr_setflags(&setup.attributes,
                                  POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));

    step(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0));
    if (launch.working_dir_fd >= 0) {
        step(posix_spawn_file_actions_addfchdir_np(&setup.actions, launch.working_dir_fd));
    } else {
        step(posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_dir.c_str()));
    }
    step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (failed != 0) {
        error = std::error_code(failed, std::system_category());
        return std::nullopt;
    }

    // An absolute program path: the child changes its folder before it executes (a
    // relative one names a file of the open working folder).
    std::error_code absolute_error;
    const std::filesystem::path program =
        launch.working_dir_fd >= 0 ? launch.program : std::filesystem::absolute(launch.program, absolute_error);
    if (absolute_error) {
        error = absolute_error;
        return std::nullopt;
    }

    std::vector<std::string> environment = game_environment(launch.env_additions);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    std::string name_text = launch.arg0.empty() ? program_text : launch.arg0;
    char* argv[] = {name_text.data(), nullptr};

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv, envp.data());
    if (result != 0) {
        error = std::error_code(result, std::system_category());
        return std::nullopt;
    }
    error.clear();
    // The child is not reaped before this (only its own watcher does that), so the pid
    // still names it.
    // (glibc 2.36's <sys/pidfd.h> lacks C linkage in C++: the system call is made directly.)
    return GameProcess(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Task<void> wait_for_game_exit(Runtime& runtime, const GameProcess& process) {
    if (process.pidfd() >= 0) {
        try {
            auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
                ExitWait{runtime.executor(), process.pidfd()}, asio::use_awaitable);
            co_await std::move(waiting);
        } catch (const std::exception&) {
            // The reactor could not take the descriptor: the blocking wait below takes over.
        }
    }
    if (process.pidfd() < 0 || !has_exited(process.pidfd())) {
        const pid_t pid = process.pid();
        const int pidfd = process.pidfd();
        auto job = runtime.spawn_blocking_job([pid, pidfd] {
            siginfo_t info{};
            if (pidfd >= 0) {
                // Readable once the process has ended, a child or not (a game an earlier
                // launcher started is no child of this one).
                pollfd ended{pidfd, POLLIN, 0};
                while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
                }
            } else {
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
                }
            }
        });
        auto outcome = co_await std::move(job);
        (void)outcome;
    }
    reap(process);
}

}  // namespace zv
