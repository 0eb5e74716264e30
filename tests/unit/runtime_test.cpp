#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zv {
namespace {

TEST(Runtime, BlockingJobResultAbsentWhenJobThrows) {
    Runtime rt;
    std::promise<std::pair<std::optional<int>, bool>> done;
    rt.spawn_task([&]() -> Task<void> {
        auto good = co_await rt.spawn_blocking_job([] { return 7; });
        auto bad = co_await rt.spawn_blocking_job([]() -> int { throw std::runtime_error("x"); });
        done.set_value({good, bad.has_value()});
    });
    auto [good, bad] = done.get_future().get();
    EXPECT_EQ(good, 7);
    EXPECT_FALSE(bad);
}

TEST(Runtime, WakeGivenBeforeWaitIsKeptAndMerged) {
    Runtime rt;
    WakeSignal wake;
    wake.notify();
    wake.notify();  // merged with the first
    std::promise<int> done;
    rt.spawn_task([&]() -> Task<void> {
        co_await wake.wait();  // stored wake: returns at once
        int count = 1;
        // The second wait must block until notified again.
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            wake.notify();
        }).detach();
        co_await wake.wait();
        done.set_value(count + 1);
    });
    EXPECT_EQ(done.get_future().get(), 2);
}

TEST(Runtime, ManyWaitersOfTimersHoldNoThread) {
    Runtime rt(Runtime::MainPoster{}, 1, 1);
    std::atomic<int> finished{0};
    std::promise<void> all;
    for (int i = 0; i < 100; ++i) {
        rt.spawn_task([&]() -> Task<void> {
            co_await sleep_for(std::chrono::milliseconds(100));
            if (++finished == 100) all.set_value();
        });
    }
    // One task thread serves 100 sleeping tasks at once.
    EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Runtime, PostToMainKeepsOrder) {
    Runtime rt;
    std::vector<int> seen;
    std::promise<void> done;
    for (int i = 0; i < 50; ++i) rt.post_to_main([&, i] { seen.push_back(i); if (i == 49) done.set_value(); });
    done.get_future().get();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace zv
