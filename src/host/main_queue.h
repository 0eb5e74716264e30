// The one queue that hands work to the UI thread: functions posted from any thread run
// on the GTK main loop in the order they were posted.
#pragma once

#include <functional>

namespace zv {

// Queues `fn` to run on the default main context (the UI thread's loop). Calls keep
// their order; an exception escaping `fn` is dropped.
void post_to_main_loop(std::function<void()> fn);

}  // namespace zv
