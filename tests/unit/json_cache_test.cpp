#include "cache/json_cache.h"

#include "api_test_env.h"
#include "state/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::run_task;

struct CacheEnv {
    CacheEnv() { app.manage_state(FakeApp::make_state(dir.path())); }
    AppState& state() { return app.state(); }
    TempDir dir;
    FakeApp app;
};

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CacheNames, Sha256HexOfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
}

TEST(CacheNames, PlainKeysKeepTheirNameAndEveryOtherKeyIsHashed) {
    CacheEnv env;
    const fs::path dir = env.state().cache_dir / "json";
    const std::string eighty(80, 'k');
    struct Case {
        std::string key;
        bool plain;
    };
    const std::vector<Case> cases = {
        {"home", true},         {"game-star_fox-2", true}, {"Home", true},  {eighty, true},
        {eighty + "k", false},  {"", false},               {"a?b", false},  {"a/b", false},
        {"a.b", false},         {"a b", false},            {"caf\xC3\xA9", false},
        {"catalog?page=1", false}, {"..", false},
    };
    for (const Case& c : cases) {
        const fs::path path = json_cache_path(env.state(), c.key);
        EXPECT_EQ(path.parent_path(), dir) << c.key;
        const std::string name = path.filename().string();
        if (c.plain) {
            EXPECT_EQ(name, c.key + ".json");
        } else {
            EXPECT_EQ(name, "k-" + sha256_hex(c.key).substr(0, 24) + ".json") << c.key;
        }
    }
    // Letter case matters; two keys never share a name.
    EXPECT_NE(json_cache_path(env.state(), "Home"), json_cache_path(env.state(), "home"));
    EXPECT_NE(json_cache_path(env.state(), "a?b"), json_cache_path(env.state(), "a?c"));
}

TEST(CacheEntries, PutWritesCompactJsonAndGetReadsItBack) {
    CacheEnv env;
    const json value = {{"b", {1, 2}}, {"a", "x y"}, {"bad", std::string("\xff")}};
    cache_put(env.state(), "game-x", value);
    auto text = read_file_bytes(json_cache_path(env.state(), "game-x"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"a\":\"x y\",\"b\":[1,2],\"bad\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(cache_get(env.state(), "game-x").at("b"), json::array({1, 2}));

    cache_put(env.state(), "game-x", json{{"v", 2}});  // replaced whole
    EXPECT_EQ(cache_get(env.state(), "game-x"), (json{{"v", 2}}));

    EXPECT_TRUE(cache_get(env.state(), "never-stored").is_null());
    write_bytes(json_cache_path(env.state(), "broken"), "{not json");
    EXPECT_TRUE(cache_get(env.state(), "broken").is_null());
    cache_put(env.state(), "nothing", nullptr);
    EXPECT_TRUE(cache_get(env.state(), "nothing").is_null());
}

TEST(CacheEntries, ATornEntryReadsAsAMiss) {
    // Entries are not synced: after a power cut one may be empty, cut short or hold zeros
    // where its bytes never reached the disk. Each reads as no entry at all.
    CacheEnv env;
    cache_put(env.state(), "game-x", json{{"title", "Star Fox"}, {"tags", {"a", "b"}}, {"n", 12}});
    const fs::path path = json_cache_path(env.state(), "game-x");
    const std::string whole = read_file_bytes(path).value();
    std::vector<std::string> torn{std::string(whole.size(), '\0'), whole.substr(0, whole.size() / 2) + std::string(4096, '\0')};
    for (std::size_t length = 0; length < whole.size(); ++length) torn.push_back(whole.substr(0, length));
    for (const std::string& bytes : torn) {
        write_bytes(path, bytes);
        EXPECT_TRUE(cache_get(env.state(), "game-x").is_null()) << bytes.size() << " bytes";
    }
    write_bytes(path, whole);
    EXPECT_EQ(cache_get(env.state(), "game-x").at("n"), 12);
}

TEST(CacheEntries, FailedWritesAreDropped) {
    CacheEnv env;
    write_bytes(env.state().cache_dir / "json", "a file where the folder should be");
    cache_put(env.state(), "home", json{{"a", 1}});  // must not throw
    EXPECT_TRUE(cache_get(env.state(), "home").is_null());
}

TEST(CacheCommands, ClearRemovesJsonAndImagesOnly) {
    CacheEnv env;
    const fs::path root = env.state().cache_dir;
    EXPECT_TRUE(run_task(env.app, cache_clear(env.app)).value().is_null());  // nothing there yet

    cache_put(env.state(), "home", json{{"a", 1}});
    write_bytes(root / "img" / "0123456789abcdef0123456789abcdef", "png");
    write_bytes(root / "top.txt", "12345");
    write_bytes(root / "other" / "keep.bin", "123");
    auto cleared = run_task(env.app, cache_clear(env.app));
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(cleared.value().is_null());
    EXPECT_FALSE(fs::exists(root / "json"));
    EXPECT_FALSE(fs::exists(root / "img"));
    EXPECT_TRUE(fs::exists(root / "top.txt"));
    EXPECT_TRUE(fs::exists(root / "other" / "keep.bin"));
    EXPECT_EQ(run_task(env.app, cache_info(env.app)).value(), 8);
}

TEST(CacheCommands, InfoCountsRegularFilesAndNeverFollowsLinks) {
    CacheEnv env;
    const fs::path root = env.state().cache_dir;
    write_bytes(root / "json" / "a.json", "1234567890");
    write_bytes(root / "img" / "deep" / "er" / "b", std::string(1000, 'x'));
    write_bytes(root / "img" / "c.1-2.tmp", "abc");
    fs::create_directories(root / "empty");

    env.dir.path();
    const fs::path outside = env.dir.path() / "outside";
    write_bytes(outside / "big.bin", std::string(100000, 'y'));
    fs::create_symlink(outside / "big.bin", root / "link-to-file");
    fs::create_directory_symlink(outside, root / "img" / "link-to-dir");
    fs::create_symlink(root / "missing", root / "dangling");

    EXPECT_EQ(run_task(env.app, cache_info(env.app)).value(), 1013);
    EXPECT_EQ(regular_file_bytes_under(env.dir.path() / "no-such-dir"), 0u);

    env.state().cache_dir = env.dir.path() / "no-such-dir";
    auto missing = run_task(env.app, cache_info(env.app));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), 0);
}

}  // namespace
}  // namespace zv
