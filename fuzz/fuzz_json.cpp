// JSON reading: both object orders, with and without the duplicate-key refusal; whatever
// parses dumps without throwing and parses again.
#include "ground/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zv::JsonError error;
    if (auto value = zv::parse_json(text, &error)) {
        const std::string dumped = zv::dump_json(*value);
        if (!zv::parse_json(dumped)) std::abort();
    } else {
        (void)error.text();
    }
    (void)zv::parse_json(text, nullptr, {.reject_duplicate_keys = true});
    if (auto ordered = zv::parse_ordered_json(text)) (void)zv::to_sorted(*ordered);
    return 0;
}
