// Any header value: a range that is read is a byte range that starts no later than it
// ends and, when the complete length is given, ends before it.
#include "download/resumable_download.h"
#include "support.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto range = zv::parse_content_range(text)) {
        // The unit is compared case-insensitively (RFC 9110).
        std::string unit(text.substr(0, 6));
        for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ZV_FUZZ_CHECK(unit == "bytes ", "not a byte range");
        ZV_FUZZ_CHECK(range->first <= range->last, "range ends before it starts");
        if (range->complete) ZV_FUZZ_CHECK(range->last < *range->complete, "range ends at or past the complete length");
    }
    return 0;
}
