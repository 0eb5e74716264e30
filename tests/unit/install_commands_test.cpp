// The install, verify and uninstall commands: the install command's answers (live and
// cached records), verification of damaged installs (a FIFO in place of a file
// included), and uninstall's refusals, its cancelled download and its confinement.
#include "api_test_env.h"
#include "commands/install_commands.h"
#include "cache/json_cache.h"
#include "download/download_queue.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "state/files.h"
#include "placement/manifest.h"
#include "placement/uninstall.h"
#include "placement/verify.h"
#include "state/records.h"

#include <gtest/gtest.h>

#include <atomic>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace zv::testing;

// Creates the parent folders first, so callers can name nested paths such as "data/deep/log"
// directly, and overwrites any existing file in binary mode. The stream is a temporary that closes
// at the end of the statement, so the data is on disk when the function returns.
void write_file(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Builds a snapshot of a folder tree keyed by relative path, with folders shown as "<folder>" and
// files as their bytes. Two snapshots compare equal only when nothing was added, removed or
// changed, which is how tests prove an uninstall moved nothing.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator does not enter linked folders by default, so a link that leads out of the tree
    // is listed but what lies beyond it is not.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string data = "<folder>";
        // is_directory follows links, so a link to a folder is recorded as "<folder>" and a link
        // to a file gets the target's bytes; an unreadable entry leaves the data empty.
        if (!it->is_directory()) {
            std::ifstream in(it->path(), std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Keys are relative to the snapshot root, for example "data/deep/log" for
        // folder/data/deep/log.
        out[it->path().lexically_relative(folder).string()] = data;
    }
    return out;
}

// Wraps a JSON body as a scripted server reply; the default status is 200, and tests pass 404 or
// 500 to script errors.
ScriptedReply json_reply(const json& body, std::uint16_t status = 200) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// A Linux x64 build entry. The id is taken as JSON so tests can serve ids that are negative, text,
// fractional or out of range.
json linux_build(json id) { return json{{"platform", "linux"}, {"arch", "x64"}, {"id", std::move(id)}, {"version", "1.2"}}; }

// The record's slug is always "x", whatever slug it is served under. The title is set only when
// one is given, so an empty title tests a record with no title at all.
json game(std::string title, json builds) {
    json record{{"slug", "x"}, {"latest", {{"version", "1.0"}, {"builds", std::move(builds)}}}};
    if (!title.empty()) record["title"] = std::move(title);
    return record;
}

// A minimal install record. An empty dir becomes an empty string.
InstallRecord installed(const std::string& slug, std::int64_t build_id, const fs::path& dir = {}) {
    InstallRecord record;
    record.slug = slug;
    record.build_id = build_id;
    record.dir = dir.string();
    return record;
}

// Counts the queue entries for a slug while holding the download queue's access wrapper, so the
// count matches one consistent state of the queue.
std::size_t queued_count(AppState& state, const std::string& slug) {
    return state.downloads.with([&](DownloadQueue& d) {
        return static_cast<std::size_t>(std::count_if(d.queue.begin(), d.queue.end(), [&](auto& q) { return q.slug == slug; }));
    });
}

TEST(InstallGame, AnswersByTheBuildChoice) {
    // Records served by slug. "array" is a JSON array rather than a game object. "droid" has no
    // title, and "none" has no builds.
    const std::map<std::string, json> records = {
        {"native", game("Native", json::array({linux_build(7), json{{"platform", "web"}, {"play_url", "https://p"}}}))},
        {"neg", game("Neg", json::array({linux_build(-5)}))},
        {"textid", game("Text", json::array({linux_build("7")}))},
        {"fraction", game("Frac", json::array({linux_build(7.0)}))},
        {"huge", game("Huge", json::array({linux_build(18446744073709551615ull)}))},
        {"web", game("Web", json::array({json{{"platform", "gba"}, {"play_url", "https://w"}}}))},
        {"droid", game("", json::array({json{{"platform", "android"}}}))},
        {"droid2", game("D", json::array({json{{"platform", "android"}, {"download_url", ""}, {"url", ""}}}))},
        {"none", game("Nothing", json::array())},
        {"array", json::array({1, 2})},
    };
    // Takes the slug from the request target by dropping the "/api/v1/games/" prefix, so
    // "/api/v1/games/native" looks up "native". Unknown slugs get a 404 with code "not_found".
    ApiEnv env([&](const RecordedRequest& r) {
        const std::string slug = r.target.substr(std::string("/api/v1/games/").size());
        auto it = records.find(slug);
        return it == records.end() ? json_reply(json{{"error", "not_found"}}, 404) : json_reply(it->second);
    });
    AppState& state = env.state();
    // Installed build ids for comparison. native and neg match their served ids (7 and -5), so
    // without force the answer is "installed". fraction is installed as 7 but served as 7.0, and
    // huge as -1 but served above the signed 64-bit range. Both expect no_build, so neither served
    // id is taken as the installed one.
    state.installs.write([](auto& m) {
        m["native"] = installed("native", 7);
        m["neg"] = installed("neg", -5);
        m["fraction"] = installed("fraction", 7);
        m["huge"] = installed("huge", -1);
    });

    // A case expects either a JSON answer or, when answer is null, the exact AppError.
    struct Case {
        std::string slug;
        std::optional<bool> force;
        json answer;  // null: an error is expected
        AppError error;
    };
    // "native" with force is queued, not reported as installed. "droid" has no title, so the
    // answer's title falls back to the requested slug, and with no URL the url is null. The "not
    // available" messages use the title when there is one ("Nothing") and the slug otherwise
    // ("array"). The uppercase "Bad" is refused as bad_slug.
    const std::vector<Case> cases = {
        {"native", std::nullopt, json{{"action", "installed"}}, {}},
        {"native", true, json{{"action", "queued"}}, {}},
        {"neg", false, json{{"action", "installed"}}, {}},
        {"textid", std::nullopt, nullptr, {"no_build", "No downloadable build", 0}},
        {"fraction", std::nullopt, nullptr, {"no_build", "No downloadable build", 0}},
        {"huge", std::nullopt, nullptr, {"no_build", "No downloadable build", 0}},
        {"web", std::nullopt, json{{"action", "web"}, {"title", "Web"}, {"url", "https://w"}}, {}},
        {"droid", std::nullopt, json{{"action", "android"}, {"title", "droid"}, {"url", nullptr}}, {}},
        {"droid2", std::nullopt, json{{"action", "android"}, {"title", "D"}, {"url", ""}}, {}},
        {"none", std::nullopt, nullptr, {"no_build", "Nothing isn't available for Linux yet", 0}},
        {"array", std::nullopt, nullptr, {"no_build", "array isn't available for Linux yet", 0}},
        {"Bad", std::nullopt, nullptr, {"bad_slug", "Invalid game id", 0}},
    };
    // Cases run in order and share state. The forced "native" case is the one that puts the entry
    // in the queue counted below.
    for (const Case& c : cases) {
        auto result = run_task(env.app, commands::install_game(env.app, c.slug, c.force));
        if (c.answer.is_null()) {
            ASSERT_FALSE(result) << c.slug;
            EXPECT_EQ(result.error(), c.error) << c.slug;
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is read
            // only on a failed result.
            ASSERT_TRUE(result) << c.slug << ": " << result.error().message;
            EXPECT_EQ(*result, c.answer) << c.slug;
        }
    }
    // Exactly one queue entry, from the forced case alone.
    EXPECT_EQ(queued_count(state, "native"), 1u);
    // A second call for a queued build adds nothing.
    auto again = run_task(env.app, commands::install_game(env.app, "native", true));
    ASSERT_TRUE(again);
    EXPECT_EQ(queued_count(state, "native"), 1u);
    // Every live record is cached with its download options, whatever the answer.
    auto cached = read_json_file(json_cache_path(state, "game-web"));
    // The cache file is looked up as "game-" plus the slug. Its "_dl" key shows the download
    // options were stored even for a web-only answer.
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->contains("_dl"));
}

