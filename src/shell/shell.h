// The application shell as start-up sees it: the facilities registered in a fixed order
// (single-instance guard, deep links, opener, dialogs, custom URI schemes, the command
// handler, the setup hook), the context built on a thread with a large stack, and the
// run that builds the window and drives the GTK main loop until the process exits.
#pragma once

#include "config/app_context.h"
#include "ground/app_error.h"
#include "host/app.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// Called in the running instance when a second launch hands over its arguments
// (program name first) and working directory.
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
// The one handler of the page's commands; false when it does not know the name.
using CommandHandler = std::function<bool(App&, CommandCall)>;
// The text a call of an unknown command is rejected with.
using NotFoundText = std::function<std::string(const std::string& command)>;
// Runs once on the UI thread after the main window exists; a failure ends the process.
using SetupHook = std::function<Result<void>(App&)>;

struct ShellRegistrations {
    std::optional<SecondInstanceCallback> single_instance;
    bool deep_link = false;
    bool opener = false;
    bool dialogs = false;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    CommandHandler command_handler;
    NotFoundText not_found_text;
    SetupHook setup;
};

// The command-line flag WebKitWebDriver starts the program with.
inline constexpr std::string_view kAutomationFlag = "--automation";

class ShellBuilder {
public:
    // Takes every "--automation" out of the arguments before anything reads them.
    ShellBuilder(int argc, char** argv);

    ShellBuilder& single_instance(SecondInstanceCallback callback);
    ShellBuilder& deep_link();
    ShellBuilder& opener();
    ShellBuilder& dialogs();
    ShellBuilder& register_scheme(std::string scheme, SchemeHandler handler);
    ShellBuilder& command_handler(CommandHandler handler, NotFoundText not_found_text);
    ShellBuilder& setup(SetupHook hook);

    const std::vector<std::string>& args() const { return args_; }
    bool automation() const { return automation_; }

    // Starts the facilities in registration order, opens the main window, runs the setup
    // hook and the main loop; exits the process with the loop's exit code. A second launch
    // exits here with status 0; start-up failures exit with status 101.
    [[noreturn]] void run(AppContext context);

private:
    std::vector<std::string> args_;
    bool automation_ = false;
    ShellRegistrations registrations_;
};

// Runs `build` on a thread of its own with an 8 MiB stack and returns what it built. When
// the thread cannot be started or `build` throws, prints why and exits with status 101.
AppContext build_context_on_large_stack(std::function<AppContext()> build);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when the window will be an X11 one (GDK_BACKEND
// names x11, or it is unset and so is WAYLAND_DISPLAY) on a screen no compositing manager
// draws; a value already set is kept. Reads and changes the environment: called before any
// other thread starts.
void choose_web_renderer();

// Prints "error while running the Zorvane launcher: <error>" and exits with status 101.
[[noreturn]] void fail_startup(const std::string& error);

}  // namespace zv
