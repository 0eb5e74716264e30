#include "disk/atomic_write.h"
#include "disk/beneath.h"
#include "disk/file_lock.h"
#include "state/files.h"

#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;
using testing::write_file;

std::string slurp(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

// The temporary names in a folder (what a write may leave behind).
std::vector<std::string> temp_names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(".tmp~")) names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(CoreFiles, TemporaryNameReplacesTheExtensionWithANameOfItsOwn) {
    const struct {
        const char* target;
        const char* stem;
    } cases[] = {
        {"/c/settings.json", "/c/settings."},
        {"/g/x/.zorvane.json", "/g/x/.zorvane."},
        {"/g/.zorvane", "/g/.zorvane."},  // a leading dot is no extension
        {"/d/installs", "/d/installs."},
        {"/d/a-7.part.json", "/d/a-7.part."},
        {"relative.json", "relative."},
    };
    const std::string pid = std::to_string(::getpid());
    for (const auto& c : cases) {
        const std::string first = temp_path_for(c.target).string();
        const std::string second = temp_path_for(c.target).string();
        EXPECT_TRUE(first.starts_with(std::string(c.stem) + pid + "-")) << first;
        EXPECT_TRUE(first.ends_with(".tmp~")) << first;
        EXPECT_NE(first, second) << "every call has a name of its own";
    }
}

TEST(CoreFiles, WriteCreatesMissingFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "state.json";
    ASSERT_FALSE(write_atomic(target, "{\"x\":1}"));
    EXPECT_EQ(slurp(target), "{\"x\":1}");
    EXPECT_TRUE(temp_names_in(dir.path() / "a" / "b").empty());

    // Rewriting replaces the whole content.
    ASSERT_FALSE(write_atomic(target, "2"));
    EXPECT_EQ(slurp(target), "2");
}

TEST(CoreFiles, FolderThatCannotBeCreatedFailsBeforeAnyFile) {
    TempDir dir;
    std::ofstream(dir.path() / "blocker") << "file";
    const fs::path target = dir.path() / "blocker" / "sub" / "x.json";
    EXPECT_TRUE(write_atomic(target, "data"));
    EXPECT_EQ(slurp(dir.path() / "blocker"), "file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CoreFiles, FailedRenameKeepsTargetAndRemovesItsTemporaryFile) {
    TempDir dir;
    // A non-empty folder in the target's place makes the rename fail.
    const fs::path target = dir.path() / "cfg.json";
    fs::create_directories(target / "inside");
    EXPECT_TRUE(write_atomic(target, "new content"));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_TRUE(temp_names_in(dir.path()).empty());
}

// An unsynced write (caches) beneath the target's folder.
std::error_code write_unsynced(const fs::path& path, std::string_view bytes, bool private_file) {
    std::error_code error;
    beneath::Fd dir = beneath::open_dir(path.parent_path(), error);
    return dir ? write_atomic_at(dir.get(), path.filename().string(), bytes, private_file, false) : error;
}

// Both ways of replacing a file: synced (records) and unsynced (caches).
using Replacer = std::error_code (*)(const fs::path&, std::string_view, bool);
const std::pair<const char*, Replacer> kReplacers[] = {{"write_atomic", write_atomic}, {"unsynced", write_unsynced}};

TEST(CoreFiles, ConcurrentWritesOfOneTargetNeverMix) {
    for (const auto& [name, replace] : kReplacers) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path target = dir.path() / "installs.json";
        constexpr int kWriters = 8;
        constexpr int kRounds = 40;
        std::atomic<int> failures{0};
        std::atomic<bool> done{false};
        std::atomic<int> mixed{0};

        std::thread reader([&] {
            while (!done.load()) {
                auto bytes = read_file_bytes(target);
                if (!bytes || bytes->empty()) continue;
                if (bytes->size() != 64 * 1024 || bytes->find_first_not_of((*bytes)[0]) != std::string::npos) ++mixed;
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                const std::string content(64 * 1024, static_cast<char>('a' + w));
                for (int i = 0; i < kRounds; ++i) {
                    if (replace(target, content, false)) ++failures;
                }
            });
        }
        for (auto& t : writers) t.join();
        done = true;
        reader.join();

        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(mixed.load(), 0);
        const std::string final = slurp(target);
        ASSERT_EQ(final.size(), 64u * 1024);
        EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
        EXPECT_TRUE(temp_names_in(dir.path()).empty());
    }
}

