// The launcher's own start-up (same shell, same registrations, same core) with two time
// marks on standard output for bench/startup.sh: when the page's first bridge call reaches
// the core, and when the core answers it. Times are CLOCK_MONOTONIC nanoseconds.
#include "cache/image_scheme.h"
#include "config/app_context.h"
#include "host/app.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "shell/shell.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::atomic<bool> first_call{true};
std::atomic<bool> first_answer{true};

void mark(std::atomic<bool>& once, const char* what) {
    if (once.exchange(false)) {
        std::printf("zv-bench %s %lld\n", what, monotonic_ns());
        std::fflush(stdout);
    }
}

class TimedReply final : public zv::CommandReply {
public:
    explicit TimedReply(std::shared_ptr<zv::CommandReply> inner) : inner_(std::move(inner)) {}
    void resolve(zv::json value) override {
        mark(first_answer, "first-answer");
        inner_->resolve(std::move(value));
    }
    void reject_error(const zv::AppError& error) override {
        mark(first_answer, "first-answer");
        inner_->reject_error(error);
    }
    void reject_text(std::string text) override {
        mark(first_answer, "first-answer");
        inner_->reject_text(std::move(text));
    }

private:
    std::shared_ptr<zv::CommandReply> inner_;
};

bool timed_dispatch(zv::App& app, zv::CommandCall call) {
    mark(first_call, "first-call");
    call.reply = std::make_shared<TimedReply>(std::move(call.reply));
    return zv::dispatch_command(app, std::move(call));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zv;
    ShellBuilder shell(argc, argv);
    shell.single_instance([](App& app, std::vector<std::string>, std::string) { app.focus_main_window(); });
    shell.deep_link();
    shell.opener();
    shell.dialogs();
    shell.register_scheme("zimg", handle_image_scheme);
    shell.command_handler(timed_dispatch, [](const std::string& name) { return command_not_found_text(name); });
    shell.setup([](App& app) { return setup_app(app); });
    shell.run(build_context_on_large_stack([] { return build_app_context(embedded_assets()); }));
}
