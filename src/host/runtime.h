// The async runtime: a pool of task threads running C++20 coroutines (asio awaitables),
// a separate blocking pool for hashing, extraction and file walks, timers that hold no
// thread, a notify-one wake signal that never loses a wake, and the one queue that hands
// work back to the UI thread.
#pragma once

#include "ground/app_error.h"

// GCC 12 reports -Wmismatched-new-delete at the closing brace of every coroutine whose Asio
// frame it half inlines (ours, and Asio's own co_spawn entry point): the frame's operator
// new (asio::aligned_new, std::aligned_alloc) is inlined, its class operator delete
// (asio::aligned_delete, std::free) is not, and the two are taken for a mismatched pair.
// They are a matched pair. The warning is raised in whichever file holds the coroutine, so
// a push/pop around the include can't reach ours: it is off from here on in the files that
// include this one (the ones that can hold such a coroutine) and stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    // Starts a coroutine on the task pool; nothing waits for it. An exception escaping
    // the task is written to standard error with the task's name, never silently lost.
    template <class F>
    void spawn_task(std::string_view name, F&& make_task) {
        asio::co_spawn(tasks_, std::forward<F>(make_task),
                       [name = std::string(name)](std::exception_ptr failure) {
                           if (failure) report_failure(name, failure);
                       });
    }

    // Runs `job` on the blocking pool and resumes the caller on its own executor with the
    // job's result (Result<void> for a job that returns nothing). A job that throws gives
    // the error "job_failed" carrying the exception's text, and the failure is logged.
    template <class F, class R = std::invoke_result_t<F&>>
    Task<Result<R>> spawn_blocking_job(F job) {
        // Wrapped in an optional: the pool hands results through a default-constructed slot.
        auto work = [job = std::move(job)]() mutable -> Task<std::optional<Result<R>>> {
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    co_return Result<R>();
                } else {
                    co_return Result<R>(job());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            co_return Result<R>(report_failure("blocking job", failure));
        };
        std::optional<Result<R>> out = co_await asio::co_spawn(blocking_, std::move(work), asio::use_awaitable);
        co_return std::move(*out);
    }

    // Fire-and-forget job on the blocking pool; an exception is logged under `name`.
    void spawn_blocking(std::string_view name, std::function<void()> job);

    // Writes "[zorvane] <name> failed: <text>" to standard error (nothing for a null
    // failure) and gives the matching "job_failed" error.
    static AppError report_failure(std::string_view name, std::exception_ptr failure);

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
