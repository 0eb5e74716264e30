// Start-up: registers the facilities with the shell in their fixed order, builds the
// application context on a thread of its own, and runs the event loop; the process exits
// with the loop's exit code.
#include "cache/image_scheme.h"
#include "config/app_context.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "shell/shell.h"

namespace zv {
namespace {

// A second launch handed its arguments over: bring the window forward (its deep link, if
// any, has already gone to the deep-link listener).
void on_second_instance(App& app, std::vector<std::string>, std::string) { app.focus_main_window(); }

Result<void> setup_hook(App& app) { return setup_app(app); }

}  // namespace

[[noreturn]] void run(int argc, char** argv) {
    ShellBuilder shell(argc, argv);
    shell.single_instance(on_second_instance);
    shell.deep_link();
    shell.opener();
    shell.dialogs();
    // The self-updater registers nothing with the shell: it works through the runtime.
    shell.register_scheme("zimg", handle_image_scheme);
    shell.command_handler(dispatch_command, [](const std::string& name) { return command_not_found_text(name); });
    shell.setup(setup_hook);

    AppContext context = build_context_on_large_stack([] { return build_app_context(embedded_assets()); });
    shell.run(std::move(context));
}

}  // namespace zv
