// Native and web play sessions through the application double: every refusal of
// play_game in its order, the probe game of the fixtures reporting how it was started,
// working folders, two games at once, a game that forks and leaves, and the web-game
// window's settings, its data folders, link checks, bringing forward and session end.
#include "cache/json_cache.h"
#include "launch/play_native.h"
#include "launch/play_web.h"

#include "placement/journal.h"
#include "launch/playtime.h"
#include "launch/running_games.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::TempDir;
using testing::read_text;
using testing::run_task;

namespace fs = std::filesystem;

const fs::path kProbeGame = fs::path(ZV_DEFAULT_FIXTURES_DIR) / "builds" / "sample-probe.sh";

struct PlayEnv {
    PlayEnv() { app.manage_state(FakeApp::make_state(dir.path())); }
    AppState& state() { return app.state(); }

    // Records an install of `slug` in dir/games/<slug> whose record names `exec`.
    fs::path install(const std::string& slug, const std::string& exec) {
        const fs::path folder = dir.path() / "games" / slug;
        fs::create_directories(folder);
        InstallRecord record;
        record.slug = slug;
        record.title = slug;
        record.exec = exec;
        record.dir = folder.string();
        state().installs.write([&](auto& installs) { installs[slug] = record; });
        return folder;
    }

    // Puts the probe game at `folder`/`name`, running for `seconds`.
    static fs::path place_probe(const fs::path& folder, const std::string& name, int seconds) {
        fs::create_directories(folder);
        const fs::path target = folder / name;
        fs::copy_file(kProbeGame, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms(0755));
        std::ofstream(folder / "probe-seconds") << seconds << "\n";
        return target;
    }

    TempDir dir;
    FakeApp app;
};

std::optional<AppError> refusal(const Result<void>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// The probe's report as key -> value, once it has been written.
std::map<std::string, std::string> probe_report(const fs::path& folder) {
    const fs::path file = folder / "probe-report.txt";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The "game://running" payloads of `slug`, in order.
std::vector<json> running_events(FakeApp& app, const std::string& slug) {
    std::vector<json> out;
    for (const auto& event : app.events_named("game://running"))
        if (event.payload["slug"] == slug) out.push_back(event.payload);
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whole seconds the test has seen pass since `start`: an upper bound of any session that
// began after it.
std::uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

bool session_ended(FakeApp& app, const std::string& slug) {
    const auto events = running_events(app, slug);
    return !events.empty() && events.back()["running"] == false;
}

TEST(PlayGame, RefusesInOrderAndChangesNothing) {
    PlayEnv env;
    const fs::path ready = env.install("ready", "game.sh");
    PlayEnv::place_probe(ready, "game.sh", 0);
    env.install("no-exec", "");
    env.install("gone", "bin\\game.sh");
    const fs::path dangling = env.install("dangling", "link.sh");
    fs::create_symlink(dangling / "nowhere.sh", dangling / "link.sh");
    const fs::path plain = env.install("plain", "game.sh");
    std::ofstream(plain / "game.sh") << "#!/bin/sh\nexit 0\n";
    fs::permissions(plain / "game.sh", fs::perms(0644));
    const fs::path folder = env.install("folder", "data");
    fs::create_directories(folder / "data");
    // A script whose "#!" program is not installed: the file is there, its program is not.
    const fs::path shebang = env.install("shebang", "bin/start.sh");
    fs::create_directories(shebang / "bin");
    std::ofstream(shebang / "bin" / "start.sh") << "#! /opt/zv-missing/bin/wish -f\nexit 0\n";
    fs::permissions(shebang / "bin" / "start.sh", fs::perms(0755));
    // Files with execute bits that the system can't start: text without a "#!" line (what
    // a disk keeping no modes offers as a program), and an empty file.
    const fs::path readme = env.install("readme", "README.txt");
    std::ofstream(readme / "README.txt") << "Unpack and run game.sh\n";
    const fs::path empty = env.install("empty", "bin/game");
    fs::create_directories(empty / "bin");
    std::ofstream(empty / "bin" / "game").flush();
    for (const fs::path& file : {readme / "README.txt", empty / "bin" / "game"}) fs::permissions(file, fs::perms(0755));
    env.state().running.with([](auto& running) { running["ready"] = std::chrono::steady_clock::now(); });
    env.install("queued", "game.sh");
    env.install("paused", "game.sh");
    env.state().downloads.with([](DownloadQueue& downloads) {
        downloads.queue.push_back({"queued", "Queued", "1.0", json::object(), std::make_shared<DownloadControl>()});
        auto paused = std::make_shared<DownloadControl>();
        paused->paused = true;
        downloads.queue.push_back({"paused", "Paused", "1.0", json::object(), paused});
    });
    env.install("active", "game.sh");
    env.state().downloads.with([](DownloadQueue& downloads) {
        downloads.active = ActiveDownload{"active", std::make_shared<DownloadControl>()};
    });

    struct Case {
        std::string slug;
        std::string code;
        std::string message;
    };
    const std::string bad_slug = "Invalid game id";
    const Case cases[] = {
        {"Ready", "bad_slug", bad_slug},
        {"re ady", "bad_slug", bad_slug},
        {"re.ady", "bad_slug", bad_slug},
        {"", "bad_slug", bad_slug},
        {std::string(101, 'a'), "bad_slug", bad_slug},
        {"ready", "already_running", "The game is already running"},
        {"queued", "busy", "Wait for the download to finish"},
        {"paused", "busy", "Wait for the download to finish"},
        {"active", "busy", "Wait for the download to finish"},
        {"elsewhere", "not_installed", "This game isn't installed"},
        {"no-exec", "no_exec", "This build doesn't say which file to run. Try Verify files or reinstall."},
        {"gone", "missing", "The game files are missing. Use Verify files or reinstall."},
        {"dangling", "missing", "The game files are missing. Use Verify files or reinstall."},
        {"plain", "launch_failed", "Couldn't start the game: " + (plain / "game.sh").string() +
                                       " is not marked as a program (it has no execute permission). Try Verify files or reinstall."},
        {"folder", "launch_failed", "Couldn't start the game: " + (folder / "data").string() + " is a folder, not a program. Try Verify files or reinstall."},
        {"shebang", "launch_failed", "Couldn't start the game: " + (shebang / "bin" / "start.sh").string() +
                                         " starts with #!/opt/zv-missing/bin/wish, which is not installed"},
        {"readme", "launch_failed", "Couldn't start the game: " + (readme / "README.txt").string() + " isn't a program this system can run"},
        {"empty", "launch_failed", "Couldn't start the game: " + (empty / "bin" / "game").string() + " isn't a program this system can run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(refusal(play_game(env.app, c.slug)), (AppError{c.code, c.message, 0}));
    }
    EXPECT_TRUE(env.app.events().empty());
    EXPECT_EQ(env.state().running.copy().size(), 1u);
    EXPECT_FALSE(fs::exists(ready / "probe-report.txt"));
}

// A game on a disk mounted with noexec is refused by the system with a permission error:
// the words say where the fault lies.
TEST(PlayGame, AGameOnANoexecDiskSaysSo) {
    PlayEnv env;
    const fs::path game = env.install("noexec", "game.sh");
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o noexec,size=1m none '" + game.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "needs root to mount a noexec tmpfs";
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)!std::system(("umount '" + at.string() + "'").c_str()); }
    } unmount{game};
    ::chmod(game.c_str(), 0755);
    PlayEnv::place_probe(game, "game.sh", 0);
    EXPECT_EQ(refusal(play_game(env.app, "noexec")),
              (AppError{"launch_failed", "Couldn't start the game: " + (game / "game.sh").string() +
                                             " lies on a disk mounted with noexec, where no program may run; install the game on another disk",
                        0}));
    EXPECT_FALSE(is_game_running(env.state(), "noexec"));
}

TEST(PlayGame, ProbeGameStartsAloneWithTheFixedEnvironmentAndEndsItsSession) {
    PlayEnv env;
    const fs::path game = env.install("probe", "bin\\probe.sh");
    PlayEnv::place_probe(game / "bin", "probe.sh", 1);

    // What a game must not inherit from the launcher: an ignored SIGPIPE, a blocked
    // signal and a descriptor without close-on-exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    const int leak = ::open("/dev/null", O_RDONLY);

    const auto before_start = std::chrono::steady_clock::now();
    const auto started = play_game(env.app, "probe");

    ::close(leak);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(started.ok()) << started.error().message;

    EXPECT_TRUE(is_game_running(env.state(), "probe"));
    ASSERT_EQ(env.app.events_named("game://running").size(), 1u);
    EXPECT_EQ(env.app.events_named("game://running")[0].text, R"({"running":true,"slug":"probe"})");
    EXPECT_EQ(refusal(play_game(env.app, "probe")), (AppError{"already_running", "The game is already running", 0}));

    auto report = probe_report(game / "bin");
    EXPECT_EQ(report["launcher"], "1");
    EXPECT_EQ(report["game"], "probe");
    EXPECT_EQ(report["path"], std::getenv("PATH"));
    EXPECT_EQ(report["args"], "0");
    EXPECT_EQ(fs::path(report["cwd"]), fs::canonical(game / "bin"));
    EXPECT_EQ(report["pgid"], report["pid"]);
    EXPECT_EQ(report["stdin"], "/dev/null");
    EXPECT_EQ(report["stdout"], "/dev/null");
    EXPECT_EQ(report["stderr"], "/dev/null");
    EXPECT_EQ(report["stdin_read"], "eof");
    EXPECT_EQ(report["fds"], "0 1 2 3 ");  // 3 is the listing's own
    EXPECT_EQ(report["SigBlk"], "0000000000000000");
    EXPECT_EQ(report["SigIgn"], "0000000000000000");

    ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "probe"); }));
    const auto passed = seconds_since(before_start);
    const json end = running_events(env.app, "probe").back();
    // The probe sleeps a second; a busy machine only makes the session longer.
    EXPECT_GE(end["seconds"].get<std::uint64_t>(), 1u);
    EXPECT_LE(end["seconds"].get<std::uint64_t>(), passed);
    EXPECT_FALSE(is_game_running(env.state(), "probe"));
    // Signed out: the seconds wait in the pending file.
    ASSERT_TRUE(wait_until([&] { return !env.app.events_named("library://changed").empty(); }));
    EXPECT_EQ(load_pending_playtime(env.state().data_dir / kPendingPlaytimeFile),
              (PendingPlaytimeMap{{"probe", end["seconds"].get<std::uint64_t>()}}));
    // The process was reaped.
    EXPECT_FALSE(fs::exists("/proc/" + report["pid"]));
}

