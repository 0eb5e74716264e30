#include "deeplink/deeplink.h"

#include "commands/bootstrap.h"
#include "state/app_state.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace zv {
namespace {

using testing::FakeApp;
using testing::TempDir;

TEST(CoreDeepLink, UrlTable) {
    const std::string slug100(100, 'a');
    const std::string slug101(101, 'a');
    const struct {
        std::string url;
        const char* action;  // nullptr: no action
        const char* slug;    // nullptr: no slug key
    } cases[] = {
        {"zorvane://game/Some-Game", "game", "some-game"},
        {"zorvane://GAME/x", "game", "x"},
        {"ZORVANE://play/x", "play", "x"},
        {"zorvane:game/x", "game", "x"},
        {"zorvane:///game/x", "game", "x"},
        {"zorvane://game//x", "game", "x"},
        {"zorvane://game/x/more", "game", "x"},
        {"zorvane://game/x?from=web#top", "game", "x"},
        {"zorvane://user:pw@game:8080/x", "game", "x"},
        {"  zorvane://install/x_1  ", "install", "x_1"},
        {"\xE2\x80\x83zorvane://install/x\xC2\xA0", "install", "x"},
        {"zorvane://store", "store", nullptr},
        {"zorvane://store/anything", "store", nullptr},
        {"zorvane://LIBRARY", "library", nullptr},
        {"zorvane:settings", "settings", nullptr},
        {"zorvane://game/" + slug100, "game", slug100.c_str()},
        {"zorvane://game/" + slug101, nullptr, nullptr},
        {"zorvane://game", nullptr, nullptr},
        {"zorvane://game/", nullptr, nullptr},
        {"zorvane://game/a%20b", nullptr, nullptr},
        {"zorvane://game/a.b", nullptr, nullptr},
        {"zorvane://game/caf\xC3\xA9", nullptr, nullptr},
        {"zorvane://uninstall/x", nullptr, nullptr},
        {"zorvane://", nullptr, nullptr},
        {"zorvane:", nullptr, nullptr},
        {"https://game/x", nullptr, nullptr},
        {"game/x", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto link = parse_deep_link(c.url);
        if (!c.action) {
            EXPECT_FALSE(link) << c.url << " gave " << link->dump();
            continue;
        }
        ASSERT_TRUE(link) << c.url;
        json expected = {{"action", c.action}};
        if (c.slug) expected["slug"] = c.slug;
        EXPECT_EQ(*link, expected) << c.url;
    }
}

TEST(CoreDeepLink, SlugRule) {
    EXPECT_TRUE(is_valid_slug("a"));
    EXPECT_TRUE(is_valid_slug("a-b_c9"));
    EXPECT_TRUE(is_valid_slug(std::string(100, 'z')));
    for (const char* bad : {"", "A", "a b", "a.b", "a/b", "\xC3\xA9"}) EXPECT_FALSE(is_valid_slug(bad)) << bad;
    EXPECT_FALSE(is_valid_slug(std::string(101, 'z')));
    EXPECT_EQ(lowercase_ascii("AbC-\xC3\x89"), "abc-\xC3\x89");
}

struct CoreDeepLinkDelivery : ::testing::Test {
    TempDir dir;
    FakeApp app;
    CoreDeepLinkDelivery() { app.manage_state(FakeApp::make_state(dir.path())); }
    std::vector<json> pending() { return app.state().pending_deep_links.copy(); }
};

TEST_F(CoreDeepLinkDelivery, EventPayloads) {
    app.state().ui_ready = true;
    const struct {
        const char* payload;
        std::vector<json> delivered;
    } cases[] = {
        {R"(["zorvane://game/a", "https://example.com/", "zorvane://store"])",
         {json{{"action", "game"}, {"slug", "a"}}, json{{"action", "store"}}}},
        {R"(["zorvane://nothing", "mailto:x@y"])", {}},  // valid URLs, no action: no focus
        {R"({"url": "zorvane://store"})", {}},
        {R"(["zorvane://store", 5])", {}},
        {R"(["zorvane://store", "not a url"])", {}},
        {R"(zorvane://store)", {}},
    };
    for (const auto& c : cases) {
        const auto before_events = app.events_named("deeplink").size();
        const int before_focus = app.focus_count();
        handle_new_deep_links(app, c.payload);
        const auto events = app.events_named("deeplink");
        std::vector<json> delivered;
        for (auto i = before_events; i < events.size(); ++i) delivered.push_back(events[i].payload);
        EXPECT_EQ(delivered, c.delivered) << c.payload;
        EXPECT_EQ(app.focus_count() - before_focus, c.delivered.empty() ? 0 : 1) << c.payload;
    }
    EXPECT_TRUE(pending().empty());
}

TEST_F(CoreDeepLinkDelivery, QueuedBeforeBootstrapEmittedAfter) {
    handle_launch_deep_links(app, {"zorvane://game/first", "nope"});
    EXPECT_EQ(pending(), std::vector<json>{make_deep_link("game", "first")});
    EXPECT_EQ(app.focus_count(), 1);

    const json first = commands::bootstrap(app);
    EXPECT_EQ(first["deeplinks"], json::array({make_deep_link("game", "first")}));
    EXPECT_TRUE(pending().empty());

    handle_launch_deep_links(app, {"zorvane://library"});
    EXPECT_TRUE(pending().empty());
    ASSERT_EQ(app.events_named("deeplink").size(), 1u);
    EXPECT_EQ(app.events_named("deeplink")[0].payload, json({{"action", "library"}}));

    EXPECT_EQ(commands::bootstrap(app)["deeplinks"], json::array());
}

// A handler that checked the flag just before bootstrap and appended just after it took
// the queue would leave its link stuck there. Holding the queue's lock while both start
// lines them up at that point; every link must still reach the page exactly once.
TEST_F(CoreDeepLinkDelivery, LinkRacingBootstrapIsNeverStuck) {
    for (int round = 0; round < 30; ++round) {
        TempDir round_dir;
        FakeApp round_app;
        round_app.manage_state(FakeApp::make_state(round_dir.path()));
        AppState& state = round_app.state();

        std::latch release(1);
        std::latch holding(1);
        std::thread holder([&] {
            state.pending_deep_links.with([&](std::vector<json>&) {
                holding.count_down();
                release.wait();
            });
        });
        holding.wait();
        std::thread handler([&] { handle_launch_deep_links(round_app, {"zorvane://store"}); });
        while (round_app.focus_count() == 0) std::this_thread::yield();
        json boot;
        std::thread booting([&] { boot = commands::bootstrap(round_app); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        release.count_down();
        holder.join();
        handler.join();
        booting.join();

        const auto delivered = boot["deeplinks"].size() + round_app.events_named("deeplink").size();
        EXPECT_EQ(delivered, 1u) << "round " << round;
        EXPECT_TRUE(state.pending_deep_links.copy().empty()) << "round " << round;
    }
}

TEST(CoreDeepLink, StartupArgumentRule) {
    const std::vector<std::string> schemes = {"zorvane"};
    const struct {
        std::vector<std::string> args;
        std::size_t links;
    } cases[] = {
        {{"prog", "zorvane://store"}, 1},
        {{"prog", "ZORVANE://store"}, 1},
        {{"prog"}, 0},
        {{"prog", "zorvane://store", "zorvane://library"}, 0},
        {{"prog", "https://zorvane.games/"}, 0},
        {{"prog", "store"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(startup_deep_links(c.args, schemes).size(), c.links) << c.args.back();
}

// One white-space rule for the three ways a link comes in: the start-up argument, a later
// link from the deep-link facility (a hand-over included), and the link text itself. Unicode
// white space around the link (no-break space, ideographic space, a line break) is dropped
// on all three, so the same link gives the same action.
TEST_F(CoreDeepLinkDelivery, WhiteSpaceAroundALinkIsOneRuleOnEveryWayIn) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    const struct {
        std::string text;
        json action;  // null: no action
    } cases[] = {
        {"zorvane://game/a" + ideographic, make_deep_link("game", "a")},
        {"zorvane://game/a" + nbsp, make_deep_link("game", "a")},
        {ideographic + "zorvane://game/a", make_deep_link("game", "a")},
        {nbsp + " zorvane://play/b\n" + ideographic, make_deep_link("play", "b")},
        {"\tzorvane://store ", json{{"action", "store"}}},
        // Inside the link white space stays part of it.
        {"zorvane://game/a" + ideographic + "b", nullptr},
    };
    const std::vector<std::string> schemes = {"zorvane"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The link text itself.
        auto parsed = parse_deep_link(c.text);
        EXPECT_EQ(parsed.value_or(json(nullptr)), c.action);
        // The start-up argument.
        auto startup = startup_deep_links({"prog", c.text}, schemes);
        std::optional<json> from_startup;
        if (startup.size() == 1) from_startup = parse_deep_link(startup[0]);
        EXPECT_EQ(from_startup.value_or(json(nullptr)), c.action);
        // A later link (the hand-over's path): with the page ready it is emitted at once.
        app.state().ui_ready = true;
        const auto before = app.events_named("deeplink").size();
        handle_new_deep_links(app, dump_json(json::array({c.text})));
        const auto events = app.events_named("deeplink");
        if (c.action.is_null()) {
            EXPECT_EQ(events.size(), before);
        } else {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().payload, c.action);
        }
    }
}

}  // namespace
}  // namespace zv
