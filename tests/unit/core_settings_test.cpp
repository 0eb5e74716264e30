#include "commands/settings_commands.h"
#include "disk/atomic_write.h"
#include "disk/own_files.h"

#include "config/app_context.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

std::string with_root(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root);
    return text;
}

TEST(CoreSettings, PatchTable) {
    TempDir dir;
    const std::string root = dir.path().string();
    std::ofstream(dir.path() / "file") << "x";
    const Settings base{"", false, "https://old/api/v1"};

    const struct {
        const char* patch;
        Settings expected;  // ROOT stands for the temporary folder
        const char* error;  // code, or nullptr
        bool switched_on;
        bool changed_base;
        const char* created;  // folder that must exist afterwards, or nullptr
    } cases[] = {
        {R"({"install_dir": "  ROOT/new  "})", {"ROOT/new", false, "https://old/api/v1"}, nullptr, false, false, "new"},
        {R"({"install_dir": "   "})", {"", false, "https://old/api/v1"}, nullptr, false, false, nullptr},
        // Stored as judged: the full path without "." or a trailing separator; ".." refused.
        {R"({"install_dir": "ROOT/./tidy//"})", {"ROOT/tidy", false, "https://old/api/v1"}, nullptr, false, false, "tidy"},
        {R"({"install_dir": "ROOT/new/../up"})", base, "install_dir", false, false, nullptr},
        {R"({"install_dir": "ROOT/file/sub", "auto_update_games": true})", base, "install_dir", false, false, nullptr},
        {R"({"api_base": "  https://h/api/v1///  "})", {"", false, "https://h/api/v1"}, nullptr, false, true, nullptr},
        {R"({"api_base": "https://old/api/v1/"})", base, nullptr, false, false, nullptr},
        {R"({"api_base": ""})", {"", false, ""}, nullptr, false, true, nullptr},
        {R"({"api_base": "http://not a valid address"})", {"", false, "http://not a valid address"}, nullptr, false,
         true, nullptr},
        {R"({"api_base": "https://"})", base, "api_base", false, false, nullptr},
        {R"({"api_base": "HTTPS://h"})", base, "api_base", false, false, nullptr},
        {R"({"api_base": "ftp://h"})", base, "api_base", false, false, nullptr},
        {R"({"api_base": "h.example/api/v1"})", base, "api_base", false, false, nullptr},
        {R"({"auto_update_games": true})", {"", true, "https://old/api/v1"}, nullptr, true, false, nullptr},
        {R"({"auto_update_games": false})", base, nullptr, false, false, nullptr},
        // A refused api_base keeps the keys applied before it.
        {R"({"api_base": "ftp://x", "auto_update_games": true, "install_dir": "ROOT/kept"})",
         {"ROOT/kept", true, "https://old/api/v1"}, "api_base", true, false, "kept"},
        {R"({"auto_update_games": "yes", "install_dir": 5, "api_base": null, "other": 1})", base, nullptr, false, false,
         nullptr},
        {"null", base, nullptr, false, false, nullptr},
        {R"(["ROOT/list"])", base, nullptr, false, false, nullptr},
    };
    for (const auto& c : cases) {
        const std::string patch_text = with_root(c.patch, root);
        SCOPED_TRACE(patch_text);
        Settings settings = base;
        const auto outcome = commands::apply_settings_patch(settings, json::parse(patch_text));
        Settings expected = c.expected;
        expected.install_dir = with_root(expected.install_dir, root);
        EXPECT_EQ(settings, expected);
        EXPECT_EQ(outcome.error ? outcome.error->code : "", c.error ? c.error : "");
        EXPECT_EQ(outcome.switched_on, c.switched_on);
        EXPECT_EQ(outcome.changed_base, c.changed_base);
        if (c.created) { EXPECT_TRUE(fs::is_directory(dir.path() / c.created)); }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "list"));
}

TEST(CoreSettings, InstallFolderErrorText) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    Settings settings;
    const auto outcome = commands::apply_settings_patch(settings, json{{"install_dir", (dir.path() / "file").string()}});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, "The install folder " + (dir.path() / "file").string() + " is not a folder; choose a folder of your own");
    // A folder that can't be made: the folder and why, in words.
    const auto below = commands::apply_settings_patch(settings, json{{"install_dir", (dir.path() / "file" / "games").string()}});
    ASSERT_TRUE(below.error);
    EXPECT_EQ(below.error->message, "Can't use that folder: The folder " + (dir.path() / "file" / "games").string() +
                                        " can't be made: " + (dir.path() / "file").string() + " is not a folder; choose another install folder");
    EXPECT_EQ(outcome.error->status, 0);
    // A ".." after a link leads elsewhere than the path without it: refused, nothing made.
    fs::create_directories(dir.path() / "real" / "x");
    fs::create_directory_symlink(dir.path() / "real" / "x", dir.path() / "link");
    const std::string dotted = (dir.path() / "link" / ".." / "games").string();
    const auto refused = commands::apply_settings_patch(settings, json{{"install_dir", dotted}});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message, "The install folder " + dotted + " has \"..\" in it; give the folder's full path without \"..\"");
    EXPECT_FALSE(fs::exists(dir.path() / "games"));
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "games"));
    // A folder that is not a full path is refused in words, never made in the working folder.
    const std::string relative = "zv-relative-" + std::to_string(::getpid()) + "/Games";
    for (const std::string& dir : {relative, "~/" + relative}) {
        const auto partial = commands::apply_settings_patch(settings, json{{"install_dir", dir}});
        ASSERT_TRUE(partial.error);
        EXPECT_EQ(partial.error->message, "The install folder " + dir + " is not a full path; give the folder's full path, starting with /");
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / fs::path(relative).parent_path()));
    EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
    // One stored by an earlier version is used in the form that is judged.
    AppState state;
    state.settings.write([&](Settings& s) { s.install_dir = dotted; });
    EXPECT_EQ(resolve_install_root(state), dir.path() / "games");
}