TEST(PlayGame, WorkingFolderFollowsTheExecutablesPlace) {
    PlayEnv env;
    struct Case {
        std::string slug;
        std::string exec;
        fs::path placed_in;  // relative to the install folder
    };
    const Case cases[] = {
        {"nested", "bin\\probe.sh", "bin"},
        {"bare", "probe.sh", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        const fs::path folder = env.install(c.slug, c.exec);
        const fs::path where = folder / c.placed_in;
        PlayEnv::place_probe(where, "probe.sh", 0);
        ASSERT_TRUE(play_game(env.app, c.slug).ok());
        EXPECT_EQ(fs::path(probe_report(where)["cwd"]), fs::canonical(where));
        ASSERT_TRUE(wait_until([&] { return session_ended(env.app, c.slug); }));
    }
}

// Clears the step hook when the test ends, whatever way it ends.
struct StepHook {
    explicit StepHook(journal_testing::StepHook hook) { journal_testing::set_step_hook(std::move(hook)); }
    ~StepHook() { journal_testing::set_step_hook(nullptr); }
};

TEST(PlayGame, NeverRunsAProgramOutsideTheGamesFolder) {
    PlayEnv env;
    TempDir elsewhere;
    const fs::path outside = PlayEnv::place_probe(elsewhere.path() / "tools", "probe.sh", 0);
    const fs::path games = env.dir.path() / "games";
    const std::string climbing = outside.lexically_relative(games / "climbs").generic_string();
    ASSERT_TRUE(climbing.starts_with("../"));
    struct Case {
        std::string slug;
        std::string exec;
        std::string link;  // when set, `exec` is a link in the game's folder to this
        std::string says;
    };
    const Case cases[] = {
        {"absolute", outside.string(), "", "lies outside the game's folder"},
        {"climbs", climbing, "", "lies outside the game's folder"},
        {"backslashes", "..\\..\\x\\probe.sh", "", "lies outside the game's folder"},
        {"hidden-climb", "bin/../../climbs/probe.sh", "", "lies outside the game's folder"},
        {"link-absolute", "run.sh", outside.string(), "is a link that leads out of the game's folder"},
        {"link-climbs", "bin/run.sh", "../" + outside.lexically_relative(games / "link-climbs").generic_string(),
         "is a link that leads out of the game's folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        const fs::path folder = env.install(c.slug, c.exec);
        if (!c.link.empty()) {
            fs::create_directories((folder / c.exec).parent_path());
            fs::create_symlink(c.link, folder / c.exec);
        }
        auto refused = refusal(play_game(env.app, c.slug));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, "no_exec");
        EXPECT_NE(refused->message.find(c.says), std::string::npos) << refused->message;
        if (!c.link.empty()) { EXPECT_NE(refused->message.find((folder / c.exec).string()), std::string::npos) << refused->message; }
    }
    EXPECT_TRUE(env.app.events().empty());
    EXPECT_TRUE(env.state().running.copy().empty());
    std::this_thread::sleep_for(100ms);  // a program started by mistake would have written by now
    EXPECT_FALSE(fs::exists(elsewhere.path() / "tools" / "probe-report.txt"));
}

TEST(PlayGame, AnswersMissingWhenTheGameFolderOrItsProgramIsNotThere) {
    PlayEnv env;
    const fs::path games = env.dir.path() / "games";
    env.install("deleted", "probe.sh");
    fs::remove_all(games / "deleted");
    env.install("no-program", "bin/probe.sh");
    const fs::path dangling = env.install("dangling", "probe.sh");
    fs::remove_all(dangling);
    fs::create_symlink(env.dir.path() / "unplugged-disk" / "game", dangling);
    const fs::path file = env.install("a-file", "probe.sh");
    fs::remove_all(file);
    std::ofstream(file) << "not a folder";
    env.install("no-root", "probe.sh");
    env.state().installs.write([&](auto& installs) { installs["no-root"].dir = (env.dir.path() / "gone" / "no-root").string(); });

    for (const char* slug : {"deleted", "no-program", "dangling", "a-file", "no-root"}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(refusal(play_game(env.app, slug)),
                  (AppError{"missing", "The game files are missing. Use Verify files or reinstall.", 0}));
    }
    EXPECT_TRUE(env.app.events().empty());
}

TEST(PlayGame, AGameFolderThatIsALinkIsJudgedByItsTarget) {
    PlayEnv env;
    TempDir other_disk;
    const fs::path games = env.dir.path() / "games";
    const fs::path own = other_disk.path() / "Own Game";
    PlayEnv::place_probe(own, "probe.sh", 0);
    const fs::path open = other_disk.path() / "Open Game";
    PlayEnv::place_probe(open, "probe.sh", 0);
    fs::permissions(open, fs::perms(0777));

    fs::remove_all(env.install("linked", "probe.sh"));
    fs::create_symlink(own, games / "linked");
    fs::remove_all(env.install("linked-open", "probe.sh"));
    fs::create_symlink(open, games / "linked-open");

    ASSERT_TRUE(play_game(env.app, "linked").ok());
    EXPECT_EQ(fs::path(probe_report(own)["cwd"]), fs::canonical(own));
    ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "linked"); }));

    auto refused = refusal(play_game(env.app, "linked-open"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "untrusted");
    EXPECT_FALSE(fs::exists(open / "probe-report.txt"));
}

