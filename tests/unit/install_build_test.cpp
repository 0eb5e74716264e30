// Build installation: kinds and names, hostile zip and tar.gz archives (nothing ever
// lands outside the install root: a canary folder beside it is checked after each case),
// the executable choice, and the placement of a build into the game's folder.
#include "unpack/exec_choice.h"
#include "unpack/install_build.h"
#include "unpack/unpacking.h"
#include "disk/root_lock.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/verify.h"
#include "placement/journal.h"
#include "state/records.h"
#include "support/archive_writers.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zv {
namespace {

// install_build of a downloaded file given by its path.
Result<InstallRecord> install_from(const std::filesystem::path& root, const std::string& slug, const std::string& title,
                                   const std::string& version, const json& build, const std::filesystem::path& file,
                                   CancelFlag cancel = nullptr) {
    auto opened = open_downloaded_file(file);
    if (!opened) return opened.error();
    return install_build(root, slug, title, version, build, opened->get(), cancel);
}


namespace fs = std::filesystem;
using testing::RawZip;
using testing::TarGz;
using testing::TempDir;
using testing::read_text;
using testing::write_file;


unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// base/root is the install root, base/canary a folder beside it, base/dl the downloads.
class Installing : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(canary() / "secret", "canary");
        write_file(canary() / "tool.sh", "#!/bin/sh\n");
        fs::permissions(canary() / "tool.sh", fs::perms(0644));
        fs::create_directories(base() / "dl");
        fs::create_directories(root());
        before_ = outside_listing();
    }
    void TearDown() override {
        EXPECT_EQ(outside_listing(), before_) << "something appeared or changed outside the install root";
        EXPECT_EQ(read_text(canary() / "secret"), "canary");
        EXPECT_EQ(mode_of(canary() / "tool.sh"), 0644u);
    }
    fs::path base() const { return dir_.path(); }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path canary() const { return dir_.path() / "canary"; }
    fs::path game() const { return root() / "game"; }
    fs::path download(const std::string& name) const { return base() / "dl" / name; }

    Result<InstallRecord> install(const json& build, const fs::path& file) {
        return install_from(root(), "game", "Game", "1.0", build, file);
    }

    std::set<std::string> outside_listing() const {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == root() || it->path() == base() / "dl") {
                it.disable_recursion_pending();
                continue;
            }
            out.insert(it->path().string() + ":" + std::to_string(mode_of(it->path())));
        }
        return out;
    }

private:
    TempDir dir_;
    std::set<std::string> before_;
};

TEST(InstallKinds, KindsIdsAndNames) {
    const std::vector<std::pair<json, std::string>> kinds = {
        {json{{"kind", "ZIP"}}, "zip"}, {json{{"kind", "TGZ"}}, "tgz"}, {json{{"filename", "Game.TAR.GZ"}}, "tar.gz"},
        {json{{"filename", "g.tgz"}}, "tar.gz"}, {json{{"filename", "Game.Dmg"}}, "dmg"},
        {json{{"filename", "builds/Game.AppImage"}}, "appimage"}, {json{{"filename", "game"}}, "exe"},
        {json{{"kind", ""}, {"filename", "a.zip"}}, "zip"}, {json{{"filename", 3}}, "exe"}, {json::object(), "exe"},
        {json{{"kind", "Weird"}}, "weird"},
    };
    for (const auto& [build, kind] : kinds) EXPECT_EQ(detect_build_kind(build), kind) << build.dump();
    EXPECT_EQ(read_build_id(json{{"id", -5}}), -5);
    EXPECT_EQ(read_build_id(json{{"id", 1.5}}), 0);
    EXPECT_EQ(read_build_id(json{{"id", 18446744073709551615ull}}), 0);
    EXPECT_EQ(read_build_id(json{{"id", "7"}}), 0);
    EXPECT_EQ(single_file_name(json{{"filename", "builds/Game.AppImage"}}, "g"), "Game.AppImage");
    EXPECT_EQ(single_file_name(json{{"filename", "builds\\Game.AppImage"}}, "g"), "Game.AppImage");
    EXPECT_EQ(single_file_name(json{{"filename", ".hidden"}}, "g"), "g.bin");
    EXPECT_EQ(single_file_name(json{{"filename", "a/.."}}, "g"), "g.bin");
    EXPECT_EQ(single_file_name(json::object(), "g"), "g.bin");
}

TEST(InstallKinds, ZipSafePaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"../evil.txt", std::nullopt}, {"/abs.txt", std::nullopt}, {"\\abs.txt", std::nullopt},
        {"C:/drive.txt", std::nullopt}, {"c:\\x.txt", std::nullopt}, {"a/../../up.txt", std::nullopt},
        {std::string("nul\0x", 5), std::nullopt}, {"./", std::nullopt},
        {"a/../b.txt", "b.txt"}, {"docs\\readme.txt", "docs/readme.txt"}, {"./ok.txt", "ok.txt"}, {"x/C:/y", "x/C:/y"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(zip_safe_path(name), expected) << name;
}

// What is unpacked is what was checked: the installation reads the one open download, and
// when the build names a digest it checks that file's content against it (any case) before
// anything is placed. A file renamed over the download's name after it was opened changes
// nothing.
TEST_F(Installing, UnpacksTheCheckedFileWhateverHappensToItsName) {
    {
        TarGz tar(download("g.tgz"));
        tar.file("run.sh", "#!/bin/sh\n", 0755);
    }
    RawZip().file("run.sh", "#!/bin/sh\n").write(download("g.zip"));
    write_file(download("g.bin"), "ELF");
    write_file(download("evil"), "#!/bin/sh\nevil\n");
    struct Case {
        const char* kind;
        fs::path file;
    };
    for (const Case& c : {Case{"tgz", download("g.tgz")}, Case{"zip", download("g.zip")}, Case{"exe", download("g.bin")}}) {
        for (const bool right : {true, false}) {
            SCOPED_TRACE(std::string(c.kind) + (right ? ", the right digest" : ", another digest"));
            fs::remove_all(root());
            std::string digest = *sha256_file_hex(c.file);
            if (!right) digest[0] = digest[0] == '0' ? '1' : '0';
            for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            const fs::path current = download("current");
            fs::copy_file(c.file, current, fs::copy_options::overwrite_existing);
            auto opened = open_downloaded_file(current);
            ASSERT_TRUE(opened);
            // Another file takes the download's name once it is open.
            fs::copy_file(download("evil"), download("evil.copy"), fs::copy_options::overwrite_existing);
            fs::rename(download("evil.copy"), current);
            auto record = install_build(root(), "game", "Game", "1.0", json{{"id", 3}, {"kind", c.kind}, {"sha256", digest}},
                                        opened->get());
            if (!right) {
                ASSERT_FALSE(record);
                EXPECT_EQ(record.error().code, "checksum_mismatch");
                EXPECT_FALSE(fs::exists(game()));
                continue;
            }
            ASSERT_TRUE(record) << record.error().message;
            for (auto it = fs::recursive_directory_iterator(game()); it != fs::recursive_directory_iterator(); ++it) {
                if (it->is_regular_file()) { EXPECT_EQ(read_text(it->path()).find("evil"), std::string::npos) << it->path(); }
            }
        }
    }
}

// A download that can't be opened as a file of its own is named, with the reason in words.
TEST_F(Installing, ADownloadThatCantBeOpenedIsNamed) {
    fs::create_directories(download("folder"));
    write_file(download("real"), "data");
    fs::create_symlink(download("real"), download("link"));
    const struct {
        const char* name;
        const char* words;
    } cases[] = {
        {"missing", "No such file or directory"},
        {"folder", "it is no regular file"},
        {"link", "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_downloaded_file(download(c.name));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), (AppError{"io", "Couldn't open the downloaded file " + download(c.name).string() + ": " + c.words, 0}));
    }
}

// The digest is judged before anything is placed, however far the unpacking got (a zip is
// unpacked while the digest is taken beside it): a download that is not the checked file
// fails with the checksum error, also when it is no archive at all, and leaves the
// installed build as it was and no staging folder behind. Once the digest matches, a file
// that is no archive fails as such.
TEST_F(Installing, AMismatchLeavesTheInstalledBuildAndNoStaging) {
    RawZip().file("run.sh", "#!/bin/sh\nv1\n", 0100755).write(download("v1.zip"));
    ASSERT_TRUE(install(json{{"id", 1}, {"kind", "zip"}}, download("v1.zip")));
    RawZip many;
    many.file("run.sh", "#!/bin/sh\nv2\n", 0100755);
    for (int i = 0; i < 300; ++i) many.file("data/f" + std::to_string(i), std::string(4096 + i, static_cast<char>('a' + i % 26)));
    many.write(download("v2.zip"));
    {
        TarGz tar(download("v2.tgz"));
        tar.file("run.sh", "#!/bin/sh\nv2\n", 0755);
    }
    write_file(download("v2.bin"), "ELF v2");
    write_file(download("junk.zip"), std::string(100000, 'j'));
    struct Case {
        const char* kind;
        fs::path file;
    };
    for (const Case& c : {Case{"zip", download("v2.zip")}, Case{"zip", download("junk.zip")}, Case{"tgz", download("v2.tgz")},
                          Case{"exe", download("v2.bin")}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.file.filename().string());
        std::string digest = *sha256_file_hex(c.file);
        digest[10] = digest[10] == '0' ? '1' : '0';
        auto record = install(json{{"id", 3}, {"kind", c.kind}, {"sha256", digest}}, c.file);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, "checksum_mismatch");
        EXPECT_EQ(read_text(game() / "run.sh"), "#!/bin/sh\nv1\n");
        EXPECT_FALSE(fs::exists(game() / "data"));
        auto kept = read_install_record(game());
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->build_id, 1);
        EXPECT_FALSE(fs::exists(root() / ".staging" / "game-3"));
    }
    auto junk = install(json{{"id", 3}, {"kind", "zip"}, {"sha256", *sha256_file_hex(download("junk.zip"))}}, download("junk.zip"));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, "bad_archive");
}

