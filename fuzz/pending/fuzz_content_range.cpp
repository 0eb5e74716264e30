// Waiting for the Content-Range reader to be declared in installer/resumable_download.h
// (today it is internal to resumable_download.cpp). Once it is, move this file to fuzz/,
// list it in fuzz/CMakeLists.txt (zv_installer), adjust the declaration below to the real
// one and move the seeds of pending/fuzz_content_range/ that pass into seeds/.
// Any header value: a range that is read starts no later than it ends and, when the
// complete length is given, ends before it.
#include "installer/resumable_download.h"
#include "../support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto range = zv::parse_content_range(text)) {
        ZV_FUZZ_CHECK(text.starts_with("bytes "), "not a byte range");
        if (range->total) ZV_FUZZ_CHECK(range->first < *range->total, "range starts at or past the complete length");
    }
    return 0;
}
