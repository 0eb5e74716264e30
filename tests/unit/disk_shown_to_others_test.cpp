// A disk that keeps no modes, mounted open to others (exFAT with umask=022: every file
// reads 0755, whatever mode is set): the launcher's config, data and cache homes on it
// still take what isn't secret, but never the sign-in token nor a browser game's data.
// Each loss is told once, naming the folder and the mount options that mend it.
#include "auth/session.h"
#include "auth/signin.h"
#include "disk/own_files.h"
#include "launch/play_web.h"
#include "state/app_state.h"
#include "support/exfat_mount.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::read_text;
using testing::run_task;

class OpenDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = std::make_unique<testing::ExfatMount>(dir_.path() / "exfat.img", root());
        if (!disk_->ok()) GTEST_SKIP() << "no exFAT disk: " << disk_->skipped;
        auto state = FakeApp::make_state(root());
        app_.manage_state(std::move(state));
        for (const auto& folder : {config(), app_.state().data_dir, app_.state().cache_dir}) fs::create_directories(folder);
    }
    void TearDown() override { disk_.reset(); }

    fs::path root() const { return dir_.path() / "disk"; }
    fs::path config() { return app_.state().config_dir; }

    // Every file on the disk whose content holds `text`.
    std::vector<fs::path> files_holding(const std::string& text) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            if (entry.is_regular_file() && read_text(entry.path()).find(text) != std::string::npos) found.push_back(entry.path());
        }
        return found;
    }

    TempDir dir_;
    FakeApp app_;
    std::unique_ptr<testing::ExfatMount> disk_;
};

TEST_F(OpenDisk, TheSignInStaysInMemoryAndIsToldOnceWhileSettingsAreStillSaved) {
    // An older launcher's sign-in there is as readable as a new one would be.
    std::ofstream(config() / "auth.json") << R"({"token":"old-token","user":null})";
    for (const char* token : {"first-token", "second-token"}) {
        ASSERT_TRUE(store_session(app_, json{{"token", token}, {"user", {{"username", "ann"}}}}).ok());
        const std::optional<Auth> held = app_.state().auth.copy();
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->token, token);
        EXPECT_TRUE(files_holding("-token").empty());
    }
    const auto changed = app_.events_named("auth://changed");
    ASSERT_EQ(changed.size(), 2u);
    ASSERT_TRUE(changed[0].payload.contains("notice")) << changed[0].text;
    EXPECT_FALSE(changed[1].payload.contains("notice")) << changed[1].text;
    const json& notice = changed[0].payload["notice"];
    EXPECT_EQ(notice["title"], "Your sign-in isn't saved");
    EXPECT_EQ(notice["stay"], true);
    const std::string text = notice["text"];
    for (const std::string& part : {config().string() + " is on a disk that shows", std::string("uid="), std::string("umask=077")}) {
        EXPECT_NE(text.find(part), std::string::npos) << text;
    }

    // What isn't secret is still written there.
    EXPECT_FALSE(write_own_file(config() / "settings.json", R"({"install_dir":""})"));
    EXPECT_EQ(read_text(config() / "settings.json"), R"({"install_dir":""})");
}

TEST_F(OpenDisk, ABrowserGameKeepsNothingThereAndSaysWhy) {
    for (int play = 0; play < 2; ++play) {
        ASSERT_TRUE(run_task(app_, play_web(app_, "lantern", "Lantern", "https://play.example.com/")).ok());
        const WebGameWindowSettings built = app_.built_web_windows().back();
        EXPECT_TRUE(built.data_dir.empty());
        EXPECT_TRUE(built.cache_dir.empty());
        const std::string folder = (app_.state().data_dir / "web-games").string();
        EXPECT_NE(built.notice.find(folder + " is on a disk that shows"), std::string::npos) << built.notice;
        EXPECT_NE(built.notice.find("umask=077"), std::string::npos) << built.notice;
        const json opened = app_.events_named("game://running").back().payload;
        EXPECT_EQ(opened["notice"]["title"], "Your progress in Lantern can't be kept");
        ASSERT_TRUE(app_.send_web_window_event("play-lantern", WebGameWindowEvent::destroyed));
        ASSERT_TRUE(app_.wait_for_events("game://running", 2 * (play + 1u)));
    }
}

}  // namespace
}  // namespace zv