TEST_F(Installing, ZipWithHostileNamesStaysInside) {
    RawZip zip;
    zip.file("../evil.txt", "x").file("/abs.txt", "x").file("C:/drive.txt", "x").file("C:\\x.txt", "x");
    zip.file("a/b/../../../up.txt", "x").file("a/../b.txt", "b").file("docs\\readme.txt", "r").dir("dir/");
    zip.file(std::string("nul\0../../../canary/x", 21), "x").file("./ok.txt", "ok");
    RawZip::Entry cp437;
    cp437.name = "caf\x82.txt";  // é in code page 437, no UTF-8 flag
    cp437.data = "c";
    zip.add(cp437);
    zip.file("dup.txt", "first").file("dup.txt", "second");
    zip.write(download("g.zip"));

    auto record = install(json{{"id", 3}, {"kind", "zip"}}, download("g.zip"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(read_text(game() / "b.txt"), "b");
    EXPECT_EQ(read_text(game() / "docs" / "readme.txt"), "r");
    EXPECT_EQ(read_text(game() / "ok.txt"), "ok");
    EXPECT_EQ(read_text(game() / "caf\xC3\xA9.txt"), "c");
    EXPECT_EQ(read_text(game() / "dup.txt"), "second");
    EXPECT_TRUE(fs::is_directory(game() / "dir"));
    EXPECT_FALSE(fs::exists(root() / "evil.txt"));
    EXPECT_FALSE(fs::exists(game() / "nul"));
    EXPECT_TRUE(fs::exists(download("g.zip")));  // archives are only read
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Installing, ZipModes) {
    RawZip zip;
    zip.file("m755", "x", 0755).file("m400", "x", 0400).file("m4755", "x", 04755).file("plain", "x");
    RawZip::Entry dos;
    dos.name = "readonly.txt";
    dos.data = "x";
    dos.dos_attributes = 0x01;
    zip.add(dos);
    zip.write(download("g.zip"));
    const mode_t old_mask = ::umask(022);
    auto record = install(json{{"id", 1}, {"kind", "zip"}, {"exec", "none"}}, download("g.zip"));
    ::umask(old_mask);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(mode_of(game() / "m755"), 0755u);
    EXPECT_EQ(mode_of(game() / "m400"), 0600u);
    EXPECT_EQ(mode_of(game() / "m4755"), 0755u);
    EXPECT_EQ(mode_of(game() / "plain"), 0644u);
    EXPECT_EQ(mode_of(game() / "readonly.txt"), 0644u);  // 0444 | 0600
}

TEST_F(Installing, ZipLinksAreMadeLastAndNeverFollowed) {
    RawZip zip;
    zip.link("passwd", "/etc/passwd").link("lib/x", "../../lib/x");
    zip.link("nine", "../../../../../../../../../x").link("eight", "../../../../../../../../x");
    zip.link("escape", "../../../canary").file("escape/evil.txt", "e");  // a folder wins over the later link
    zip.link("run.sh", "../../../canary/tool.sh");
    zip.write(download("g.zip"));
    auto record = install(json{{"id", 1}, {"kind", "zip"}}, download("g.zip"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "passwd")));
    EXPECT_TRUE(is_link(game() / "lib" / "x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "nine")));
    EXPECT_TRUE(is_link(game() / "eight"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(game() / "escape")));
    EXPECT_EQ(read_text(game() / "escape" / "evil.txt"), "e");
    // Chosen by name and recorded as it is, so that Play can say it leads out of the game's
    // folder; nothing follows it here: the canary keeps 0644 (checked after each case).
    EXPECT_EQ(record->exec, "run.sh");
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    bool listed = false;
    for (const auto& e : manifest->files) listed |= e.p == "lib/x" && e.l == "../../lib/x";
    EXPECT_TRUE(listed);
}

TEST_F(Installing, ZipFaultsFailAsBadArchive) {
    struct Case {
        const char* name;
        RawZip::Entry entry;
        std::string message;
    };
    RawZip::Entry crc{.name = "a.txt", .data = "hello"};
    crc.crc = 1234;
    RawZip::Entry larger{.name = "big.bin", .data = std::string(100000, 'z')};
    larger.deflate = true;
    larger.declared_size = 10;
    RawZip::Entry locked{.name = "locked.txt", .data = "secret"};
    locked.encrypted = true;
    const std::vector<Case> cases = {
        {"crc", crc, "Couldn't extract the game: Invalid checksum"},
        {"larger", larger, ""},
        {"encrypted", locked, "Couldn't extract the game: unsupported Zip archive: Password required to decrypt file"},
    };
    for (const auto& c : cases) {
        RawZip zip;
        zip.add(c.entry);
        zip.write(download("bad.zip"));
        auto record = install(json{{"id", 1}, {"kind", "zip"}}, download("bad.zip"));
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error().code, "bad_archive") << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(record.error().message, c.message) << c.name;
        }
        EXPECT_FALSE(fs::exists(game())) << c.name;
        EXPECT_FALSE(fs::exists(root() / ".staging")) << c.name;  // removed at once, not at the next start
    }
    write_file(download("junk.zip"), "not a zip at all");
    auto junk = install(json{{"id", 1}, {"kind", "zip"}}, download("junk.zip"));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, "bad_archive");
}

TEST_F(Installing, TarWithHostileEntriesStaysInside) {
    {
        TarGz tar(download("g.tar.gz"));
        tar.file("../x", "x").file("/abs/file", "a").file("./game/run.sh", "#!/bin/sh\n", 0644);
        tar.file("suid", "s", 04755).file("sgid", "s", 02775).dir("d", 01777);
        tar.special("pipe", AE_IFIFO).special("dev", AE_IFCHR);
        tar.hardlink("hl-out", "../../canary/secret").hardlink("hl-abs", "/etc/passwd").hardlink("hl-in", "suid");
        tar.symlink("abs-link", "/etc/passwd");
    }
    auto record = install(json{{"id", 2}, {"filename", "g.tar.gz"}, {"exec", "run.sh"}}, download("g.tar.gz"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->kind, "tar.gz");
    EXPECT_EQ(record->exec, "game/run.sh");
    EXPECT_EQ(mode_of(game() / "game" / "run.sh"), 0755u);
    EXPECT_EQ(read_text(game() / "abs" / "file"), "a");
    EXPECT_EQ(mode_of(game() / "suid"), 0755u);
    // What others could write is closed to them (group write stays only for the user's
    // private group).
    EXPECT_EQ(mode_of(game() / "sgid") & ~0020u, 0755u);
    EXPECT_EQ(mode_of(game() / "d") & ~0020u, 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "dev")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "hl-out")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "hl-abs")));
    EXPECT_EQ(read_text(game() / "hl-in"), "s");
    EXPECT_TRUE(is_link(game() / "abs-link"));  // made, never followed
    EXPECT_FALSE(fs::exists(root() / "x"));
}

// Whatever way the archive's own links lead out (one link, a chain, a link inside a
// linked folder, an absolute one), making a file or a folder there is the archive's fault.
TEST_F(Installing, TarFileThroughALinkIsRefused) {
    struct Case {
        const char* name;
        void (*build)(TarGz&);
        const char* entry;  // the one refused
    };
    const std::vector<Case> cases = {
        {"a file through one link", [](TarGz& t) { t.symlink("out", "../../../canary").file("out/evil.txt", "e"); }, "out/evil.txt"},
        {"a folder through one link", [](TarGz& t) { t.symlink("out", "../../../canary").dir("out/sub"); }, "out/sub/"},
        {"a chain of links", [](TarGz& t) { t.symlink("a", "b").dir("c").symlink("c/up", "../../../../canary").symlink("b", "c/up").file("a/evil.txt", "e"); },
         "a/evil.txt"},
        {"a link inside a linked folder",
         [](TarGz& t) { t.dir("lib64").symlink("lib", "lib64").symlink("lib/up", "../../../../canary").file("lib64/up/evil.txt", "e"); },
         "lib64/up/evil.txt"},
        {"an absolute link", [](TarGz& t) { t.symlink("abs", "/tmp").file("abs/evil.txt", "e"); }, "abs/evil.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TarGz tar(download("g.tgz"));
            c.build(tar);
        }
        auto record = install(json{{"id", 2}, {"kind", "TGZ"}}, download("g.tgz"));
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, "bad_archive");
        EXPECT_EQ(record.error().message, std::string("Couldn't extract the game: trying to unpack outside of destination path: ") + c.entry);
        EXPECT_FALSE(fs::exists(canary() / "evil.txt"));
        EXPECT_FALSE(fs::exists(canary() / "sub"));
    }

    write_file(download("junk.tgz"), "\x1f\x8b garbage");
    auto junk = install(json{{"id", 2}, {"kind", "tgz"}}, download("junk.tgz"));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, "bad_archive");
}