TEST(PlayGame, RunsWhatWasCheckedWhenAFolderIsReplacedBeforeTheStart) {
    struct Case {
        const char* name;
        fs::path renamed;  // relative to the temporary folder
    };
    const Case cases[] = {
        {"the install folder", "games"},
        {"the game's folder", "games/swap"},
        {"the program's folder", "games/swap/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayEnv env;
        const fs::path folder = env.install("swap", "bin/probe.sh");
        PlayEnv::place_probe(folder / "bin", "probe.sh", 0);
        const fs::path renamed = env.dir.path() / c.renamed;
        const fs::path moved = renamed.string() + "-moved";
        const fs::path marker = env.dir.path() / "impostor-ran";
        int seen = 0;
        StepHook hook([&](std::string_view step) {
            if (step != "play-checked" || seen++ != 0) return;
            // Another program, under the same path, in folders that look just as trusted.
            fs::rename(renamed, moved);
            fs::create_directories(folder / "bin");
            std::ofstream(folder / "bin" / "probe.sh") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
            fs::permissions(folder / "bin" / "probe.sh", fs::perms(0755));
        });
        ASSERT_TRUE(play_game(env.app, "swap").ok());
        EXPECT_EQ(seen, 1);
        const fs::path real_bin = moved / (folder / "bin").lexically_relative(renamed);
        EXPECT_EQ(fs::path(probe_report(real_bin)["cwd"]), fs::canonical(real_bin));
        ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "swap"); }));
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST(PlayGame, TwoGamesRunAtOnceAndAGameThatForksEndsWhenItsOwnProcessEnds) {
    PlayEnv env;
    // The two probes stay until the test ends them.
    const fs::path first = env.install("first", "probe.sh");
    PlayEnv::place_probe(first, "probe.sh", 600);
    const fs::path second = env.install("second", "probe.sh");
    PlayEnv::place_probe(second, "probe.sh", 600);
    // Starts a helper that lives on, and leaves at once.
    const fs::path leaving = env.install("leaving", "start.sh");
    std::ofstream(leaving / "start.sh") << "#!/bin/sh\nsleep 600 &\necho $! > helper.pid.part\nmv helper.pid.part helper.pid\nexit 0\n";
    fs::permissions(leaving / "start.sh", fs::perms(0755));
    std::vector<pid_t> left_running;  // what to kill at the end: groups as negative ids
    struct Cleanup {
        std::vector<pid_t>& targets;
        ~Cleanup() {
            for (pid_t target : targets) ::kill(target, SIGKILL);
        }
    } cleanup{left_running};

    const auto before_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(play_game(env.app, "first").ok());
    ASSERT_TRUE(play_game(env.app, "second").ok());
    ASSERT_TRUE(play_game(env.app, "leaving").ok());
    EXPECT_EQ(env.state().running.copy().size(), 3u);
    const pid_t first_pid = std::stoi(probe_report(first)["pid"]);
    const pid_t second_pid = std::stoi(probe_report(second)["pid"]);
    left_running = {-first_pid, -second_pid};

    // The game's own process ended; the helper it started still runs.
    ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "leaving"); }));
    const json left = running_events(env.app, "leaving").back();
    EXPECT_LE(left["seconds"].get<std::uint64_t>(), seconds_since(before_start));
    ASSERT_TRUE(wait_until([&] { return fs::exists(leaving / "helper.pid"); }));
    pid_t helper = 0;
    std::ifstream(leaving / "helper.pid") >> helper;
    ASSERT_GT(helper, 0);
    left_running.push_back(helper);
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper lives on";
    EXPECT_TRUE(is_game_running(env.state(), "first"));
    EXPECT_TRUE(is_game_running(env.state(), "second"));

    // Each of the two ends on its own (a game runs in a process group of its own).
    ASSERT_EQ(::kill(-first_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "first"); }));
    EXPECT_TRUE(is_game_running(env.state(), "second"));
    EXPECT_FALSE(session_ended(env.app, "second"));
    ASSERT_EQ(::kill(-second_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return session_ended(env.app, "second"); }));
    for (const char* slug : {"first", "second"}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(running_events(env.app, slug).size(), 2u);
        EXPECT_LE(running_events(env.app, slug).back()["seconds"].get<std::uint64_t>(), seconds_since(before_start));
    }
    EXPECT_TRUE(env.state().running.copy().empty());
}

