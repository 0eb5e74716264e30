#include "host/runtime.h"

#include <cstdio>

namespace zv {

void WakeSignal::notify() {
    std::function<void()> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiter_) {
            waiter = std::exchange(waiter_, {});
        } else {
            pending_ = true;  // several stored wakes count as one
        }
    }
    if (waiter) waiter();
}

Task<void> WakeSignal::wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            using Handler = decltype(handler);
            auto resume = [](Handler h) {
                auto executor = asio::get_associated_executor(h);
                asio::post(executor, std::move(h));
            };
            std::unique_lock lock(mutex_);
            if (pending_) {
                pending_ = false;
                lock.unlock();
                resume(std::move(handler));
                return;
            }
            auto shared = std::make_shared<Handler>(std::move(handler));
            waiter_ = [shared, resume] { resume(std::move(*shared)); };
        },
        asio::use_awaitable);
}

Runtime::Runtime(MainPoster poster, unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads), poster_(std::move(poster)) {
    if (!poster_) {
        own_main_ = std::make_unique<asio::thread_pool>(1);
        poster_ = [pool = own_main_.get()](std::function<void()> fn) { asio::post(*pool, std::move(fn)); };
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::post_to_main(std::function<void()> fn) {
    poster_([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
    });
}

void Runtime::spawn_blocking(std::string_view name, std::function<void()> job) {
    asio::post(blocking_, [name = std::string(name), job = std::move(job)] {
        try {
            job();
        } catch (...) {
            report_failure(name, std::current_exception());
        }
    });
}

AppError Runtime::report_failure(std::string_view name, std::exception_ptr failure) {
    if (!failure) return AppError{"job_failed", std::string(name) + " failed", 0};
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "unknown exception";
    }
    // The one diagnostic a background failure leaves; fprintf is safe from any thread.
    std::fprintf(stderr, "[zorvane] %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), text.c_str());
    return AppError{"job_failed", std::string(name) + " failed: " + text, 0};
}

void Runtime::stop() {
    tasks_.stop();
    blocking_.stop();
    tasks_.join();
    blocking_.join();
    if (own_main_) {
        own_main_->stop();
        own_main_->join();
    }
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zv