TEST(InstallGame, FallsBackToTheCachedRecord) {
    // Captured by reference, so flipping it switches the scripted server to a 500 "boom" error for
    // later requests.
    bool online = true;
    ApiEnv env([&](const RecordedRequest&) {
        if (!online) return json_reply(json{{"error", "boom"}}, 500);
        return json_reply(game("Cached", json::array({json{{"platform", "web"}, {"play_url", "https://c"}}})));
    });
    // The first call is online and leaves the record in the cache.
    ASSERT_TRUE(run_task(env.app, commands::install_game(env.app, "cached", std::nullopt)));
    online = false;
    // Offline, the answer comes from the cached record: its web build's play_url.
    auto from_cache = run_task(env.app, commands::install_game(env.app, "cached", std::nullopt));
    ASSERT_TRUE(from_cache);
    EXPECT_EQ((*from_cache)["url"], "https://c");
    // A slug that was never fetched has no cache entry, so the server's error code and status come
    // through unchanged.
    auto uncached = run_task(env.app, commands::install_game(env.app, "other", std::nullopt));
    ASSERT_FALSE(uncached);
    EXPECT_EQ(uncached.error().code, "boom");
    EXPECT_EQ(uncached.error().status, 500);
}

// ---- verification --------------------------------------------------------------------------

class Verifying : public ::testing::Test {
protected:
    // The game's folder, inside a temporary directory owned by the fixture.
    fs::path folder() const { return dir_.path() / "game"; }
    // An install record for slug "game", build 1, pointing at folder().
    InstallRecord record() const { return installed("game", 1, folder()); }
    // Writes the files and, optionally, a relative link "link" to "a.txt", then builds the
    // manifest from what is on disk. The manifest therefore describes the undamaged install, and
    // any damage must come after this call.
    void make_install(const std::vector<std::pair<std::string, std::string>>& files, bool with_link = true) {
        for (const auto& [path, data] : files) write_file(folder() / path, data);
        if (with_link) fs::create_symlink("a.txt", folder() / "link");
        auto entries = collect_file_entries(folder());
        ASSERT_TRUE(entries);
        ASSERT_TRUE(write_manifest(folder(), Manifest{*entries}));
    }
    TempDir dir_;
};

