#include "state/files.h"

#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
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

// Both ways of replacing a file: synced (records) and unsynced (caches).
using Replacer = std::error_code (*)(const fs::path&, std::string_view, bool);
const std::pair<const char*, Replacer> kReplacers[] = {{"write_atomic", write_atomic},
                                                       {"write_replacing_unsynced", write_replacing_unsynced}};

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
    const fs::path lock_file = dir.path() / "data" / "records.lock";
    std::error_code error;
    FileLock held = FileLock::acquire(lock_file, error);
    ASSERT_TRUE(held) << error.message();
    std::atomic<bool> second_held{false};
    std::thread waiter([&] {
        std::error_code ignored;
        FileLock second = FileLock::acquire(lock_file, ignored);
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
    EXPECT_FALSE(FileLock::acquire(dir.path() / "folder.lock", error));
    write_file(dir.path() / "canary", "keep");
    fs::create_symlink(dir.path() / "canary", dir.path() / "link.lock");
    EXPECT_FALSE(FileLock::acquire(dir.path() / "link.lock", error));
    EXPECT_EQ(slurp(dir.path() / "canary"), "keep");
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
