// The shell over a real WebKitGTK view (needs a display): custom-scheme responders, the
// page bridge's answers, and events reaching the page in emit order.
#include "cache/image_scheme.h"
#include "config/app_context.h"
#include "ground/json.h"
#include "host/main_queue.h"
#include "shell/gtk_shell.h"
#include "shell/uri_scheme.h"

#include "shell/shell_test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

using testing::spin_until;

// Runs the main loop for the whole of `time`, since the predicate never holds; it gives queued
// callbacks and late answers their chance to run.
void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

// A page document without a script of its own: only the injected bridge runs.
const std::string kTestPage = "<!doctype html><html><head><title>t</title></head><body>test page</body></html>";

// Packed once per process, on the first call; the span points into the deque kept by
// single_page_assets, so it stays valid for every later call.
std::span<const EmbeddedAsset> test_assets() {
    static const auto assets = testing::single_page_assets(kTestPage);
    return assets;
}

// What the test scheme's handler does with a request, chosen by its path.
std::mutex held_mutex;
// Set by a "/hold" request under held_mutex and taken by the test that destroys its view before
// answering.
std::shared_ptr<SchemeResponder> held_responder;
// Counted for every request before its path is looked at, so a test can wait for the handler to
// have run even when nothing answers.
std::atomic<int> handled_requests{0};
// The label of the view whose request was handled last; load_in_plain_view labels its views
// "probe".
std::string last_label;

void handle_test_scheme(App&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    ++handled_requests;
    last_label = request.webview_label;
    const std::string path = request.uri.substr(request.uri.find("/", std::string("zvtest://").size()));
    // The body repeats the path, so a test can tell which request got which answer.
    const SchemeResponse text{200, {{"Content-Type", "text/plain"}}, path};
    if (path == "/now") {
        responder->respond(text);
    } else if (path == "/later") {
        // The responder is captured by value so it outlives the handler's return and is answered
        // 50ms later from a thread other than the main loop's.
        std::thread([responder, text] {
            std::this_thread::sleep_for(50ms);
            responder->respond(text);
        }).detach();
    } else if (path == "/twice") {
        // Two answers from one worker thread; the test expects status 203 and "first", so the
        // second call must change nothing.
        std::thread([responder] {
            responder->respond({203, {{"Content-Type", "text/plain"}}, "first"});
            responder->respond({200, {{"Content-Type", "text/plain"}}, "second"});
        }).detach();
    } else if (path == "/throws") {
        // The exception leaves the handler; the scheme test expects the request to end with status
        // 500.
        throw std::runtime_error("handler failed");
    } else if (path == "/hold") {
        std::lock_guard lock(held_mutex);
        held_responder = responder;
    }
    // "/drop": the responder goes away unanswered.
}

// The page's commands for the bridge tests.
bool handle_test_command(App& app, CommandCall call) {
    // Null unless call.args holds a json value; echo then answers the string "bytes".
    const auto args = std::get_if<json>(&call.args);
    if (call.name == "echo") {
        call.reply->resolve(args ? *args : json("bytes"));
    } else if (call.name == "later") {
        // The reply is captured so it can be resolved from a worker thread 30ms after this handler
        // has already returned true.
        std::thread([reply = call.reply] {
            std::this_thread::sleep_for(30ms);
            reply->resolve(json{{"late", true}});
        }).detach();
    } else if (call.name == "fail") {
        // The page receives this as an error object with code, message and status.
        call.reply->reject_error(AppError{"nope", "Nope", 404});
    } else if (call.name == "twice") {
        // Rejected and then resolved; the page expects the error "first", so only the first
        // settlement counts.
        call.reply->reject_text("first");
        call.reply->resolve("second");
    } else if (call.name == "drop") {
        // answered by nobody
    } else if (call.name == "burst") {
        // "count" must be given; "event" falls back to "tick".
        const int count = (*args)["count"];
        const std::string event = args->value("event", "tick");
        // Every event is emitted before the reply resolves, so the page's invoke settles only
        // after the last emit, though delivery to listeners may still lag behind.
        std::thread([&app, count, event, reply = call.reply] {
            for (int i = 0; i < count; ++i) app.emit(event, json{{"n", i}});
            reply->resolve(nullptr);
        }).detach();
    } else {
        // An unknown name returns false, and the page's call is rejected with not_found_text, e.g.
        // "no command nothing".
        return false;
    }
    // True means the call was taken even when nothing will answer ("drop"); the page then sees
    // "command `drop` ended without an answer".
    return true;
}

