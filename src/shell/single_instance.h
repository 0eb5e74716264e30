// The single-instance guard on the user's D-Bus session bus: the first launch owns the
// well-known name and serves "ExecuteCallback"; a later launch calls that method with its
// arguments and working directory instead of starting.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kSingleInstanceMethod = "ExecuteCallback";

// "<identifier>.SingleInstance" and its object path ("/" + the name with "." turned
// into "/" and "-" into "_").
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view bus_name);

using HandOverReceiver = std::function<void(std::vector<std::string> argv, std::string cwd)>;

struct GuardOutcome {
    enum Kind {
        kRunning,     // this process owns the name and serves hand-overs
        kHandedOver,  // another instance took the arguments; this one should exit 0
        kFailed,      // the name is taken but the hand-over failed (`error` says why)
        kUnguarded,   // no usable session bus: run as an instance of its own
    } kind;
    std::string error;
};

// Runs the check on the calling thread's default main context (before the windowing
// layer starts). `receiver` later runs on that context for every hand-over.
GuardOutcome start_single_instance_guard(std::string_view identifier, const std::vector<std::string>& argv,
                                         HandOverReceiver receiver);

// Gives the name up again (before a restart) and stops serving hand-overs; nothing when
// this process owns no name. On the thread of the guard's main context.
void release_single_instance_guard();

}  // namespace zv
