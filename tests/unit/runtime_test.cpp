#include "host/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zv {
namespace {

TEST(Runtime, AThrowingJobGivesItsCallerAnErrorAndIsLogged) {
    Runtime rt;
    std::promise<std::tuple<int, AppError, bool>> done;
    ::testing::internal::CaptureStderr();
    rt.spawn_task("job test", [&]() -> Task<void> {
        auto good_job = rt.spawn_blocking_job([] { return 7; });
        auto good = co_await std::move(good_job);
        auto bad_job = rt.spawn_blocking_job([]() -> int { throw std::runtime_error("disk on fire"); });
        auto bad = co_await std::move(bad_job);
        auto empty_job = rt.spawn_blocking_job([] {});
        auto empty = co_await std::move(empty_job);
        done.set_value({good ? *good : -1, bad ? AppError{} : bad.error(), empty.ok()});
    });
    auto [good, bad, empty_ok] = done.get_future().get();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(good, 7);
    EXPECT_EQ(bad.code, "job_failed");
    EXPECT_NE(bad.message.find("disk on fire"), std::string::npos);
    EXPECT_TRUE(empty_ok);
    EXPECT_NE(logged.find("disk on fire"), std::string::npos);
}

TEST(Runtime, AnExceptionEscapingATaskIsLoggedWithItsName) {
    Runtime rt;
    std::promise<void> started;
    ::testing::internal::CaptureStderr();
    rt.spawn_task("update check", [&]() -> Task<void> {
        started.set_value();
        throw std::runtime_error("no route");
        co_return;
    });
    started.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rt.stop();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[zorvane] update check failed: no route"), std::string::npos) << logged;
}

TEST(Runtime, WakeGivenBeforeWaitIsKeptAndMerged) {
    Runtime rt;
    WakeSignal wake;
    wake.notify();
    wake.notify();  // merged with the first
    std::promise<int> done;
    rt.spawn_task("test", [&]() -> Task<void> {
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
        rt.spawn_task("test", [&]() -> Task<void> {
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
