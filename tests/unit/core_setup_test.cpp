/*
 * Tests start-up: the switches read from the environment, the effective API base and install root,
 * and the rebuild of the installs list from installs.json plus the install root. Most tests run
 * setup_app in a temporary home whose XDG variables point into it. setup_app builds the AppState
 * from the config, data and cache folders. When a file or folder fails the trust rule, it is
 * logged on stderr and kept out of the state, and commands::bootstrap hands the page a notice
 * about it once. The last tests check the desktop entry text and when a fake xdg-mime leads to
 * registering as the scheme handler.
 */
#include "disk/atomic_write.h"
#include "lib/setup.h"

#include "placement/installs.h"

#include "commands/bootstrap.h"
#include "config/app_context.h"
#include "deeplink/deeplink.h"
#include "lib/desktop_handler.h"
#include "state/files.h"
#include "state/records.h"
#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::FakeApp;
using testing::TempDir;
using testing::folder_contents;
using testing::write_file;

// Only the exact values "1", "yes" and "true" turn fixtures on. Any other case, a surrounding
// space, another value or an unset variable leaves it off.
TEST(CoreSetup, FixturesSwitch) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {
        {"1", true}, {"yes", true}, {"true", true}, {"TRUE", false}, {"Yes", false},
        {" 1", false}, {"1 ", false}, {"0", false}, {"", false}, {"\xff", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        // A nullptr value stands for an unset variable, as the message on the next line shows.
        EnvOverride env("ZORVANE_FIXTURES", c.value);
        EXPECT_EQ(fixtures_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(CoreSetup, ApiOverrideNormalisation) {
    const struct {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"  https://localhost:8443/api/v1///  ", "https://localhost:8443/api/v1"},
        {"http://host", "http://host"},
        {"\xE3\x80\x80https://x/api/v1/\xC2\xA0", "https://x/api/v1"},  // ideographic space, no-break space
        {"HTTPS://localhost:8443/api/v1", std::nullopt},
        {"ftp://files.example", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},  // its slashes go before the scheme test
        {"\xff https://x", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_api_override(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

// The API base is taken from the override, then the stored setting, then kDefaultApiBase. The
// install root is the trimmed install_dir, or default_install_root when that trims to empty.
TEST(CoreSetup, EffectiveApiBaseAndInstallRoot) {
    AppState state;
    state.default_install_root = "/data/zorvane/games";

    EXPECT_EQ(resolve_api_base(state), std::string(kDefaultApiBase));
    // A stored api_base takes over from the default.
    state.settings.write([](Settings& s) { s.api_base = "http://localhost:8080/api/v1"; });
    EXPECT_EQ(resolve_api_base(state), "http://localhost:8080/api/v1");
    // The override wins over the stored setting.
    state.api_override = "https://override/api/v1";
    EXPECT_EQ(resolve_api_base(state), "https://override/api/v1");

    const struct {
        const char* install_dir;
        fs::path expected;
    } roots[] = {
        {"", "/data/zorvane/games"},
        {"   ", "/data/zorvane/games"},
        {"  /games  ", "/games"},
        {"\xE2\x80\x83/g h\xE2\x80\x83", "/g h"},  // em spaces around, the inner space kept
    };
    for (const auto& r : roots) {
        state.settings.write([&](Settings& s) { s.install_dir = r.install_dir; });
        EXPECT_EQ(resolve_install_root(state), r.expected) << r.install_dir;
    }
}

// Writes a record holding only slug and title, so games can be planted anywhere; the other fields
// keep InstallRecord's defaults.
void write_record(const fs::path& folder, const std::string& slug, const std::string& title = "T") {
    fs::create_directories(folder);
    InstallRecord record;
    record.slug = slug;
    record.title = title;
    std::ofstream(folder / ".zorvane.json") << serialize_install_record(record);
}

// The listed folder's record decides the key: a folder listed as "a" that holds slug b becomes b.
// A listed record wins over the root's record with the same slug. Unlisted root folders with a
// record are added, and .downloads and record-less folders are skipped.
TEST(CoreSetup, InstallsRebuiltFromListAndInstallRoot) {
    TempDir dir;
    AppState state;
    state.data_dir = dir.path() / "data";
    state.default_install_root = dir.path() / "games";
    const fs::path root = state.default_install_root;
    const fs::path elsewhere = dir.path() / "elsewhere";

    write_record(elsewhere / "folder-b", "b");          // listed as "a": re-keyed as b
    write_record(elsewhere / "c", "c", "listed");       // listed: wins over the root's c
    write_record(root / "c", "c", "found by listing");
    write_record(root / "found", "found");              // not listed: found again
    write_record(root / ".downloads", "dl");            // never a game
    // A folder without a record is no game.
    fs::create_directories(root / "not-a-game");
    // Folders that cannot be looked at now: their entries stay in the file (not in the
    // installs) for a start that can see them.
    const fs::path unmounted = dir.path() / "usb" / "games" / "u";  // the root is missing
    fs::create_directories(dir.path() / "mnt");                     // an empty mount point
    // The mount point exists but e below it does not.
    const fs::path empty_root = dir.path() / "mnt" / "e";
    fs::create_directories(elsewhere / "looped");
    // A link to itself makes the record unreadable while the folder is still there.
    fs::create_symlink(".zorvane.json", elsewhere / "looped" / ".zorvane.json");  // unreadable
    // stale names a missing folder in a non-empty parent, and weird is not a string. Both are
    // dropped from the file, unlike u, e and looped.
    json listed = {{"a", (elsewhere / "folder-b").string()},
                   {"c", (elsewhere / "c").string()},
                   {"stale", (elsewhere / "gone").string()},
                   {"weird", 5},
                   {"u", unmounted.string()},
                   {"e", empty_root.string()},
                   {"looped", (elsewhere / "looped").string()}};
    // write_atomic gives nothing on success, as its use under ASSERT_FALSE shows.
    ASSERT_FALSE(write_atomic(state.data_dir / "installs.json", listed.dump()));

    // save_installs writes the rebuilt list back. Its result is dropped, since the file read below
    // is what is checked.
    rebuild_installs(state);
    (void)save_installs(state);

    const auto installs = state.installs.copy();
    // Only b, c and found are usable now; u, e and looped live only in the file.
    ASSERT_EQ(installs.size(), 3u);
    EXPECT_EQ(installs.at("b").dir, (elsewhere / "folder-b").string());
    EXPECT_EQ(installs.at("c").title, "listed");
    EXPECT_EQ(installs.at("found").dir, (root / "found").string());

    // The saved file keeps the entries that couldn't be looked at beside the three installs, so a
    // later start can still find them.
    const json expected = {{"b", (elsewhere / "folder-b").string()},
                           {"c", (elsewhere / "c").string()},
                           {"found", (root / "found").string()},
                           {"u", unmounted.string()},
                           {"e", empty_root.string()},
                           {"looped", (elsewhere / "looped").string()}};
    EXPECT_EQ(read_json_file(state.data_dir / "installs.json"), expected);
}

// A temporary home with the XDG variables pointing into it.
struct TempHome {
    // dir is declared first, so it exists before the overrides that point into it. Since members
    // are destroyed in reverse order, it also outlives them.
    TempDir dir;
    EnvOverride home{"HOME", dir.path().c_str()};
    EnvOverride data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
    EnvOverride config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    EnvOverride cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    // These two are unset so the runner's own environment can't sway a test; tests that need them
    // override them again.
    EnvOverride api{"ZORVANE_API", nullptr};
    EnvOverride fixtures_dir{"ZORVANE_FIXTURES_DIR", nullptr};
    // Joins a relative path below the temporary home.
    fs::path path(const char* below) const { return dir.path() / below; }
};

// Fixtures mode uses a fixtures subfolder under each of the config, data and cache homes. It makes
// all three but not the default install root, reads settings and auth from the config one, writes
// an empty installs.json and skips desktop registration.
TEST(CoreSetup, SetupInFixturesModeBuildsTheState) {
    TempHome home;
    EnvOverride fixtures("ZORVANE_FIXTURES", "1");
    EnvOverride api("ZORVANE_API", "  https://localhost:8443/api/v1///  ");
    const fs::path config = home.path("config/games.zorvane.launcher/fixtures");
    fs::create_directories(config);
    std::ofstream(config / "settings.json") << R"({"auto_update_games": false})";
    std::ofstream(config / "auth.json") << R"({"token": "t", "user": null})";

    FakeApp app;
    // The second argument is a link given at start-up. It must reach the page through bootstrap,
    // not as an event.
    app.args_ = {"zorvane-launcher", "zorvane://store"};
    ASSERT_TRUE(setup_app(app));
    AppState& state = app.state();

    EXPECT_EQ(state.config_dir, config);
    EXPECT_EQ(state.data_dir, home.path("data/games.zorvane.launcher/fixtures"));
    EXPECT_EQ(state.cache_dir, home.path("cache/games.zorvane.launcher/fixtures"));
    EXPECT_EQ(state.default_install_root, state.data_dir / "games");
    for (const auto& d : {state.config_dir, state.cache_dir, state.data_dir}) EXPECT_TRUE(fs::is_directory(d));
    // setup leaves the default install root unmade.
    EXPECT_FALSE(fs::exists(state.default_install_root));
    EXPECT_EQ(state.settings.copy(), (Settings{"", false, ""}));
    EXPECT_TRUE(state.auth.copy().has_value());
    EXPECT_TRUE(state.http && state.download_http);
    // The override is stored normalised, without the spaces or trailing slashes.
    EXPECT_EQ(state.api_override, "https://localhost:8443/api/v1");
    // With ZORVANE_FIXTURES_DIR unset, the ZV_DEFAULT_FIXTURES_DIR macro is used.
    EXPECT_EQ(state.fixtures_dir, fs::path(ZV_DEFAULT_FIXTURES_DIR));
    EXPECT_EQ(read_json_file(state.data_dir / "installs.json"), json::object());
    EXPECT_FALSE(fs::exists(home.path("data/applications")));  // no desktop registration in fixtures mode

    // The start-up link and a later one wait for the page; bootstrap hands both over.
    EXPECT_EQ(app.focus_count(), 1);
    // A link raised before the page has bootstrapped is held back, not sent as a deeplink event.
    app.raise("deep-link://new-url", R"(["zorvane://library"])");
    EXPECT_TRUE(app.events_named("deeplink").empty());
    // bootstrap gives the start-up link and then the later one, each parsed to its action, plus
    // flags for fixtures mode and an API override from the environment.
    const json boot = commands::bootstrap(app);
    EXPECT_EQ(boot["deeplinks"], json::parse(R"([{"action":"store"},{"action":"library"}])"));
    EXPECT_EQ(boot["fixtures"], true);
    EXPECT_EQ(boot["api_env"], true);
}

// A refused file falls back to defaults and is not rewritten. An empty ZORVANE_FIXTURES_DIR is
// kept as an empty path, not replaced by the macro's value.
TEST(CoreSetup, UnreadableFilesGiveDefaultsAndFixturesDirMayBeEmpty) {
    TempHome home;
    EnvOverride fixtures("ZORVANE_FIXTURES", "yes");
    EnvOverride fixtures_dir("ZORVANE_FIXTURES_DIR", "");
    const fs::path config = home.path("config/games.zorvane.launcher/fixtures");
    fs::create_directories(config);
    std::ofstream(config / "settings.json") << R"({"install_dir": 5})";
    std::ofstream(config / "auth.json") << R"({"token": "t"})";

    FakeApp app;
    ASSERT_TRUE(setup_app(app));
    // The whole file is refused over the one bad key, so even auto_update_games is left at its
    // default.
    EXPECT_EQ(app.state().settings.copy(), Settings{});
    EXPECT_FALSE(app.state().auth.copy().has_value());
    EXPECT_EQ(app.state().fixtures_dir, fs::path(""));
    EXPECT_FALSE(app.state().api_override);
    // A refused file is left as it was.
    EXPECT_EQ(read_file_bytes(config / "settings.json"), R"({"install_dir": 5})");
    // No link was among the arguments, so focus_count stays zero, unlike the start with a link
    // above.
    EXPECT_EQ(app.focus_count(), 0);
}

// A settings or sign-in file that fails the trust rule is not used: a line on stderr names
// it and the rule, and the page's first bootstrap says so once, in words. A FIFO in the
// file's place never blocks the start.
TEST(CoreSetup, FilesThatFailTheRuleAreNotUsedAndThePageIsToldOnce) {
    // why is the rule's words after the path; title and then are the notice's title and closing
    // clause.
    struct Case {
        const char* name;
        const char* file;
        bool fifo;
        std::string why;
        std::string title;
        std::string then;
    };
    const Case cases[] = {
        {"a FIFO at settings.json", "settings.json", true, "is not a regular file (a FIFO)", "Your settings weren't used",
         "so the launcher uses its default settings"},
        {"an auth.json others can change", "auth.json", false, "can be changed by other users (mode 0666)", "Your sign-in wasn't used",
         "so you are signed out"},
    };
    // Each case gets a fresh home, and the other file is written valid so only the bad one falls
    // back. A FIFO settings.json leaves the sign-in in use; a 0666 auth.json leaves the settings
    // in use.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        EnvOverride fixtures("ZORVANE_FIXTURES", "yes");
        EnvOverride fixtures_dir("ZORVANE_FIXTURES_DIR", "");
        const fs::path config = home.path("config/games.zorvane.launcher/fixtures");
        fs::create_directories(config);
        const fs::path file = config / c.file;
        if (c.fifo) {
            // Opening a FIFO for reading blocks until a writer appears, so setup has to refuse it
            // by its type.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file) << R"({"token": "theirs", "user": null})";
            ::chmod(file.c_str(), 0666);
        }
        std::ofstream(config / (c.fifo ? "auth.json" : "settings.json"))
            << (c.fifo ? R"({"token": "mine", "user": null})" : R"({"auto_update_games": false})");

        FakeApp app;
        ::testing::internal::CaptureStderr();
        // stderr is captured around setup_app alone, so only its start-up lines are checked.
        const bool started = static_cast<bool>(setup_app(app));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        const std::string tag = c.fifo ? "[settings]" : "[auth]";
        // The log line is the tag, "not used:", the path and the rule's words.
        EXPECT_NE(logged.find(tag + " not used: " + file.string() + " " + c.why + "\n"), std::string::npos) << logged;
        // Settings{} when settings.json is refused; else the values of the valid file beside the
        // bad auth.json.
        EXPECT_EQ(app.state().settings.copy(), c.fifo ? Settings{} : (Settings{"", false, ""}));
        EXPECT_EQ(app.state().auth.copy().has_value(), c.fifo);
        // The first bootstrap carries the one notice and the second has none, so the page is told
        // once.
        EXPECT_EQ(commands::bootstrap(app)["notices"],
                  json::array({json{{"text", file.string() + " " + c.why + ", " + c.then}, {"title", c.title}}}));
        EXPECT_EQ(commands::bootstrap(app)["notices"], json::array());
    }
}

// A config folder that fails the rule but holds no settings.json: the start says the
// settings can't be saved, never that a settings file was not used.
TEST(CoreSetup, ARefusedConfigFolderWithoutASettingsFileIsNoSettingsFileNotUsed) {
    // The two cases are a 0777 folder above config, or config itself at 0700 handed to another
    // user.
    const struct {
        const char* name;
        mode_t mode;
        bool another_owner;
    } cases[] = {{"others can write the folder above it", 0777, false}, {"another user owns it", 0700, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        EnvOverride fixtures("ZORVANE_FIXTURES", "yes");
        EnvOverride fixtures_dir("ZORVANE_FIXTURES_DIR", "");
        const fs::path config = home.path("config/games.zorvane.launcher/fixtures");
        fs::create_directories(config);
        // One of the user's own that others can write is set aside at the start; one above
        // it that others can write is refused.
        ASSERT_EQ(::chmod(c.another_owner ? config.c_str() : config.parent_path().c_str(), c.mode), 0);
        if (c.another_owner && ::chown(config.c_str(), 65534, 65534) != 0) continue;  // only root can give it away

        FakeApp app;
        ::testing::internal::CaptureStderr();
        const bool started = static_cast<bool>(setup_app(app));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        std::vector<std::string> titles;
        // Only the can't-be-saved notice appears, and no notice of an unused settings file, since
        // none existed.
        const json boot = commands::bootstrap(app);
        for (const auto& notice : boot["notices"]) titles.push_back(notice.value("title", ""));
        EXPECT_EQ(titles, std::vector<std::string>{"Your settings and sign-in can't be saved"}) << logged;
        // Nothing is written into the refused folder.
        EXPECT_FALSE(fs::exists(config / "settings.json"));
    }
}

// The launcher's own config, data or cache folder that others could change, left so by an
// older version or the umask: at the start it is set aside whole beside it (nothing in it
// read, touched or deleted) and a fresh 0700 one made, and the page is told once, naming
// both, in a notice that stays until closed. A folder above it that others can change, and
// another user's folder, are refused as before and nothing is moved. The games stay where
// they are: the list that went with the data folder deletes nothing.
TEST(CoreSetup, AnOwnFolderOthersCanChangeIsSetAsideWholeAndMadeAfresh) {
    // itself loosens the launcher's own folder, above loosens its parent, and another_users hands
    // the folder to another user. Only the first is set aside.
    enum class Fault { itself, above, another_users };
    // For each folder: the file kept there and its content, the set-aside notice's title and
    // closing clause, and the refused notice's title.
    const struct {
        const char* home;  // below the temporary home
        const char* file;  // what the launcher keeps there
        const char* content;
        const char* title;
        const char* then;
        const char* refused_title;
    } folders[] = {
        {"config", "auth.json", R"({"token": "t", "user": null})", "Your settings folder was set aside",
         "the launcher uses its default settings and you sign in again", "Your settings and sign-in can't be saved"},
        {"data", "installs.json", "", "Your data folder was set aside",
         "your games list is made again from the games in the install folder", "Your games list and playtime can't be saved"},
        {"cache", "json/home.json", "{}", "The cache folder was set aside", "pages and images are fetched again",
         "The cache can't be used"},
    };
    for (const auto& f : folders) {
        for (const Fault fault : {Fault::itself, Fault::above, Fault::another_users}) {
            if (fault == Fault::another_users && ::geteuid() != 0) continue;  // only root can give it away
            SCOPED_TRACE(std::string(f.home) + (fault == Fault::itself ? ": itself" : fault == Fault::above ? ": above" : ": another user's"));
            TempHome home;
            EnvOverride fixtures("ZORVANE_FIXTURES", "yes");
            EnvOverride fixtures_dir("ZORVANE_FIXTURES_DIR", "");
            // The folder under test; the other two launcher folders are left sound.
            const fs::path folder = home.path(f.home) / "games.zorvane.launcher" / "fixtures";
            const fs::path games = home.path("games");
            // One game in the install folder the settings name, one listed elsewhere.
            write_file(games / "hollow" / kInstallRecordFile, R"({"slug":"hollow","title":"Hollow"})");
            write_file(games / "hollow" / "run.sh", "hollow");
            write_file(home.path("elsewhere/far") / kInstallRecordFile, R"({"slug":"far","title":"Far"})");
            write_file(home.path("elsewhere/far/run.sh"), "far");
            const std::string listed = json{{"hollow", (games / "hollow").string()}, {"far", home.path("elsewhere/far").string()}}.dump();
            write_file(home.path("config/games.zorvane.launcher/fixtures/settings.json"),
                       json{{"install_dir", games.string()}, {"auto_update_games", false}}.dump());
            write_file(home.path("data/games.zorvane.launcher/fixtures/installs.json"), listed);
            // An empty content marks the data case, whose kept file is the list itself.
            write_file(folder / f.file, *f.content ? f.content : listed);
            // A stray file shows that the folder is moved whole, not sorted.
            write_file(folder / "left-by-someone", "x");
            // above loosens the parent. The other faults loosen the folder itself to 0777, even
            // when it is then handed to another user.
            const fs::path loosened = fault == Fault::above ? folder.parent_path() : folder;
            ASSERT_EQ(::chmod(loosened.c_str(), 0777), 0);
            if (fault == Fault::another_users) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }
            // This snapshot is compared with the kept copy, or with the folder itself when it is
            // refused.
            const auto before = folder_contents(folder);

            FakeApp app;
            ::testing::internal::CaptureStderr();
            const bool started = static_cast<bool>(setup_app(app));
            const std::string logged = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(started);
            // The set-aside name is the folder's path plus ".kept-1".
            const fs::path kept = folder.string() + ".kept-1";
            const json notices = commands::bootstrap(app)["notices"];
            if (fault != Fault::itself) {
                // Refused as before: nothing moved, nothing written in it.
                EXPECT_FALSE(fs::exists(kept));
                EXPECT_EQ(folder_contents(folder), before);
                ASSERT_FALSE(notices.empty());
                EXPECT_EQ(notices[0].value("title", ""), f.refused_title) << notices.dump();
                continue;
            }
            // The kept copy holds exactly what was there, the stray file included.
            EXPECT_EQ(folder_contents(kept), before);
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask takes in the special bits too, so the fresh folder must be exactly 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_NE(logged.find("[setup] a folder others could change was set aside whole: " + folder.string() + " to " + kept.string()),
                      std::string::npos)
                << logged;
            const bool config = std::string_view(f.home) == "config";
            // With config set aside the settings fall to Settings{}; otherwise the settings file
            // still names the games folder.
            EXPECT_EQ(app.state().settings.copy(), config ? Settings{} : (Settings{games.string(), false, ""}));
            // No sign-in in any case. With config set aside it went with the folder; otherwise no
            // auth.json was ever written.
            EXPECT_EQ(app.state().auth.copy().has_value(), false);
            // Both games' files stay; the one in the install folder is listed again.
            EXPECT_EQ(read_file_bytes(games / "hollow" / "run.sh"), "hollow");
            EXPECT_EQ(read_file_bytes(home.path("elsewhere/far/run.sh")), "far");
            const auto installs = app.state().installs.copy();
            EXPECT_TRUE(installs.contains("hollow"));
            // far survives unless the data folder and its list were set aside.
            EXPECT_EQ(installs.contains("far"), std::string_view(f.home) != "data");
            // stay marks a notice that remains until it is closed.
            EXPECT_EQ(notices, json::array({json{{"stay", true},
                                                 {"title", f.title},
                                                 {"text", "The folder " + folder.string() + " was set aside whole as " + kept.string() +
                                                              ", as other users could change it; a new one only you can open was made, so " +
                                                              f.then}}}))
                << logged;
        }
    }
}

// An install folder with ".." in it, or one that is not a full path, already in
// settings.json, is refused at the start as a change from the page is: not tidied or taken
// from the working folder and used, but told in words (stderr and the page, once); the
// default install folder is used meanwhile and the other settings stay.
TEST(CoreSetup, AnInstallFolderWithDotDotOrNoFullPathInTheSettingsIsRefusedAtTheStart) {
    // The pid in the name keeps it from clashing with a real folder in the working directory,
    // which must stay untouched.
    const std::string relative = "zv-relative-" + std::to_string(::getpid());
    const struct {
        std::string below_home;  // the setting, under the home folder when not empty
        std::string relative;    // else this setting as it is
        std::string why;
    } cases[] = {
        {"games/link/../games", "", "has \"..\" in it; give the folder's full path without \"..\""},
        {"", "~/" + relative, "is not a full path; give the folder's full path, starting with /"},
        {"", relative + "/Games", "is not a full path; give the folder's full path, starting with /"},
    };
    for (const auto& c : cases) {
        TempHome home;
        EnvOverride fixtures("ZORVANE_FIXTURES", "yes");
        EnvOverride fixtures_dir("ZORVANE_FIXTURES_DIR", "");
        const fs::path config = home.path("config/games.zorvane.launcher/fixtures");
        fs::create_directories(config);
        // With below_home the path is absolute under the home; otherwise the relative text is
        // stored as it is.
        const std::string dir = c.below_home.empty() ? c.relative : home.path(c.below_home.c_str()).string();
        SCOPED_TRACE(dir);
        // Leading spaces show that trimming comes before the path is judged, and the message names
        // the trimmed path.
        std::ofstream(config / "settings.json") << json{{"install_dir", "  " + dir}, {"auto_update_games", false}}.dump();

        FakeApp app;
        ::testing::internal::CaptureStderr();
        const bool started = static_cast<bool>(setup_app(app));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        const std::string words = "The install folder " + dir + " " + c.why;
        EXPECT_NE(logged.find(words), std::string::npos) << logged;
        // install_dir is blanked in memory, while auto_update_games false is kept.
        EXPECT_EQ(app.state().settings.copy(), (Settings{"", false, ""}));
        EXPECT_EQ(resolve_install_root(app.state()), app.state().default_install_root);
        // The notice adds the settings file's path and what the launcher does meanwhile.
        EXPECT_EQ(commands::bootstrap(app)["notices"],
                  json::array({json{{"text", words + " (in " + (config / "settings.json").string() +
                                                 "); the launcher uses its default install folder until you choose one in Settings"},
                                    {"title", "Your install folder wasn't used"}}}));
        EXPECT_EQ(commands::bootstrap(app)["notices"], json::array());
        // Nothing is made: neither the path with ".." resolved nor the relative ones in the
        // working folder.
        EXPECT_FALSE(fs::exists(home.path("games")));
        EXPECT_FALSE(fs::exists(fs::current_path() / relative));
        EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
    }
}

// ---- the desktop handler ---------------------------------------------------------------

TEST(CoreDesktopHandler, ExecValueIsQuotedAndEscaped) {
    // desktop_exec_value puts the program in double quotes, even without spaces, and adds %u for
    // the link.
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/zorvane-launcher", R"("/usr/bin/zorvane-launcher" %u)"},
        {"/opt/My Games/zv", R"("/opt/My Games/zv" %u)"},
        // In the quoted argument: \" \$ \` \\ and %%; then each backslash doubled for the file.
        {R"(/a"b$c`d\e%f)", R"("/a\\"b\\$c\\`d\\\\e%%f" %u)"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

// desktop_entry_text edits only the [Desktop Entry] group. It replaces Exec and appends the scheme
// to an existing MimeType list, and keeps comments, other keys and other groups.
TEST(CoreDesktopHandler, ExistingEntryKeepsItsOtherLines) {
    const std::string existing =
        "# mine\n[Desktop Entry]\nName=Other\nExec=old %u\nMimeType=text/plain;\nX-Custom=1\n\n"
        "[Desktop Action x]\nExec=keep\n";
    EXPECT_EQ(desktop_entry_text(existing, "Zorvane", "\"/p\" %u", "x-scheme-handler/zorvane"),
              "# mine\n[Desktop Entry]\nName=Other\nExec=\"/p\" %u\n"
              "MimeType=text/plain;x-scheme-handler/zorvane;\nX-Custom=1\n\n[Desktop Action x]\nExec=keep\n");

    // A MimeType that already holds the scheme is not appended to again.
    const std::string registered = "[Desktop Entry]\nExec=x\nMimeType=x-scheme-handler/zorvane\n";
    EXPECT_EQ(desktop_entry_text(registered, "Zorvane", "y", "x-scheme-handler/zorvane"),
              "[Desktop Entry]\nExec=y\nMimeType=x-scheme-handler/zorvane\n");

    // Missing Exec and MimeType lines are added at the end of the group, and the existing Name is
    // left.
    const std::string without = "[Desktop Entry]\nName=N\n";
    EXPECT_EQ(desktop_entry_text(without, "Zorvane", "y", "x-scheme-handler/zorvane"),
              "[Desktop Entry]\nName=N\nExec=y\nMimeType=x-scheme-handler/zorvane\n");
}

// A fake "xdg-mime" first on PATH: it appends its arguments to a log (one line per call)
// and answers a query with the given first line and exit status.
struct FakeXdgMime {
    // bin holds the fake script and the call log.
    TempDir bin;
    fs::path log = bin.path() / "calls.log";
    std::optional<EnvOverride> path;

    // The script logs each call as its arguments, each followed by "|", then a newline. For query
    // it prints the answer with a trailing CR LF and exits with the given status. When not
    // installed, the folder on PATH stays empty.
    FakeXdgMime(const std::string& query_answer, int query_status, bool installed = true) {
        if (installed) {
            const fs::path script = bin.path() / "xdg-mime";
            std::ofstream(script) << "#!/bin/sh\n"
                                  << "printf '%s|' \"$@\" >> '" << log.string() << "'\n"
                                  << "printf '\\n' >> '" << log.string() << "'\n"
                                  << "if [ \"$1\" = query ]; then printf '%s\\r\\n' '" << query_answer
                                  << "'; exit " << query_status << "; fi\n";
            ::chmod(script.c_str(), 0755);
        }
        // PATH is replaced, not extended, so in the not-installed case no xdg-mime is found at
        // all.
        path.emplace("PATH", bin.path().c_str());
    }
    // A missing log means no calls.
    std::string calls() const { return read_file_bytes(log).value_or(""); }
};

// The entry is the executable's file name plus "-handler.desktop". If the query answers with it,
// trimmed of spaces and CR, and exits 0, nothing is written and no default call is made. Any other
// answer, a non-zero status or no xdg-mime writes the entry, and sets it as default when xdg-mime
// exists.
TEST(CoreDesktopHandler, RegistersOnlyWhenAnotherProgramHandlesTheScheme) {
    const auto executable = current_executable();
    ASSERT_TRUE(executable);
    const std::string entry = executable->filename().string() + "-handler.desktop";
    const std::string query_call = "query|default|x-scheme-handler/zorvane|\n";
    const std::string default_call = "default|" + entry + "|x-scheme-handler/zorvane|\n";

    const struct {
        const char* name;
        std::string answer;
        int status;
        bool installed;
        bool registers;
        std::string calls;
    } cases[] = {
        {"already ours", "  " + entry + " ", 0, true, false, query_call},
        {"another program", "other.desktop", 0, true, true, query_call + default_call},
        {"ours but failing", entry, 4, true, true, query_call + default_call},
        {"no xdg-mime", "", 0, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // Fixtures mode would skip registration and APPIMAGE would change Exec, so both are unset.
        EnvOverride fixtures("ZORVANE_FIXTURES", nullptr);
        EnvOverride appimage("APPIMAGE", nullptr);
        FakeXdgMime xdg(c.answer, c.status, c.installed);
        FakeApp app;
        ASSERT_TRUE(setup_app(app));

        EXPECT_EQ(xdg.calls(), c.calls);
        const fs::path written = home.path("data/applications") / entry;
        ASSERT_EQ(fs::exists(written), c.registers);
        if (c.registers) {
            // A fresh entry has this fixed set of lines, with Exec built from the executable path.
            EXPECT_EQ(read_file_bytes(written),
                      "[Desktop Entry]\nType=Application\nName=Zorvane\nExec=" +
                          desktop_exec_value(executable->string()) +
                          "\nTerminal=false\nMimeType=x-scheme-handler/zorvane\nNoDisplay=true\n");
        }
    }
}

// With APPIMAGE set, its path goes into Exec instead of the executable's, quoted because of the
// space.
TEST(CoreDesktopHandler, AppImagePathGoesIntoExec) {
    TempHome home;
    EnvOverride fixtures("ZORVANE_FIXTURES", nullptr);
    EnvOverride appimage("APPIMAGE", "/tmp/Zor vane.AppImage");
    FakeXdgMime xdg("other.desktop", 0);
    FakeApp app;
    ASSERT_TRUE(setup_app(app));
    const auto entry = home.path("data/applications") / (current_executable()->filename().string() + "-handler.desktop");
    const std::string text = read_file_bytes(entry).value_or("");
    EXPECT_NE(text.find("\nExec=\"/tmp/Zor vane.AppImage\" %u\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv
