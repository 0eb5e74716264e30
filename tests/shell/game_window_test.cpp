// Browser-game windows over real WebKitGTK views (needs a display): play_web opens a
// second top-level window with a view of its own, which has no page bridge and reaches no
// custom scheme of the launcher, keeps to web addresses, keeps its data in closed folders of
// its own or nowhere, shows our page for every load the engine refuses, is brought forward
// when opened again, and ends its play session when it is closed or when the launcher quits.
#include "cache/image_scheme.h"
#include "config/app_context.h"
#include "disk/atomic_write.h"
#include "ground/json.h"
#include "launch/play_web.h"
#include "launch/playtime.h"
#include "shell/gtk_shell.h"
#include "state/app_state.h"
#include "state/records.h"
#include "support/test_server.h"

#include <arpa/inet.h>
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestServer;

namespace fs = std::filesystem;

using testing::spin_until;

const std::string kMainPage = "<!doctype html><html><head><title>main</title></head><body>main</body></html>";

std::span<const EmbeddedAsset> main_assets() {
    static const auto assets = testing::single_page_assets(kMainPage);
    return assets;
}

// A custom scheme of the launcher's own context that counts every request reaching it.
std::atomic<int> probe_scheme_requests{0};

void handle_probe_scheme(App&, SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
    ++probe_scheme_requests;
    responder->respond({200, {{"Content-Type", "text/plain"}}, "reached"});
}

class GameWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display (run them under Xvfb)";
        ShellRegistrations registrations;
        registrations.schemes.emplace_back("zimg", handle_image_scheme);
        registrations.schemes.emplace_back("zvprobe", handle_probe_scheme);
        registrations.command_handler = [](App&, CommandCall) { return false; };
        registrations.not_found_text = [](const std::string& name) { return "no command " + name; };
        shell = new GtkShell(std::move(registrations), {"shell_tests"}, false, build_app_context(main_assets()));

        std::random_device random;
        root = fs::temp_directory_path() / ("zv-game-window-" + std::to_string(random()));
        auto state = std::make_unique<AppState>();
        state->config_dir = root / "config";
        state->cache_dir = root / "cache";
        state->data_dir = root / "data";
        state->default_install_root = root / "games";
        for (const auto& dir : {state->config_dir, state->cache_dir, state->data_dir}) fs::create_directories(dir);
        shell->manage_state(std::move(state));
        shell->create_main_window();
        ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(shell->main_view()); }));

        server = new TestServer(
            [](const RecordedRequest& request) {
                ScriptedReply reply;
                // A redirect to an address the game's view doesn't go to, and a file it doesn't show.
                if (request.target.starts_with("/away/")) {
                    reply.status = 302;
                    reply.headers = {{"Location", "zvprobe://localhost/away"}};
                    return reply;
                }
                if (request.target.starts_with("/file/")) {
                    reply.headers = {{"Content-Type", "application/octet-stream"},
                                     {"Content-Disposition", "attachment; filename=\"save.bin\""}};
                    reply.body = "binary";
                    return reply;
                }
                reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                reply.body = "<!doctype html><html><head><title>game</title></head><body>game at " + request.target +
                             "</body></html>";
                return reply;
            },
            10min);
    }

    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Runs a task on the shell's runtime while the main loop turns; returns its result.
    template <class T>
    static T run(Task<T> task) {
        std::optional<T> out;
        std::atomic<bool> done{false};
        auto wrapper = [](Task<T> inner, std::optional<T>& slot, std::atomic<bool>& flag) -> Task<void> {
            slot.emplace(co_await std::move(inner));
            flag = true;
        };
        asio::co_spawn(shell->runtime().executor(), wrapper(std::move(task), out, done), asio::detached);
        EXPECT_TRUE(spin_until([&] { return done.load(); }));
        return std::move(*out);
    }

    // Runs an async function body in `view` and returns its JSON result.
    static json run_in_view(WebKitWebView* view, const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string json_text;
            std::string error;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    gchar* text = jsc_value_to_string(value);
                    out->json_text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->error = error->message;
                    g_error_free(error);
                }
                out->done = true;
            },
            &outcome);
        EXPECT_TRUE(spin_until([&] { return outcome.done; }));
        EXPECT_EQ(outcome.error, "");
        return outcome.json_text.empty() ? json() : json::parse(outcome.json_text);
    }

    // The view shows, loaded, our page for an address that couldn't be loaded.
    static bool shows_load_error(WebKitWebView* view) {
        const char* title = webkit_web_view_get_title(view);
        return title && std::string_view(title) == "The game couldn't be loaded" && !webkit_web_view_is_loading(view);
    }

    static GtkShell* shell;
    static TestServer* server;
    static fs::path root;
};

