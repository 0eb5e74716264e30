// Test helpers of the core's suites: an environment-variable override restored on scope
// exit, and a command reply that records its one answer.
#pragma once

#include "host/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace zv::testing {

class EnvOverride {
public:
    // A null value unsets the variable.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class RecordingReply : public CommandReply {
public:
    struct Resolved {
        json value;
    };
    struct RejectedError {
        AppError error;
    };
    struct RejectedText {
        std::string text;
    };
    using Answer = std::variant<Resolved, RejectedError, RejectedText>;

    void resolve(json value) override { set(Resolved{std::move(value)}); }
    void reject_error(const AppError& error) override { set(RejectedError{error}); }
    void reject_text(std::string text) override { set(RejectedText{std::move(text)}); }

    std::optional<Answer> answer() const {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
        return answer_;
    }

private:
    void set(Answer answer) {
        {
            std::lock_guard lock(mutex_);
            if (answer_) return;
            answer_ = std::move(answer);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Answer> answer_;
};

// A call of `name` with JSON arguments (or a raw byte body) and a fresh recording reply.
inline CommandCall make_call(std::string name, std::variant<json, std::string> args,
                             std::shared_ptr<RecordingReply>& reply) {
    reply = std::make_shared<RecordingReply>();
    return CommandCall{std::move(name), std::move(args), "main", reply};
}

}  // namespace zv::testing