// Archives that must be refused whole, before anything lands in the install folder:
// entries that would unpack to more than they hold, tars the gzip filter never saw, and
// names the file list could not name exactly.
TEST_F(Installing, HostileTarsAreRefused) {
    using testing::RawTarEntry;
    using testing::write_raw_tar;
    struct Case {
        const char* name;
        std::vector<RawTarEntry> entries;
        bool gzip;
        std::string message;
    };
    RawTarEntry sparse{"hole.bin", 'S', "x"};
    sparse.sparse = {{4095, 1}};
    sparse.real_size = 4096;
    RawTarEntry bad_link{"link", '2'};
    bad_link.link = "lib\xff.so";
    const std::vector<Case> cases = {
        {"GNU sparse entry", {RawTarEntry{"ok.txt", '0', "ok"}, sparse}, true, "sparse files are not supported: hole.bin"},
        {"plain tar labelled tar.gz", {RawTarEntry{"run.sh", '0', "#!/bin/sh\n"}}, false, "not a gzip-compressed archive"},
        {"backslashes in a name", {RawTarEntry{"\\usr\\bin\\env", '0', "#!/bin/sh\n", "", std::nullopt, {}, 0, 0755}}, true,
         "a file name is not UTF-8 or holds a backslash: \\usr\\bin\\env"},
        {"a name that is not UTF-8", {RawTarEntry{"game\xff.x86_64", '0', "elf"}}, true,
         "a file name is not UTF-8 or holds a backslash: game\xEF\xBF\xBD.x86_64"},
        {"a link target that is not UTF-8", {bad_link}, true, "a link target is not UTF-8: link"},
        {"a file where a folder must be", {RawTarEntry{"a", '0', "x"}, RawTarEntry{"a/b", '0', "y"}}, true,
         "failed to unpack `a/b`: the archive holds a file and a folder of the same name"},
    };
    for (const Case& c : cases) {
        write_raw_tar(download("g.tar.gz"), c.entries, c.gzip);
        auto record = install(json{{"id", 3}, {"kind", "tar.gz"}}, download("g.tar.gz"));
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error(), (AppError{"bad_archive", "Couldn't extract the game: " + c.message, 0})) << c.name;
        EXPECT_FALSE(fs::exists(game())) << c.name;
    }
    fs::remove_all(root() / ".staging");
}

// The gzip stream of a tar build: every member inflated (a stream of two members, and
// bytes after the last that are no member, read as gzip reads them), and its damage told
// as the archive's, in the same words whatever inflates it: a damaged block, a CRC-32 or
// a size in a member's trailer that differs from what was inflated, a stream cut short.
TEST_F(Installing, TarGzipStreamsAreCheckedToTheirTrailer) {
    {
        TarGz tar(download("whole.tgz"));
        tar.file("run.sh", "#!/bin/sh\n", 0755);
        for (int i = 0; i < 20; ++i) tar.file("data/f" + std::to_string(i) + ".dat", std::string(20000, static_cast<char>('a' + i)) + std::to_string(i));
    }
    const std::string whole = read_text(download("whole.tgz"));
    // Two members: the same tar split in two gzip members.
    testing::TarGz plain(download("plain.tar"), false);
    plain.file("run.sh", "#!/bin/sh\n", 0755).file("data/f.dat", std::string(70000, 'x'));
    plain.close();
    const std::string tar_bytes = read_text(download("plain.tar"));
    const auto gzip_of = [&](const std::string& bytes) {
        write_file(download("part"), bytes);
        std::string out;
        EXPECT_EQ(std::system(("gzip -c -1 '" + download("part").string() + "' > '" + download("part.gz").string() + "'").c_str()), 0);
        return read_text(download("part.gz"));
    };
    const std::string two = gzip_of(tar_bytes.substr(0, 1536)) + gzip_of(tar_bytes.substr(1536));
    const auto flip = [](std::string bytes, std::size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // empty: installs
    };
    const std::vector<Case> cases = {
        {"one member", whole, ""},
        {"two members", two, ""},
        {"bytes after the last member", whole + "not a gzip member", ""},
        {"a damaged block", flip(whole, 200), "gzip decompression failed"},
        {"a CRC-32 that differs", flip(whole, whole.size() - 8), "gzip decompression failed"},
        {"a size that differs", flip(whole, whole.size() - 3), "gzip decompression failed"},
        {"cut short", whole.substr(0, whole.size() / 2), "truncated gzip input"},
        {"its trailer missing", whole.substr(0, whole.size() - 8), "truncated gzip input"},
        {"not gzip", tar_bytes, "not a gzip-compressed archive"},
        {"empty", "", "not a gzip-compressed archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(download("g.tgz"), c.bytes);
        auto record = install(json{{"id", 4}, {"kind", "tar.gz"}}, download("g.tgz"));
        if (c.message.empty()) {
            ASSERT_TRUE(record) << record.error().message;
            EXPECT_EQ(read_text(game() / "run.sh"), "#!/bin/sh\n");
            fs::remove_all(game());
            continue;
        }
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error(), (AppError{"bad_archive", "Couldn't extract the game: " + c.message, 0}));
        EXPECT_FALSE(fs::exists(game()));
    }
}

// An install root on a file system that reports no size at all (a ramfs) installs: its
// free space is unknown, not none.
TEST_F(Installing, ADiskThatReportsNoSizeStillInstalls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a ramfs";
    if (std::system(("mount -t ramfs none '" + root().string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "can't mount a ramfs here";
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)!std::system(("umount '" + at.string() + "'").c_str()); }
    } unmount{root()};
    ::chmod(root().c_str(), 0755);
    {
        TarGz tar(download("g.tar.gz"));
        tar.file("run.sh", "#!/bin/sh\n", 0755).file("data/level.dat", std::string(5000, 'x'));
    }
    auto record = install(json{{"id", 1}, {"kind", "tar.gz"}}, download("g.tar.gz"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(read_text(game() / "data" / "level.dat"), std::string(5000, 'x'));
    fs::remove_all(game());
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
}

// The total unpacked size is capped (the free space, and 1000 times the archive's size),
// judged on the declared sizes before anything is written and on the bytes as they come.
TEST_F(Installing, UnpackedSizeIsCapped) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(unpack_budget(154, kMax), 154000u);
    EXPECT_EQ(unpack_budget(154, 1000), 1000u);
    EXPECT_EQ(unpack_budget(kMax / 10, kMax), kMax);
    // A file system that reports no size (a ramfs: 0 blocks) has unknown free space, not
    // none: only the ratio caps then. One that is full has none.
    struct Reported {
        std::uint64_t blocks, available, block_size, free;
    };
    for (const Reported& r : {Reported{0, 0, 4096, kMax}, Reported{0, 0, 0, kMax}, Reported{100, 0, 4096, 0},
                              Reported{100, 10, 4096, 40960}, Reported{kMax, kMax / 2, 4096, kMax}}) {
        SCOPED_TRACE(std::to_string(r.blocks) + " blocks, " + std::to_string(r.available) + " free");
        EXPECT_EQ(reported_free_bytes(r.blocks, r.available, r.block_size), r.free);
    }
    EXPECT_EQ(unpack_budget(154, reported_free_bytes(0, 0, 4096)), 154000u);

    // A zip entry declaring 4 GB in a tiny archive fails before it is written.
    RawZip::Entry huge;
    huge.name = "huge.bin";
    huge.data = "small";
    huge.declared_size = 0xF0000000u;
    RawZip().file("a.txt", "a").add(huge).write(download("g.zip"));
    auto zip = install(json{{"id", 1}, {"kind", "zip"}}, download("g.zip"));
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().code, "bad_archive");
    EXPECT_NE(zip.error().message.find("unpacks to more than"), std::string::npos) << zip.error().message;
    EXPECT_FALSE(fs::exists(root() / ".staging" / "game-1" / "huge.bin"));

    // Both readers stop at the budget given: 3 x 1000 bytes fit 3000, not 2999.
    {
        TarGz tar(download("g.tgz"));
        tar.file("a", std::string(1000, 'a')).file("b", std::string(1000, 'b')).file("c", std::string(1000, 'c'));
    }
    RawZip().file("a", std::string(1000, 'a')).file("b", std::string(1000, 'b')).file("c", std::string(1000, 'c')).write(download("3.zip"));
    for (std::uint64_t budget : {2999u, 3000u}) {
        for (const auto& [archive, extract] : {std::pair{download("g.tgz"), &extract_tar_gz}, std::pair{download("3.zip"), &extract_zip}}) {
            const fs::path staging = base() / "dl" / "staging";
            fs::remove_all(staging);
            fs::create_directories(staging);
            auto unpacked = extract(archive, staging, UnpackLimits{budget, nullptr}, nullptr);
            EXPECT_EQ(static_cast<bool>(unpacked), budget == 3000u) << archive << " " << budget;
            if (!unpacked) { EXPECT_EQ(unpacked.error().code, "bad_archive"); }
        }
    }
    fs::remove_all(base() / "dl" / "staging");
    fs::remove_all(root() / ".staging");
}