GtkShell* GameWindowTest::shell = nullptr;
TestServer* GameWindowTest::server = nullptr;
fs::path GameWindowTest::root;

TEST_F(GameWindowTest, PlaysInAWindowOfItsOwnThatReachesNothingOfTheLauncher) {
    AppState& state = shell->state();
    const std::string url = server->url("/game/");
    ASSERT_TRUE(run(play_web(*shell, "probe", "Probe", url)).ok());

    GtkWindow* window = shell->game_windows().window("play-probe");
    WebKitWebView* view = shell->game_windows().view("play-probe");
    ASSERT_NE(window, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(window, shell->main_window());
    EXPECT_STREQ(gtk_window_get_title(window), "Probe - Zorvane Games");
    EXPECT_NE(webkit_web_view_get_context(view), shell->web_context());
    EXPECT_NE(webkit_web_view_get_user_content_manager(view), webkit_web_view_get_user_content_manager(shell->main_view()));
    EXPECT_TRUE(is_game_running(state, "probe"));
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_STREQ(webkit_web_view_get_uri(view), url.c_str());

    const int before = probe_scheme_requests;
    const json seen = run_in_view(view, R"JS(
        const image = (src) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve("loaded");
          img.onerror = () => resolve("failed");
          img.src = src;
        });
        const fetched = (src) => fetch(src).then((r) => r.text(), () => "failed");
        return {
          bridge: typeof __BRIDGE__,
          handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zvbridge),
          zimg: await image("zimg://localhost/68747470733a2f2f6578616d706c652e636f6d2f612e706e67"),
          probeImage: await image("zvprobe://localhost/a.png"),
          probeFetch: await fetched("zvprobe://localhost/a"),
          title: document.title,
        };
    )JS");
    EXPECT_EQ(seen, json::parse(R"({"bridge":"undefined","handlers":"undefined","zimg":"failed",
                                    "probeImage":"failed","probeFetch":"failed","title":"game"})"));
    EXPECT_EQ(probe_scheme_requests, before);

    // Navigations to anything but the web stay where they are.
    for (const char* target : {"zvprobe://localhost/page", "file:///etc/hostname"}) {
        SCOPED_TRACE(target);
        run_in_view(view, std::string("location.href = \"") + target + "\"; return true;");
        const auto until = std::chrono::steady_clock::now() + 300ms;
        spin_until([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_STREQ(webkit_web_view_get_uri(view), url.c_str());
    }
    EXPECT_EQ(probe_scheme_requests, before);

    // Opened again: the same window comes forward with its page; the session goes on.
    const auto started = state.running.copy().at("probe");
    ASSERT_TRUE(run(play_web(*shell, "probe", "Other", server->url("/other/"))).ok());
    EXPECT_EQ(shell->game_windows().window("play-probe"), window);
    EXPECT_STREQ(gtk_window_get_title(window), "Probe - Zorvane Games");
    EXPECT_EQ(state.running.copy().at("probe"), started);

    // Closed after a second: the session ends with its seconds, kept pending (signed out).
    spin_until([&] { return std::chrono::steady_clock::now() - started > 1100ms; });
    gtk_window_close(window);
    ASSERT_TRUE(spin_until([&] { return !is_game_running(state, "probe"); }));
    EXPECT_EQ(shell->game_windows().window("play-probe"), nullptr);
    ASSERT_TRUE(spin_until([&] { return fs::exists(state.data_dir / kPendingPlaytimeFile); }));
    // Whole seconds of the session: at least the one waited, at most what has passed by now
    // (a busy machine may handle the close late).
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const auto pending = load_pending_playtime(state.data_dir / kPendingPlaytimeFile);
    ASSERT_TRUE(pending && pending->size() == 1 && pending->count("probe"));
    EXPECT_GE(pending->at("probe"), 1u);
    EXPECT_LE(pending->at("probe"), static_cast<std::uint64_t>(passed.count()));
    // Its website data went to folders of its own, closed to others.
    for (const fs::path& folder : {state.data_dir / "web-games", state.data_dir / "web-games" / "probe",
                                   state.cache_dir / "web-games", state.cache_dir / "web-games" / "probe"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

// A link planted in place of the game's folder: the game plays, keeping its cookies and
// storage in memory only, and nothing is written where the link leads.
// The texts of every label in `widget`, depth first.
void label_texts(GtkWidget* widget, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) label_texts(GTK_WIDGET(child->data), out);
        g_list_free(children);
    }
}

std::vector<std::string> label_texts(GtkWindow* window) {
    std::vector<std::string> out;
    if (window) label_texts(GTK_WIDGET(window), out);
    return out;
}

TEST_F(GameWindowTest, AGameWhoseFolderIsALinkPlaysWithNothingKept) {
    AppState& state = shell->state();
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(state.data_dir / "web-games");
    fs::create_directory_symlink(elsewhere, state.data_dir / "web-games" / "linked");

    ASSERT_TRUE(run(play_web(*shell, "linked", "Linked", server->url("/linked/"))).ok());
    GtkWindow* window = shell->game_windows().window("play-linked");
    WebKitWebView* view = shell->game_windows().view("play-linked");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(webkit_web_context_is_ephemeral(webkit_web_view_get_context(view)));
    // The window itself says so at its top, where the player looks, above the game.
    const auto lines = label_texts(window);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Nothing of this game is kept", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find((state.data_dir / "web-games" / "linked").string() + " is a symbolic link"), std::string::npos)
        << lines[0];
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    const json seen = run_in_view(view, R"JS(
        document.cookie = "session=s3cret; max-age=3600; path=/";
        localStorage.setItem("progress", "level 7");
        const db = await new Promise((resolve) => {
          const open = indexedDB.open("saves", 1);
          open.onupgradeneeded = () => open.result.createObjectStore("s");
          open.onsuccess = () => resolve("opened");
          open.onerror = () => resolve("failed");
        });
        return { title: document.title, cookie: document.cookie, progress: localStorage.getItem("progress"), db };
    )JS");
    EXPECT_EQ(seen, json::parse(R"({"title":"game","cookie":"session=s3cret","progress":"level 7","db":"opened"})"));

    gtk_window_close(window);
    ASSERT_TRUE(spin_until([&] { return !is_game_running(state, "linked"); }));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(state.data_dir / "web-games" / "linked"));
}

TEST_F(GameWindowTest, AWindowStillOpenWhenTheLauncherQuitsKeepsItsSecondsPending) {
    AppState& state = shell->state();
    const fs::path file = state.data_dir / kPendingPlaytimeFile;
    // Signed in: still no request on the way out; the seconds wait for the next flush.
    state.auth.set(Auth{"token", json::object()});
    ASSERT_FALSE(write_atomic(file, R"({"left-open":4})"));
    ASSERT_TRUE(run(play_web(*shell, "left-open", "Left Open", server->url("/left/"))).ok());
    ASSERT_NE(shell->game_windows().window("play-left-open"), nullptr);
    const auto started = state.running.copy().at("left-open");
    spin_until([&] { return std::chrono::steady_clock::now() - started > 1100ms; });

    // The main window's close ends the loop; the process would exit right after.
    shell->quit(0);
    EXPECT_EQ(shell->run_loop(), 0);
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    // Already on disk when the loop's runner returns: nothing is left to run after it.
    EXPECT_EQ(shell->game_windows().window("play-left-open"), nullptr);
    EXPECT_FALSE(is_game_running(state, "left-open"));
    const auto pending = load_pending_playtime(file);
    ASSERT_TRUE(pending && pending->count("left-open"));
    EXPECT_GE(pending->at("left-open"), 4u + 1u);
    EXPECT_LE(pending->at("left-open"), 4u + static_cast<std::uint64_t>(passed.count()));
    state.auth.set(std::nullopt);
}

// An address that can't be loaded: the window shows a page of ours naming the address and
// the error in colours that stand out from its dark background (the engine's own page is
// black text on it), keeps the address as its own, and still closes as a window manager
// closes it (Alt+F4), which ends the session.
TEST_F(GameWindowTest, AnAddressThatCantBeLoadedShowsAReadablePageNamingIt) {
    // A loopback port bound but never listening: every connection to it is refused at once.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{closed};
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/play/?level=1&mode=%22x%22";

    AppState& state = shell->state();
    ASSERT_TRUE(run(play_web(*shell, "unreachable", "Unreachable", url)).ok());
    GtkWindow* window = shell->game_windows().window("play-unreachable");
    WebKitWebView* view = shell->game_windows().view("play-unreachable");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spin_until([&] { return shows_load_error(view); }));
    EXPECT_STREQ(webkit_web_view_get_uri(view), url.c_str());
    const json seen = run_in_view(view, R"JS(
        // WCAG's relative luminance of a computed "rgb(r, g, b)" colour.
        const luminance = (css) => {
          const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((c) => {
            c = Number(c) / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const style = getComputedStyle(document.body);
        const [light, dark] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
        return {
          address: document.getElementById("address").textContent,
          error: document.getElementById("error").textContent,
          contrast: (light + 0.05) / (dark + 0.05),
          background: style.backgroundColor,
        };
    )JS");
    EXPECT_EQ(seen["address"], url);  // as text: the "&" is no markup
    EXPECT_NE(seen["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << seen.dump();
    EXPECT_GE(seen["contrast"].get<double>(), 7.0) << seen.dump();
    EXPECT_EQ(seen["background"], "rgb(10, 12, 16)");

    gtk_window_close(window);
    ASSERT_TRUE(spin_until([&] { return !is_game_running(state, "unreachable"); }));
    EXPECT_EQ(shell->game_windows().window("play-unreachable"), nullptr);
}

// A game address the engine refuses to load for any reason shows our page naming it, not a
// window of one flat colour: a port the engine blocks (it drops the load without a failure),
// a redirect the view doesn't follow, a file it doesn't show. Once the game shows, a link of
// its to a file the view doesn't show leaves the game as it is.
TEST_F(GameWindowTest, AGameAddressTheEngineRefusesShowsThePageNamingIt) {
    AppState& state = shell->state();
    struct Case {
        std::string url;
        std::string address;  // what the page names: the address refused
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/play/", "http://127.0.0.1:9/play/", "The web engine refused to load this address"},
        {"http://127.0.0.1:6666/", "http://127.0.0.1:6666/", "The web engine refused to load this address"},
        {server->url("/away/"), "zvprobe://localhost/away", "A game window shows web pages only"},
        {server->url("/file/"), server->url("/file/"), "A game window shows web pages only"},
    };
    for (const auto& [url, address, error] : cases) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(run(play_web(*shell, "refused", "Refused", url)).ok());
        GtkWindow* window = shell->game_windows().window("play-refused");
        WebKitWebView* view = shell->game_windows().view("play-refused");
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(spin_until([&] { return shows_load_error(view); }));
        const json seen = run_in_view(view, R"JS(
            return { address: document.getElementById("address").textContent,
                     error: document.getElementById("error").textContent };
        )JS");
        EXPECT_EQ(seen["address"], address);
        EXPECT_EQ(seen["error"].get<std::string>().rfind(error, 0), 0u) << seen.dump();
        gtk_window_close(window);
        ASSERT_TRUE(spin_until([&] { return !is_game_running(state, "refused"); }));
    }

    const std::string game = server->url("/shown/");
    ASSERT_TRUE(run(play_web(*shell, "refused", "Refused", game)).ok());
    GtkWindow* window = shell->game_windows().window("play-refused");
    WebKitWebView* view = shell->game_windows().view("play-refused");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_title(view); }));
    EXPECT_STREQ(webkit_web_view_get_title(view), "game");
    run_in_view(view, "location.href = \"/file/\"; return true;");
    const auto until = std::chrono::steady_clock::now() + 500ms;
    spin_until([&] { return std::chrono::steady_clock::now() > until && !webkit_web_view_is_loading(view); });
    EXPECT_STREQ(webkit_web_view_get_title(view), "game");
    EXPECT_STREQ(webkit_web_view_get_uri(view), game.c_str());
    gtk_window_close(window);
    ASSERT_TRUE(spin_until([&] { return !is_game_running(state, "refused"); }));
}

TEST_F(GameWindowTest, TheWindowFacilityRefusesEveryAddressButTheWeb) {
    for (const char* url : {"file:///etc/hostname", "zimg://localhost/00", "javascript:1", "about:blank"}) {
        SCOPED_TRACE(url);
        WebGameWindowSettings settings =
            web_game_window_settings("refused", "Refused", url, open_web_game_storage(shell->state(), "refused"));
        bool opened = false;
        auto result = run(shell->open_web_game_window(settings, [&opened]() -> WebGameWindowHandler {
            opened = true;
            return {};
        }));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, "window");
        EXPECT_FALSE(opened);
        EXPECT_EQ(shell->game_windows().window("play-refused"), nullptr);
    }
}

}  // namespace
}  // namespace zv