// One shell and one main window serve every test in the suite, held in a static.
class ShellViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display (run them under Xvfb)";
        // The shell is never freed, so a second set-up reuses it rather than making another
        // window.
        if (shell) return;
        ShellRegistrations registrations;
        // Dialogs are on for the folder chooser test.
        registrations.dialogs = true;
        registrations.schemes.emplace_back("zvtest", handle_test_scheme);
        registrations.schemes.emplace_back("zimg", handle_image_scheme);
        registrations.command_handler = handle_test_command;
        registrations.not_found_text = [](const std::string& name) { return "no command " + name; };
        shell = new GtkShell(std::move(registrations), {"shell_tests"}, false, build_app_context(test_assets()));
        shell->create_main_window();
        // Waits for the main page to finish loading so the injected bridge is in place before any
        // test calls run_in_page.
        ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(shell->main_view()); }));
    }

    // Runs an async function body in the main view and returns its JSON result.
    static json run_in_page(const std::string& body) {
        // Lives on this stack frame; the spin_until below keeps the frame alive until the callback
        // marks it done.
        struct Outcome {
            bool done = false;
            std::string json_text;
            std::string error;
        } outcome;
        // The body is wrapped in an async arrow, awaited and stringified: for body "return 1;" the
        // script returns the string "1", which parses to json 1.
        webkit_web_view_call_async_javascript_function(
            shell->main_view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr,
            nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    // The result is the string made by JSON.stringify, so its text is the JSON
                    // itself.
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
        // Empty text, as after an error, gives a null json rather than a parse exception.
        return outcome.json_text.empty() ? json() : json::parse(outcome.json_text);
    }

    // Static because SetUpTestSuite and run_in_page are static.
    static GtkShell* shell;
};

GtkShell* ShellViewTest::shell = nullptr;

struct Loaded {
    guint status = 0;
    std::string type;
    std::string body;
};

// Loads `uri` as the document of a plain view in the shell's web context.
Loaded load_in_plain_view(WebKitWebContext* context, const std::string& uri) {
    // g_object_ref_sink takes the floating reference, so this function owns the view until the
    // unref at the end.
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
    // The scheme handler records this label in last_label.
    set_webview_label(view, "probe");
    webkit_web_view_load_uri(view, uri.c_str());
    EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    Loaded loaded;
    // Without a main resource the result keeps status 0 and empty type and body.
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        WebKitURIResponse* response = webkit_web_resource_get_response(resource);
        loaded.status = webkit_uri_response_get_status_code(response);
        if (const char* type = webkit_uri_response_get_mime_type(response)) loaded.type = type;
        bool done = false;
        webkit_web_resource_get_data(
            resource, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership of the pair allocated for this call, freeing it when the
                // callback returns; the pair points at loaded and done on the caller's frame,
                // which spin_until keeps alive.
                std::unique_ptr<std::pair<Loaded*, bool*>> state(static_cast<std::pair<Loaded*, bool*>*>(data));
                gsize length = 0;
                guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
                // On failure no bytes come back and the body stays empty.
                if (bytes) state->first->body.assign(reinterpret_cast<char*>(bytes), length);
                g_free(bytes);
                *state->second = true;
            },
            new std::pair<Loaded*, bool*>(&loaded, &done));
        EXPECT_TRUE(spin_until([&] { return done; }));
    }
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
    return loaded;
}

TEST_F(ShellViewTest, ImagesAreRefusedToEveryViewButTheMainOne) {
    // "https://example.com/a.png" in lower-case hex.
    const Loaded loaded =
        load_in_plain_view(shell->web_context(), "zimg://localhost/68747470733a2f2f6578616d706c652e636f6d2f612e706e67");
    // A plain view asking for an image gets status 403 even though the zimg scheme is registered
    // on the same web context.
    EXPECT_EQ(loaded.status, 403u);
}

