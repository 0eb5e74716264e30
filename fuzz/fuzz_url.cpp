// The URL parser: any input, alone and against a base; a parsed URL's href parses again
// to the same href; query strings read and written back.
#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view first = text.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

    auto url = zv::url::parse(first);
    if (url) {
        const std::string href = url->href();
        auto again = zv::url::parse(href);
        if (!again || again->href() != href) std::abort();
        (void)url->origin();
        auto relative = zv::url::parse(second, &*url);
        if (relative) (void)relative->href();
    }
    (void)zv::url::parse_link_text(text);
    auto pairs = zv::url::parse_query(text);
    (void)zv::url::form_urlencode(pairs);
    return 0;
}