// A launcher closed while a native game runs keeps that session: its seconds up to the
// close wait as pending playtime; the next start shows the game running (Play starts no
// second copy) and, once the game ends, records the seconds from the close to its end and
// forgets it.
TEST(PlayGame, ALauncherClosedWithAGameRunningKeepsTheSessionAndKnowsTheGameAtTheNextStart) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path folder = dir.path() / "games" / "demo";
    PlayEnv::place_probe(folder, "probe.sh", 600);
    const auto install = [&](AppState& state) {
        InstallRecord record;
        record.slug = record.title = "demo";
        record.exec = "probe.sh";
        record.dir = folder.string();
        state.installs.write([&](auto& installs) { installs["demo"] = record; });
    };
    pid_t game = 0;
    struct Cleanup {
        pid_t& game;
        ~Cleanup() {
            if (game > 0) ::kill(-game, SIGKILL);
        }
    } cleanup{game};
    const auto before_start = std::chrono::steady_clock::now();
    {
        FakeApp first;
        first.manage_state(FakeApp::make_state(dir.path()));
        install(first.state());
        ASSERT_TRUE(play_game(first, "demo").ok());
        game = std::stoi(probe_report(folder)["pid"]);
        EXPECT_TRUE(fs::exists(data / "running-games.json"));
        // Played for a second at least, then the launcher closes (the game runs on).
        std::this_thread::sleep_for(1100ms);
        keep_native_sessions_at_exit(first.state());
    }
    const auto played = load_pending_playtime(data / "pending-playtime.json");
    ASSERT_TRUE(played);
    ASSERT_TRUE(played->contains("demo"));
    EXPECT_GE(played->at("demo"), 1u);
    EXPECT_LE(played->at("demo"), seconds_since(before_start));
    EXPECT_EQ(::kill(game, 0), 0) << "the game runs on";

    FakeApp next;
    next.manage_state(FakeApp::make_state(dir.path()));
    install(next.state());
    resume_running_games(next);
    EXPECT_TRUE(is_game_running(next.state(), "demo"));
    EXPECT_EQ(refusal(play_game(next, "demo")), (AppError{"already_running", "The game is already running", 0}));

    // Its end is seen: the session ends, its seconds from the close are kept, and the game
    // leaves the file.
    const auto before_end = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(::kill(-game, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return session_ended(next, "demo"); }));
    game = 0;
    const json ended = running_events(next, "demo").back();
    EXPECT_GE(ended["seconds"].get<std::uint64_t>(), 1u);
    EXPECT_LE(ended["seconds"].get<std::uint64_t>(), seconds_since(before_start));
    ASSERT_TRUE(wait_until([&] { return !fs::exists(data / "running-games.json"); }));
    EXPECT_FALSE(is_game_running(next.state(), "demo"));
    const auto after = load_pending_playtime(data / "pending-playtime.json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("demo"), played->at("demo") + ended["seconds"].get<std::uint64_t>());
    (void)before_end;
}

// A game an earlier launcher wrote down is running at the next start only while its very
// process runs: the same id with another start (the id reused by another process) or an
// id that names no process is not running, and leaves the file.
TEST(PlayGame, AnEarlierGameIsRunningOnlyWhileItsVeryProcessRuns) {
    PlayEnv env;
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    struct Cleanup {
        pid_t pid;
        ~Cleanup() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } cleanup{sleeper};
    std::optional<ProcessIdentity> alive;
    ASSERT_TRUE(wait_until([&] { return (alive = identify_process(sleeper)).has_value(); }));
    const pid_t ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const struct {
        const char* slug;
        ProcessIdentity process;
        bool running;
    } cases[] = {
        {"still-running", *alive, true},
        {"id-reused", ProcessIdentity{alive->pid, alive->start + 1, alive->boot}, false},
        {"other-boot", ProcessIdentity{alive->pid, alive->start, "another-boot"}, false},
        {"ended", ProcessIdentity{ended, alive->start, alive->boot}, false},
    };
    const auto counted = std::chrono::steady_clock::now();
    for (const auto& c : cases) remember_running_game(env.state(), c.slug, NativeSession{c.process, counted});
    resume_running_games(env.app);
    const auto kept = load_running_games(env.state());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(is_game_running(env.state(), c.slug), c.running);
        EXPECT_EQ(kept.contains(c.slug), c.running);
    }
}