TEST_F(Verifying, FindsDamagedFiles) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
        std::vector<std::string> bad;
    };
    // Each clean install has three manifest entries (a.txt, data/b.bin, link), so "checked" is
    // always 3. The expected lists show a link is judged as a link, not by its target, so a
    // dangling link stays good. A file replaced by a link to the same bytes is good, a FIFO is
    // bad, and files not in the manifest are ignored.
    const std::vector<Case> cases = {
        {"clean", [](const fs::path&) {}, {}},
        {"changed byte", [](const fs::path& f) { write_file(f / "a.txt", "hellp"); }, {"a.txt"}},
        {"truncated", [](const fs::path& f) { write_file(f / "data/b.bin", "12"); }, {"data/b.bin"}},
        {"grown", [](const fs::path& f) { write_file(f / "a.txt", "hello!"); }, {"a.txt"}},
        {"missing", [](const fs::path& f) { fs::remove(f / "data/b.bin"); }, {"data/b.bin"}},
        {"link replaced by file", [](const fs::path& f) { fs::remove(f / "link"); write_file(f / "link", "x"); }, {"link"}},
        {"dangling link still good", [](const fs::path& f) { fs::remove(f / "link"); fs::create_symlink("nowhere", f / "link"); }, {}},
        {"fifo in place of a file", [](const fs::path& f) { fs::remove(f / "a.txt"); ::mkfifo((f / "a.txt").c_str(), 0644); }, {"a.txt"}},
        {"file replaced by link to same content",
         [](const fs::path& f) { write_file(f / "copy", "hello"); fs::remove(f / "a.txt"); fs::create_symlink("copy", f / "a.txt"); }, {}},
        {"user files ignored", [](const fs::path& f) { write_file(f / "saves/s1", "x"); }, {}},
    };
    // Each case starts over: the folder is wiped and reinstalled, so no damage carries into the
    // next case.
    for (const Case& c : cases) {
        fs::remove_all(folder());
        make_install({{"a.txt", "hello"}, {"data/b.bin", "123456"}});
        c.damage(folder());
        // verify_install_files answers with a JSON report rather than a Result.
        const json result = verify_install_files(record());
        json expected_bad = json::array();
        for (const auto& b : c.bad) expected_bad.push_back(b);
        // The report shape: the bad paths, their count, the number of manifest entries checked,
        // and ok, which is true only when nothing is bad.
        EXPECT_EQ(result, (json{{"bad", expected_bad}, {"bad_count", c.bad.size()}, {"checked", 3}, {"ok", c.bad.empty()}})) << c.name;
    }
}

// The program the record names must still carry the execute mark the installation gave it
// (0755 added), looked at through a link that stays inside; other files' modes are theirs.
TEST_F(Verifying, TheProgramWithoutItsExecuteMarkIsBad) {
    struct Case {
        const char* name;
        const char* exec;
        unsigned program_mode;
        unsigned other_mode;
        std::vector<std::string> bad;
    };
    // "only the owner's" (0744) is bad, so the mark must include execute for group and others as
    // well. With exec set to the link "start", the program it leads to is judged, and the bad
    // entry is named "start". data.pak at 0755 is never flagged, and a Game.app exec that does not
    // exist flags nothing.
    const std::vector<Case> cases = {
        {"marked", "bin/run", 0755, 0644, {}},
        {"no mark at all", "bin/run", 0644, 0755, {"bin/run"}},
        {"only the owner's", "bin/run", 0744, 0644, {"bin/run"}},
        {"through a link", "start", 0644, 0644, {"start"}},
        {"a link to a marked program", "start", 0755, 0644, {}},
        {"a bundle is not looked at", "Game.app", 0644, 0644, {}},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write_file(folder() / "bin/run", "#!/bin/sh\n");
        write_file(folder() / "data.pak", "data");
        fs::create_symlink("bin/run", folder() / "start");
        // Modes are set before the manifest is taken, so a missing mark is still reported even
        // though the file list was made from the unmarked file.
        fs::permissions(folder() / "bin/run", static_cast<fs::perms>(c.program_mode));
        fs::permissions(folder() / "data.pak", static_cast<fs::perms>(c.other_mode));
        auto entries = collect_file_entries(folder());
        ASSERT_TRUE(entries);
        ASSERT_TRUE(write_manifest(folder(), Manifest{*entries}));
        InstallRecord with_exec = record();
        // Only this copy of the record names a program to run; record() itself has none.
        with_exec.exec = c.exec;
        json expected_bad = json::array();
        for (const auto& b : c.bad) expected_bad.push_back(b);
        EXPECT_EQ(verify_install_files(with_exec), (json{{"bad", expected_bad}, {"bad_count", c.bad.size()}, {"checked", 3}, {"ok", c.bad.empty()}}));
    }
}

