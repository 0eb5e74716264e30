#include "download/available_updates.h"
#include "download/download_queue.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "state/records.h"
#include "support/core_support.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

class DownloadQueueTest : public ::testing::Test {
protected:
    // The state is set in the constructor, so every helper and test body can call state() from the
    // start; dir is declared before app, so the folder exists before the state is made under it.
    DownloadQueueTest() { app.manage_state(FakeApp::make_state(dir.path())); }

    AppState& state() { return app.state(); }

    // Looks for the first row with this slug while holding the downloads lock, and returns a copy
    // that stays usable after the lock is released; it returns nullopt when the slug has no row.
    std::optional<DownloadEntry> row(std::string_view slug) {
        return state().downloads.with([&](const DownloadQueue& d) -> std::optional<DownloadEntry> {
            for (const auto& e : d.entries)
                if (e.slug == slug) return e;
            return std::nullopt;
        });
    }
    // This returns every progress event recorded so far, in emission order. Tests compare its size
    // before and after an action to count new events.
    std::vector<FakeApp::Event> progress() { return app.events_named("dl://progress"); }
    std::vector<std::string> queued_slugs() {
        return state().downloads.with([](const DownloadQueue& d) {
            std::vector<std::string> out;
            // Formats each queued item as slug, "#", then the dumped build id, so slug "old" with
            // build id 1 reads "old#1". The queue order is kept, which lets tests check who is at
            // the back.
            for (const auto& item : d.queue) out.push_back(item.slug + "#" + item.build["id"].dump());
            return out;
        });
    }
    // True when a wake is stored: a wait returns at once.
    bool wake_stored() {
        // The coroutine waits on download_wake. If it finishes within 300 ms, a wake was stored,
        // and the wait uses it up, so two wakes in a row are seen as one true followed by a false.
        std::promise<void> woke;
        auto future = woke.get_future();
        asio::co_spawn(
            app.runtime().executor(),
            [this, &woke]() -> Task<void> {
                co_await state().download_wake.wait();
                woke.set_value();
            },
            asio::detached);
        // A false answer always costs the full 300 ms timeout.
        if (future.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) return true;
        state().download_wake.notify();  // release the waiter before `woke` goes away
        // The coroutine holds `woke` by reference, so this wait keeps the promise alive until
        // set_value has run.
        future.wait();
        return false;
    }
    // Sets the active download directly, with a fresh control and a "downloading" row, and adds no
    // queue item; the row's counters are set to nonzero values.
    void make_active(const std::string& slug) {
        auto control = std::make_shared<DownloadControl>();
        state().downloads.with([&](DownloadQueue& d) {
            d.active = ActiveDownload{slug, control};
            d.entries.push_back(DownloadEntry{slug, "T", "1", "downloading", 5, 10, 3, std::nullopt, false});
        });
    }

    TempDir dir;
    FakeApp app;
};

