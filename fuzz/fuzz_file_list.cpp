// The file list reader and the install record reader, with the path rule both feed: any
// text; a list that is read is written and read back unchanged; every path the rule lets
// through is a plain relative path that the rule keeps as it is; the list's path order is
// irreflexive and asymmetric.
#include "placement/manifest.h"
#include "state/records.h"
#include "support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_normalized(std::string_view text) {
    const auto normal = zv::normalize_entry_path(text);
    if (!normal) return;
    const std::string shown = "\"" + std::string(text) + "\" -> \"" + *normal + "\"";
    ZV_FUZZ_CHECK(!normal->empty(), "empty result: " + shown);
    ZV_FUZZ_CHECK(normal->find('\\') == std::string::npos, "backslash kept: " + shown);
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = normal->find('/', start);
        const std::string_view part =
            std::string_view(*normal).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        ZV_FUZZ_CHECK(!part.empty() && part != "." && part != "..", "bad component: " + shown);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    ZV_FUZZ_CHECK(zv::normalize_entry_path(*normal) == normal, "not kept as it is: " + shown);
}

void check_order(std::string_view a, std::string_view b) {
    ZV_FUZZ_CHECK(!zv::path_order_less(a, a), "path order is not irreflexive: " + std::string(a));
    ZV_FUZZ_CHECK(!(zv::path_order_less(a, b) && zv::path_order_less(b, a)),
                  "path order is not asymmetric: " + std::string(a) + " / " + std::string(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_normalized(text);
    if (auto manifest = zv::parse_manifest(text)) {
        const std::string rendered = zv::render_manifest(*manifest);
        ZV_FUZZ_CHECK(zv::parse_manifest(rendered) == manifest, "the written list reads back differently: " + rendered);
        const std::string* previous = nullptr;
        for (const zv::FileEntry& entry : manifest->files) {
            check_normalized(entry.p);
            if (entry.l) check_normalized(*entry.l);
            if (previous) check_order(*previous, entry.p);
            previous = &entry.p;
        }
    }
    if (auto record = zv::parse_install_record(text)) check_normalized(record->exec);
    return 0;
}
