// The one handler of the page's commands: matches the 32 command names, reads their
// named arguments, answers quick commands on the receiving thread and starts task
// commands on the runtime.
#pragma once

namespace zv {

class App;
struct CommandCall;

// Returns false for an unknown name (the shell then answers "Command {} not found").
bool dispatch_command(App& app, CommandCall call);

}  // namespace zv
