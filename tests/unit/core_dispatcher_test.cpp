/*
 * Checks the command dispatcher in two layers: a table test of read_command_arg over every
 * argument type with JSON or raw-byte payloads, then a fixture that dispatches named commands
 * against a FakeApp. The fixture builds fresh state in a temporary folder and reads back what the
 * RecordingReply captured. Helpers split that answer into a resolved value, a refusal text or an
 * AppError code. Download tests also check whether the worker's wake signal was left pending.
 */
#include "lib/dispatcher.h"

#include "state/app_state.h"
#include "support/core_support.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::RecordingReply;
using testing::TempDir;

// Builds the full refusal text for key k of command cmd, so each table row gives only the part
// after the colon.
std::string reason_text(const std::string& reason) { return "invalid args `k` for command `cmd`: " + reason; }

TEST(CoreDispatcher, ArgumentReadingTable) {
    using enum ArgType;
    const std::string missing = reason_text("command cmd missing required key k");
    const std::string bytes = reason_text("command cmd expected a value for key k but the IPC call used a bytes payload");
    const struct {
        ArgType type;
        std::variant<json, std::string> args;  // a std::string is a raw byte body
        // A json here is the value read back; a std::string is the exact refusal text. Note the
        // rows where an array payload counts as a missing key, where raw bytes are refused even
        // for optional types, and where whole floats such as 2.0 or 1e3 (shown as 1000.0) are
        // still refused as u32.
        std::variant<json, std::string> expected;
    } cases[] = {
        {text, json{{"k", "v"}, {"other", 1}}, json("v")},
        {text, json::object(), missing},
        {text, json::array({"v"}), missing},
        {text, json{{"k", nullptr}}, reason_text("invalid type: null, expected a string")},
        {text, json{{"k", 5}}, reason_text("invalid type: integer `5`, expected a string")},
        {text, json{{"k", -5}}, reason_text("invalid type: integer `-5`, expected a string")},
        {text, json{{"k", true}}, reason_text("invalid type: boolean `true`, expected a string")},
        {text, json{{"k", 1.5}}, reason_text("invalid type: floating point `1.5`, expected a string")},
        {text, json{{"k", json::array()}}, reason_text("invalid type: sequence, expected a string")},
        {text, json{{"k", json::object()}}, reason_text("invalid type: map, expected a string")},
        {text, std::string("raw"), bytes},
        {boolean, json{{"k", false}}, json(false)},
        {boolean, json::object(), missing},
        {boolean, json{{"k", "a\"b\n"}}, reason_text(R"(invalid type: string "a\"b\n", expected a boolean)")},
        {optional_text, json::object(), json(nullptr)},
        {optional_text, json{{"k", nullptr}}, json(nullptr)},
        {optional_text, json{{"k", "q"}}, json("q")},
        {optional_text, json{{"k", 1}}, reason_text("invalid type: integer `1`, expected a string")},
        {optional_text, std::string(), bytes},
        {optional_boolean, json{{"k", nullptr}}, json(nullptr)},
        {optional_boolean, json{{"k", true}}, json(true)},
        {optional_boolean, json{{"k", "true"}}, reason_text(R"(invalid type: string "true", expected a boolean)")},
        {optional_u32, json{{"k", 0}}, json(0)},
        {optional_u32, json{{"k", 4294967295u}}, json(4294967295u)},
        {optional_u32, json{{"k", nullptr}}, json(nullptr)},
        {optional_u32, json{{"k", 4294967296u}}, reason_text("invalid value: integer `4294967296`, expected u32")},
        {optional_u32, json{{"k", -1}}, reason_text("invalid value: integer `-1`, expected u32")},
        {optional_u32, json::parse(R"({"k": 1.5})"), reason_text("invalid type: floating point `1.5`, expected u32")},
        {optional_u32, json::parse(R"({"k": 2.0})"), reason_text("invalid type: floating point `2.0`, expected u32")},
        {optional_u32, json::parse(R"({"k": 1e3})"), reason_text("invalid type: floating point `1000.0`, expected u32")},
        {optional_u32, json{{"k", "5"}}, reason_text(R"(invalid type: string "5", expected u32)")},
        {any, json{{"k", nullptr}}, json(nullptr)},
        {any, json{{"k", {{"a", 1}}}}, json{{"a", 1}}},
        {any, json::object(), missing},
        {any, std::string("raw"), bytes},
    };
    // The streamed text names the payload and the type number, so a failing row can be found in
    // the table.
    for (const auto& c : cases) {
        // The call is named cmd to match the command name passed to read_command_arg, which is the
        // name in every expected refusal.
        CommandCall call{"cmd", c.args, "main", nullptr};
        const auto got = read_command_arg(call, "cmd", ArgRule{"k", c.type});
        EXPECT_EQ(got, c.expected) << (c.args.index() == 0 ? std::get<json>(c.args).dump() : "bytes") << " as type "
                                   << static_cast<int>(c.type);
    }
}

// Each test gets its own TempDir and a FakeApp whose state lives there; dir is declared first, so
// it is destroyed after app.
struct CoreDispatch : ::testing::Test {
    TempDir dir;
    FakeApp app;
    CoreDispatch() { app.manage_state(FakeApp::make_state(dir.path())); }
    AppState& state() { return app.state(); }

    // Dispatches and waits for the answer (quick commands have answered on return).
    RecordingReply::Answer call(const std::string& name, std::variant<json, std::string> args, bool quick = true) {
        // make_call fills this pointer with the reply that records the dispatcher's answer.
        std::shared_ptr<RecordingReply> reply;
        EXPECT_TRUE(dispatch_command(app, testing::make_call(name, std::move(args), reply))) << name;
        // A quick command must have answered before dispatch returns; pick_folder passes
        // quick=false because its answer comes later.
        if (quick) { EXPECT_TRUE(reply->answer().has_value()) << name << " was not answered on the calling thread"; }
        auto answer = reply->wait();
        EXPECT_TRUE(answer.has_value()) << name;
        // A missing answer becomes a placeholder refusal, so the accessors below report a mismatch
        // instead of throwing.
        return answer.value_or(RecordingReply::RejectedText{"<no answer>"});
    }
    // Each accessor returns a placeholder when the answer holds another alternative, so EXPECT_EQ
    // shows the wrong kind of answer.
    static json resolved(const RecordingReply::Answer& a) {
        auto* r = std::get_if<RecordingReply::Resolved>(&a);
        return r ? r->value : json("<not resolved>");
    }
    static std::string refused_text(const RecordingReply::Answer& a) {
        auto* r = std::get_if<RecordingReply::RejectedText>(&a);
        return r ? r->text : "<not refused with a text>";
    }
    static std::string error_code(const RecordingReply::Answer& a) {
        auto* r = std::get_if<RecordingReply::RejectedError>(&a);
        return r ? r->error.code : "<no AppError>";
    }

    // Whether a wake of the download worker is pending (it is consumed).
    bool wake_pending() {
        // A task awaits download_wake; if it has woken after 100 ms, a notify was pending and is
        // now consumed. Otherwise the test notifies itself, and the yield loop waits until the
        // task has finished with woken, a local it captures by reference.
        std::atomic<bool> woken{false};
        app.runtime().spawn_task("test", [&]() -> Task<void> {
            co_await state().download_wake.wait();
            woken = true;
        });
        // A wake that only comes after this delay counts as not pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool pending = woken.load();
        if (!pending) state().download_wake.notify();
        while (!woken.load()) std::this_thread::yield();
        return pending;
    }
};

TEST_F(CoreDispatch, UnknownNamesAreLeftToTheShell) {
    // Names must match exactly: a different case, surrounding spaces, an empty name or a near name
    // is not handled, and nothing is answered.
    for (const char* name : {"UI_LOG", "ui_log ", " ui_log", "", "nope", "bootstrap2"}) {
        std::shared_ptr<RecordingReply> reply;
        EXPECT_FALSE(dispatch_command(app, testing::make_call(name, json::object(), reply))) << name;
        EXPECT_FALSE(reply->answer().has_value()) << name;
    }
    // The not-found text keeps the name exactly as given.
    EXPECT_EQ(command_not_found_text("UI_LOG"), "Command UI_LOG not found");
}

TEST_F(CoreDispatch, UiLogWritesOneCutLine) {
    // 1999 two-byte characters, then a line feed, then one more: 2001 characters in all.
    std::string msg;
    // Each é is two bytes, so msg is 2001 characters but 4000 bytes.
    for (int i = 0; i < 1999; ++i) msg += "\xC3\xA9";
    msg += "\nX";
    const struct {
        json args;
        std::string written;  // empty: nothing written, call refused
        std::string refusal;
    } cases[] = {
        {{{"msg", "boom"}}, "[ui] boom\n", ""},
        {{{"msg", msg}, {"extra", 1}}, "[ui] " + msg.substr(0, msg.size() - 1) + "\n", ""},
        {json::object(), "", "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
        {{{"msg", 5}}, "", "invalid args `msg` for command `ui_log`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const auto answer = call("ui_log", c.args);
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, c.written);
        // A written line resolves to null; a refusal writes nothing.
        if (c.refusal.empty()) EXPECT_EQ(resolved(answer), nullptr);
        else EXPECT_EQ(refused_text(answer), c.refusal);
    }
}

TEST_F(CoreDispatch, OpenExternal) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://zorvane.games/signup", true}, {"http://", true},          {"HTTPS://x", false},
        {"mailto:a@b.c", false},                 {" https://x", false},      {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        const auto before = app.opened().size();
        const auto answer = call("open_external", json{{"url", c.url}});
        if (c.opened) {
            EXPECT_EQ(resolved(answer), nullptr) << c.url;
            ASSERT_EQ(app.opened().size(), before + 1) << c.url;
            EXPECT_EQ(app.opened().back(), c.url);
        } else {
            ASSERT_TRUE(std::holds_alternative<RecordingReply::RejectedError>(answer)) << c.url;
            EXPECT_EQ(std::get<RecordingReply::RejectedError>(answer).error,
                      (AppError{"bad_url", "Only web links can be opened", 0}));
            EXPECT_EQ(app.opened().size(), before) << c.url;
        }
    }
    // With open_error set, FakeApp's open fails and its text becomes the message of an open_failed
    // AppError.
    app.open_error = "no browser";
    const auto failed = call("open_external", json{{"url", "https://x"}});
    ASSERT_TRUE(std::holds_alternative<RecordingReply::RejectedError>(failed));
    EXPECT_EQ(std::get<RecordingReply::RejectedError>(failed).error, (AppError{"open_failed", "no browser", 0}));
}

TEST_F(CoreDispatch, OpenGameFolder) {
    InstallRecord record;
    record.slug = "g";
    // open_game_folder opens the recorded dir as it is, without checking that it exists.
    record.dir = (dir.path() / "games" / "g").string();  // need not exist
    state().installs.set({{"g", record}});

    EXPECT_EQ(resolved(call("open_game_folder", json{{"slug", "g"}})), nullptr);
    EXPECT_EQ(app.opened(), std::vector<std::string>{record.dir});
    // An unknown slug and a malformed one get the same not_installed error.
    for (const char* slug : {"other", "Not A Slug!"}) {
        const auto answer = call("open_game_folder", json{{"slug", slug}});
        ASSERT_TRUE(std::holds_alternative<RecordingReply::RejectedError>(answer));
        EXPECT_EQ(std::get<RecordingReply::RejectedError>(answer).error,
                  (AppError{"not_installed", "This game isn't installed", 0}));
    }
    app.open_error = "no file manager";
    EXPECT_EQ(error_code(call("open_game_folder", json{{"slug", "g"}})), "open_failed");
}

TEST_F(CoreDispatch, DlResume) {
    // Nothing queued: null, no event, no wake.
    EXPECT_EQ(resolved(call("dl_resume", json{{"slug", "g"}})), nullptr);
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(wake_pending());

    // The queued g starts paused; the entry for h must not produce an event.
    auto control = std::make_shared<DownloadControl>();
    control->paused = true;
    state().downloads.with([&](DownloadQueue& q) {
        q.queue.push_back(QueuedDownload{"g", "G", "1", json{{"id", 1}}, control});
        q.entries.push_back(DownloadEntry{"h", "H", "1", "downloading", 1, 2, 3, std::nullopt, false});
        q.entries.push_back(DownloadEntry{"g", "G", "1", "paused", 5, 10, 0, std::nullopt, true});
    });
    // Resuming g clears its pause flag and sends one progress event for g's entry only, with phase
    // set to queued and the other fields as stored. It also leaves a wake pending for the worker.
    EXPECT_EQ(resolved(call("dl_resume", json{{"slug", "g"}})), nullptr);
    EXPECT_FALSE(control->paused.load());
    const auto events = app.events_named("dl://progress");
    ASSERT_EQ(events.size(), 1u);
    // The row goes out with its keys in declared order.
    EXPECT_EQ(events[0].text, R"({"slug":"g","title":"G","version":"1","phase":"queued",)"
                              R"("downloaded":5,"total":10,"bps":0,"error":null,"update":true})");
    EXPECT_TRUE(wake_pending());

    // The active download's control comes before a queued item of the same slug.
    auto active = std::make_shared<DownloadControl>();
    active->paused = true;
    control->paused = true;
    // With an active download of the same slug, only the active control is unpaused; the queued
    // one stays paused.
    state().downloads.with([&](DownloadQueue& q) { q.active = ActiveDownload{"g", active}; });
    EXPECT_EQ(resolved(call("dl_resume", json{{"slug", "g"}})), nullptr);
    EXPECT_FALSE(active->paused.load());
    EXPECT_TRUE(control->paused.load());
}

TEST_F(CoreDispatch, AuthDeviceCancelCountsEachCall) {
    EXPECT_EQ(resolved(call("auth_device_cancel", json::object())), nullptr);
    // A bytes payload is accepted because the command reads no key; each call adds one to the
    // generation, so two calls give 2.
    EXPECT_EQ(resolved(call("auth_device_cancel", std::string("bytes need no key"))), nullptr);
    EXPECT_EQ(state().device_flow_generation.load(), 2u);
}

TEST_F(CoreDispatch, SettingsSetArgumentAndTaskCommand) {
    // patch is required, but a null patch is accepted and returns the settings, where
    // auto_update_games reads true.
    EXPECT_EQ(refused_text(call("settings_set", json::object())),
              "invalid args `patch` for command `settings_set`: command settings_set missing required key patch");
    EXPECT_EQ(resolved(call("settings_set", json{{"patch", nullptr}}))["settings"]["auto_update_games"], true);
    // An api_base that is not a web address is refused with an AppError whose code is the
    // setting's name.
    EXPECT_EQ(error_code(call("settings_set", json{{"patch", {{"api_base", "ftp://x"}}}})), "api_base");

    // FakeApp hands back this folder; pick_folder answers after dispatch returns, hence
    // quick=false.
    app.folder_choice = "/picked";
    EXPECT_EQ(resolved(call("pick_folder", json::object(), /*quick=*/false)), "/picked");
    // bootstrap's answer reports the platform as linux.
    EXPECT_EQ(resolved(call("bootstrap", json::object()))["platform"], "linux");
}

}  // namespace
}  // namespace zv