TEST_F(Verifying, ListsFiftyAndKeepsManifestPaths) {
    std::vector<std::pair<std::string, std::string>> files;
    // Sixty files named f100 to f159. The three-digit suffix keeps name order and number order the
    // same.
    for (int i = 0; i < 60; ++i) files.push_back({"f" + std::to_string(100 + i), "x"});
    make_install(files, false);
    // Every listed file is removed, so all 60 entries are bad.
    for (int i = 0; i < 60; ++i) fs::remove(folder() / ("f" + std::to_string(100 + i)));
    const json result = verify_install_files(record());
    EXPECT_EQ(result["bad_count"], 60);
    // The list is cut to the first 50, f100 to f149 in manifest order, while bad_count still
    // counts all 60.
    ASSERT_EQ(result["bad"].size(), 50u);
    EXPECT_EQ(result["bad"][0], "f100");
    EXPECT_EQ(result["bad"][49], "f149");
    EXPECT_FALSE(result["ok"].get<bool>());

    fs::remove_all(folder());
    write_file(folder() / "dir" / "x", "x");
    // The hex digest of the one real file, dir/x. An uppercase copy is made below.
    const std::string digest = *sha256_file_hex(folder() / "dir" / "x");
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Four entries for one file. "dir\\x" with the right digest is not reported, so the backslash
    // is read as a separator. "../x" leaves the folder, "/etc/passwd" is absolute, and "dir/x"
    // with the uppercase digest does not match. That gives 4 checked and 3 bad.
    ASSERT_TRUE(write_manifest(folder(), Manifest{{FileEntry{"dir\\x", 1, digest, std::nullopt}, FileEntry{"../x", 1, digest, std::nullopt},
                                                   FileEntry{"/etc/passwd", 1, "", std::nullopt}, FileEntry{"dir/x", 1, upper, std::nullopt}}}));
    // Paths that cannot be checked are never taken for good.
    EXPECT_EQ(verify_install_files(record()),
              (json{{"bad", {"../x", "/etc/passwd", "dir/x"}}, {"bad_count", 3}, {"checked", 4}, {"ok", false}}));
    // A manifest with the single correct entry passes.
    ASSERT_TRUE(write_manifest(folder(), Manifest{{FileEntry{"dir/x", 1, digest, std::nullopt}}}));
    EXPECT_EQ(verify_install_files(record())["ok"], true);
    // With the flag already set, the one entry is reported bad and ok is false.
    const std::atomic<bool> cancelled{true};  // a stopped check proves nothing
    EXPECT_EQ(verify_install_files(record(), &cancelled), (json{{"bad", {"dir/x"}}, {"bad_count", 1}, {"checked", 1}, {"ok", false}}));

    // An empty manifest checks nothing and passes.
    ASSERT_TRUE(write_manifest(folder(), Manifest{}));
    EXPECT_EQ(verify_install_files(record()), (json{{"bad", json::array()}, {"bad_count", 0}, {"checked", 0}, {"ok", true}}));
    // A list that is there but can't be read is no missing list: the check fails naming it.
    fs::remove(folder() / kManifestFile);
    fs::create_directories(folder() / kManifestFile);
    // verify_game_files, unlike the JSON report, fails with an io error. The message begins with
    // the unreadable path, followed by the system's reason.
    auto unread = verify_game_files(record());
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code, "io");
    EXPECT_TRUE(unread.error().message.starts_with("The game's file list " + (folder() / kManifestFile).string() + " can't be read: "))
        << unread.error().message;
    // With the folder gone there is no manifest at all. The report then carries an "error" text
    // and no bad_count.
    fs::remove_all(folder());
    EXPECT_EQ(verify_install_files(record()),
              (json{{"bad", json::array()}, {"checked", 0}, {"error", "No file list for this install. Reinstall to repair."}, {"ok", false}}));
}

TEST(VerifyGame, UnknownSlugIsNotInstalled) {
    ApiEnv env;
    // For verify, an id in the wrong form is answered not_installed, where uninstall answers
    // bad_slug.
    auto result = run_task(env.app, commands::verify_game(env.app, "NOT valid"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AppError{"not_installed", "This game isn't installed", 0}));
}

// ---- uninstall -----------------------------------------------------------------------------

class Uninstalling : public ::testing::Test {
protected:
    // Points the install root at a "games" folder in the temporary directory and writes a canary
    // file beside it, outside the root. A deletion that escapes the root shows as a lost canary.
    Uninstalling() {
        env_.state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
        write_file(canary() / "keep", "canary");
    }
    AppState& state() { return env_.state(); }
    App& app() { return env_.app; }
    fs::path root() const { return env_.dir.path() / "games"; }
    fs::path canary() const { return env_.dir.path() / "canary"; }
    fs::path folder(const std::string& slug) const { return root() / slug; }
    // Writes a record file into the folder naming record_slug, which can differ from slug to make
    // the folder look like another game's. Then it registers the install in memory under slug,
    // with the slug restored, and adds an update entry whose removal the tests can check.
    void add_install(const std::string& slug, const fs::path& dir, const std::string& record_slug) {
        InstallRecord record = installed(slug, 1, dir);
        record.slug = record_slug;
        write_file(dir / ".zorvane.json", serialize_install_record(record));
        record.slug = slug;
        state().installs.write([&](auto& m) { m[slug] = record; });
        state().updates.with([&](auto& u) { u[slug] = json{{"slug", slug}}; });
    }
    // Reads only the in-memory install map, not installs.json.
    bool is_installed(const std::string& slug) {
        return state().installs.read([&](const auto& m) { return m.contains(slug); });
    }
    // Goes through the command, so slug checks, refusals and events all apply.
    Result<void> uninstall(const std::string& slug) { return run_task(app(), commands::uninstall_game(app(), slug)); }

    ApiEnv env_;
};

TEST_F(Uninstalling, RemovesTheFolderButNeverFollowsLinksOut) {
    add_install("game", folder("game"), "game");
    write_file(folder("game") / "data" / "a", "a");
    // An absolute link to the canary and a link to "/" inside the game. The uninstall must remove
    // the links themselves and never what they lead to.
    fs::create_symlink(canary(), folder("game") / "to-canary");
    fs::create_symlink("/", folder("game") / "data" / "to-root");
    ASSERT_TRUE(uninstall("game"));
    EXPECT_FALSE(fs::exists(folder("game")));
    EXPECT_TRUE(fs::exists(canary() / "keep"));
    EXPECT_FALSE(is_installed("game"));
    // The update entry that add_install made for "game" is dropped with the install.
    EXPECT_TRUE(state().updates.with([](auto& u) { return u.empty(); }));
    // Exactly one uninstall event, carrying the slug as its payload.
    auto events = env_.app.events_named("game://uninstalled");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (json{{"slug", "game"}}));
    // The saved list on disk no longer holds the game.
    auto saved = read_json_file(state().data_dir / "installs.json");
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->contains("game"));
}