struct CoreSettingsSet : ::testing::Test {
    TempDir dir;
    FakeApp app;
    CoreSettingsSet() { app.manage_state(FakeApp::make_state(dir.path())); }
    AppState& state() { return app.state(); }
    fs::path settings_file() { return state().config_dir / "settings.json"; }
    fs::path cache_entry() { return state().cache_dir / "json" / "home.json"; }
};

TEST_F(CoreSettingsSet, WritesFileAndAnswersEffectiveValues) {
    const auto answer = commands::settings_set(app, json{{"api_base", " http://localhost:8080/api/v1/ "}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(dump_json(*answer),
              R"({"api_base":"http://localhost:8080/api/v1","install_root":")" + (dir.path() / "games").string() +
                  R"(","settings":{"api_base":"http://localhost:8080/api/v1","auto_update_games":true,"install_dir":""}})");
    EXPECT_EQ(read_file_bytes(settings_file()),
              "{\n  \"install_dir\": \"\",\n  \"auto_update_games\": true,\n  \"api_base\": \"http://localhost:8080/api/v1\"\n}");

    // A patch that is not an object rewrites the file with the current settings.
    fs::remove(settings_file());
    ASSERT_TRUE(commands::settings_set(app, nullptr));
    EXPECT_EQ(read_settings_file(settings_file()), (Settings{"", true, "http://localhost:8080/api/v1"}));
}

TEST_F(CoreSettingsSet, ChangedBaseEmptiesTheJsonCacheOnly) {
    fs::create_directories(cache_entry().parent_path());
    fs::create_directories(state().cache_dir / "img");
    std::ofstream(cache_entry()) << "{}";

    ASSERT_TRUE(commands::settings_set(app, json{{"api_base", ""}}));  // same as stored
    EXPECT_TRUE(fs::exists(cache_entry()));

    state().api_override = "https://env/api/v1";  // the effective base does not change...
    ASSERT_TRUE(commands::settings_set(app, json{{"api_base", "https://other/api/v1"}}));
    EXPECT_FALSE(fs::exists(state().cache_dir / "json"));  // ...the cache is emptied all the same
    EXPECT_TRUE(fs::exists(state().cache_dir / "img"));
}

TEST_F(CoreSettingsSet, RefusedValueLeavesFileAndCache) {
    ASSERT_TRUE(commands::settings_set(app, json{{"api_base", "https://a/api/v1"}}));
    fs::create_directories(cache_entry().parent_path());
    std::ofstream(cache_entry()) << "{}";
    const auto before = read_file_bytes(settings_file());

    const auto refused = commands::settings_set(app, json{{"auto_update_games", false}, {"api_base", "ftp://b"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AppError{"api_base", "The API base must start with https:// or http://", 0}));
    EXPECT_EQ(read_file_bytes(settings_file()), before);
    EXPECT_TRUE(fs::exists(cache_entry()));
    EXPECT_FALSE(state().settings.copy().auto_update_games);  // in effect in memory
}

// Another launcher on the same home changed a setting since this one read the file: the
// file takes this change alone and keeps the other's.
TEST_F(CoreSettingsSet, AChangeOfAnotherProcessStaysInTheFile) {
    ASSERT_TRUE(commands::settings_set(app, json{{"api_base", "https://mine/api/v1"}}));
    ASSERT_FALSE(write_atomic(settings_file(), serialize_settings(Settings{"/theirs", true, "https://theirs/api/v1"})));
    ASSERT_TRUE(commands::settings_set(app, json{{"auto_update_games", false}}));
    EXPECT_EQ(read_settings_file(settings_file()), (Settings{"/theirs", false, "https://theirs/api/v1"}));
    EXPECT_EQ(state().settings.copy(), (Settings{"", false, "https://mine/api/v1"}));
}

// Another launcher's read-change-write of the file, under way when this one's change comes:
// settings_set is a quick command on the UI thread, so it does not wait for the lock: it
// fails at once in words naming the lock file and its holder, keeps the change in memory,
// and a later change writes it without losing the other launcher's.
TEST_F(CoreSettingsSet, AChangeWhileAnotherProcessHoldsTheLockFailsAtOnceInWords) {
    ASSERT_TRUE(commands::settings_set(app, json{{"api_base", "https://mine/api/v1"}}));
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const fs::path lock_file = state().data_dir / commands::kSettingsLockFile;
    const pid_t other = ::fork();
    if (other == 0) {
        OwnLock lock = lock_own_file(state().data_dir, commands::kSettingsLockFile);
        Settings read = read_settings_file(settings_file()).value_or(Settings{});
        char byte = 0;
        (void)!::write(to_parent[1], "r", 1);  // holds the lock and has read the file
        (void)!::read(to_child[0], &byte, 1);  // the other change has been tried
        read.install_dir = "/theirs";
        ::_exit(lock && !write_atomic(settings_file(), serialize_settings(read)) ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    const auto refused = commands::settings_set(app, json{{"auto_update_games", false}});
    ASSERT_EQ(::write(to_child[1], "w", 1), 1);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "io");
    EXPECT_EQ(refused.error().message, "The settings can't be saved: " + lock_file.string() + " is held by another launcher (pid " +
                                           std::to_string(other) + "); close it, or if no launcher of yours is running, remove " +
                                           lock_file.string() + ", and the launcher makes a new one");
    EXPECT_EQ(state().settings.copy(), (Settings{"", false, "https://mine/api/v1"}));
    ASSERT_TRUE(commands::settings_set(app, json{{"auto_update_games", false}}));
    EXPECT_EQ(read_settings_file(settings_file()), (Settings{"/theirs", false, "https://mine/api/v1"}));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// A settings.json that is not the user's own regular file closed to others is not read:
// the change starts from this process's settings and a fresh file of the user's takes its
// place. Anything but a regular file at the lock's name fails the change, named with the
// rule, and never blocks.
TEST_F(CoreSettingsSet, AFileOthersCanChangeIsReplacedAndALockThatIsNoFileIsNamed) {
    const fs::path lock = state().data_dir / commands::kSettingsLockFile;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;  // empty: the change is saved
    };
    const Case cases[] = {
        {"a settings.json others can change",
         [&] {
             write_file(settings_file(), R"({"api_base": "http://127.0.0.1:1/theirs", "install_dir": "/theirs"})");
             ::chmod(settings_file().c_str(), 0666);
         },
         ""},
        {"a FIFO at settings.json", [&] { ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0); }, ""},
        {"a FIFO at the lock", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "The settings can't be saved: " + lock.string() + " is not a regular file (a FIFO); only a regular file is used as a lock: remove it"},
        {"a folder at the lock", [&] { fs::create_directories(lock); },
         "The settings can't be saved: " + lock.string() + " is not a regular file (a folder); only a regular file is used as a lock: remove it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings_file());
        fs::remove_all(lock);
        c.plant();
        const auto result = commands::settings_set(app, json{{"auto_update_games", false}});
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(read_settings_file(settings_file()), (Settings{"", false, ""}));
            struct stat st {};
            ASSERT_EQ(::lstat(settings_file().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 02, 0u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), (AppError{"io", c.error, 0}));
        }
    }
}

TEST_F(CoreSettingsSet, UnwritableSettingsFileIsAnIoError) {
    fs::remove_all(state().config_dir);
    std::ofstream(state().config_dir) << "a file where the folder should be";
    const auto result = commands::settings_set(app, json{{"auto_update_games", false}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "io");
    // In words, without the system's error number.
    EXPECT_EQ(result.error().message, "The settings can't be saved: the folder " + state().config_dir.string() +
                                          " is not a folder; the change lasts until the launcher closes");
    EXPECT_FALSE(state().settings.copy().auto_update_games);
}

TEST_F(CoreSettingsSet, PickFolder) {
    const struct {
        std::optional<std::string> choice;
        json answer;
    } cases[] = {
        {std::nullopt, nullptr},
        {"/home/ann/Games", "/home/ann/Games"},
        {"/home/\xff/x", "/home/\xEF\xBF\xBD/x"},
    };
    for (const auto& c : cases) {
        app.folder_choice = c.choice;
        EXPECT_EQ(testing::run_task(app, commands::pick_folder(app)), c.answer);
        EXPECT_EQ(app.last_pick_title, "Choose install folder");
    }
}

}  // namespace
}  // namespace zv