// Names already taken (another writer's files, a wide file, a link) are passed over and
// left as they are; the private file is user-only from the start.
TEST(CoreFiles, TakenTemporaryNamesArePassedOverUntouched) {
    TempDir dir;
    const fs::path target = dir.path() / "auth.json";
    write_file(dir.path() / "canary", "keep");
    // The names the next writes of this process would take.
    const std::string taken = temp_path_for(target).filename().string();
    const std::string prefix = taken.substr(0, taken.rfind('-') + 1);
    const std::uint64_t next = std::stoull(taken.substr(prefix.size())) + 1;
    std::vector<fs::path> planted;
    for (std::uint64_t n = next; n < next + 6; ++n) planted.push_back(dir.path() / (prefix + std::to_string(n) + ".tmp~"));
    for (std::size_t i = 0; i < planted.size(); ++i) {
        if (i % 2 == 0) {
            fs::create_symlink(dir.path() / "canary", planted[i]);
        } else {
            const int fd = ::open(planted[i].c_str(), O_WRONLY | O_CREAT, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, 0666), 0);
            ::close(fd);
        }
    }
    ASSERT_FALSE(write_atomic(target, "{\"token\":\"t\",\"user\":null}", true));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(target), "{\"token\":\"t\",\"user\":null}");
    EXPECT_EQ(slurp(dir.path() / "canary"), "keep");
    for (std::size_t i = 0; i < planted.size(); ++i) {
        EXPECT_EQ(fs::is_symlink(planted[i]), i % 2 == 0) << planted[i];
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted[i]))) << planted[i];
    }
}

// Two processes writing one target (the whole-file records of two launchers on one
// home): no write fails and the file always holds one writer's content whole.
TEST(CoreFiles, TwoProcessesWritingOneTargetNeverFail) {
    for (const auto& [name, replace] : kReplacers) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path target = dir.path() / "settings.json";
        constexpr int kRounds = 200;
        pid_t children[2];
        for (int w = 0; w < 2; ++w) {
            children[w] = ::fork();
            ASSERT_GE(children[w], 0);
            if (children[w] == 0) {
                const std::string content(16 * 1024, static_cast<char>('a' + w));
                int failures = 0;
                for (int i = 0; i < kRounds; ++i) failures += replace(target, content, false) ? 1 : 0;
                ::_exit(failures == 0 ? 0 : 1);
            }
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed in the child";
        }
        const std::string final = slurp(target);
        ASSERT_EQ(final.size(), 16u * 1024);
        EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
        EXPECT_TRUE(temp_names_in(dir.path()).empty());
    }
}

// The record lock excludes other holders, in this process and in others.
TEST(CoreFiles, FileLockExcludesOtherHolders) {
    TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const fs::path lock_file = dir.path() / "records.lock";
    LockFailure failure;
    FileLock held = FileLock::acquire_at(folder, "records.lock", failure);
    ASSERT_TRUE(held) << failure.words(lock_file);
    std::atomic<bool> second_held{false};
    std::thread waiter([&] {
        LockFailure ignored;
        FileLock second = FileLock::acquire_at(folder, "records.lock", ignored);
        second_held = static_cast<bool>(second);
    });
    // The other holder cannot have it yet: a non-blocking try from another descriptor fails.
    const int probe = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(second_held.load());
    held = FileLock();
    waiter.join();
    EXPECT_TRUE(second_held.load());
    ::close(probe);

    // A link or a folder in the lock file's place is refused.
    fs::create_directories(dir.path() / "folder.lock");
    EXPECT_FALSE(FileLock::acquire_at(folder, "folder.lock", failure));
    write_file(dir.path() / "canary", "keep");
    fs::create_symlink(dir.path() / "canary", dir.path() / "link.lock");
    EXPECT_FALSE(FileLock::acquire_at(folder, "link.lock", failure));
    EXPECT_EQ(slurp(dir.path() / "canary"), "keep");
    ::close(folder);
}

