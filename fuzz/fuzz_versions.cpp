// The version rules: each line of the input is a version. A parsed version writes its text
// back unchanged and parses again to the same fields; the precedence order of any three
// parsed versions is a strict weak order (irreflexive, antisymmetric, transitive, with
// transitive equivalence) that ignores the build part.
#include "updates/semver.h"
#include "support.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zv::updates::compare_precedence;
using zv::updates::SemVer;

bool same_fields(const SemVer& a, const SemVer& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

std::string shown(const SemVer& a, const SemVer& b, const SemVer& c) {
    return a.to_string() + " / " + b.to_string() + " / " + c.to_string();
}

void check_triple(const SemVer& a, const SemVer& b, const SemVer& c) {
    const auto ab = compare_precedence(a, b), bc = compare_precedence(b, c), ac = compare_precedence(a, c);
    ZV_FUZZ_CHECK(compare_precedence(a, a) == std::strong_ordering::equal, "not irreflexive: " + a.to_string());
    ZV_FUZZ_CHECK(compare_precedence(b, a) == (0 <=> ab), "not antisymmetric: " + shown(a, b, c));
    if (ab < 0 && bc < 0) ZV_FUZZ_CHECK(ac < 0, "less is not transitive: " + shown(a, b, c));
    if (ab == 0 && bc == 0) ZV_FUZZ_CHECK(ac == 0, "equivalence is not transitive: " + shown(a, b, c));
    if (ab == 0) ZV_FUZZ_CHECK(ac == bc, "equivalent versions order differently: " + shown(a, b, c));
    SemVer unbuilt = a;
    unbuilt.build.clear();
    ZV_FUZZ_CHECK(compare_precedence(unbuilt, a) == std::strong_ordering::equal, "build part counts: " + a.to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<SemVer> versions;
    while (versions.size() < 3) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        std::string error;
        if (auto version = zv::updates::parse_semver(line, &error)) {
            const std::string written = version->to_string();
            ZV_FUZZ_CHECK(written == line, "the canonical text differs from the input: " + written);
            auto again = zv::updates::parse_semver(written);
            ZV_FUZZ_CHECK(again && same_fields(*again, *version), "the written text reads back differently: " + written);
            versions.push_back(*version);
        } else {
            ZV_FUZZ_CHECK(!error.empty(), "refused without a reason: " + std::string(line));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (versions.empty()) return 0;
    while (versions.size() < 3) versions.push_back(versions.back());
    const SemVer& a = versions[0];
    const SemVer& b = versions[1];
    const SemVer& c = versions[2];
    // Every arrangement of the three, so each rule sees each pair both ways round.
    check_triple(a, b, c);
    check_triple(a, c, b);
    check_triple(b, a, c);
    check_triple(b, c, a);
    check_triple(c, a, b);
    check_triple(c, b, a);
    return 0;
}