// A set cancel flag stops the unpacking and the hashing between two buffers.
TEST_F(Installing, CancelStopsTheInstallation) {
    {
        TarGz tar(download("g.tgz"));
        tar.file("big.pak", std::string(3 << 20, 'x'));
    }
    RawZip().file("big.pak", std::string(3 << 20, 'x')).write(download("g.zip"));
    std::atomic<bool> cancel{true};
    for (const auto& [file, kind] : {std::pair{download("g.tgz"), "tgz"}, std::pair{download("g.zip"), "zip"}}) {
        auto record = install_from(root(), "game", "Game", "1.0", json{{"id", 4}, {"kind", kind}}, file, &cancel);
        ASSERT_FALSE(record) << kind;
        EXPECT_EQ(record.error().code, "cancelled") << kind;
        EXPECT_FALSE(fs::exists(game())) << kind;
    }
    write_file(download("part"), "ELF");
    auto bare = install_from(root(), "game", "Game", "1.0", json{{"id", 4}}, download("part"), &cancel);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().code, "cancelled");

    const fs::path folder = base() / "dl" / "listed";
    write_file(folder / "a", std::string(1 << 20, 'a'));
    auto listed = collect_file_entries(folder, nullptr, &cancel);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "cancelled");
    std::error_code error;
    EXPECT_FALSE(sha256_file_hex(folder / "a", &error, &cancel));
    EXPECT_EQ(error.value(), ECANCELED);
    fs::remove_all(folder);
    fs::remove_all(root() / ".staging");
}

// A tar may reach a folder of its own through a link it made (lib -> lib64); a link that
// leads out of the folder is still refused (TarFileThroughALinkIsRefused).
TEST_F(Installing, TarParentLinksInsideTheFolderAreFollowed) {
    {
        TarGz tar(download("g.tgz"));
        tar.dir("lib64").symlink("lib", "lib64").file("lib/libgame.so", "so").dir("lib/plugins");
        tar.file("lib/plugins/p.so", "plugin").symlink("lib/current", "plugins").file("lib/current/q.so", "q");
        tar.symlink("up", "lib/../lib64").file("up/r.so", "r").hardlink("lib/hard.so", "lib/libgame.so");
    }
    auto record = install(json{{"id", 5}, {"kind", "tgz"}}, download("g.tgz"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_TRUE(is_link(game() / "lib"));
    EXPECT_EQ(read_text(game() / "lib64" / "libgame.so"), "so");
    EXPECT_EQ(read_text(game() / "lib64" / "plugins" / "p.so"), "plugin");
    EXPECT_EQ(read_text(game() / "lib64" / "plugins" / "q.so"), "q");
    EXPECT_EQ(read_text(game() / "lib64" / "r.so"), "r");
    EXPECT_EQ(read_text(game() / "lib64" / "hard.so"), "so");
}

// The digests taken while unpacking are those of the files as they end up: a file
// replaced by a later entry of the same name, or rewritten through a link, or sharing its
// data with a hard link, is listed as a fresh reading of the install folder lists it.
TEST_F(Installing, DigestsTakenWhileUnpackingMatchTheFiles) {
    {
        TarGz tar(download("g.tgz"));
        tar.dir("lib64").file("lib64/x.so", "first").symlink("lib", "lib64").file("lib/x.so", "second, longer");
        tar.file("a.txt", "old").file("a.txt", "new").hardlink("b.txt", "a.txt").file("a.txt", "newest");
        tar.file("big.pak", std::string((5 << 20) + 3, 'z'));
    }
    RawZip zip;
    zip.file("a.txt", "old").file("a.txt", "replaced").file("d/big.pak", std::string((3 << 20) + 1, 'q')).file("e.txt", "");
    zip.write(download("g.zip"));
    for (const auto& [file, kind] : {std::pair{download("g.tgz"), "tgz"}, std::pair{download("g.zip"), "zip"}}) {
        auto record = install(json{{"id", 6}, {"kind", kind}}, file);
        ASSERT_TRUE(record) << kind << ": " << record.error().message;
        auto manifest = read_manifest(game());
        ASSERT_TRUE(manifest) << kind;
        auto fresh = collect_file_entries(game());
        ASSERT_TRUE(fresh) << kind;
        EXPECT_EQ(manifest->files, *fresh) << kind;
        EXPECT_EQ(verify_install_files(*record)["ok"], true) << kind;
        fs::remove_all(game());
    }
}

// Files larger than what the unpacking holds in flight, with each block of them unlike
// the others, are written and listed byte for byte as the archive holds them, whichever
// way the data reaches the disk: no buffer is written or hashed twice, out of turn or
// while it is refilled. Among them, a run of small files of uneven sizes, empty ones
// included, that share buffers and cross from one buffer into the next, many more than
// are handed over at once.
TEST_F(Installing, LargeFilesArriveWholeInEveryWayToTheDisk) {
    const auto content = [](std::size_t size, unsigned seed) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i / 4096 + seed) * 131 + i % 251);
        return data;
    };
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"big.pak", content((9 << 20) + 5, 1)}, {"small.txt", "small"}, {"d/mid.pak", content((1 << 20) + 3, 2)}, {"empty", ""}};
    std::vector<std::pair<std::string, std::string>> files = fixed;
    for (unsigned i = 0; i < 300; ++i) {
        files.emplace_back("s/" + std::to_string(i), content(i % 17 == 0 ? 0 : (i * 7919) % 70000, i));
    }
    {
        TarGz tar(download("g.tgz"));
        for (const auto& [name, data] : files) tar.file(name, data);
    }
    RawZip zip;
    for (const auto& [name, data] : files) zip.file(name, data);
    zip.write(download("g.zip"));
    std::map<std::string, std::string> digests;
    for (const auto& [name, data] : files) {
        write_file(download("expected"), data);
        digests[name] = *sha256_file_hex(download("expected"));
    }
    using unpacking::DataSync;
    for (const char* kind : {"tgz", "zip"}) {
        for (const DataSync how : {DataSync::file_system, DataSync::each_file, DataSync::none}) {
            SCOPED_TRACE(std::string(kind) + ", way " + std::to_string(static_cast<int>(how)));
            auto opened = open_downloaded_file(download(std::string("g.") + kind));
            ASSERT_TRUE(opened);
            auto record = unpacking::install_build(root(), "game", "Game", "1.0", json{{"id", 2}, {"kind", kind}}, opened->get(),
                                                   nullptr, {}, how);
            ASSERT_TRUE(record) << record.error().message;
            for (const auto& [name, data] : files) EXPECT_TRUE(read_text(game() / name) == data) << name;
            auto manifest = read_manifest(game());
            ASSERT_TRUE(manifest);
            ASSERT_EQ(manifest->files.size(), files.size());
            for (const FileEntry& entry : manifest->files) EXPECT_EQ(entry.h, digests[entry.p]) << entry.p;
            fs::remove_all(root());
        }
    }
}

// A zip of many files large enough to be unpacked on several lanes: 300 files of
// 16 KiB or more in 3 folders, stored and deflated by turns, with folder entries and modes.
RawZip many_file_zip(std::vector<RawZip::Entry> extra = {}, std::size_t at = 0) {
    RawZip zip;
    zip.dir("data/").file("run.sh", "#!/bin/sh\n", 0755);
    for (int i = 0; i < 300; ++i) {
        if (static_cast<std::size_t>(i) == at) {
            for (auto& entry : extra) zip.add(entry);
        }
        RawZip::Entry entry{.name = "data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".pak",
                            .data = std::string(16384 + i, static_cast<char>('a' + i % 26)) + std::to_string(i)};
        entry.deflate = i % 2 == 0;
        entry.unix_mode = 0100000 | (i % 5 == 0 ? 0755 : 0644);
        zip.add(entry);
    }
    if (at >= 300) {
        for (auto& entry : extra) zip.add(entry);
    }
    return zip;
}

// Three lanes whatever the machine's cores, for as long as a test runs.
struct ZipLanes {
    ZipLanes() { unpacking::zip_testing::set_lanes(3); }
    ~ZipLanes() { unpacking::zip_testing::set_lanes(0); }
};

