// The install manifest: path order, entries of files and links, the strict reader, the
// safe-path rule, and hashing that never blocks on a FIFO.
#include "placement/manifest.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(InstallManifest, NormalizesEntryPaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a\\b", "a/b"}, {"./a/b", "a/b"}, {"a//b", "a/b"}, {"a/./b/", "a/b"},
        {"", std::nullopt}, {".", std::nullopt}, {"../a", std::nullopt}, {"a/../b", std::nullopt},
        {"/a", std::nullopt}, {"\\a", std::nullopt}, {"a\\..\\b", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_entry_path(text), expected) << text;
}

TEST(InstallManifest, OrdersPathsComponentByComponent) {
    std::vector<std::string> paths = {"a.txt", "a/b", "a.dat", "B.dat"};
    std::sort(paths.begin(), paths.end(), [](auto& a, auto& b) { return path_order_less(a, b); });
    EXPECT_EQ(paths, (std::vector<std::string>{"B.dat", "a/b", "a.dat", "a.txt"}));
}

TEST(InstallManifest, CollectsFilesAndLinksInPathOrder) {
    TempDir dir;
    const fs::path root = dir.path() / "staging";
    write_file(root / "a.txt", "hello");
    write_file(root / "a" / "b", "");
    write_file(root / "B.dat", "x");
    write_file(root / "a.dat", "y");
    write_file(root / ".zorvane.json", "{}");
    write_file(root / ".zorvane-files.json", "{}");
    write_file(root / "docs" / ".zorvane.json", "doc");
    fs::create_directories(root / "lib" / "real");
    fs::create_symlink("libgame.so.1", root / "lib" / "libgame.so");
    fs::create_symlink("real", root / "lib" / "dirlink");
    write_file(root / "lib" / "real" / "inner", "i");
    fs::create_directories(root / "empty");

    auto entries = collect_file_entries(root);
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<std::string> paths;
    for (const auto& e : *entries) paths.push_back(e.p);
    EXPECT_EQ(paths, (std::vector<std::string>{"B.dat", "a/b", "a.dat", "a.txt", "docs/.zorvane.json", "lib/dirlink",
                                               "lib/libgame.so", "lib/real/inner"}));
    EXPECT_EQ((*entries)[1], (FileEntry{"a/b", 0, kEmptyDigest, std::nullopt}));
    EXPECT_EQ((*entries)[3].s, 5u);
    EXPECT_EQ((*entries)[3].h, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ((*entries)[6], (FileEntry{"lib/libgame.so", 0, "", std::string("libgame.so.1")}));

    Manifest manifest{{(*entries)[1], (*entries)[6]}};
    EXPECT_EQ(render_manifest(manifest),
              std::string(R"({"files":[{"p":"a/b","s":0,"h":")") + kEmptyDigest +
                  R"("},{"p":"lib/libgame.so","s":0,"l":"libgame.so.1"}]})");
    EXPECT_EQ(render_manifest(Manifest{}), R"({"files":[]})");
    EXPECT_EQ(parse_manifest(render_manifest(manifest)), manifest);
}

// The list names every file exactly as it is on disk: a name it could only rewrite (a
// backslash would read back as a separator, bytes that are not UTF-8 as U+FFFD) fails
// the collection instead of naming a file that does not exist.
TEST(InstallManifest, NamesItCannotWriteExactlyFail) {
    for (const std::string name : {"dir\\file", "bad\xff.bin", "ok/deeper\\x"}) {
        TempDir dir;
        write_file(dir.path() / "fine.txt", "fine");
        write_file(dir.path() / name, "x");
        auto entries = collect_file_entries(dir.path());
        ASSERT_FALSE(entries) << name;
        EXPECT_EQ(entries.error().code, "io") << name;
    }
    EXPECT_EQ(listable_path("a/b\xc3\xa9.txt"), "a/b\xc3\xa9.txt");
    EXPECT_EQ(listable_path("a\\b"), std::nullopt);
    EXPECT_EQ(listable_path("a\xff"), std::nullopt);
}

