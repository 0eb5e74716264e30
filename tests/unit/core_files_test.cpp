#include "state/files.h"

#include "support/core_support.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

std::string slurp(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

TEST(CoreFiles, TemporaryNameReplacesTheExtension) {
    const struct {
        const char* target;
        const char* temp;
    } cases[] = {
        {"/c/settings.json", "/c/settings.tmp~"},
        {"/g/x/.zorvane.json", "/g/x/.zorvane.tmp~"},
        {"/g/.zorvane", "/g/.zorvane.tmp~"},  // a leading dot is no extension
        {"/d/installs", "/d/installs.tmp~"},
        {"/d/a-7.part.json", "/d/a-7.part.tmp~"},
        {"relative.json", "relative.tmp~"},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_path_for(c.target), fs::path(c.temp)) << c.target;
}

TEST(CoreFiles, WriteCreatesMissingFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "state.json";
    ASSERT_FALSE(write_atomic(target, "{\"x\":1}"));
    EXPECT_EQ(slurp(target), "{\"x\":1}");
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "state.tmp~"));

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

TEST(CoreFiles, FailedRenameKeepsTargetAndLeavesNewContentInTemporaryFile) {
    TempDir dir;
    // A non-empty folder in the target's place makes the rename fail.
    const fs::path target = dir.path() / "cfg.json";
    fs::create_directories(target / "inside");
    EXPECT_TRUE(write_atomic(target, "new content"));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(slurp(dir.path() / "cfg.tmp~"), "new content");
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
        EXPECT_FALSE(fs::exists(dir.path() / "installs.tmp~"));
    }
}

TEST(CoreFiles, PrivateFileEndsUserOnlyEvenOverAStaleWideTemporaryFile) {
    TempDir dir;
    const fs::path stale = dir.path() / "auth.tmp~";
    {
        const int fd = ::open(stale.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, 0666), 0);
        ::close(fd);
    }
    ASSERT_FALSE(write_atomic(dir.path() / "auth.json", "{\"token\":\"t\",\"user\":null}", true));
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "auth.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(dir.path() / "auth.json"), "{\"token\":\"t\",\"user\":null}");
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
