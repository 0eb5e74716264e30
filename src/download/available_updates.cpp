#include "download/available_updates.h"

#include "ground/json.h"
#include "host/app.h"
#include "state/app_state.h"

namespace zv {

void emit_updates_available(App& app) {
    json list = app.state().updates.with([](const auto& updates) {
        json out = json::array();
        for (const auto& [slug, update] : updates) out.push_back(update);
        return out;
    });
    try {
        app.emit(kUpdatesAvailableEvent, list);
    } catch (...) {
    }
}

}  // namespace zv
