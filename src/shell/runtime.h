// The async runtime: a pool of task threads running C++20 coroutines (asio awaitables),
// a separate blocking pool for hashing, extraction and file walks, timers that hold no
// thread, a notify-one wake signal that never loses a wake, and the one queue that hands
// work back to the UI thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace zv {

template <class T = void>
using Task = asio::awaitable<T>;

// Notify-one signal with one stored permit: a notify while nobody waits is kept and ends
// the next wait at once; several such notifies count as one.
class WakeSignal {
public:
    void notify();
    Task<void> wait();

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::function<void()> waiter_;  // resumes the one waiting coroutine
};

class Runtime {
public:
    // Runs a function on the UI thread; calls keep their order.
    using MainPoster = std::function<void(std::function<void()>)>;

    // Without a poster, the runtime runs its own single "main" thread (used by tests).
    explicit Runtime(MainPoster poster = {}, unsigned task_threads = 4, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return tasks_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

    void post_to_main(std::function<void()> fn);

    // Starts a coroutine on the task pool; nothing waits for it. An escaping exception is dropped.
    template <class F>
    void spawn_task(F&& make_task) {
        asio::co_spawn(tasks_, std::forward<F>(make_task), [](std::exception_ptr) {});
    }

    // Runs `job` on the blocking pool and resumes the caller on its own executor.
    // The result is absent when the job threw.
    template <class F>
    auto spawn_blocking_job(F job) -> Task<std::optional<
        std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>>> {
        using R = std::invoke_result_t<F&>;
        using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto work = [job = std::move(job)]() mutable -> Task<std::optional<Out>> {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    co_return std::optional<Out>(std::monostate{});
                } else {
                    co_return std::optional<Out>(job());
                }
            } catch (...) {
                co_return std::nullopt;
            }
        };
        co_return co_await asio::co_spawn(blocking_, std::move(work), asio::use_awaitable);
    }

    // Fire-and-forget job on the blocking pool; exceptions are dropped.
    void spawn_blocking(std::function<void()> job);

    // Ends all pools; pending work is abandoned.
    void stop();

private:
    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
    MainPoster poster_;
    std::unique_ptr<asio::thread_pool> own_main_;
};

// Waits without holding a thread.
Task<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace zv