// A digest known from the unpacking is used while the file still has that identity and
// size; any other file is read.
TEST(InstallManifest, KnownDigestsSpareTheReading) {
    TempDir dir;
    write_file(dir.path() / "a", "aaa");
    write_file(dir.path() / "b", "bbb");
    struct stat a {}, b {};
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir.path() / "b").c_str(), &b), 0);
    KnownDigests known;
    known[FileIdentity{a.st_dev, a.st_ino}] = KnownDigest{3, "taken-while-writing"};
    known[FileIdentity{b.st_dev, b.st_ino}] = KnownDigest{4, "stale-size"};
    auto entries = collect_file_entries(dir.path(), &known);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].h, "taken-while-writing");
    EXPECT_EQ((*entries)[1].h, *sha256_file_hex(dir.path() / "b"));
}

TEST(InstallManifest, FifoInTheFolderFailsWithoutHanging) {
    TempDir dir;
    write_file(dir.path() / "ok.txt", "ok");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);
    auto entries = collect_file_entries(dir.path());
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().code, "io");
    std::error_code error;
    EXPECT_FALSE(sha256_file_hex(dir.path() / "pipe", &error));
    EXPECT_TRUE(error);
}

// What is written is read back: a list over the 64 MiB the reader once stopped at (as a
// build of some 300,000 files with long paths makes; here fewer files, deeper paths).
TEST(InstallManifest, LargeListsReadBack) {
    TempDir dir;
    Manifest large;
    const std::string digest(64, 'a');
    std::string folder = "assets";
    for (int depth = 0; depth < 16; ++depth) folder += "/" + std::string(200, static_cast<char>('a' + depth));
    for (int i = 0; i < 21000; ++i) large.files.push_back(FileEntry{folder + "/" + std::to_string(i), 1, digest, std::nullopt});
    ASSERT_GT(render_manifest(large).size(), 64u * 1024 * 1024);
    ASSERT_TRUE(write_manifest(dir.path(), large));
    auto read = read_manifest(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->files.size(), large.files.size());
    EXPECT_EQ(read->files.back().p, large.files.back().p);
}

TEST(InstallManifest, ReaderRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"files":[]})", true},
        {R"({"files":[{"p":"a","s":1,"h":"x"}],"extra":[1,2]})", true},
        {R"({"files":[{"p":"a","s":1,"h":"x","z":{}}]})", true},
        {R"({"files":[{"p":"a","s":1,"l":null}]})", true},
        {R"({"files":[{"p":"a","s":1}]})", true},
        {R"({"files":[{"p":"a","h":"x"}]})", false},
        {R"({"files":[{"p":"a","p":"b","s":1}]})", false},
        {R"({"files":[]} x)", false},
        {R"({"files":[{"p":"a","s":-1}]})", false},
        {R"({"files":[{"p":"a","s":1.5}]})", false},
        {R"({"files":[{"p":"a","s":1,"l":3}]})", false},
        {R"({"files":{}})", false},
        {R"([])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.valid) << c.text;
    auto read = parse_manifest(R"({"files":[{"p":"a","s":1,"l":null},{"p":"b","s":2}]})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->files[0].l);
    EXPECT_EQ(read->files[1].h, "");
}

// A link at the list's name is replaced, never followed; a link at any other name
// (the fixed temporary name of older versions) is not touched.
TEST(InstallManifest, WriteReplacesWithoutFollowingALink) {
    TempDir dir;
    const fs::path folder = dir.path() / "game";
    fs::create_directories(folder);
    write_file(dir.path() / "canary", "keep");
    fs::create_symlink(dir.path() / "canary", folder / ".zorvane-files.json");
    fs::create_symlink(dir.path() / "canary", folder / ".zorvane-files.tmp~");
    Manifest manifest{{FileEntry{"a", 1, "ab", std::nullopt}}};
    ASSERT_TRUE(write_manifest(folder, manifest));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / ".zorvane-files.json")));
    EXPECT_EQ(read_manifest(folder), manifest);
    std::ifstream in(dir.path() / "canary");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / ".zorvane-files.tmp~")));
}

}  // namespace
}  // namespace zv