// ---- browser games -----------------------------------------------------------------------

TEST(PlayWeb, RefusesBadSlugsAndLinksThatAreNotWebAddresses) {
    PlayEnv env;
    struct Case {
        std::string slug;
        std::string url;
        std::string code;
    };
    const Case cases[] = {
        {"Game", "https://play.example.com/", "bad_slug"},
        {"", "https://play.example.com/", "bad_slug"},
        {"game", "ftp://play.example.com/", "bad_url"},
        {"game", "file:///etc/passwd", "bad_url"},
        {"game", "javascript:alert(1)", "bad_url"},
        {"game", "zimg://localhost/00", "bad_url"},
        {"game", "/game/index.html", "bad_url"},
        {"game", "", "bad_url"},
        {"game", "https://", "bad_url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = run_task(env.app, play_web(env.app, c.slug, "Game", c.url));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.code == "bad_slug" ? "Invalid game id" : "Invalid play link");
    }
    EXPECT_TRUE(env.app.built_web_windows().empty());
    EXPECT_TRUE(env.app.events().empty());
}

TEST(PlayWeb, OpensOneWindowPerGameAndRecordsTheSessionWhenItIsDestroyed) {
    PlayEnv env;
    const auto before_open = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_task(env.app, play_web(env.app, "lantern", "Lantern Orbit", "HTTPS://Play.Example.com/lantern/")).ok());
    ASSERT_EQ(env.app.built_web_windows().size(), 1u);
    const WebGameWindowSettings built = env.app.built_web_windows()[0];
    EXPECT_EQ(built.label, "play-lantern");
    EXPECT_EQ(built.title, "Lantern Orbit - Zorvane Games");
    EXPECT_EQ(built.url, "https://play.example.com/lantern/");
    EXPECT_EQ(built.width, 1280);
    EXPECT_EQ(built.height, 800);
    EXPECT_EQ(built.min_width, 480);
    EXPECT_EQ(built.min_height, 360);
    EXPECT_EQ(built.background, (std::array<std::uint8_t, 4>{10, 12, 16, 255}));
    EXPECT_EQ(built.data_dir, env.state().data_dir / "web-games" / "lantern");
    EXPECT_EQ(built.cache_dir, env.state().cache_dir / "web-games" / "lantern");
    EXPECT_TRUE(is_game_running(env.state(), "lantern"));
    EXPECT_EQ(env.app.events_named("game://running")[0].text, R"({"running":true,"slug":"lantern"})");

    // Open: brought forward, nothing new; the running web session also blocks a native start.
    ASSERT_TRUE(run_task(env.app, play_web(env.app, "lantern", "Other", "https://other.example.com/")).ok());
    EXPECT_EQ(env.app.built_web_windows().size(), 1u);
    EXPECT_EQ(env.app.web_window_raises("play-lantern"), 1);
    EXPECT_EQ(env.app.events_named("game://running").size(), 1u);
    EXPECT_EQ(refusal(play_game(env.app, "lantern")), (AppError{"already_running", "The game is already running", 0}));

    // Events other than the destruction end nothing.
    for (auto event : {WebGameWindowEvent::close_requested, WebGameWindowEvent::resized, WebGameWindowEvent::focus_changed})
        ASSERT_TRUE(env.app.send_web_window_event("play-lantern", event));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(is_game_running(env.state(), "lantern"));

    ASSERT_TRUE(env.app.send_web_window_event("play-lantern", WebGameWindowEvent::destroyed));
    ASSERT_TRUE(env.app.wait_for_events("game://running", 2));
    const json end = env.app.events_named("game://running")[1].payload;
    EXPECT_EQ(end["running"], false);
    EXPECT_EQ(end["slug"], "lantern");
    EXPECT_LE(end["seconds"].get<std::uint64_t>(), seconds_since(before_open));
    EXPECT_FALSE(is_game_running(env.state(), "lantern"));

    // Closed: the next call opens a new window; an empty title keeps the suffix.
    ASSERT_TRUE(run_task(env.app, play_web(env.app, "lantern", "", "http://play.example.com/")).ok());
    ASSERT_EQ(env.app.built_web_windows().size(), 2u);
    EXPECT_EQ(env.app.built_web_windows()[1].title, " - Zorvane Games");
}

