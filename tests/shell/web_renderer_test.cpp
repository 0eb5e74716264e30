// The web engine's renderer chosen at start (needs an X display without a compositing
// manager, as Xvfb is): WEBKIT_DISABLE_DMABUF_RENDERER=1 on such an X11 screen, nothing
// when the window will be a Wayland one, and a value already set is kept. Each case runs
// in a process of its own (the environment is changed there, with no other thread).
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>  // after gtest: its macros (None, Bool) would break gtest's names

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace zv {
namespace {

// Whether the default screen of $DISPLAY has a compositing manager; nullopt without a
// display.
std::optional<bool> display_composited() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
    const bool composited = XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
    XCloseDisplay(display);
    return composited;
}

struct RendererCase {
    const char* name;
    const char* gdk_backend;      // null: unset
    const char* wayland_display;  // null: unset
    const char* already;          // WEBKIT_DISABLE_DMABUF_RENDERER before; null: unset
    const char* after;            // ... and after; null: unset
};

void set_or_unset(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

TEST(WebRenderer, ChosenOnlyForX11WithoutACompositorAndNeverOverTheUsersChoice) {
    const auto composited = display_composited();
    if (!composited) GTEST_SKIP() << "needs an X display (run under Xvfb)";
    if (*composited) GTEST_SKIP() << "the display has a compositing manager";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RendererCase cases[] = {
        {"X11 without a compositing manager", nullptr, nullptr, nullptr, "1"},
        {"a Wayland session", nullptr, "wayland-0", nullptr, nullptr},
        {"a Wayland session, the toolkit told to use X11", "x11", "wayland-0", nullptr, "1"},
        {"the toolkit told to use Wayland", "wayland", nullptr, nullptr, nullptr},
        {"the user's own choice", nullptr, nullptr, "0", "0"},
        {"the user's own empty value", nullptr, nullptr, "", ""},
    };
    for (const RendererCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                set_or_unset("GDK_BACKEND", c.gdk_backend);
                set_or_unset("WAYLAND_DISPLAY", c.wayland_display);
                set_or_unset("WEBKIT_DISABLE_DMABUF_RENDERER", c.already);
                choose_web_renderer();
                const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
                std::fprintf(stderr, "renderer=%s;\n", value ? value : "(unset)");
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("renderer=") + (c.after ? c.after : "\\(unset\\)") + ";");
    }
}

}  // namespace
}  // namespace zv
