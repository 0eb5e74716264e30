#include "shell/shell.h"

#include "shell/gtk_shell.h"
#include "shell/single_instance.h"

#include <X11/Xlib.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zv {
namespace {

// Ends the process without running static destructors while runtime threads still run.
[[noreturn]] void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

struct ContextJob {
    std::function<AppContext()> build;
    std::optional<AppContext> context;
    std::string error;
};

void* run_context_job(void* data) noexcept {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = job->build();
    } catch (const std::exception& error) {
        job->error = error.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

}  // namespace

void fail_startup(const std::string& error) {
    std::fprintf(stderr, "error while running the Zorvane launcher: %s\n", error.c_str());
    exit_now(101);
}

AppContext build_context_on_large_stack(std::function<AppContext()> build) {
    constexpr std::size_t kStackSize = 8 * 1024 * 1024;
    ContextJob job{std::move(build), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    started = started && pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
              pthread_create(&thread, &attributes, run_context_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        exit_now(101);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the application context failed during creation: %s\n", job.error.c_str());
        exit_now(101);
    }
    return std::move(*job.context);
}

namespace {

// The connection the renderer check opened. It stays open until the toolkit has opened its
// own: an X server whose last client leaves resets, and drops a client that connects while
// it does, so closing it first could make the toolkit's connection fail when the launcher is
// the server's only client.
Display* renderer_probe = nullptr;

// Whether the window will be an X11 one on a screen no compositing manager draws (the owner of
// the screen's _NET_WM_CM_S<n> selection is the compositing manager, as GTK itself checks).
bool x11_without_compositor() {
    const char* backend = g_getenv("GDK_BACKEND");
    if (backend ? std::strncmp(backend, "x11", 3) != 0 : g_getenv("WAYLAND_DISPLAY") != nullptr) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
    const bool composited = XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
    renderer_probe = display;
    return !composited;
}

// Closes the renderer check's connection, once the toolkit holds its own (or failed to).
void release_renderer_probe() {
    if (renderer_probe) XCloseDisplay(renderer_probe);
    renderer_probe = nullptr;
}

}  // namespace

// On X11 without a compositor, the web engine's default renderer draws the part of the window
// that another window uncovers from a frame it no longer holds: while the page rests (no frame
// of its own coming), a band stays blank or an older frame shows until the pointer moves over
// the window. The engine's other renderer draws every uncovered part from the current frame.
// A choice the user made in the environment stays.
void choose_web_renderer() {
    if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
    if (x11_without_compositor()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

ShellBuilder::ShellBuilder(int argc, char** argv) {
    // First of all, before the launcher starts a thread of its own or the toolkit reads the
    // environment.
    choose_web_renderer();
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == kAutomationFlag) {
            automation_ = true;
            continue;
        }
        args_.emplace_back(argv[i]);
    }
}

ShellBuilder& ShellBuilder::single_instance(SecondInstanceCallback callback) {
    registrations_.single_instance = std::move(callback);
    return *this;
}

ShellBuilder& ShellBuilder::deep_link() {
    registrations_.deep_link = true;
    return *this;
}

ShellBuilder& ShellBuilder::opener() {
    registrations_.opener = true;
    return *this;
}

ShellBuilder& ShellBuilder::dialogs() {
    registrations_.dialogs = true;
    return *this;
}

ShellBuilder& ShellBuilder::register_scheme(std::string scheme, SchemeHandler handler) {
    registrations_.schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}

ShellBuilder& ShellBuilder::command_handler(CommandHandler handler, NotFoundText not_found_text) {
    registrations_.command_handler = std::move(handler);
    registrations_.not_found_text = std::move(not_found_text);
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    registrations_.setup = std::move(hook);
    return *this;
}

void ShellBuilder::run(AppContext context) {
    // The guard acts before anything else exists, so a second launch needs no display and
    // never shows a window. Hand-overs arrive later on the main loop, once the shell runs.
    static GtkShell* shell = nullptr;
    if (registrations_.single_instance) {
        const std::string identifier = context.identifier;
        auto outcome = start_single_instance_guard(identifier, args_, [](std::vector<std::string> argv, std::string cwd) {
            if (shell) shell->receive_hand_over(std::move(argv), std::move(cwd));
        });
        switch (outcome.kind) {
            case GuardOutcome::kHandedOver:
                exit_now(0);
            case GuardOutcome::kFailed:
                fail_startup(outcome.error);
            case GuardOutcome::kRunning:
            case GuardOutcome::kUnguarded:
                break;
        }
    }

    const bool displayed = gtk_init_check(nullptr, nullptr);
    release_renderer_probe();
    if (!displayed) fail_startup("cannot open the display: the windowing layer did not start");

    auto setup = registrations_.setup;
    shell = new GtkShell(std::move(registrations_), args_, automation_, std::move(context));
    shell->create_main_window();
    if (setup) {
        Result<void> done = Result<void>();
        try {
            done = setup(*shell);
        } catch (const std::exception& error) {
            done = AppError{"setup", error.what(), 0};
        }
        if (!done) {
            std::fprintf(stderr, "error while running the Zorvane launcher: setup failed: %s\n",
                         done.error().message.c_str());
            exit_now(1);
        }
    }
    exit_now(shell->run_loop());
}

}  // namespace zv
