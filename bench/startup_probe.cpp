// The launcher's own start-up (same shell, same registrations, same core) with time marks
// on standard output for bench/startup.sh: when the page's first bridge call reaches the
// core, when the core answers it, and (through the store probe that minimal_webview uses
// too) when the store is shown and each of its images has loaded. Times are
// CLOCK_MONOTONIC nanoseconds.
#include "bench_probe.h"
#include "cache/image_scheme.h"
#include "config/app_context.h"
#include "host/app.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

namespace {

std::atomic<bool> first_call{true};
std::atomic<bool> first_answer{true};

void mark(std::atomic<bool>& once, const char* what) {
    if (once.exchange(false)) bench::print_mark(what);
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

// The setup hook runs after the main window exists and before the main loop: the page
// has been asked for but cannot have arrived, so a script added now runs in it.
void attach_probe_to_main_view() {
    bool attached = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (!GTK_IS_BIN(item->data)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
        bench::attach_store_probe(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(child)));
        attached = true;
    }
    g_list_free(windows);
    if (!attached) std::fprintf(stderr, "startup_probe: no web view to watch: no store marks\n");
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
    shell.setup([](App& app) {
        attach_probe_to_main_view();
        return setup_app(app);
    });
    shell.run(build_context_on_large_stack([] { return build_app_context(embedded_assets()); }));
}