TEST_F(ShellViewTest, SchemeRequestsGetExactlyOneAnswerFromAnyThread) {
    struct Case {
        const char* path;
        guint status;
        const char* body;
    };
    const Case cases[] = {
        {"/now", 200, "/now"},       // answered inside the handler
        {"/later", 200, "/later"},   // answered later from a worker thread
        {"/twice", 203, "first"},    // the first answer wins
        {"/drop", 500, nullptr},     // dropped unanswered
        {"/throws", 500, nullptr},   // the handler threw
    };
    // Each case loads in a fresh view on the same shell, in the order listed.
    for (const auto& [path, status, body] : cases) {
        SCOPED_TRACE(path);
        const Loaded loaded = load_in_plain_view(shell->web_context(), std::string("zvtest://host") + path);
        // Checked for every path, including those that throw or drop, so the handler ran for each.
        EXPECT_EQ(last_label, "probe");
        EXPECT_EQ(loaded.status, status);
        if (body) {
            EXPECT_EQ(loaded.body, body);
            EXPECT_EQ(loaded.type, "text/plain");
        }
    }
}

TEST_F(ShellViewTest, AnswerAfterTheViewWentAwayIsDropped) {
    const int before = handled_requests;
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(shell->web_context())));
    webkit_web_view_load_uri(view, "zvtest://host/hold");
    // Waits until the handler has stored the responder, so the view is destroyed while its request
    // is still open.
    ASSERT_TRUE(spin_until([&] { return handled_requests > before; }));
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
    // Lets the main loop process the view's teardown before the late answer.
    spin_for(50ms);

    std::shared_ptr<SchemeResponder> responder;
    {
        std::lock_guard lock(held_mutex);
        // Moved out of the global so the local holds the last reference in this test; the reset
        // below drops it.
        responder = std::move(held_responder);
    }
    ASSERT_TRUE(responder);
    // Joined so the answer has been given in full before the reference is dropped.
    std::thread([responder] { responder->respond({200, {}, "too late"}); }).join();
    responder.reset();
    // Gives any work the late answer queued on the main loop time to run.
    spin_for(200ms);
    // Still serving afterwards.
    EXPECT_EQ(load_in_plain_view(shell->web_context(), "zvtest://host/now").status, 200u);
}

TEST_F(ShellViewTest, BridgeCallsResolveOrRejectWithTheErrorObjectOrText) {
    // settle turns each invoke into an object holding either `value` or `error`, so rejections can
    // be compared as data.
    const json result = run_in_page(R"JS(
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        const invoke = (name, args) => settle(__BRIDGE__.core.invoke(name, args));
        return {
          echo: await invoke("echo", { text: "</script>\u2028", list: [1, null, true] }),
          noArgs: await invoke("echo"),
          later: await invoke("later", {}),
          fail: await invoke("fail", {}),
          twice: await invoke("twice", {}),
          drop: await invoke("drop", {}),
          unknown: await invoke("nothing", {}),
        };
    )JS");
    EXPECT_EQ(result["echo"], json::parse(R"({"value": {"text": "</script>\u2028", "list": [1, null, true]}})"));
    // An invoke with no args reaches echo as an empty object.
    EXPECT_EQ(result["noArgs"], json::parse(R"({"value": {}})"));
    EXPECT_EQ(result["later"], json::parse(R"({"value": {"late": true}})"));
    EXPECT_EQ(result["fail"], json::parse(R"({"error": {"code": "nope", "message": "Nope", "status": 404}})"));
    EXPECT_EQ(result["twice"], json::parse(R"({"error": "first"})"));
    EXPECT_EQ(result["drop"], json::parse(R"({"error": "command `drop` ended without an answer"})"));
    EXPECT_EQ(result["unknown"], json::parse(R"({"error": "no command nothing"})"));
}

TEST_F(ShellViewTest, EventsReachListenersInEmitOrderAndStopAfterUnlisten) {
    // Emitted before anyone listens: dropped.
    shell->emit("tick", json{{"n", -1}});
    // Gives the dropped event time to arrive had it been queued for a listener.
    spin_for(50ms);
    // 400 events must arrive in emit order (payload n equal to the index); after unlisten a burst
    // of 5 must add nothing, so `after` stays 400.
    const json result = run_in_page(R"JS(
        const seen = [];
        const unlisten = await __BRIDGE__.event.listen("tick", (envelope) => seen.push(envelope));
        await __BRIDGE__.core.invoke("burst", { count: 400 });
        const until = Date.now() + 5000;
        while (seen.length < 400 && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 10));
        const received = seen.length;
        await unlisten();
        await __BRIDGE__.core.invoke("burst", { count: 5 });
        await new Promise((resolve) => setTimeout(resolve, 200));
        return {
          received,
          after: seen.length,
          order: seen.every((envelope, i) => envelope.payload.n === i),
          shape: seen[0],
        };
    )JS");
    EXPECT_EQ(result["received"], 400);
    EXPECT_EQ(result["after"], 400);
    EXPECT_EQ(result["order"], true);
    EXPECT_EQ(result["shape"]["event"], "tick");
    EXPECT_TRUE(result["shape"]["id"].is_number());
    EXPECT_EQ(result["shape"]["payload"], json::parse(R"({"n": 0})"));
}

