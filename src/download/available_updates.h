// The available game updates as the page sees them: "updates://available" carries a copy
// of every stored update (no particular order).
#pragma once

#include <string_view>

namespace zv {

class App;

inline constexpr std::string_view kUpdatesAvailableEvent = "updates://available";

// Sends "updates://available" with the current available updates (an empty array when
// there are none); a failed emit is dropped.
void emit_updates_available(App& app);

}  // namespace zv