// The install folder renamed, and another put in its place holding a folder of the same
// name with a record of the same game, between the check and the deletion: nothing is
// deleted through a path that no longer leads to the folder that was checked, the other
// folder stays whole and the game stays installed.
TEST_F(Uninstalling, AnInstallFolderReplacedAfterTheCheckLosesNothing) {
    add_install("game", folder("game"), "game");
    write_file(folder("game") / "data" / "a", "a");
    // A sibling of the root, "games-moved", so the original folder ends up at games-moved/game.
    const fs::path moved = root().string() + "-moved";
    int seen = 0;
    // The hook is called at named journal steps. It acts only at the first "uninstall-checked"
    // step, which comes after the folder was checked and before anything is deleted.
    journal_testing::set_step_hook([&](std::string_view step) {
        if (step != "uninstall-checked" || seen++ != 0) return;
        // The whole root is moved away, then a new root/game is built holding a record for the
        // same slug (build 7) and a user file.
        fs::rename(root(), moved);
        InstallRecord other = installed("game", 7, folder("game"));
        write_file(folder("game") / ".zorvane.json", serialize_install_record(other));
        write_file(folder("game") / "saves" / "mine", "the user's own");
    });
    auto result = uninstall("game");
    // The hook is cleared right after the call, so later steps and tests do not trigger it.
    journal_testing::set_step_hook(nullptr);
    EXPECT_EQ(seen, 1);
    ASSERT_FALSE(result);
    // The error names the root as replaced.
    EXPECT_NE(result.error().message.find(path_text(root()) + " was replaced while it was in use"), std::string::npos)
        << result.error().message;
    // The checked folder's files survive at the moved location.
    EXPECT_TRUE(fs::exists(moved / "game" / "data" / "a"));
    std::string kept;
    // The user's file in the new folder is untouched.
    std::getline(std::ifstream(folder("game") / "saves" / "mine"), kept);
    EXPECT_EQ(kept, "the user's own");
    EXPECT_TRUE(fs::exists(folder("game") / ".zorvane.json"));
    EXPECT_TRUE(is_installed("game"));
}

TEST_F(Uninstalling, RefusalsAndKeptFolders) {
    // Running: nothing changes.
    add_install("busy", folder("busy"), "busy");
    // A running entry with a start time marks the game as running, which blocks the uninstall.
    state().running.with([](auto& r) { r["busy"] = std::chrono::steady_clock::now(); });
    EXPECT_EQ(uninstall("busy").error(), (AppError{"game_running", "Close the game first", 0}));
    EXPECT_TRUE(fs::exists(folder("busy")));
    EXPECT_TRUE(is_installed("busy"));

    // An uppercase id is refused as bad_slug; "nothing" has a valid form but is not installed.
    EXPECT_EQ(uninstall("Busy").error(), (AppError{"bad_slug", "Invalid game id", 0}));
    EXPECT_EQ(uninstall("nothing").error(), (AppError{"not_installed", "This game isn't installed", 0}));

    // A folder that names another game is kept; the install is forgotten, and the answer
    // says that nothing was removed.
    add_install("mine", folder("mine"), "theirs");
    // The record file says "theirs", so the folder is kept. The install is dropped from the list,
    // and the result is still an error that says so.
    EXPECT_EQ(uninstall("mine").error(), (AppError{"uninstall_failed", "The game is no longer listed, but " + folder("mine").string() +
                                                                           " holds another game (theirs), so nothing in it was removed", 0}));
    // The other game's record file stays in place.
    EXPECT_TRUE(fs::exists(folder("mine") / ".zorvane.json"));
    EXPECT_FALSE(is_installed("mine"));

    // Records pointing at the install root, a folder above it, or home: nothing is deleted.
    const char* home = std::getenv("HOME");
    // Three places: the root itself, the temporary directory above it, and HOME (or /root when
    // HOME is unset). The first two get a record file naming "danger", so they look like the
    // game's folder; home gets only the in-memory record. Each uninstall succeeds, yet the folder
    // and the canary remain.
    for (const fs::path& dir : {root(), env_.dir.path(), home ? fs::path(home) : fs::path("/root")}) {
        if (dir == env_.dir.path() || dir == root()) add_install("danger", dir, "danger");
        else state().installs.write([&](auto& m) { m["danger"] = installed("danger", 1, dir); });
        auto danger = uninstall("danger");
        ASSERT_TRUE(danger) << dir << ": " << danger.error().message;
        EXPECT_TRUE(fs::exists(dir)) << dir;
        EXPECT_TRUE(fs::exists(canary() / "keep"));
    }
    // "/" and a relative path are protected; a folder inside the root is not.
    EXPECT_TRUE(is_protected_folder("/", root()));
    EXPECT_TRUE(is_protected_folder("relative", root()));
    EXPECT_FALSE(is_protected_folder(root() / "game", root()));
}

