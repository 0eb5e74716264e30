// Deep links: the link text, the start-up argument and the hand-over payload.
#include "deeplink/deeplink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto action = zv::parse_deep_link(text);
    if (action && (!action->is_object() || !action->contains("action"))) std::abort();
    auto links = zv::startup_deep_links({"zorvane-launcher", text}, {"zorvane"});
    for (const auto& link : links) (void)zv::parse_deep_link(link);
    return 0;
}