TEST_F(Installing, ManyFileZipUnpacksAsItWouldEntryByEntry) {
    const ZipLanes lanes;
    many_file_zip().write(download("g.zip"));
    auto record = install(json{{"id", 8}, {"kind", "zip"}, {"sha256", *sha256_file_hex(download("g.zip"))}}, download("g.zip"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->exec, "run.sh");
    for (int i = 0; i < 300; ++i) {
        const fs::path file = game() / "data" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".pak");
        ASSERT_EQ(read_text(file), std::string(16384 + i, static_cast<char>('a' + i % 26)) + std::to_string(i)) << i;
        EXPECT_EQ(mode_of(file), i % 5 == 0 ? 0755u : 0644u) << i;
    }
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    auto fresh = collect_file_entries(game());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(manifest->files, *fresh);
    EXPECT_EQ(manifest->files.size(), 301u);
    EXPECT_EQ(verify_install_files(*record)["ok"], true);

    // A later entry of the same name still replaces the earlier one.
    RawZip::Entry again{.name = "data/d0/f0.pak", .data = "the last word"};
    many_file_zip({again}, 300).write(download("dup.zip"));
    auto replaced = install(json{{"id", 9}, {"kind", "zip"}}, download("dup.zip"));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(read_text(game() / "data" / "d0" / "f0.pak"), "the last word");

    std::atomic<bool> cancel{true};
    auto cancelled = install_from(root(), "game", "Game", "1.0", json{{"id", 10}, {"kind", "zip"}}, download("g.zip"), &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "cancelled");
    EXPECT_EQ(read_install_record(game())->build_id, 9);
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

// Faults in a many-file zip: the first in the archive's order is the one reported, wherever
// the unpacking of the others had got to, and a digest that differs wins over all of them
// and leaves nothing behind.
TEST_F(Installing, ManyFileZipReportsItsFirstFault) {
    const ZipLanes lanes;
    RawZip::Entry crc{.name = "bad/crc.txt", .data = std::string(5000, 'c')};
    crc.crc = 1234;
    RawZip::Entry larger{.name = "bad/larger.bin", .data = std::string(100000, 'z')};
    larger.deflate = true;
    larger.declared_size = 10;
    const std::string crc_text = "Couldn't extract the game: Invalid checksum";
    const std::string larger_text = "Couldn't extract the game: File is larger than its declared uncompressed size";
    struct Case {
        const char* name;
        std::vector<RawZip::Entry> faults;
        std::size_t at;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"checksum first", {crc}, 5, crc_text},
        {"checksum last", {crc}, 300, crc_text},
        {"checksum before larger", {crc}, 3, crc_text},
        {"larger before checksum", {larger}, 3, larger_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawZip zip = many_file_zip(c.faults, c.at);
        if (std::string(c.name) == "checksum before larger") zip.add(larger);
        if (std::string(c.name) == "larger before checksum") zip.add(crc);
        zip.write(download("bad.zip"));
        auto record = install(json{{"id", 1}, {"kind", "zip"}}, download("bad.zip"));
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, "bad_archive");
        EXPECT_EQ(record.error().message, c.message);
        EXPECT_FALSE(fs::exists(game()));
        EXPECT_FALSE(fs::exists(root() / ".staging"));

        std::string digest = *sha256_file_hex(download("bad.zip"));
        digest[3] = digest[3] == '0' ? '1' : '0';
        auto mismatch = install(json{{"id", 2}, {"kind", "zip"}, {"sha256", digest}}, download("bad.zip"));
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(mismatch.error().code, "checksum_mismatch");
        EXPECT_FALSE(fs::exists(game()));
        EXPECT_FALSE(fs::exists(root() / ".staging"));
    }
}

// Failures of the disks for as long as a test runs.
struct DiskFaults {
    explicit DiskFaults(unpacking::unpack_testing::Faults faults) { unpacking::unpack_testing::set_faults(std::move(faults)); }
    ~DiskFaults() { unpacking::unpack_testing::set_faults({}); }
};

// A disk failing while a build is unpacked (reading the download, or making, writing,
// syncing or closing a file of the build: on a zip's lanes, entry by entry, or from a tar)
// is told as the disk's failure, naming the file and the system's error, never as a
// damaged archive; a full disk says so. What was staged is removed at once.
TEST_F(Installing, DiskFaultsWhileUnpackingAreToldAsSuch) {
    many_file_zip().write(download("g.zip"));
    {
        // Bytes that hardly compress, so that the tar is read in many pieces too.
        std::uint32_t seed = 1;
        const auto noise = [&](std::size_t size) {
            std::string out(size, '\0');
            for (char& c : out) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
            return out;
        };
        TarGz tar(download("g.tgz"));
        // First: a file large enough to be synced as it ends, though small ones follow.
        tar.file("data/big.pak", noise(9 << 20));
        tar.file("run.sh", "#!/bin/sh\n", 0755);
        for (int i = 0; i < 40; ++i) tar.file("data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".pak", noise(20000 + i));
    }
    const std::string zip_path = fs::canonical(download("g.zip")).string();
    const std::string tar_path = fs::canonical(download("g.tgz")).string();
    const std::string staged = fs::canonical(root()).string() + "/.staging/game-1/";
    const std::string eio = "the disk reported an error (Input/output error)";
    const std::string full = "the disk is full (No space left on device)";
    struct Case {
        const char* name;
        const char* kind;
        std::size_t lanes;
        unpacking::DataSync how;
        long read_fails;  // this read of the lane below (1-based), and every later one; 0: none
        std::size_t read_lane;
        std::string file;  // the file whose `call` fails with `error`
        std::string call;
        int error;
        std::string message;
    };
    using unpacking::DataSync;
    const std::vector<Case> cases = {
        {"zip lanes: a lane's read", "zip", 3, DataSync::file_system, 10, 1, "", "", 0,
         "Couldn't read the downloaded file " + zip_path + ": " + eio},
        {"zip lanes: a write", "zip", 3, DataSync::file_system, 0, 0, "data/d1/f100.pak", "write", ENOSPC,
         "Couldn't write " + staged + "data/d1/f100.pak: " + full},
        {"zip lanes: a sync", "zip", 3, DataSync::each_file, 0, 0, "data/d2/f200.pak", "fsync", EIO,
         "Couldn't write " + staged + "data/d2/f200.pak: " + eio},
        {"zip entry by entry: a read", "zip", 1, DataSync::file_system, 10, 0, "", "", 0,
         "Couldn't read the downloaded file " + zip_path + ": " + eio},
        {"zip entry by entry: a write", "zip", 1, DataSync::file_system, 0, 0, "data/d1/f100.pak", "write", ENOSPC,
         "Couldn't write " + staged + "data/d1/f100.pak: " + full},
        {"zip entry by entry: a close", "zip", 1, DataSync::file_system, 0, 0, "run.sh", "close", EDQUOT,
         "Couldn't write " + staged + "run.sh: the disk is full (Disk quota exceeded)"},
        {"tar: a read", "tgz", 1, DataSync::file_system, 5, 0, "", "", 0,
         "Couldn't read the downloaded file " + tar_path + ": " + eio},
        {"tar: a write", "tgz", 1, DataSync::file_system, 0, 0, "data/d1/f7.pak", "write", ENOSPC,
         "Couldn't write " + staged + "data/d1/f7.pak: " + full},
        {"tar: a close", "tgz", 1, DataSync::file_system, 0, 0, "data/d2/f8.pak", "close", EIO,
         "Couldn't write " + staged + "data/d2/f8.pak: " + eio},
        {"tar: a large file's sync", "tgz", 1, DataSync::file_system, 0, 0, "data/big.pak", "fsync", EIO,
         "Couldn't write " + staged + "data/big.pak: " + eio},
        // A mode change that fails leaves a file that may not run: never an install said done.
        {"zip lanes: a file's mode", "zip", 3, DataSync::file_system, 0, 0, "data/d2/f5.pak", "fchmod", EIO,
         "Couldn't write " + staged + "data/d2/f5.pak: " + eio},
        {"zip entry by entry: a file's mode", "zip", 1, DataSync::file_system, 0, 0, "run.sh", "fchmod", EIO,
         "Couldn't write " + staged + "run.sh: " + eio},
        {"tar: a file's mode", "tgz", 1, DataSync::file_system, 0, 0, "run.sh", "fchmod", EIO,
         "Couldn't write " + staged + "run.sh: " + eio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unpacking::zip_testing::set_lanes(c.lanes);
        std::mutex mutex;
        std::map<std::size_t, long> reads;  // by lane
        const DiskFaults faults({
            .read = [&](std::size_t lane) {
                std::lock_guard lock(mutex);
                return c.read_fails > 0 && lane == c.read_lane && ++reads[lane] >= c.read_fails ? EIO : 0;
            },
            .write = [&](std::string_view rel, std::string_view call) { return rel == c.file && call == c.call ? c.error : 0; },
        });
        auto opened = open_downloaded_file(std::string(c.kind) == "zip" ? download("g.zip") : download("g.tgz"));
        ASSERT_TRUE(opened);
        auto record = unpacking::install_build(root(), "game", "Game", "1.0", json{{"id", 1}, {"kind", c.kind}}, opened->get(), nullptr,
                                               {}, c.how);
        unpacking::zip_testing::set_lanes(0);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, "io");
        EXPECT_EQ(record.error().message, c.message);
        EXPECT_FALSE(fs::exists(game()));
        EXPECT_FALSE(fs::exists(root() / ".staging"));
    }

    // The staging folder's name made to lead elsewhere meanwhile: what the installation
    // made is emptied through the folder it holds open, and nothing is followed.
    const fs::path staging = root() / ".staging" / "game-1";
    const DiskFaults faults({.write = [&](std::string_view rel, std::string_view call) {
        if (rel != "data/d1/f7.pak" || call != "write") return 0;
        fs::rename(staging, root() / ".staging" / "moved");
        fs::create_directory_symlink(canary(), staging);
        return ENOSPC;
    }});
    auto record = install(json{{"id", 1}, {"kind", "tgz"}}, download("g.tgz"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, "io");
    EXPECT_TRUE(is_link(staging));
    EXPECT_TRUE(fs::is_empty(root() / ".staging" / "moved"));
    fs::remove_all(root() / ".staging");
}

// Lane 0 failing late and lane 1 early: the fault reported is lane 0's, the first in the
// archive's order, however long after lane 1's it came.
TEST_F(Installing, ManyFileZipReportsLaneZerosLateFaultOverLaneOnesEarlyOne) {
    const ZipLanes lanes;
    many_file_zip().write(download("g.zip"));
    std::mutex mutex;
    std::condition_variable lane1_failed;
    long lane1_reads = 0;
    long lane0_reads_after = 0;
    const DiskFaults faults({.read = [&](std::size_t lane) {
        std::unique_lock lock(mutex);
        if (lane == 1 && ++lane1_reads >= 10) {
            lane1_failed.notify_all();
            return ESTALE;
        }
        // Once lane 1's view is open, lane 0 waits for lane 1's fault (at most a minute,
        // should lane 1 get no thread of its own), then fails 40 reads later.
        if (lane != 0 || lane1_reads == 0) return 0;
        lane1_failed.wait_for(lock, std::chrono::minutes(1), [&] { return lane1_reads >= 10; });
        return ++lane0_reads_after >= 40 ? EIO : 0;
    }});
    auto record = install(json{{"id", 1}, {"kind", "zip"}}, download("g.zip"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, "io");
    EXPECT_EQ(record.error().message,
              "Couldn't read the downloaded file " + fs::canonical(download("g.zip")).string() + ": the disk reported an error (Input/output error)");
    EXPECT_GE(lane0_reads_after, 40);
}

// Every file as found under `folder`: its content and mode, a folder as such, a link as
// its text.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "folder";
        } else {
            out[rel] = std::to_string(mode_of(it->path())) + " " + read_text(it->path());
        }
    }
    return out;
}

