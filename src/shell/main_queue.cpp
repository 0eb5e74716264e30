#include "host/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace zv {
namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue();  // lives for the whole process
    return *queue;
}

// Runs queued items in order. A bounded batch per dispatch keeps the loop responsive
// when workers post faster than the UI thread drains.
gboolean drain_main_queue(gpointer) noexcept {
    auto& queue = main_queue();
    for (int batch = 0; batch < 256; ++batch) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.items.empty()) {
                queue.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(queue.items.front());
            queue.items.pop_front();
        }
        try {
            fn();
        } catch (...) {
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
    auto& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    queue.items.push_back(std::move(fn));
    if (!queue.scheduled) {
        queue.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
    }
}

}  // namespace zv
