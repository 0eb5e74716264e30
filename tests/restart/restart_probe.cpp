// A stand-in launcher for the restart test: it starts like the launcher (single-instance
// guard on the session bus, GTK window) and, half a second after set-up, restarts into
// the program named by ZV_PROBE_SUCCESSOR through the self-updater's hand-over, staying
// alive three seconds longer than a real restart would.
#include "config/app_context.h"
#include "host/app.h"
#include "shell/shell.h"
#include "updates/self_updater.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* successor = std::getenv("ZV_PROBE_SUCCESSOR");
    if (!successor) {
        std::fprintf(stderr, "ZV_PROBE_SUCCESSOR is not set\n");
        return 2;
    }
    zv::ShellBuilder shell(argc, argv);
    shell.single_instance([](zv::App&, std::vector<std::string>, std::string) {});
    shell.setup([program = std::string(successor)](zv::App& app) -> zv::Result<void> {
        std::thread([&app, program] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The restart without its exit: this process stays alive (and connected to the
            // bus) for a while, so the successor only finds the name free if it was given up.
            auto started = zv::updates::hand_over_to(app, program);
            if (!started) std::fprintf(stderr, "restart failed: %s\n", started.error().message.c_str());
            std::fflush(stderr);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            ::_exit(started ? 0 : 3);
        }).detach();
        return {};
    });
    shell.run(zv::build_app_context(zv::embedded_assets()));
}