// A zip whose result could hang on the order its entries are written in goes entry by
// entry, so lanes or not it ends exactly as it would entry by entry: the same error, the
// same files. One rule each: a name needing mending, names equal but for case, an
// encrypted entry, a size over the budget, a file where a folder must be, a link.
TEST_F(Installing, EveryLaneRuleKeepsTheEntryByEntryResult) {
    std::uint64_t content = std::string("#!/bin/sh\n").size();
    for (int i = 0; i < 300; ++i) content += 16384 + i + std::to_string(i).size();
    RawZip::Entry locked{.name = "data/locked.pak", .data = "secret"};
    locked.encrypted = true;
    RawZip::Entry link{.name = "data/link", .data = "d0/f0.pak"};
    link.unix_mode = 0120777;
    struct Case {
        const char* name;
        std::vector<RawZip::Entry> extra;
        std::size_t at;
        std::optional<std::uint64_t> budget;
        bool lanes;  // unpacked on lanes
    };
    const std::vector<Case> cases = {
        {"a plain archive", {}, 0, std::nullopt, true},
        {"a name needing mending", {{.name = "data\\d0\\mended.pak", .data = "m"}}, 150, std::nullopt, false},
        {"names equal but for case", {{.name = "DATA/D1/F7.PAK", .data = "upper"}}, 200, std::nullopt, false},
        {"an encrypted entry", {locked}, 150, std::nullopt, false},
        {"a size over the budget", {}, 0, content - 1, false},
        {"a file where a folder must be", {{.name = "data/d1", .data = "a file"}}, 300, std::nullopt, false},
        {"a link", {link}, 150, std::nullopt, false},
    };
    const fs::path staging = base() / "staging";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        many_file_zip(c.extra, c.at).write(download("g.zip"));
        struct Outcome {
            std::string error;
            std::map<std::string, std::string> files;
            std::set<std::size_t> lanes;
        };
        std::map<std::size_t, Outcome> outcomes;
        for (const std::size_t lanes : {std::size_t{1}, std::size_t{3}}) {
            Outcome& outcome = outcomes[lanes];
            fs::remove_all(staging);
            fs::create_directories(staging);
            unpacking::zip_testing::set_lanes(lanes);
            std::mutex mutex;
            const DiskFaults seen({.read = [&](std::size_t lane) {
                std::lock_guard lock(mutex);
                outcome.lanes.insert(lane);
                return 0;
            }});
            auto done = unpacking::unpack_by_paths(download("g.zip"), staging, [&](int file, int folder) {
                return unpacking::extract_zip(file, folder, UnpackLimits{c.budget, nullptr}, nullptr, unpacking::DataSync::none);
            });
            unpacking::zip_testing::set_lanes(0);
            if (!done) outcome.error = done.error().code + ": " + done.error().message;
            outcome.files = tree_of(staging);
        }
        EXPECT_EQ(outcomes[1].lanes, std::set<std::size_t>{0});
        EXPECT_EQ(outcomes[3].lanes, c.lanes ? (std::set<std::size_t>{0, 1, 2}) : std::set<std::size_t>{0});
        EXPECT_EQ(outcomes[3].error, outcomes[1].error);
        EXPECT_EQ(outcomes[3].files, outcomes[1].files);
        EXPECT_FALSE(outcomes[1].files.empty());
    }
    fs::remove_all(staging);
}