// Only JSON integers that fit in int64 count as an id. A float such as 7.0, a string, null, 2^63
// or a non-object gives nullopt, and the file name then uses 0. Id -5 gives slug "game", a dash,
// then "-5", which is "game--5.part".
TEST_F(DownloadQueueTest, BuildFieldsAndPartialPaths) {
    const fs::path root = "/games";
    const struct {
        json build;
        std::optional<std::int64_t> id;
        const char* file;
    } cases[] = {
        {json{{"id", 7}}, 7, "game-7.part"},
        {json{{"id", -5}}, -5, "game--5.part"},
        {json::object(), std::nullopt, "game-0.part"},
        {json::parse(R"({"id": 7.0})"), std::nullopt, "game-0.part"},
        {json{{"id", "7"}}, std::nullopt, "game-0.part"},
        {json{{"id", nullptr}}, std::nullopt, "game-0.part"},
        {json{{"id", 9223372036854775807ull}}, 9223372036854775807ll, "game-9223372036854775807.part"},
        {json{{"id", 9223372036854775808ull}}, std::nullopt, "game-0.part"},
        {json::array({1}), std::nullopt, "game-0.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build.dump());
        EXPECT_EQ(build_id_of(c.build), c.id);
        EXPECT_EQ(partial_download_path(root, "game", c.build), root / ".downloads" / c.file);
    }
    // The metadata file sits beside the partial file, with ".json" appended to its full name.
    EXPECT_EQ(partial_meta_path(root / ".downloads" / "game-7.part"), root / ".downloads" / "game-7.part.json");
    // A slug can never name a file outside the folder.
    EXPECT_EQ(partial_download_path(root, "../../etc/x", json{{"id", 1}}), root / ".downloads" / "______etc_x-1.part");
    // An empty slug becomes a single '_', so the file name is never just "-1.part".
    EXPECT_EQ(partial_download_path(root, "", json{{"id", 1}}), root / ".downloads" / "_-1.part");

    const struct {
        json size;
        std::uint64_t expected;
    } sizes[] = {{json(600), 600}, {json(-1), 0}, {json::parse("1.5"), 0}, {json("600"), 0}, {json(nullptr), 0}};
    for (const auto& c : sizes) EXPECT_EQ(build_size_of(json{{"size", c.size}}), c.expected) << c.size.dump();
}

TEST_F(DownloadQueueTest, EnqueueRefusals) {
    // A running game is refused first, even with an unusable build.
    state().running.with([](auto& running) { running["game"] = std::chrono::steady_clock::now(); });
    auto refused = enqueue_download(app, "game", "Game", "1.0", json("nonsense"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AppError{"game_running", "Close the game before updating it", 0}));

    // Every build here lacks an int64 id, including a bare null with no object at all, so each one
    // is refused as having no build.
    for (const json& build : {json(nullptr), json::object(), json::parse(R"({"id": 7.0})"), json{{"id", "7"}},
                              json{{"id", nullptr}}, json{{"id", 9223372036854775808ull}}}) {
        auto result = enqueue_download(app, "other", "Other", "1.0", build);
        ASSERT_FALSE(result) << build.dump();
        EXPECT_EQ(result.error(), (AppError{"no_build", "No downloadable build", 0}));
    }
    // Refused enqueues emit nothing and leave the queue empty.
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(queued_slugs().empty());
    // A negative id is still accepted: only the id's type and range are checked.
    EXPECT_TRUE(enqueue_download(app, "other", "Other", "1.0", json{{"id", -3}}));
}

TEST_F(DownloadQueueTest, EnqueueNewBuildsAndRequeues) {
    InstallRecord installed;
    installed.slug = "old";
    // Because "old" already has an install record, its enqueue is reported with update true.
    state().installs.write([&](auto& installs) { installs["old"] = installed; });

    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1.0", json{{"id", 7}, {"size", 600}}));
    // A size of -4 reads as 0, so this row's total is 0.
    ASSERT_TRUE(enqueue_download(app, "old", "Old", "2.0", json{{"id", 1}, {"size", -4}}));
    ASSERT_EQ(progress().size(), 2u);
    EXPECT_EQ(progress()[0].text,
              R"({"slug":"game","title":"Game","version":"1.0","phase":"queued","downloaded":0,"total":600,)"
              R"("bps":0,"error":null,"update":false})");
    EXPECT_EQ(progress()[1].payload["total"], 0);
    EXPECT_EQ(progress()[1].payload["update"], true);
    EXPECT_TRUE(wake_stored());
    // The two enqueues above stored only one wake.
    EXPECT_FALSE(wake_stored()) << "several wakes count as one";

    // The same build again, not paused: nothing happens.
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1.0", json{{"id", 7}}));
    EXPECT_EQ(progress().size(), 2u);
    EXPECT_FALSE(wake_stored());

    // The same build while paused: un-paused, row "queued" with its counters kept, one event, a wake.
    pause_download(app, "game");
    // Counters are raised to 100 so that the requeue below can show they are kept.
    state().downloads.with([](DownloadQueue& d) { d.entries[0].downloaded = 100; });
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1.0", json{{"id", 7}}));
    // There are four events now: the pause emitted one and the requeue emitted one.
    ASSERT_EQ(progress().size(), 4u);
    EXPECT_EQ(progress()[3].payload["phase"], "queued");
    EXPECT_EQ(progress()[3].payload["downloaded"], 100);
    EXPECT_FALSE(find_download_control(state(), "game")->paused.load());
    EXPECT_TRUE(wake_stored());

    // Another build of a queued slug: the old item goes, the new one joins at the back, and
    // the row is replaced in place with fresh values.
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1.1", json{{"id", 8}}));
    // The new build 8 of "game" is now behind "old#1", even though "game" was queued first.
    EXPECT_EQ(queued_slugs(), (std::vector<std::string>{"old#1", "game#8"}));
    auto rows = state().downloads.with([](const DownloadQueue& d) { return d.entries; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].slug, "game");
    EXPECT_EQ(rows[0].version, "1.1");
    // The replaced row starts again from 0 instead of the 100 set earlier.
    EXPECT_EQ(rows[0].downloaded, 0u);

    // The active slug keeps its build, whatever is queued.
    make_active("busy");
    const auto before = progress().size();
    // This call succeeds but changes nothing: there is no event and no new queue item.
    ASSERT_TRUE(enqueue_download(app, "busy", "Busy", "9", json{{"id", 99}}));
    EXPECT_EQ(progress().size(), before);
    EXPECT_EQ(queued_slugs().size(), 2u);
}

// Pause, resume, cancel and dismiss from each state of a slug.
TEST_F(DownloadQueueTest, StateTable) {
    // waiting is enqueued only; paused is enqueued then paused; active is set by make_active with
    // no queue item; failed has only an error row; finished has nothing at all.
    enum class From { waiting, paused, active, failed, finished };
    enum class Op { pause, resume, cancel, dismiss };
    struct Case {
        From from;
        Op op;
        bool pending;
        const char* row;    // phase after, or nullptr for no row
        const char* event;  // phase emitted, or nullptr for none
        bool paused_flag;
        bool cancelled_flag;
    };
    // For example, cancelling an active slug sets only the cancelled flag, keeps the row at
    // "downloading", emits no event and leaves it pending.
    const Case cases[] = {
        {From::waiting, Op::pause, true, "paused", "paused", true, false},
        {From::waiting, Op::resume, true, "queued", "queued", false, false},
        {From::waiting, Op::cancel, false, nullptr, "cancelled", false, false},
        {From::waiting, Op::dismiss, true, "queued", nullptr, false, false},
        {From::paused, Op::pause, true, "paused", "paused", true, false},
        {From::paused, Op::resume, true, "queued", "queued", false, false},
        {From::paused, Op::cancel, false, nullptr, "cancelled", true, false},
        {From::paused, Op::dismiss, true, "paused", nullptr, true, false},
        {From::active, Op::pause, true, "paused", "paused", true, false},
        {From::active, Op::resume, true, "queued", "queued", false, false},
        {From::active, Op::cancel, true, "downloading", nullptr, false, true},
        {From::active, Op::dismiss, true, "downloading", nullptr, false, false},
        {From::failed, Op::pause, false, "error", nullptr, false, false},
        {From::failed, Op::resume, false, "error", nullptr, false, false},
        {From::failed, Op::cancel, false, nullptr, "cancelled", false, false},
        {From::failed, Op::dismiss, false, nullptr, nullptr, false, false},
        {From::finished, Op::pause, false, nullptr, nullptr, false, false},
        {From::finished, Op::resume, false, nullptr, nullptr, false, false},
        {From::finished, Op::cancel, false, nullptr, nullptr, false, false},
        {From::finished, Op::dismiss, false, nullptr, nullptr, false, false},
    };
    // This array is indexed by Op's underlying value, so its order must match the enum's order.
    const char* ops[] = {"dl_pause", "dl_resume", "dl_cancel", "dl_dismiss"};
    int n = 0;
    for (const auto& c : cases) {
        // Each case uses its own slug, g0 to g19, so rows and events from earlier cases never
        // match this one.
        const std::string slug = "g" + std::to_string(n++);
        SCOPED_TRACE(slug);
        const json build{{"id", 3}};
        switch (c.from) {
            case From::waiting:
                ASSERT_TRUE(enqueue_download(app, slug, "T", "1", build));
                break;
            case From::paused:
                ASSERT_TRUE(enqueue_download(app, slug, "T", "1", build));
                pause_download(app, slug);
                break;
            case From::active:
                make_active(slug);
                break;
            case From::failed:
                state().downloads.with([&](DownloadQueue& d) {
                    d.entries.push_back(DownloadEntry{slug, "T", "1", "error", 1, 2, 0, "boom", false});
                });
                break;
            case From::finished:
                break;
        }
        // The control is fetched before the operation, so its flags can still be read after a
        // cancel drops the slug; when there is none, the flag checks are skipped.
        auto control = find_download_control(state(), slug);
        const auto events_before = progress().size();

        // Through the dispatcher, as the page calls them: each answers null.
        std::shared_ptr<testing::RecordingReply> reply;
        // make_call sets `reply`; the dispatch result only says whether the call was accepted, and
        // the answer arrives through reply->wait().
        ASSERT_TRUE(dispatch_command(app, testing::make_call(ops[static_cast<int>(c.op)], json{{"slug", slug}}, reply)));
        auto answer = reply->wait();
        ASSERT_TRUE(answer && std::holds_alternative<testing::RecordingReply::Resolved>(*answer));
        EXPECT_EQ(std::get<testing::RecordingReply::Resolved>(*answer).value, json(nullptr));

        EXPECT_EQ(is_download_pending(app, slug), c.pending);
        auto after = row(slug);
        if (c.row) {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->phase, c.row);
        } else {
            EXPECT_FALSE(after);
        }
        auto events = progress();
        if (c.event) {
            ASSERT_EQ(events.size(), events_before + 1);
            EXPECT_EQ(events.back().payload["slug"], slug);
            EXPECT_EQ(events.back().payload["phase"], c.event);
            // Queued events are not checked for bps; every other emitted phase must report 0.
            if (std::string_view(c.event) != "queued") {
                EXPECT_EQ(events.back().payload["bps"], 0);
            }
        } else {
            EXPECT_EQ(events.size(), events_before);
        }
        if (control) {
            EXPECT_EQ(control->paused.load(), c.paused_flag);
            EXPECT_EQ(control->cancelled.load(), c.cancelled_flag);
        }
        // Finish the slug so the next case starts clean.
        state().downloads.with([](DownloadQueue& d) { d.active.reset(); });
    }
}