// Anything pinned (immutable or append-only) anywhere in the game stops the uninstall
// before anything moves: the game stays whole and installed, and the error names the
// pinned entry. Once the mark is lifted the uninstall goes through.
TEST_F(Uninstalling, PinnedFilesStopItBeforeAnythingMoves) {
    struct Case {
        const char* pinned;  // relative to the game's folder; "" for the folder itself
        const char* flag;
    };
    // Four pins: the game folder itself, a file, a subfolder, and a deep file marked append-only
    // rather than immutable. Each iteration installs "stuck" again after the previous one removed
    // it.
    for (const Case& c : {Case{"", "+i"}, Case{"locked", "+i"}, Case{"data", "+i"}, Case{"data/deep/log", "+a"}}) {
        SCOPED_TRACE(std::string("pinned: '") + c.pinned + "' " + c.flag);
        add_install("stuck", folder("stuck"), "stuck");
        write_file(folder("stuck") / "locked", "x");
        write_file(folder("stuck") / "data" / "deep" / "log", "line");
        write_file(folder("stuck") / "saves" / "slot1", "my save");
        // With an empty pinned path, folder/"" ends in a separator ("…/stuck/"), and
        // lexically_normal keeps it. The message is therefore checked against folder("stuck")
        // instead of target.
        const fs::path target = (folder("stuck") / c.pinned).lexically_normal();
        const fs::path shown = *c.pinned ? target : folder("stuck");
        (void)save_installs(state());
        // Snapshot taken before the mark is set, to compare against once the uninstall fails.
        const auto before = listing(folder("stuck"));
        // chattr needs privileges and filesystem support; a non-zero exit skips the test.
        if (std::system(("chattr " + std::string(c.flag) + " '" + shown.string() + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "chattr " << c.flag << " is not available here";
        }
        // Events are counted before the call, so the check below sees whether the failed uninstall
        // sent one.
        const std::size_t events_before = env_.app.events_named("game://uninstalled").size();
        auto result = uninstall("stuck");
        // Marks are lifted across the whole root before any assertion runs. A failing assertion
        // would otherwise leave files that the temporary directory could not delete.
        std::system(("chattr -R -ia '" + root().string() + "' 2>/dev/null").c_str());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (AppError{"uninstall_failed",
                                            "Couldn't remove files: " + shown.string() +
                                                " is marked unchangeable (chattr +i or +a), so it can't be deleted; chattr -ia "
                                                "lifts the mark. Nothing was removed",
                                            0}));
        EXPECT_TRUE(is_installed("stuck"));
        EXPECT_EQ(listing(folder("stuck")), before);
        EXPECT_EQ(env_.app.events_named("game://uninstalled").size(), events_before);
        auto saved = read_json_file(state().data_dir / "installs.json");
        EXPECT_TRUE(saved && saved->contains("stuck"));
        // No trash folder with contents under the root: nothing was moved aside before the
        // refusal.
        EXPECT_FALSE(fs::exists(root() / ".trash") && !fs::is_empty(root() / ".trash"));
        // The mark lifted, the uninstall removes it all.
        ASSERT_TRUE(uninstall("stuck"));
        EXPECT_FALSE(fs::exists(folder("stuck")));
        EXPECT_FALSE(is_installed("stuck"));
    }
}

// For the calling thread only, root loses the capabilities by which it passes over file
// modes, so that modes bind it as they bind any user (capabilities are per thread); given
// back when the object goes. An ordinary user is bound already.
class ModesBind {
public:
    // For non-root the modes already bind, so nothing is done. capget fills two data words
    // (version 3 of the interface).
    ModesBind() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH both lie below bit 32, so clearing them in the
        // first word is enough. Only the effective set is lowered, so the saved sets allow
        // restoring them.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // dropped_ is set only when capset succeeds, so the destructor restores only what was
        // changed.
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~ModesBind() {
        // Restores the capabilities read at construction.
        if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    // True when modes bind this thread: an ordinary user, or root whose override capabilities were
    // lowered.
    explicit operator bool() const { return ::geteuid() != 0 || dropped_; }

private:
    // Pid 0 in the header means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// A folder of the game that the user may not read (0000) or change (0500) stops the
// uninstall before anything moves, with the folder, its mode and what lifts it; so does a
// game folder that can't be read at all (its record file can't be read). The uninstall
// runs on this thread, where the modes bind.
TEST_F(Uninstalling, FoldersTheUserMayNotChangeStopItAndSayWhere) {
    struct Case {
        const char* folder;  // relative to the game's folder; "" for the folder itself
        fs::perms mode;
        std::string message;
    };
    // The game under test, "ro", inside the install root.
    const fs::path game = folder("ro");
    // The shared ending of the three messages about folder modes.
    const std::string tail = ", so what it holds can't be deleted; chmod u+rwx lifts that. Nothing was removed";
    // 0500 on data or on the game folder means "may not be changed", and 0000 on data means "may
    // not be read". A game folder at 0000 fails earlier, because its record file can't be read.
    const Case cases[] = {
        {"data", fs::perms::owner_read | fs::perms::owner_exec,
         "Couldn't remove files: " + (game / "data").string() + " may not be changed by this user (its permissions are 0500)" + tail},
        {"data", fs::perms::none,
         "Couldn't remove files: " + (game / "data").string() + " may not be read by this user (its permissions are 0000)" + tail},
        {"", fs::perms::owner_read | fs::perms::owner_exec,
         "Couldn't remove files: " + game.string() + " may not be changed by this user (its permissions are 0500)" + tail},
        {"", fs::perms::none,
         "Couldn't remove files: " + (game / ".zorvane.json").string() +
             ", which tells that the folder is the game's, can't be read: this user may not read or change it (Permission "
             "denied). Nothing was removed and the game stays installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("folder '") + c.folder + "'");
        add_install("ro", game, "ro");
        write_file(game / "data" / "level", "x");
        (void)save_installs(state());
        const auto before = listing(game);
        // An empty name means the game folder itself.
        const fs::path target = *c.folder ? game / c.folder : game;
        fs::permissions(target, c.mode);
        Result<void> result;
        {
            // The lowered capabilities cover only this block. remove_install is called directly so
            // it runs on this thread, where the modes bind, rather than through the command.
            ModesBind bind;
            if (!bind) {
                // The mode is restored before skipping, so the temporary directory can still be
                // removed.
                fs::permissions(target, fs::perms::owner_all);
                GTEST_SKIP() << "root's capabilities can't be lowered here";
            }
            result = remove_install(app(), "ro");
        }
        // The mode is restored before asserting, so a failure leaves nothing that cannot be
        // deleted.
        fs::permissions(target, fs::perms::owner_all);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (AppError{"uninstall_failed", c.message, 0}));
        EXPECT_TRUE(is_installed("ro"));
        EXPECT_EQ(listing(game), before);
        auto saved = read_json_file(state().data_dir / "installs.json");
        EXPECT_TRUE(saved && saved->contains("ro"));
        // With the mode restored, the full uninstall removes the game, ready for the next case to
        // reinstall it.
        ASSERT_TRUE(uninstall("ro"));
        EXPECT_FALSE(fs::exists(game));
    }
}

// When installs.json cannot be saved, the uninstall says so, naming the file (the game is
// forgotten all the same, and the file catches up with the next save): a deleted folder, a
// link leading nowhere and a folder kept because it names another game.
TEST_F(Uninstalling, AFailedSaveOfTheListIsReported) {
    // The saved list's path, which every expected message names.
    const std::string list = (state().data_dir / "installs.json").string();
    const struct {
        const char* slug;
        const char* record_slug;  // nothing: the game's folder is a link leading nowhere
        std::string message_start;
        bool folder_stays;
    } cases[] = {
        {"removed", "removed", "The game was removed but the list of installed games (" + list + ") couldn't be saved: ", false},
        {"dangling", nullptr, "The game was removed but the list of installed games (" + list + ") couldn't be saved: ", false},
        {"foreign", "someone-else", "Couldn't save the list of installed games " + list + ": ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        // Either a real folder with a record file (its own slug or another game's), or a link
        // leading nowhere with only an in-memory record.
        if (c.record_slug) {
            add_install(c.slug, folder(c.slug), c.record_slug);
        } else {
            fs::create_directories(root());
            // "nowhere" is never created, so this link dangles.
            fs::create_directory_symlink(env_.dir.path() / "nowhere", folder(c.slug));
            state().installs.write([&](auto& m) { m[c.slug] = installed(c.slug, 1, folder(c.slug)); });
        }
        // A false result is a save that went through; the later save and read-back show the same.
        ASSERT_FALSE(save_installs(state()));
        // A folder in the lock file's place: the list cannot be saved.
        const fs::path blocker = state().data_dir / kInstallsLockFile;
        fs::remove(blocker);
        // A folder where the lock file goes makes the save fail.
        fs::create_directories(blocker);
        const std::size_t events_before = env_.app.events_named("game://uninstalled").size();
        auto result = uninstall(c.slug);
        // The blocker is removed right after the call, so the later save can succeed.
        fs::remove(blocker);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "uninstall_failed");
        EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
        EXPECT_FALSE(is_installed(c.slug));
        EXPECT_EQ(env_.app.events_named("game://uninstalled").size(), events_before + 1);
        // symlink_status counts a dangling link as existing. Only the folder holding another
        // game's record stays.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder(c.slug))), c.folder_stays);
        auto saved = read_json_file(state().data_dir / "installs.json");
        // The failed save left the file as it was, still listing the game.
        EXPECT_TRUE(saved && saved->contains(c.slug)) << "the failed save changed nothing";
        // The next successful save catches the file up with the in-memory list.
        ASSERT_FALSE(save_installs(state()));
        saved = read_json_file(state().data_dir / "installs.json");
        EXPECT_FALSE(saved && saved->contains(c.slug));
    }
}

// A game folder that is a link to a folder elsewhere (the user's other disk) is followed:
// the game's files go by its file list from the folder it leads to, then the link; what
// the list does not name stays there (the user's own files, the folders holding them),
// and nothing a listed link leads to is touched.
TEST_F(Uninstalling, ALinkedGameFolderGoesByItsFileList) {
    // The link's target sits outside the install root.
    const fs::path target = env_.dir.path() / "other-disk" / "game";
    fs::create_directories(root());
    fs::create_directories(target);
    fs::create_directory_symlink(target, folder("game"));
    add_install("game", folder("game"), "game");
    write_file(target / "run.sh", "run");
    write_file(target / "data" / "level", "level");
    write_file(target / "data" / "deep" / "more", "more");
    fs::create_symlink(canary(), target / "data" / "to-canary");
    write_file(target / "data" / "mine.txt", "the user's, beside the game's");
    write_file(target / "saves" / "slot1", "my save");
    Manifest list;
    // Four listed entries with empty digests, including the link data/to-canary. The canary it
    // leads to must keep its content.
    for (const char* p : {"run.sh", "data/level", "data/deep/more", "data/to-canary"}) list.files.push_back(FileEntry{p, 1, "", {}});
    ASSERT_TRUE(write_manifest(target, list));
    (void)save_installs(state());

    // Listed files go, then the link. Folders emptied this way, such as data/deep, go too; folders
    // still holding unlisted files stay.
    ASSERT_TRUE(uninstall("game"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder("game"))));
    EXPECT_FALSE(is_installed("game"));
    // What remains is exactly the unlisted files and the folders holding them. The manifest itself
    // is gone as well, which leaves the second round with no file list.
    EXPECT_EQ(listing(target), (std::map<std::string, std::string>{{"data", "<folder>"},
                                                                   {"data/mine.txt", "the user's, beside the game's"},
                                                                   {"saves", "<folder>"},
                                                                   {"saves/slot1", "my save"}}));
    EXPECT_EQ(listing(canary()), (std::map<std::string, std::string>{{"keep", "canary"}}));
    EXPECT_EQ(env_.app.events_named("game://uninstalled").size(), 1u);

    // Without a file list the game's files can't be told from the rest: nothing goes.
    fs::create_directory_symlink(target, folder("game"));
    // The link is made again and a record file written, but no manifest, so the uninstall must
    // refuse.
    add_install("game", folder("game"), "game");
    write_file(target / "run.sh", "run");
    auto refused = uninstall("game");
    ASSERT_FALSE(refused);
    // The refusal names both the link and its target, and the link stays.
    EXPECT_EQ(refused.error().message, "Couldn't remove files: the game's folder " + folder("game").string() + " is a link to " +
                                           target.string() + ", which holds no file list of the game, so its files can't be told "
                                           "from others there. Nothing was removed");
    EXPECT_TRUE(is_installed("game"));
    EXPECT_TRUE(fs::exists(target / "run.sh"));
    EXPECT_TRUE(fs::is_symlink(folder("game")));
}

// A linked game whose files can't be reached where its link leads (the disk not connected,
// or not mounted on its empty mount point): the link goes and the game is forgotten, and
// the answer names the folder where its files stay; nothing there is touched.
TEST_F(Uninstalling, ALinkedGameWhoseFilesCantBeReachedSaysWhereTheyStay) {
    const fs::path disk = env_.dir.path() / "media" / "disk";
    const fs::path target = disk / "game";
    // The message for a target that is missing entirely.
    const std::string away = "its files stay in " + target.string() + ": its folder " + folder("game").string() +
                             " was a link to there, which can't be reached now (is its disk connected?), so nothing there was removed";
    // The message for a target that exists but is empty, with no record of the game.
    const std::string empty = "its files, if any, stay in " + target.string() + ": its folder " + folder("game").string() +
                              " was a link to there, which holds no record of the game now (is its disk mounted?), so nothing "
                              "there was removed";
    const struct {
        const char* name;
        fs::path link;              // what the link says
        bool mount_point;           // the target is there, empty
        std::string words;
    } cases[] = {
        {"the disk not connected", target, false, away},
        {"the same, by a relative link", fs::path("..") / "media" / "disk" / "game", false, away},
        {"an empty mount point", target, true, empty},
    };
    // Each case removes the media tree, so the target is missing unless mount_point creates it
    // empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env_.dir.path() / "media");
        fs::create_directories(root());
        if (c.mount_point) fs::create_directories(target);
        // The relative form is read from the link's own folder. From root/game,
        // "../media/disk/game" resolves to media/disk/game in the temporary directory, the same
        // target as the absolute case.
        fs::create_directory_symlink(c.link, folder("game"));
        // Only an in-memory record, since nothing can be written where the link leads.
        state().installs.write([&](auto& m) { m["game"] = installed("game", 1, folder("game")); });
        const std::size_t events_before = env_.app.events_named("game://uninstalled").size();
        auto result = uninstall("game");
        ASSERT_FALSE(result);
        // The install is dropped and the link removed, yet the result is an error naming where the
        // files stay.
        EXPECT_EQ(result.error(), (AppError{"uninstall_failed", "The game is uninstalled, but " + c.words, 0}));
        EXPECT_FALSE(is_installed("game"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder("game"))));
        EXPECT_EQ(env_.app.events_named("game://uninstalled").size(), events_before + 1);
        // The target exists afterwards only in the mount-point case, left as it was.
        EXPECT_EQ(fs::exists(target), c.mount_point);
    }
}

TEST_F(Uninstalling, CancelsAQueuedDownload) {
    add_install("upd", folder("upd"), "upd");
    // A queued build 9 for an installed game; the uninstall must cancel it.
    ASSERT_TRUE(enqueue_download(app(), "upd", "Upd", "2.0", linux_build(9)));
    ASSERT_TRUE(uninstall("upd"));
    EXPECT_FALSE(is_download_pending(state(), "upd"));
    bool cancelled = false;
    // Any progress event in the "cancelled" phase counts.
    for (const auto& e : env_.app.events_named("dl://progress")) cancelled |= e.payload["phase"] == "cancelled";
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(fs::exists(folder("upd")));

    // A first download still queued: cancelled, then "not_installed".
    ASSERT_TRUE(enqueue_download(app(), "fresh", "Fresh", "1.0", linux_build(3)));
    // With no install record, the queued first download is still cancelled, and the answer is
    // not_installed.
    EXPECT_EQ(uninstall("fresh").error().code, "not_installed");
    EXPECT_FALSE(is_download_pending(state(), "fresh"));
}

}  // namespace
}  // namespace zv