TEST_F(Installing, SingleFileAndDiskImage) {
    write_file(download("part"), "ELF");
    auto record = install(json{{"id", -5}}, download("part"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->kind, "exe");
    EXPECT_EQ(record->exec, "game.bin");
    EXPECT_EQ(record->build_id, -5);
    EXPECT_EQ(record->size, 3u);
    EXPECT_EQ(mode_of(game() / "game.bin") & 0755, 0755u);
    // The very file opened, under a second name (the worker deletes the download's own).
    EXPECT_TRUE(fs::equivalent(download("part"), game() / "game.bin"));

    write_file(download("img"), "dmg");
    auto dmg = install(json{{"id", 9}, {"filename", "Game.Dmg"}}, download("img"));
    ASSERT_FALSE(dmg);
    EXPECT_EQ(dmg.error(), (AppError{"unsupported", "Disk images can only be installed on macOS", 0}));
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Installing, RecordAndManifestAgree) {
    RawZip zip;
    zip.file(".zorvane.json", "{\"slug\":\"evil\"}").file(".zorvane-files.json", "{}").file("bin/Game.x86_64", "elf");
    zip.file("data/a.pak", std::string(5000, 'a'));
    zip.write(download("g.zip"));
    auto record = install(json{{"id", 7}, {"kind", "zip"}, {"platform", "linux"}, {"arch", "x64"}}, download("g.zip"));
    ASSERT_TRUE(record) << record.error().message;
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    std::uint64_t sum = 0;
    for (const auto& e : manifest->files) sum += e.s;
    EXPECT_EQ(record->size, sum);
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].p, "bin/Game.x86_64");
    EXPECT_EQ(manifest->files[0].h, *sha256_file_hex(game() / "bin" / "Game.x86_64"));
    auto stored = read_install_record(game());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *record);
    EXPECT_EQ(record->exec, "bin/Game.x86_64");
    EXPECT_EQ(record->platform, "linux");

    // A leftover staging folder of the same build is cleared first; a reinstall merges.
    {
        std::error_code error;
        beneath::Fd at = beneath::open_dir(root(), error);
        ASSERT_TRUE(open_private_dir(at.get(), ".staging", true, error)) << error.message();
    }
    write_file(root() / ".staging" / "game-7" / "stale", "s");
    write_file(game() / "saves" / "slot1", "mine");
    zip.write(download("g.zip"));
    auto again = install(json{{"id", 7}, {"kind", "zip"}}, download("g.zip"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(fs::exists(game() / "stale"));
    EXPECT_EQ(read_text(game() / "saves" / "slot1"), "mine");
}

// A missing install root is made as the launcher trusts it whatever the umask, and the
// installation that made it goes on into it.
TEST_F(Installing, AMissingRootIsMadeToPassTheLaunchersOwnRule) {
    write_file(download("part"), "ELF");
    const fs::path deeper = root() / "new" / "games";
    const mode_t old_mask = ::umask(0);
    auto record = install_from(deeper, "game", "Game", "1.0", json{{"id", 4}}, download("part"));
    ::umask(old_mask);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(read_text(deeper / "game" / record->exec), "ELF");
    EXPECT_EQ(mode_of(root() / "new"), 0755u);
    EXPECT_EQ(mode_of(deeper), 0755u);
}

// While another process holds the install root, the installation waits for it, and its
// cancel flag ends the wait: nothing is unpacked or placed.
TEST_F(Installing, CancelEndsTheWaitForAnotherProcessHoldingTheRoot) {
    write_file(download("part"), "ELF");
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);  // ends with the test, however the test ends
        const int fd = ::open((root() / ".zorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        char byte = 'h';
        if (::write(held[1], &byte, 1) != 1) ::_exit(1);
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    std::atomic<bool> cancel{false};
    Result<InstallRecord> record = AppError{"", "", 0};
    std::thread installing([&] { record = install_from(root(), "game", "Game", "1.0", json{{"id", 4}}, download("part"), &cancel); });
    cancel = true;
    installing.join();
    ASSERT_EQ(::write(release[1], "r", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);

    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, "cancelled");
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_FALSE(fs::exists(root() / ".staging" / "game-4"));
}

TEST_F(Installing, ABuildWhoseExecLiesOutsideItsFolderIsRefused) {
    RawZip zip;
    zip.file("run.sh", "#!/bin/sh\n", 0755).file("bin/game", "ELF", 0755);
    zip.write(download("g.zip"));
    const std::string absolute = (canary() / "tool.sh").string();
    for (const std::string& exec : {absolute, std::string("../../canary/tool.sh"), std::string("..\\..\\canary\\tool.sh"),
                                   std::string("bin/../../canary/tool.sh"), std::string("/bin/sh")}) {
        SCOPED_TRACE(exec);
        auto record = install(json{{"id", 1}, {"kind", "zip"}, {"exec", exec}}, download("g.zip"));
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, "bad_build");
        EXPECT_NE(record.error().message.find("lies outside the game's folder"), std::string::npos) << record.error().message;
        EXPECT_FALSE(fs::exists(game()));
    }
    // The same archive with an exec inside installs.
    auto record = install(json{{"id", 1}, {"kind", "zip"}, {"exec", "./bin/game"}}, download("g.zip"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->exec, "bin/game");
}

// A folder of the installation renamed, and another put in its place, between the check of
// the install folder and the unpacking: everything still goes to the folders that were
// checked, and nothing lands in the other folder or where its links lead.
TEST(InstallingThroughCheckedFolders, AFolderReplacedAfterTheCheckIsNotWrittenTo) {
    struct Case {
        const char* name;
        std::string renamed;  // relative to the temporary folder
        bool installs;        // the placement still finds its staging folder by name
    };
    const Case cases[] = {
        {"the install folder", "root", true},
        {"the staging folder", "root/.staging/game-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir.path() / "root";
        const fs::path victim = dir.path() / "victim";
        write_file(victim / "run.sh", "the user's own");
        write_file(victim / "data" / "level.pak", "the user's level");
        RawZip zip;
        zip.file("run.sh", "#!/bin/sh\n", 0755).file("data/level.pak", "new level");
        zip.write(dir.path() / "g.zip");
        fs::create_directories(root);

        const fs::path renamed = dir.path() / c.renamed;
        const fs::path moved = renamed.string() + "-moved";
        int seen = 0;
        journal_testing::set_step_hook([&](std::string_view step) {
            if (step != "staging-open" || seen++ != 0) return;
            fs::rename(renamed, moved);
            // In its place: the way to the user's other folder.
            fs::create_directories(root / ".staging");
            if (!fs::exists(root / ".staging" / "game-1")) fs::create_directory_symlink(victim, root / ".staging" / "game-1");
        });
        auto record = install_from(root, "game", "Game", "1.0", json{{"id", 1}, {"kind", "zip"}}, dir.path() / "g.zip");
        journal_testing::set_step_hook(nullptr);
        EXPECT_EQ(seen, 1);

        EXPECT_EQ(read_text(victim / "run.sh"), "the user's own");
        EXPECT_EQ(read_text(victim / "data" / "level.pak"), "the user's level");
        EXPECT_EQ(mode_of(victim / "run.sh") & 0111, 0u);
        if (c.installs) {
            ASSERT_TRUE(record) << record.error().message;
            EXPECT_EQ(read_text(moved / "game" / "data" / "level.pak"), "new level");
            EXPECT_FALSE(fs::exists(root / "game"));
        } else {
            EXPECT_FALSE(record);
            EXPECT_FALSE(fs::exists(root / "game" / "data"));
        }
    }
}

// ---- executable choice -------------------------------------------------------------------

TEST(ExecChoice, SearchAndNamedExecutables) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, unsigned>> files;  // path, mode
        std::string exec;
        std::string kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"shallower wins", {{"run.sh", 0644}, {"bin/Game.x86_64", 0644}}, "", "zip", "run.sh"},
        {"byte order", {{"a.sh", 0644}, {"B.x86_64", 0644}}, "", "zip", "B.x86_64"},
        {"execute bit", {{"game/start", 0755}, {"game/readme", 0644}}, "", "tar.gz", "game/start"},
        {"six deep", {{"a/b/c/d/e/run.sh", 0644}}, "", "zip", ""},
        {"five deep", {{"a/b/c/d/run.sh", 0644}}, "", "zip", "a/b/c/d/run.sh"},
        {"app bundle skipped", {{"Game.app/Contents/MacOS/run.sh", 0644}}, "", "tgz", ""},
        {"single file", {{"x.bin", 0644}}, "", "exe", "single.bin"},
        {"backslashes", {{"bin/game", 0644}}, ".\\bin\\game", "zip", "bin/game"},
        {"found by name", {{"Game-1.0/game", 0644}}, "game", "zip", "Game-1.0/game"},
        {"no match", {{"x", 0644}}, "dir\\nothing", "zip", "dir/nothing"},
        {"outside", {{"x", 0644}}, "../outside", "zip", "../outside"},
        {"dot slashes", {{"bin/x", 0644}}, "././bin/x", "zip", "bin/x"},
        // The choice names a file exactly as it is on disk, or passes it over.
        {"backslash in a name", {{"\\usr\\bin\\env.sh", 0755}, {"z/run.sh", 0644}}, "", "tar.gz", "z/run.sh"},
        {"name not UTF-8", {{"g\xff.x86_64", 0755}}, "", "tar.gz", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [path, mode] : c.files) {
            write_file(dir.path() / path, "x");
            fs::permissions(dir.path() / path, fs::perms(mode));
        }
        EXPECT_EQ(choose_exec(dir.path(), c.kind, "single.bin", c.exec), c.expected) << c.name;
    }
}

// On a disk that keeps no modes every file may read as executable: the archive's modes
// decide instead, and a file the archive gave none is no program.
TEST(ExecChoice, WithoutModesOfItsOwnTheArchivesDecide) {
    TempDir dir;
    for (const char* name : {"README.txt", "data/level.pak", "start", "tools/run"}) {
        write_file(dir.path() / name, "x");
        fs::permissions(dir.path() / name, fs::perms(0755));
    }
    std::error_code error;
    beneath::Fd staging = beneath::open_dir(dir.path(), error);
    ASSERT_TRUE(staging);
    const ArchiveModes modes = {{"README.txt", 0644}, {"data/level.pak", 0644}, {"start", 0755}, {"tools/run", 0755}};
    EXPECT_EQ(choose_exec(staging.get(), "zip", "single.bin", "", nullptr, &modes), "start");
    EXPECT_EQ(choose_exec(staging.get(), "zip", "single.bin", "", nullptr, nullptr), "README.txt");  // what the disk says
    const ArchiveModes none_at_top = {{"README.txt", 0644}, {"tools/run", 0700}};
    EXPECT_EQ(choose_exec(staging.get(), "tar.gz", "single.bin", "", nullptr, &none_at_top), "tools/run");
}