TEST(CoreFiles, JsonFileReader) {
    TempDir dir;
    const struct {
        const char* content;
        bool parses;
    } cases[] = {
        {" \t\r\n{\"a\": [1, 2]}\n ", true},
        {"null", true},
        {"{\"a\": 1} x", false},
        {"{\"a\": 1}{}", false},
        {"", false},
        {"{\"a\": ", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.path() / "f.json", std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(read_json_file(dir.path() / "f.json").has_value(), c.parses) << c.content;
    }
    EXPECT_FALSE(read_json_file(dir.path() / "missing.json"));
}

TEST(CoreFiles, PerUserDirectoriesFollowXdgAndFixturesMode) {
    EnvOverride home("HOME", "/home/ann");
    EnvOverride data("XDG_DATA_HOME", "/xdg/data");
    EnvOverride config("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EnvOverride cache("XDG_CACHE_HOME", nullptr);

    auto normal = resolve_user_dirs(false);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->data_dir, fs::path("/xdg/data/games.zorvane.launcher"));
    EXPECT_EQ(normal->config_dir, fs::path("/home/ann/.config/games.zorvane.launcher"));
    EXPECT_EQ(normal->cache_dir, fs::path("/home/ann/.cache/games.zorvane.launcher"));
    EXPECT_EQ(normal->default_install_root, fs::path("/xdg/data/zorvane/games"));

    auto fixtures = resolve_user_dirs(true);
    ASSERT_TRUE(fixtures);
    EXPECT_EQ(fixtures->data_dir, fs::path("/xdg/data/games.zorvane.launcher/fixtures"));
    EXPECT_EQ(fixtures->config_dir, fs::path("/home/ann/.config/games.zorvane.launcher/fixtures"));
    EXPECT_EQ(fixtures->cache_dir, fs::path("/home/ann/.cache/games.zorvane.launcher/fixtures"));
    EXPECT_EQ(fixtures->default_install_root, fs::path("/xdg/data/games.zorvane.launcher/fixtures/games"));
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A pid that names no process here: a child that has ended and been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The writer's own temporary file is locked (the sign that a live process owns it) from
// its creation until it has been renamed into place.
TEST(CoreFilesGuards, TheWriterHoldsItsTemporaryFileLockedUntilTheRename) {
    TempDir dir;
    std::vector<std::string> seen;
    files_testing::set_before_rename([&](int folder, const std::string& temp) {
        const int probe = ::openat(folder, temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0) {
            seen.push_back("not there");
            return;
        }
        seen.push_back(::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? "held" : "free");
        ::close(probe);
    });
    struct Reset {
        ~Reset() { files_testing::set_before_rename(nullptr); }
    } reset;
    ASSERT_FALSE(write_atomic(dir.path() / "settings.json", "{}"));
    std::error_code error;
    beneath::Fd folder = beneath::open_dir(dir.path(), error);
    ASSERT_TRUE(folder);
    ASSERT_FALSE(write_atomic_at(folder.get(), "home.json", "{}", false, false));
    EXPECT_EQ(seen, (std::vector<std::string>{"held", "held"}));
}

// A write that fails removes its temporary file only while the name still leads to the
// file it made: what was put at that name in between (another file, another user's file,
// a link) is left untouched, and the write reports its failure.
TEST(CoreFilesGuards, AFailedWriteRemovesItsTemporaryNameOnlyWhileItIsTheFileItMade) {
    TempDir dir;
    write_file(dir.path() / "canary", "keep");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> swap;  // puts something else at the temporary name; null: nothing
    };
    const Case cases[] = {
        {"the file it made", nullptr},
        {"another file", [](const fs::path& at) { write_file(at, "theirs"); }},
        {"another user's file",
         [](const fs::path& at) {
             write_file(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
        {"a link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "canary", at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;
        // A non-empty folder in the target's place makes the rename fail.
        const fs::path target = dir.path() / ("cfg" + std::to_string(&c - cases) + ".json");
        fs::create_directories(target / "inside");
        std::string swapped;
        files_testing::set_before_remove([&](int folder, const std::string& temp) {
            swapped = temp;
            if (!c.swap) return;
            ASSERT_EQ(::renameat(folder, temp.c_str(), folder, (temp + ".moved").c_str()), 0);
            c.swap(dir.path() / temp);
        });
        struct Reset {
            ~Reset() { files_testing::set_before_remove(nullptr); }
        } reset;
        EXPECT_TRUE(write_atomic(target, "new content"));
        ASSERT_FALSE(swapped.empty());
        const fs::path at = dir.path() / swapped;
        if (!c.swap) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        } else if (fs::is_symlink(fs::symlink_status(at))) {
            EXPECT_EQ(fs::read_symlink(at), dir.path() / "canary");
        } else {
            EXPECT_EQ(testing::read_text(at), "theirs");
        }
        EXPECT_TRUE(fs::is_directory(target / "inside"));
    }
    EXPECT_EQ(testing::read_text(dir.path() / "canary"), "keep");
}

// At start only a regular file of the user's at a temporary name of a process that is
// gone is removed: never a FIFO, a folder, a link or another user's file at such a name.
TEST(CoreFilesGuards, DeadTemporaryFilesAreRemovedOnlyWhenTheyAreTheUsersOwnFiles) {
    TempDir dir;
    const pid_t gone = dead_pid();
    const std::string stem = "settings." + std::to_string(gone) + "-";
    write_file(dir.path() / "canary", "keep");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool removed;
    };
    const Case cases[] = {
        {"a file of the user's", [](const fs::path& at) { write_file(at, "half"); }, true},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"a folder", [](const fs::path& at) { fs::create_directories(at); }, false},
        {"a link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "canary", at); }, false},
        {"another user's file",
         [](const fs::path& at) {
             write_file(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;
        const fs::path at = dir.path() / (stem + std::to_string(&c - cases) + ".tmp~");
        c.plant(at);
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        remove_dead_temp_files_at(folder, "settings.json");
        ::close(folder);
        EXPECT_EQ(!fs::exists(fs::symlink_status(at)), c.removed);
    }
    EXPECT_EQ(testing::read_text(dir.path() / "canary"), "keep");
}

// A dead temporary file swapped for another file once it is locked (between the look at
// its name and its removal) is not removed: only the very file locked goes. The file put
// at its name in between stays, whatever it is.
TEST(CoreFilesGuards, ADeadTemporaryFileSwappedOnceLockedIsLeftAlone) {
    TempDir dir;
    const std::string temp = "settings." + std::to_string(dead_pid()) + "-0.tmp~";
    write_file(dir.path() / temp, "half");
    struct Reset {
        ~Reset() { files_testing::set_dead_temp_locked(nullptr); }
    } reset;
    files_testing::set_dead_temp_locked([&](int folder, const std::string& name) {
        ASSERT_EQ(name, temp);
        ASSERT_EQ(::renameat(folder, name.c_str(), folder, "moved.tmp~"), 0);
        write_file(dir.path() / temp, "put there meanwhile");
    });
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    remove_dead_temp_files_at(folder, "settings.json");
    ::close(folder);
    EXPECT_EQ(testing::read_text(dir.path() / temp), "put there meanwhile");
    EXPECT_EQ(testing::read_text(dir.path() / "moved.tmp~"), "half");
}

// A FIFO at a lock file's name is never opened (a FIFO's other end would learn of it, and
// a device could block): the take fails naming it, and nothing opened the FIFO.
TEST(CoreFilesGuards, AFifoLockFileIsNeverOpened) {
    TempDir dir;
    const fs::path fifo = dir.path() / "settings.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    LockFailure failure;
    EXPECT_FALSE(FileLock::acquire_at(folder, "settings.lock", failure));
    ::close(folder);
    EXPECT_EQ(failure.words(fifo), fifo.string() + " is not a regular file (a FIFO); only a regular file is used as a lock: remove it");
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
    // The watch does see an open.
    const int opened = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ::close(opened);
    EXPECT_GT(::read(watch, events, sizeof events), 0);
    ::close(watch);
}

// A lock another holder keeps is waited for a bounded time, then the take fails naming the
// lock file and its holder; under NoWait (the UI thread) it is not waited for at all.
TEST(CoreFilesGuards, AHeldLockIsWaitedForABoundedTimeThenNamed) {
    TempDir dir;
    const fs::path lock_file = dir.path() / "installs.lock";
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char byte = 0;
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(to_parent[1], "h", 1);
        (void)!::read(to_child[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The holder runs this program: another launcher, as far as its executable shows.
    const std::string words = lock_file.string() + " is held by another launcher (pid " + std::to_string(holder) +
                              "); close it, or if no launcher of yours is running, remove " + lock_file.string() +
                              ", and the launcher makes a new one";
    for (bool no_wait : {true, false}) {
        SCOPED_TRACE(no_wait ? "no wait" : "bounded wait");
        std::optional<FileLock::NoWait> scope;
        if (no_wait) scope.emplace();
        LockFailure failure;
        EXPECT_FALSE(FileLock::acquire_at(folder, "installs.lock", failure));
        EXPECT_EQ(failure.error.value(), EWOULDBLOCK);
        EXPECT_EQ(failure.words(lock_file), words);
    }
    ASSERT_EQ(::write(to_child[1], "r", 1), 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    LockFailure failure;
    EXPECT_TRUE(FileLock::acquire_at(folder, "installs.lock", failure)) << failure.words(lock_file);
    ::close(folder);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
}  // namespace zv