TEST_F(ShellViewTest, UnlistenWithoutAUsableIdIsRefusedAndKeepsEveryListener) {
    // Each of undefined, NaN and "x" must be refused, and both listeners must still receive pulses
    // 0, 1 and 2 afterwards.
    const json result = run_in_page(R"JS(
        const first = [], second = [];
        const stopFirst = await __BRIDGE__.event.listen("pulse", (envelope) => first.push(envelope.payload.n));
        const stopSecond = await __BRIDGE__.event.listen("pulse", (envelope) => second.push(envelope.payload.n));
        const refusals = [];
        for (const id of [undefined, NaN, "x"]) {
          try {
            await __BRIDGE__.event.unlisten("pulse", id);
            refusals.push("accepted");
          } catch (error) {
            refusals.push(String(error));
          }
        }
        await __BRIDGE__.core.invoke("burst", { count: 3, event: "pulse" });
        const until = Date.now() + 3000;
        while ((first.length < 3 || second.length < 3) && Date.now() < until)
          await new Promise((resolve) => setTimeout(resolve, 10));
        await stopFirst();
        await stopSecond();
        return { refusals, first, second };
    )JS");
    EXPECT_EQ(result["refusals"], json::parse(R"(["invalid subscription", "invalid subscription", "invalid subscription"])"));
    EXPECT_EQ(result["first"], json::parse("[0, 1, 2]"));
    EXPECT_EQ(result["second"], json::parse("[0, 1, 2]"));
}

// The open file chooser titled `title`, once it is shown.
GtkFileChooser* find_chooser(const char* title) {
    // Stays null if no such window appears before spin_until's default timeout.
    GtkFileChooser* found = nullptr;
    spin_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            // g_strcmp0 accepts a null title, so windows without one are compared without a crash.
            if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
                g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0)
                found = GTK_FILE_CHOOSER(item->data);
        }
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

TEST_F(ShellViewTest, FolderChooserAnswersTheChosenFolderOrNothing) {
    // g_mkdtemp replaces the XXXXXX in place and creates a new, uniquely named folder.
    char folder_template[] = "/tmp/zv-chooser-XXXXXX";
    const std::string folder = g_mkdtemp(folder_template);
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        std::atomic<bool> done{false};
        // Starts as "unset", so a cancelled pick is seen to change it to nullopt.
        std::optional<std::string> chosen = std::string("unset");
        // The pick runs as a coroutine on the shell's executor; the main loop must keep turning
        // for its dialog to show and answer.
        asio::co_spawn(
            shell->runtime().executor(),
            [&]() -> Task<void> {
                chosen = co_await shell->pick_folder("Pick a test folder");
                done = true;
            },
            asio::detached);
        GtkFileChooser* chooser = find_chooser("Pick a test folder");
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        // Lets the chooser take the folder before the response is given.
        spin_for(100ms);
        gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(spin_until([&] { return done.load(); }));
        // Accepting answers the chosen folder's path; cancelling answers nothing.
        EXPECT_EQ(chosen, accept ? std::optional<std::string>(folder) : std::nullopt);
    }
    std::filesystem::remove(folder);
}

TEST(MainQueue, RunsPostsInOrderFromAnyThread) {
    std::vector<int> seen;
    // Joined before the main loop turns, so all 1000 posts are queued before any runs.
    std::thread([&] {
        for (int i = 0; i < 1000; ++i) post_to_main_loop([&seen, i] { seen.push_back(i); });
    }).join();
    // The inner post is made while the outer one runs on the main loop, so -1 must land after the
    // thousand.
    post_to_main_loop([&] { post_to_main_loop([&] { seen.push_back(-1); }); });
    ASSERT_TRUE(spin_until([&] { return seen.size() == 1001; }));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(seen.back(), -1);
}

}  // namespace
}  // namespace zv
