#include "ground/unicode_text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace zv {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are
// invalid. `*invalid_length` receives the length of the maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* code_point = nullptr,
                            std::size_t* invalid_length = nullptr) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        if (code_point) *code_point = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        if (invalid_length) *invalid_length = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool in_range = i + k < s.size() && byte(i + k) >= (k == 1 ? lo : 0x80) &&
                              byte(i + k) <= (k == 1 ? hi : 0xBF);
        if (!in_range) {
            if (invalid_length) *invalid_length = k;
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (code_point) *code_point = cp;
    return need + 1;
}

// Start of the code point that ends just before `end` (valid text assumed).
std::size_t previous_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t invalid = 0;
        const std::size_t n = sequence_length(bytes, i, nullptr, &invalid);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t n = sequence_length(text, begin, &cp);
        if (n == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        char32_t cp = 0;
        const std::size_t n = sequence_length(text, start, &cp);
        if (n != end - start || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        const std::size_t n = sequence_length(text, i);
        i += n == 0 ? 1 : n;
    }
    return text.substr(0, i);
}

}  // namespace zv
