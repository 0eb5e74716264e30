#include "commands/bootstrap.h"

#include "cache/json_cache.h"
#include "config/app_context.h"
#include "state/app_state.h"
#include "state/files.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

struct CoreBoot : ::testing::Test {
    TempDir dir;
    FakeApp app;
    CoreBoot() { app.manage_state(FakeApp::make_state(dir.path())); }
    AppState& state() { return app.state(); }
    void cache_file(std::string_view key, const std::string& text) {
        const fs::path path = json_cache_path(state(), key);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string root() const { return dir.path().string(); }
};

std::string with_root(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root);
    return text;
}

TEST_F(CoreBoot, FullBootIsByteExact) {
    state().settings.set(Settings{"  " + root() + "/mine  ", false, "http://localhost:8080/api/v1"});
    state().auth.set(Auth{"tok", json{{"username", "ann"}, {"id", 7}}});
    state().installs.set({{"g", InstallRecord{"g", "G", "1.0", -3, "linux", "x64", "tar.gz", "run.sh",
                                               "2026-03-07T09:05:00Z", 42, root() + "/mine/g"}}});
    state().running.set({{"g", std::chrono::steady_clock::now()}});
    state().updates.set({{"g", json{{"slug", "g"}, {"to", "2.0"}, {"build", {{"id", 3}}}}}});
    state().downloads.with([](DownloadQueue& q) {
        q.entries.push_back(DownloadEntry{"h", "H", "1", "error", 5, 10, 0, "Download failed (HTTP 500)", false});
    });
    state().pending_deep_links.set({json{{"action", "game"}, {"slug", "g"}}});
    state().startup_notices.set({json{{"title", "T"}, {"text", "x"}}});
    cache_file("home", R"({"rows": []})");
    cache_file("library", R"({"games": [1]})");

    const std::string expected = with_root(
        R"j({"api_base":"http://localhost:8080/api/v1","api_env":false,"arch":"x64",)j"
        R"j("cache":{"home":{"rows":[]},"library":{"games":[1]}},"deeplinks":[{"action":"game","slug":"g"}],)j"
        R"j("default_install_dir":"ROOT/games","downloads":[{"bps":0,"downloaded":5,)j"
        R"j("error":"Download failed (HTTP 500)","phase":"error","slug":"h","title":"H","total":10,"update":false,)j"
        R"j("version":"1"}],"fixtures":false,"img_base":"zimg://localhost/","install_root":"ROOT/mine",)j"
        R"j("installed":[{"arch":"x64","build_id":-3,"dir":"ROOT/mine/g","exec":"run.sh",)j"
        R"j("installed_at":"2026-03-07T09:05:00Z","kind":"tar.gz","platform":"linux","size":42,"slug":"g",)j"
        R"j("title":"G","version":"1.0"}],"notices":[{"text":"x","title":"T"}],"platform":"linux","running":["g"],)j"
        R"j("settings":{"api_base":"http://localhost:8080/api/v1","auto_update_games":false,)j"
        R"j("install_dir":"  ROOT/mine  "},"site_base":"http://localhost:8080",)j"
        R"j("updates":[{"build":{"id":3},"slug":"g","to":"2.0"}],"user":{"id":7,"username":"ann"},"version":"0.1.0"})j",
        root());
    EXPECT_EQ(dump_json(commands::bootstrap(app)), expected);
    EXPECT_TRUE(state().ui_ready.load());
    EXPECT_TRUE(state().pending_deep_links.copy().empty());
    // The notices are told once.
    EXPECT_EQ(commands::bootstrap(app)["notices"], json::array());
}

TEST_F(CoreBoot, SignedOutEmptyStateAndBrokenCache) {
    cache_file("home", "{not json");
    cache_file("library", R"({"games": []})");  // ignored while signed out
    state().fixtures_dir = dir.path() / "fixtures";
    state().api_override = "https://localhost:8443/api/v1";

    const json boot = commands::bootstrap(app);
    EXPECT_EQ(boot["cache"], json::parse(R"({"home": null, "library": null})"));
    EXPECT_EQ(boot["user"], nullptr);
    for (const char* list : {"installed", "downloads", "updates", "running", "deeplinks", "notices"}) {
        EXPECT_EQ(boot[list], json::array()) << list;
    }
    EXPECT_EQ(boot["settings"], json::parse(R"({"api_base": "", "auto_update_games": true, "install_dir": ""})"));
    EXPECT_EQ(boot["api_base"], "https://localhost:8443/api/v1");
    EXPECT_EQ(boot["site_base"], "https://localhost:8443");
    EXPECT_EQ(boot["api_env"], true);
    EXPECT_EQ(boot["fixtures"], true);
    EXPECT_EQ(boot["install_root"], root() + "/games");
}

TEST_F(CoreBoot, SignedInWithoutCachedLibraryAndDefaultApiBase) {
    state().auth.set(Auth{"tok", nullptr});
    const json boot = commands::bootstrap(app);
    EXPECT_EQ(boot["cache"]["library"], nullptr);
    EXPECT_EQ(boot["user"], nullptr);
    EXPECT_EQ(boot["api_base"], std::string(kDefaultApiBase));
    EXPECT_EQ(boot["settings"]["api_base"], "");
    EXPECT_EQ(boot["api_env"], false);
}

TEST(CoreBootstrap, SiteBase) {
    const struct {
        const char* api_base;
        const char* site;
    } cases[] = {
        {"https://h.example/api/v1", "https://h.example"},
        {"https://h.example", "https://h.example"},
        {"https://h.example/api/v1/api/v1", "https://h.example/api/v1"},
        {"https://h.example/api/v2", "https://h.example/api/v2"},
        {"https://h.example/API/V1", "https://h.example/API/V1"},
        {"https://h.example/api/v1/", "https://h.example/api/v1/"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::site_base_of(c.api_base), c.site) << c.api_base;
}

}  // namespace
}  // namespace zv