TEST(PlayWeb, TheHandlerMeasuresTheSessionAtTheWindowsEnd) {
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    struct Case {
        const char* name;
        WebGameWindowEvent event;
        std::chrono::milliseconds open_for;
        std::optional<std::uint64_t> seconds;  // the session's end as "game://running" reports it
        json pending;                          // the pending file afterwards (signed out), null: none
    };
    const Case cases[] = {
        {"closed after 90.4 s", WebGameWindowEvent::destroyed, 90400ms, 90, {{"lantern", 90}}},
        {"closed within a second", WebGameWindowEvent::destroyed, 999ms, 0, nullptr},
        {"a clock reading before the start", WebGameWindowEvent::destroyed, -5000ms, 0, nullptr},
        {"a close request ends nothing", WebGameWindowEvent::close_requested, 90400ms, std::nullopt, nullptr},
        {"open when the launcher quits", WebGameWindowEvent::app_exiting, 90400ms, std::nullopt, {{"lantern", 90}}},
        {"open for under a second when it quits", WebGameWindowEvent::app_exiting, 999ms, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayEnv env;
        env.state().running.with([&](auto& running) { running["lantern"] = start; });

        on_web_game_window_event(env.app, "lantern", start, c.event, start + c.open_for);

        const fs::path file = env.state().data_dir / kPendingPlaytimeFile;
        if (c.event == WebGameWindowEvent::app_exiting) {
            // On the way out: done before the handler returns, with no event and no task.
            EXPECT_FALSE(is_game_running(env.state(), "lantern"));
            EXPECT_EQ(read_json_file(file).value_or(json()), c.pending);
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(env.app.events().empty());
            continue;
        }
        if (!c.seconds) {
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(is_game_running(env.state(), "lantern"));
            EXPECT_TRUE(env.app.events().empty());
            continue;
        }
        ASSERT_TRUE(env.app.wait_for_events("game://running", 1));
        EXPECT_EQ(env.app.events_named("game://running")[0].payload,
                  (json{{"running", false}, {"seconds", *c.seconds}, {"slug", "lantern"}}));
        if (*c.seconds > 0) { ASSERT_TRUE(env.app.wait_for_events("library://changed", 1)); }
        EXPECT_EQ(read_json_file(file).value_or(json()), c.pending);
    }
}

// A browser game's website data and caches go to "web-games/<slug>" in the data and cache
// folders, made (or tightened, when an older launcher left them open) 0700 beneath the judged
// folder; one of the user's own that others could change is set aside whole and made afresh.
// Anything else in their way, or a folder failing the rule, leaves the game playing with
// nothing kept, nothing made beneath what failed, and the player told at every play, in the
// game's window and on the page, naming the folder.
TEST(PlayWeb, KeepsAGamesDataInItsOwnClosedFoldersOrNowhere) {
    enum class Plant { nothing, open_folders, writable_web_games, writable_game, data_link, cache_slug_link, data_file,
                       data_open_to_all };
    struct Case {
        const char* name;
        Plant plant;
        const char* refused;  // the folder the notice names, under the test's folder; null: kept
        const char* why;
        const char* set_aside;  // the folder set aside at the first play, under the test's folder
    };
    const Case cases[] = {
        {"fresh", Plant::nothing, nullptr, nullptr, nullptr},
        {"folders an older launcher left open", Plant::open_folders, nullptr, nullptr, nullptr},
        {"web-games others can write", Plant::writable_web_games, nullptr, nullptr, "data/web-games"},
        {"the game's cache folder others can write", Plant::writable_game, nullptr, nullptr, "cache/web-games/lantern"},
        {"a link in place of web-games", Plant::data_link, "data/web-games", "is a symbolic link", nullptr},
        {"a link in place of the game's cache", Plant::cache_slug_link, "cache/web-games/lantern", "is a symbolic link", nullptr},
        {"a file in place of web-games", Plant::data_file, "data/web-games", "is not a folder", nullptr},
        {"a data folder others can change", Plant::data_open_to_all, "data", "can be changed by other users", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayEnv env;
        const fs::path data = env.state().data_dir;
        const fs::path cache = env.state().cache_dir;
        const fs::path elsewhere = env.dir.path() / "elsewhere";
        fs::create_directories(elsewhere);
        const auto plant_open = [](const fs::path& folder, fs::perms mode) {
            fs::create_directories(folder);
            std::ofstream(folder / "cookies.sqlite") << "session";
            fs::permissions(folder, mode);
        };
        switch (c.plant) {
            case Plant::nothing: break;
            case Plant::open_folders:
                for (const fs::path& folder : {data / "web-games" / "lantern", cache / "web-games" / "lantern"}) {
                    plant_open(folder, fs::perms(0755));
                    fs::permissions(folder.parent_path(), fs::perms(0775));
                }
                break;
            case Plant::writable_web_games: plant_open(data / "web-games", fs::perms(0777)); break;
            case Plant::writable_game: plant_open(cache / "web-games" / "lantern", fs::perms(0777)); break;
            case Plant::data_link: fs::create_directory_symlink(elsewhere, data / "web-games"); break;
            case Plant::cache_slug_link:
                fs::create_directories(cache / "web-games");
                fs::create_directory_symlink(elsewhere, cache / "web-games" / "lantern");
                break;
            case Plant::data_file: std::ofstream(data / "web-games") << "x"; break;
            case Plant::data_open_to_all: fs::permissions(data, fs::perms(0777)); break;
        }

        for (int play = 0; play < 2; ++play) {
            SCOPED_TRACE("play " + std::to_string(play + 1));
            ASSERT_TRUE(run_task(env.app, play_web(env.app, "lantern", "Lantern Orbit", "https://play.example.com/")).ok());
            ASSERT_EQ(env.app.built_web_windows().size(), play + 1u);
            const WebGameWindowSettings built = env.app.built_web_windows().back();
            const json opened = env.app.events_named("game://running").back().payload;
            ASSERT_TRUE(env.app.send_web_window_event("play-lantern", WebGameWindowEvent::destroyed));
            ASSERT_TRUE(env.app.wait_for_events("game://running", 2 * (play + 1u)));
            EXPECT_EQ(opened["running"], true);
            if (!c.refused) {
                EXPECT_EQ(built.data_dir, data / "web-games" / "lantern");
                EXPECT_EQ(built.cache_dir, cache / "web-games" / "lantern");
                EXPECT_EQ(built.notice, "");
                for (const fs::path& folder : {data / "web-games", data / "web-games" / "lantern", cache / "web-games",
                                               cache / "web-games" / "lantern"}) {
                    struct stat st {};
                    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
                    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
                    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
                }
                // The folder set aside is told once, naming both; its content is untouched.
                ASSERT_EQ(opened.contains("notice"), c.set_aside && play == 0) << opened.dump();
                if (c.set_aside && play == 0) {
                    const fs::path moved = env.dir.path() / c.set_aside;
                    const fs::path kept = moved.string() + ".kept-1";
                    EXPECT_EQ(read_text(kept / "cookies.sqlite"), "session");
                    EXPECT_FALSE(fs::exists(moved / "cookies.sqlite"));
                    const std::string text = opened["notice"]["text"];
                    EXPECT_NE(text.find(moved.string() + " to " + kept.string()), std::string::npos) << text;
                    EXPECT_EQ(opened["notice"]["stay"], true);
                }
                continue;
            }
            EXPECT_TRUE(built.data_dir.empty());
            EXPECT_TRUE(built.cache_dir.empty());
            const std::string named = "The folder " + (env.dir.path() / c.refused).string() + " " + c.why;
            // The game's window says so for as long as it is open, at every play.
            EXPECT_NE(built.notice.find(named), std::string::npos) << built.notice;
            EXPECT_NE(built.notice.find("Nothing of this game is kept"), std::string::npos) << built.notice;
            // And so does the page, in a notice that stays until read, at every play.
            ASSERT_TRUE(opened.contains("notice")) << opened.dump();
            EXPECT_EQ(opened["notice"]["title"], "Your progress in Lantern Orbit can't be kept");
            EXPECT_EQ(opened["notice"]["stay"], true);
            const std::string text = opened["notice"]["text"];
            EXPECT_EQ(text.rfind(named, 0), 0u) << text;
            EXPECT_NE(text.find("nothing kept"), std::string::npos) << text;
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.plant == Plant::data_open_to_all) { EXPECT_FALSE(fs::exists(data / "web-games")); }
    }
}

// The folders are judged as they are handed to the engine, not when the launcher started:
// a cache home that others can change since, where another user has swapped the launcher's
// cache folder for one of theirs, gets nothing kept and nothing made in theirs.
TEST(PlayWeb, ACacheFolderSwappedAfterTheStartKeepsNothing) {
    PlayEnv env;
    AppState& state = env.state();
    const fs::path home = env.dir.path() / "cache-home";
    state.cache_dir = home / "launcher";
    ASSERT_TRUE(open_cache_folder(state, true));  // judged and kept at the start
    fs::permissions(home, fs::perms(0777));
    fs::rename(state.cache_dir, home / "moved");
    fs::create_directories(state.cache_dir);
    ASSERT_EQ(::chown(state.cache_dir.c_str(), 65534, 65534), 0);

    ASSERT_TRUE(run_task(env.app, play_web(env.app, "lantern", "Lantern Orbit", "https://play.example.com/")).ok());
    const WebGameWindowSettings built = env.app.built_web_windows().back();
    EXPECT_TRUE(built.data_dir.empty());
    EXPECT_TRUE(built.cache_dir.empty());
    EXPECT_NE(built.notice.find(home.string() + " can be changed by other users"), std::string::npos) << built.notice;
    EXPECT_TRUE(fs::is_empty(state.cache_dir));
    EXPECT_FALSE(fs::exists(home / "moved" / "web-games"));
}

TEST(PlayWeb, AWindowTheShellCannotBuildStartsNoSession) {
    PlayEnv env;
    env.app.web_window_error = AppError{"window", "no display", 0};
    auto result = run_task(env.app, play_web(env.app, "lantern", "Lantern", "https://play.example.com/"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (AppError{"window", "no display", 0}));
    EXPECT_FALSE(is_game_running(env.state(), "lantern"));
    EXPECT_TRUE(env.app.events().empty());
}

}  // namespace
}  // namespace zv
