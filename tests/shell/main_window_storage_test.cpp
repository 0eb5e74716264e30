// What the main window's web engine leaves on disk (needs a display): nothing. A data home
// and a cache home where another user has put links at the engine's default names
// ("<program>" in each) receive nothing through them, and nothing is made beside them.
// The start runs in a process of its own, so that the engine reads the homes set here.
#include "config/app_context.h"
#include "shell/gtk_shell.h"

#include "shell/shell_test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPage = "<!doctype html><html><head><title>main</title></head><body>main</body></html>";

std::span<const EmbeddedAsset> page_assets() {
    static const auto assets = testing::single_page_assets(kPage);
    return assets;
}

using testing::spin_until;

// The launcher's start as far as its window: the page loaded, and the engine's storage
// asked for everything it holds (a round trip through its network process, whose session
// sets its storage up first). Ends the process with 0 when all that happened.
[[noreturn]] void start_main_window() {
    g_set_prgname("zorvane-launcher");
    if (!gtk_init_check(nullptr, nullptr)) std::_Exit(2);
    ShellRegistrations registrations;
    registrations.command_handler = [](App&, CommandCall) { return false; };
    registrations.not_found_text = [](const std::string& name) { return "no command " + name; };
    auto* shell = new GtkShell(std::move(registrations), {"zorvane-launcher"}, false, build_app_context(page_assets()));
    shell->create_main_window();
    if (!spin_until([&] { return !webkit_web_view_is_loading(shell->main_view()); })) std::_Exit(3);
    bool fetched = false;
    webkit_website_data_manager_fetch(
        webkit_web_context_get_website_data_manager(shell->web_context()), WEBKIT_WEBSITE_DATA_ALL, nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer done) {
            GList* data = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
            g_list_free_full(data, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            *static_cast<bool*>(done) = true;
        },
        &fetched);
    if (!spin_until([&] { return fetched; })) std::_Exit(4);
    std::fprintf(stderr, "started;\n");
    std::fflush(stderr);
    std::_Exit(0);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(MainWindowStorage, AStartWritesNothingUnderTheDataOrCacheHomeNorThroughALinkThere) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under Xvfb)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this body again: it finds the homes made by its parent.
    fs::path root;
    if (const char* made = std::getenv("ZV_MAIN_STORAGE_ROOT")) {
        root = made;
    } else {
        std::random_device random;
        root = fs::temp_directory_path() / ("zv-main-storage-" + std::to_string(random()));
        for (const char* dir : {"data", "cache", "theirs"}) fs::create_directories(root / dir);
        // Another user's folder, reached through links at the engine's default names.
        fs::create_directory_symlink(root / "theirs", root / "data" / "zorvane-launcher");
        fs::create_directory_symlink(root / "theirs", root / "cache" / "zorvane-launcher");
        ::setenv("ZV_MAIN_STORAGE_ROOT", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    EXPECT_EXIT(start_main_window(), ::testing::ExitedWithCode(0), "started;");

    EXPECT_EQ(names_in(root / "theirs"), std::set<std::string>{});
    EXPECT_EQ(names_in(root / "data"), std::set<std::string>{"zorvane-launcher"});
    // The desktop's own services keep their folders in the cache home (the settings store,
    // the accessibility bus): not the engine's, and not the launcher's.
    std::set<std::string> cache = names_in(root / "cache");
    cache.erase("dconf");
    cache.erase("at-spi");
    EXPECT_EQ(cache, std::set<std::string>{"zorvane-launcher"});
    ::unsetenv("ZV_MAIN_STORAGE_ROOT");
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace zv