TEST(ExecChoice, MarkingStaysInsideTheFolder) {
    TempDir dir;
    const fs::path staging = dir.path() / "staging";
    write_file(staging / "run.sh", "x");
    fs::permissions(staging / "run.sh", fs::perms(0644));
    fs::create_directories(staging / "tools.sh");
    write_file(dir.path() / "outside", "o");
    fs::permissions(dir.path() / "outside", fs::perms(0644));
    fs::create_symlink("../outside", staging / "out");
    fs::create_symlink(dir.path() / "outside", staging / "abs");
    fs::create_symlink("run.sh", staging / "in");
    write_file(staging / "G.app" / "Contents" / "MacOS" / "g", "x");
    write_file(staging / "G.app" / "Contents" / "MacOS" / "deep" / "h", "x");
    fs::permissions(staging / "G.app" / "Contents" / "MacOS" / "g", fs::perms(0600));
    fs::permissions(staging / "G.app" / "Contents" / "MacOS" / "deep" / "h", fs::perms(0600));

    for (const char* exec : {"out", "abs", "../outside", "tools.sh"}) mark_executable(staging, exec);
    EXPECT_EQ(mode_of(dir.path() / "outside"), 0644u);
    mark_executable(staging, "in");
    EXPECT_EQ(mode_of(staging / "run.sh"), 0755u);
    mark_executable(staging, "G.app");
    EXPECT_EQ(mode_of(staging / "G.app" / "Contents" / "MacOS" / "g"), 0755u);
    EXPECT_EQ(mode_of(staging / "G.app" / "Contents" / "MacOS" / "deep" / "h"), 0600u);
}

// ---- placement -----------------------------------------------------------------------------

class Placing : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "root"; }
    fs::path staging() const { return root() / ".staging" / "game-1"; }
    fs::path game() const { return root() / "game"; }
    std::vector<FileEntry> stage(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, data] : files) write_file(staging() / path, data);
        auto entries = collect_file_entries(staging());
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<FileEntry>{};
    }
    void old_install(const std::vector<std::pair<std::string, std::string>>& listed,
                     const std::vector<std::pair<std::string, std::string>>& unlisted, std::vector<std::string> extra = {}) {
        Manifest manifest;
        for (const auto& [path, data] : listed) {
            write_file(game() / path, data);
            manifest.files.push_back(FileEntry{path, data.size(), "", std::nullopt});
        }
        for (const auto& path : extra) manifest.files.push_back(FileEntry{path, 0, "", std::nullopt});
        for (const auto& [path, data] : unlisted) write_file(game() / path, data);
        ASSERT_TRUE(write_manifest(game(), manifest));
    }
    void TearDown() override { placement_testing::set_rename(nullptr); }
    TempDir dir_;
};

TEST_F(Placing, FreshInstallIsOneRename) {
    auto entries = stage({{"a.txt", "a"}});
    ASSERT_TRUE(place_install(root(), staging(), game(), entries));
    EXPECT_EQ(read_text(game() / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placing, MergeKeepsUserFilesAndDropsOldOnes) {
    write_file(dir_.path() / "outside", "keep");
    old_install({{"a.txt", "old"}, {"data/old.pak", "o"}, {"data/levels/x/l1", "l"}}, {{"saves/slot1", "mine"}},
                {"../../outside", "/etc/hostname"});
    auto entries = stage({{"a.txt", "new"}, {"data/new.pak", "n"}});
    ASSERT_TRUE(place_install(root(), staging(), game(), entries));
    EXPECT_EQ(read_text(game() / "a.txt"), "new");
    EXPECT_EQ(read_text(game() / "data" / "new.pak"), "n");
    EXPECT_EQ(read_text(game() / "saves" / "slot1"), "mine");
    EXPECT_FALSE(fs::exists(game() / "data" / "old.pak"));
    EXPECT_FALSE(fs::exists(game() / "data" / "levels"));
    EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placing, FileReplacesOldFolderAndEmptiedInstallFolderStays) {
    old_install({{"only.txt", "o"}, {"thing/inner", "i"}}, {});
    auto entries = stage({{"thing", "file now"}});
    ASSERT_TRUE(place_install(root(), staging(), game(), entries));
    EXPECT_EQ(read_text(game() / "thing"), "file now");
    EXPECT_TRUE(fs::is_directory(game()));
}

TEST_F(Placing, FailedMergeSwapsAndKeepsUserFiles) {
    // The old install has a file where the new build has a folder: the merge fails part-way.
    old_install({{"a.txt", "old"}, {"gone.txt", "g"}, {"level", "old file"}}, {{"saves/slot1", "mine"}, {"settings.ini", "s"}});
    auto entries = stage({{"a.txt", "new"}, {"level/map", "m"}, {"z.txt", "z"}});
    ASSERT_TRUE(place_install(root(), staging(), game(), entries));
    EXPECT_EQ(read_text(game() / "a.txt"), "new");
    EXPECT_EQ(read_text(game() / "level" / "map"), "m");
    EXPECT_EQ(read_text(game() / "z.txt"), "z");
    EXPECT_EQ(read_text(game() / "saves" / "slot1"), "mine");
    EXPECT_EQ(read_text(game() / "settings.ini"), "s");
    EXPECT_FALSE(fs::exists(game() / "gone.txt"));
    EXPECT_TRUE(!fs::exists(root() / ".trash") || fs::is_empty(root() / ".trash"));
    EXPECT_FALSE(fs::exists(staging()));
}

int fail_second_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    if (std::string_view(old_name) == "game-1" && std::string_view(new_name) == "game") {
        errno = EACCES;
        return -1;
    }
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

TEST_F(Placing, SecondRenameFailureKeepsTheOldInstall) {
    old_install({{"a.txt", "old"}, {"level", "old file"}}, {{"saves/slot1", "mine"}});
    auto entries = stage({{"a.txt", "new"}, {"level/map", "m"}});
    placement_testing::set_rename(&fail_second_rename);
    auto placed = place_install(root(), staging(), game(), entries);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, "io");
    EXPECT_EQ(read_text(game() / "saves" / "slot1"), "mine");
    EXPECT_EQ(read_text(game() / "level"), "old file");
    EXPECT_TRUE(read_manifest(game()));
    EXPECT_EQ(read_text(staging() / "a.txt"), "new");  // moved back by the failed merge
    EXPECT_EQ(read_text(staging() / "level" / "map"), "m");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Every build file of the development fixtures installs (the disk image is refused).
TEST(InstallFixtures, EveryFixtureBuildInstalls) {
    const fs::path builds = fs::path(ZV_SOURCE_DIR) / "dev-fixtures" / "builds";
    struct Case {
        const char* file;
        json build;
        std::string exec;  // empty: any executable found
    };
    const std::vector<Case> cases = {
        {"sample-game.zip", json{{"id", 1}, {"kind", "zip"}}, ""},
        {"sample-game.tar.gz", json{{"id", 2}, {"kind", "tar.gz"}}, ""},
        {"sample-game.tar.gz", json{{"id", 3}, {"kind", "tgz"}}, ""},
        {"sample-nested.zip", json{{"id", 4}, {"kind", "zip"}, {"exec", "Nested Game/bin/launch"}}, "Nested Game/bin/launch"},
        {"sample-game.AppImage", json{{"id", 5}, {"kind", "appimage"}, {"filename", "SampleGame.AppImage"}}, "SampleGame.AppImage"},
        {"sample-run.sh", json{{"id", 6}, {"filename", "run-game.sh"}}, "run-game.sh"},
        {"sample-windows.zip", json{{"id", 7}, {"kind", "zip"}}, "*"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::copy_file(builds / c.file, dir.path() / "download");
        auto record = install_from(dir.path() / "games", "sample", "Sample", "1.0", c.build, dir.path() / "download");
        ASSERT_TRUE(record) << c.file << ": " << record.error().message;
        if (c.exec.empty()) {
            EXPECT_FALSE(record->exec.empty()) << c.file;
        } else if (c.exec != "*") {
            EXPECT_EQ(record->exec, c.exec) << c.file;
        }
        if (!record->exec.empty() && c.exec != "*") {
            EXPECT_NE(mode_of(dir.path() / "games" / "sample" / record->exec) & 0100, 0u) << c.file;
        }
        auto manifest = read_manifest(dir.path() / "games" / "sample");
        ASSERT_TRUE(manifest) << c.file;
        for (const auto& e : manifest->files) {
            if (!e.l) { EXPECT_EQ(e.h, *sha256_file_hex(dir.path() / "games" / "sample" / e.p)) << e.p; }
        }
    }
    TempDir dir;
    fs::copy_file(builds / "sample-macos.dmg", dir.path() / "download");
    auto dmg = install_from(dir.path() / "games", "sample", "S", "1", json{{"id", 8}, {"kind", "dmg"}}, dir.path() / "download");
    ASSERT_FALSE(dmg);
    EXPECT_EQ(dmg.error().code, "unsupported");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The worker's call: the partial file under the install root's ".downloads".
TEST(InstallFixtures, FromThePartialFileUnderDownloads) {
    TempDir dir;
    const fs::path root = dir.path() / "games";
    fs::create_directories(root / ".downloads");
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "dev-fixtures" / "builds" / "sample-game.zip", root / ".downloads" / "brass-courier-1155.part");
    const json build = json::parse(R"({"id":1155,"platform":"linux","arch":"x64","kind":"zip","filename":"brass-courier-linux.zip","size":647,"download_url":"fixture://builds/sample-game.zip"})");
    auto record = install_from(root, "brass-courier", "Brass Courier", "0.11.8", build, root / ".downloads" / "brass-courier-1155.part");
    ASSERT_TRUE(record) << record.error().message;
}

}  // namespace
}  // namespace zv