TEST_F(DownloadQueueTest, PausedItemIsSkippedAndResumeWakes) {
    ASSERT_TRUE(enqueue_download(app, "a", "A", "1", json{{"id", 1}}));
    ASSERT_TRUE(enqueue_download(app, "b", "B", "1", json{{"id", 2}}));
    (void)wake_stored();
    pause_download(app, "a");
    // Pausing keeps "a" in place at the front of the queue.
    EXPECT_EQ(queued_slugs(), (std::vector<std::string>{"a#1", "b#2"}));
    EXPECT_FALSE(wake_stored()) << "a pause does not wake the worker";
    resume_download(app, "a");
    EXPECT_TRUE(wake_stored());
}

TEST_F(DownloadQueueTest, CancelRemovesPartialFilesOfQueuedBuilds) {
    const fs::path root = resolve_install_root(state());
    const json build{{"id", 4}};
    const fs::path part = partial_download_path(root, "game", build);
    fs::create_directories(part.parent_path());
    std::ofstream(part) << "abc";
    std::ofstream(partial_meta_path(part)) << "{}";
    // This file has the same build id but a different slug, so it shows that removal matches the
    // slug too.
    const fs::path other = partial_download_path(root, "keep", build);
    std::ofstream(other) << "x";

    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1", build));
    pause_download(app, "game");
    // The cancel runs on a paused item, and it still removes both the partial file and its
    // metadata.
    cancel_download(app, "game");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(partial_meta_path(part)));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(progress().back().payload["phase"], "cancelled");
    EXPECT_FALSE(row("game"));

    // A link in place of ".downloads" is never followed.
    TempDir outside;
    std::ofstream(outside.path() / "game-4.part") << "mine";
    fs::remove(other);
    // ".downloads" is empty by now, so it can be removed and replaced by a link to a folder
    // outside the root that holds a file with the matching name.
    fs::remove(root / ".downloads");
    fs::create_directory_symlink(outside.path(), root / ".downloads");
    remove_partial_download(root, "game", build);
    EXPECT_TRUE(fs::exists(outside.path() / "game-4.part"));
}

// A queued update of a game installed under another install root than the setting names:
// an earlier attempt wrote its partial files beside the game, and a cancel removes them
// there too, and nothing else.
TEST_F(DownloadQueueTest, CancelRemovesPartialFilesBesideTheInstalledGame) {
    const fs::path own_root = dir.path() / "elsewhere";
    fs::create_directories(own_root / "game");
    // If both roots were the same, this test could not tell the two places apart.
    ASSERT_NE(own_root, resolve_install_root(state()));
    InstallRecord record;
    record.slug = "game";
    record.build_id = 1;
    // The install record's folder is under own_root, so the cancel looks for partial files there
    // and not under the configured root.
    record.dir = path_text(own_root / "game");
    state().installs.write([&](auto& installs) { installs["game"] = record; });
    const json build{{"id", 2}};
    const fs::path part = partial_download_path(own_root, "game", build);
    fs::create_directories(part.parent_path());
    std::ofstream(part) << "an earlier attempt's bytes";
    std::ofstream(partial_meta_path(part)) << "{}";
    // This is another build of the same slug; only the queued build's files may go.
    const fs::path other = partial_download_path(own_root, "game", json{{"id", 3}});
    std::ofstream(other) << "another build's";

    ASSERT_TRUE(enqueue_download(app, "game", "Game", "2", build));
    cancel_download(app, "game");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(partial_meta_path(part)));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(DownloadQueueTest, UpdatesAvailableEvent) {
    // With no updates, the event still fires, with an empty array.
    emit_updates_available(app);
    state().updates.with([](auto& updates) {
        updates["a"] = json{{"slug", "a"}, {"to", "2"}};
        updates["b"] = json{{"slug", "b"}, {"to", "3"}};
    });
    emit_updates_available(app);
    auto events = app.events_named("updates://available");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "[]");
    ASSERT_EQ(events[1].payload.size(), 2u);
    std::set<std::string> slugs;
    // A set is used because the test does not fix the order of the updates in the payload.
    for (const auto& u : events[1].payload) slugs.insert(u["slug"].get<std::string>());
    EXPECT_EQ(slugs, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zv
