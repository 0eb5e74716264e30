#include "url/url.h"

#include "ground/unicode_text.h"

#include <unicode/uidna.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace zv::url {
namespace {

// Failure texts, one per kind of failure.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL against a base with an opaque path";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadDomain = "invalid domain name";
constexpr std::string_view kBadHostChar = "invalid host character";

constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// ---- UTF-8 ----

// Decodes UTF-8 the way the Encoding Standard does: every maximal invalid subsequence
// becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out.push_back(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                code_point = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                code_point = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = b & 0x07;
            } else {
                out.push_back(kReplacement);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The broken sequence ends here; this byte starts afresh.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(kReplacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (b & 0x3F);
        if (++seen == needed) {
            out.push_back(code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) out.push_back(kReplacement);
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// ---- percent-encoding ----

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, form };

bool needs_encoding(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return any_of(" \"<>`");
    case EncodeSet::query:
        return any_of(" \"#<>");
    case EncodeSet::special_query:
        return any_of(" \"#<>'");
    case EncodeSet::path:
        return any_of(" \"#<>?^`{}");
    case EncodeSet::userinfo:
        return any_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::form:
        return !((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                 any_of("*-._"));
    }
    return true;
}

void append_percent_byte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

// Appends already-UTF-8 bytes, escaping those in `set`.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (needs_encoding(b, set)) append_percent_byte(out, b);
        else out.push_back(ch);
    }
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    std::string bytes;
    append_utf8(bytes, c);
    append_encoded(out, bytes, set);
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
            const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// ---- character classes ----

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view rest) {
    if (rest.size() < 2 || !is_ascii_alpha(rest[0]) || (rest[1] != ':' && rest[1] != '|')) return false;
    if (rest.size() == 2) return true;
    const char32_t third = rest[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view segment) {
    const std::string lower = ascii_lowercase(segment);
    return lower == "." || lower == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
    const std::string lower = ascii_lowercase(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// ---- hosts ----

// Reads one dotted part of an IPv4 address: decimal, "0x" hex or "0" octal.
// Values beyond 32 bits are held as kTooBig.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        const int digit = hex_value(static_cast<unsigned char>(ch));
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + digit, kTooBig);
    }
    return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
            value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(static_cast<char32_t>(at(p) < 0 ? 0 : at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char32_t>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        std::uint16_t value = address[i];
        do {
            piece.insert(piece.begin(), kHex[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

const UIDNA* uts46() {
    struct Closer {
        void operator()(UIDNA* idna) const { uidna_close(idna); }
    };
    static const std::unique_ptr<UIDNA, Closer> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return std::unique_ptr<UIDNA, Closer>(U_SUCCESS(status) ? idna : nullptr);
    }();
    return instance.get();
}

// The UTS #46 mapping (case folding, compatibility mappings, ignored code points dropped,
// disallowed ones turned into U+FFFD) followed by NFC, from ICU's own IDNA data.
const UNormalizer2* uts46_mapping() {
    static const UNormalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* mapping = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
        return U_SUCCESS(status) ? mapping : nullptr;
    }();
    return instance;
}

std::u16string to_utf16(std::u32string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

std::u32string from_utf16(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

std::optional<std::u32string> apply_uts46_mapping(std::u32string_view text) {
    const UNormalizer2* mapping = uts46_mapping();
    const std::u16string source = to_utf16(text);
    if (!mapping || source.size() > 0x3FFFFFF) return std::nullopt;
    std::u16string out(source.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = unorm2_normalize(mapping, reinterpret_cast<const UChar*>(source.data()),
                                      static_cast<int32_t>(source.size()), reinterpret_cast<UChar*>(out.data()),
                                      static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        length = unorm2_normalize(mapping, reinterpret_cast<const UChar*>(source.data()),
                                  static_cast<int32_t>(source.size()), reinterpret_cast<UChar*>(out.data()),
                                  static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return from_utf16(out);
}

// True when the mapping leaves `label` as it is: every code point valid (or a deviation
// character) and the whole in NFC.
bool unchanged_by_uts46_mapping(std::u32string_view label) {
    const UNormalizer2* mapping = uts46_mapping();
    const std::u16string source = to_utf16(label);
    if (!mapping || source.size() > 0x3FFFFFF) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UBool unchanged = unorm2_isNormalized(mapping, reinterpret_cast<const UChar*>(source.data()),
                                                static_cast<int32_t>(source.size()), &status);
    return U_SUCCESS(status) && unchanged;
}

// ---- Punycode (RFC 3492) ----
//
// Both directions run in O(n log n), as a host can be as long as the whole input: the
// textbook loops are quadratic in the label length.

constexpr std::uint64_t kPunyBase = 36;
constexpr std::uint64_t kPunyTMin = 1;
constexpr std::uint64_t kPunyTMax = 26;
constexpr std::uint64_t kPunyLimit = std::uint64_t{1} << 62;  // beyond it, decoding fails

std::uint64_t punycode_adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
        delta /= kPunyBase - kPunyTMin;
        k += kPunyBase;
    }
    return k + (kPunyBase - kPunyTMin + 1) * delta / (delta + 38);
}

std::uint64_t punycode_threshold(std::uint64_t k, std::uint64_t bias) {
    if (k <= bias) return kPunyTMin;
    if (k >= bias + kPunyTMax) return kPunyTMax;
    return k - bias;
}

// Counts over positions 0..n-1 (a Fenwick tree).
class PositionCounts {
public:
    explicit PositionCounts(std::size_t n) : tree_(n + 1, 0) {}
    void add(std::size_t position, std::int64_t amount) {
        for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += amount;
    }
    // The sum over positions [0, end).
    std::int64_t before(std::size_t end) const {
        std::int64_t sum = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }
    // The smallest position whose running sum exceeds `rank` (all counts 0 or 1).
    std::size_t find(std::int64_t rank) const {
        std::size_t position = 0;
        std::size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (position + step < tree_.size() && tree_[position + step] <= rank) {
                position += step;
                rank -= tree_[position];
            }
        }
        return position;
    }

private:
    std::vector<std::int64_t> tree_;
};

// One label in Punycode, without the "xn--" prefix.
std::string punycode_encode(std::u32string_view label) {
    auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    std::string out;
    PositionCounts handled_positions(label.size());  // code points below the current n
    std::vector<std::size_t> pending;                // the others, by code point then position
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] < 0x80) {
            out.push_back(static_cast<char>(label[i]));
            handled_positions.add(i, 1);
        } else {
            pending.push_back(i);
        }
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [&](std::size_t a, std::size_t b) { return label[a] < label[b]; });
    const std::uint64_t basic = out.size();
    if (basic > 0) out.push_back('-');

    std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
    for (std::size_t first = 0; first < pending.size();) {
        const char32_t m = label[pending[first]];
        std::size_t last = first;
        while (last < pending.size() && label[pending[last]] == m) ++last;
        delta += (m - n) * (handled + 1);
        n = m;
        std::size_t from = 0;
        for (std::size_t j = first; j < last; ++j) {
            const std::size_t position = pending[j];
            // Every code point below n between the previous occurrence and this one.
            delta += static_cast<std::uint64_t>(handled_positions.before(position) - handled_positions.before(from));
            std::uint64_t q = delta;
            for (std::uint64_t k = kPunyBase;; k += kPunyBase) {
                const std::uint64_t t = punycode_threshold(k, bias);
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (kPunyBase - t)));
                q = (q - t) / (kPunyBase - t);
            }
            out.push_back(digit(q));
            bias = punycode_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
            from = position + 1;
        }
        delta += static_cast<std::uint64_t>(handled_positions.before(label.size()) - handled_positions.before(from));
        for (std::size_t j = first; j < last; ++j) handled_positions.add(pending[j], 1);
        ++delta;
        ++n;
        first = last;
    }
    return out;
}

// Decodes the part of an "xn--" label after the prefix (ASCII only). Nothing when it is not
// valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::size_t in = 0;
    std::u32string basic;
    const std::size_t delimiter = input.rfind('-');
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t i = 0; i < delimiter; ++i) basic.push_back(static_cast<unsigned char>(input[i]));
        in = delimiter + 1;
    }
    // Each insertion: the code point and its index in the output at the time.
    std::vector<std::pair<char32_t, std::uint64_t>> insertions;
    std::uint64_t n = 0x80, i = 0, bias = 72;
    while (in < input.size()) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = kPunyBase;; k += kPunyBase) {
            if (in >= input.size()) return std::nullopt;
            const char ch = input[in++];
            std::uint64_t digit = 0;
            if (ch >= 'a' && ch <= 'z') digit = static_cast<std::uint64_t>(ch - 'a');
            else if (ch >= 'A' && ch <= 'Z') digit = static_cast<std::uint64_t>(ch - 'A');
            else if (ch >= '0' && ch <= '9') digit = static_cast<std::uint64_t>(ch - '0') + 26;
            else return std::nullopt;
            if (digit > (kPunyLimit - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint64_t t = punycode_threshold(k, bias);
            if (digit < t) break;
            if (w > kPunyLimit / (kPunyBase - t)) return std::nullopt;
            w *= kPunyBase - t;
        }
        const std::uint64_t count = basic.size() + insertions.size() + 1;
        bias = punycode_adapt(i - old_i, count, old_i == 0);
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        insertions.emplace_back(static_cast<char32_t>(n), i);
        ++i;
    }
    // Place the insertions from the last to the first: each takes the free slot whose
    // rank among the free slots is its index at the time.
    const std::size_t total = basic.size() + insertions.size();
    std::u32string out(total, U'\0');
    std::vector<bool> taken(total, false);
    PositionCounts free_slots(total);
    for (std::size_t slot = 0; slot < total; ++slot) free_slots.add(slot, 1);
    for (std::size_t j = insertions.size(); j-- > 0;) {
        const std::size_t slot = free_slots.find(static_cast<std::int64_t>(insertions[j].second));
        out[slot] = insertions[j].first;
        taken[slot] = true;
        free_slots.add(slot, -1);
    }
    std::size_t next_basic = 0;
    for (std::size_t slot = 0; slot < total; ++slot)
        if (!taken[slot]) out[slot] = basic[next_basic++];
    return out;
}

bool is_ascii(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

std::vector<std::u32string_view> split_labels(std::u32string_view text) {
    std::vector<std::u32string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find(U'.', start);
        labels.push_back(text.substr(start, dot == std::u32string_view::npos ? dot : dot - start));
        if (dot == std::u32string_view::npos) return labels;
        start = dot + 1;
    }
}

// UTS #46 processing with the URL Standard's options (no hyphen, STD3 or DNS length rules;
// bidi and joiner rules on; non-transitional; bad Punycode is an error). Returns the
// processed domain in Unicode. The mapping and the checks come from ICU; the Punycode is
// done here, as ICU's refuses long labels that the URL Standard accepts.
std::optional<std::u32string> uts46_process(std::u32string_view domain) {
    auto mapped = apply_uts46_mapping(domain);
    if (!mapped) return std::nullopt;
    std::u32string processed;
    bool first = true;
    for (std::u32string_view label : split_labels(*mapped)) {
        if (!first) processed.push_back(U'.');
        first = false;
        if (label.substr(0, 4) != U"xn--") {
            processed += label;
            continue;
        }
        if (!is_ascii(label)) return std::nullopt;
        std::string ascii(label.size() - 4, '\0');
        std::transform(label.begin() + 4, label.end(), ascii.begin(), [](char32_t c) { return static_cast<char>(c); });
        auto decoded = punycode_decode(ascii);
        // A decoded label must be new (not empty, not ASCII, not another "xn--" label)
        // and already in mapped, normalised form.
        if (!decoded || decoded->empty() || is_ascii(*decoded) || decoded->substr(0, 4) == U"xn--" ||
            !unchanged_by_uts46_mapping(*decoded))
            return std::nullopt;
        processed += *decoded;
    }

    // The remaining checks (disallowed code points, leading combining marks, bidi and
    // joiner rules) on the decoded domain; it holds no Punycode now, so ICU's ToUnicode
    // only checks it.
    const UIDNA* idna = uts46();
    const std::string text = encode_utf8(processed);
    if (!idna || text.size() > 0x7FFFFFF) return std::nullopt;
    std::string unicode(text.size() + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToUnicodeUTF8(idna, text.data(), static_cast<int32_t>(text.size()), unicode.data(),
                                             static_cast<int32_t>(unicode.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        unicode.resize(static_cast<std::size_t>(length));
        length = uidna_nameToUnicodeUTF8(idna, text.data(), static_cast<int32_t>(text.size()), unicode.data(),
                                         static_cast<int32_t>(unicode.size()), &info, &status);
    }
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    unicode.resize(static_cast<std::size_t>(length));
    return decode_utf8(unicode);
}

// The domain parser of the URL host parser (not strict). A domain that is all ASCII is
// only lower-cased, whatever Unicode ToASCII would make of it: "xn--" labels that are not
// valid Punycode pass through. Any other domain goes through UTS #46 processing and its
// labels that are not ASCII are then written in Punycode.
std::optional<std::string> domain_to_ascii(const std::string& domain, std::string_view& error) {
    std::string result;
    if (std::all_of(domain.begin(), domain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        result = ascii_lowercase(domain);
    } else {
        const auto processed = uts46_process(decode_utf8(domain));
        if (!processed) {
            error = kBadDomain;
            return std::nullopt;
        }
        bool first = true;
        for (std::u32string_view label : split_labels(*processed)) {
            if (!first) result.push_back('.');
            first = false;
            if (is_ascii(label)) {
                for (char32_t c : label) result.push_back(static_cast<char>(c));
            } else {
                result += "xn--";
                result += punycode_encode(label);
            }
        }
    }
    if (result.empty()) {
        error = kBadDomain;
        return std::nullopt;
    }
    for (char ch : result) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) {
            error = kBadDomainChar;
            return std::nullopt;
        }
    }
    return result;
}

std::optional<std::string> parse_opaque_host(std::string_view input, std::string_view& error) {
    for (char ch : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) {
            error = kBadHostChar;
            return std::nullopt;
        }
    }
    std::string out;
    append_encoded(out, input, EncodeSet::c0_control);
    return out;
}

// Returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque, std::string_view& error) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            error = kBadIpv6;
            return std::nullopt;
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            error = kBadIpv6;
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input, error);

    const std::string domain = encode_utf8(decode_utf8(percent_decode(input)));
    auto ascii = domain_to_ascii(domain, error);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) {
            error = kBadIpv4;
            return std::nullopt;
        }
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---- the parser ----

struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // segments, unless opaque
    bool opaque = false;
    std::string opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
};

Record record_from(const Url& url) {
    Record record;
    record.scheme = url.scheme;
    record.username = url.username;
    record.password = url.password;
    record.host = url.host;
    record.port = url.port;
    record.query = url.query;
    record.fragment = url.fragment;
    record.opaque = url.opaque_path;
    if (url.opaque_path) {
        record.opaque_path = url.path;
    } else if (!url.path.empty()) {
        std::string_view rest = url.path;
        if (rest.front() == '/') rest.remove_prefix(1);
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = rest.find('/', start);
            record.path.emplace_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    return record;
}

Url url_from(Record record) {
    Url url;
    url.scheme = std::move(record.scheme);
    url.username = std::move(record.username);
    url.password = std::move(record.password);
    url.host = std::move(record.host);
    url.port = record.port;
    url.opaque_path = record.opaque;
    if (record.opaque) {
        url.path = std::move(record.opaque_path);
    } else {
        for (const std::string& segment : record.path) {
            url.path += '/';
            url.path += segment;
        }
    }
    url.query = std::move(record.query);
    url.fragment = std::move(record.fragment);
    return url;
}

std::u32string prepare_input(std::string_view input) {
    std::u32string text = decode_utf8(input);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] <= 0x20) ++begin;
    while (end > begin && text[end - 1] <= 0x20) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
    return out;
}

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

class Parser {
public:
    Parser(std::u32string input, const Record* base) : input_(std::move(input)), base_(base) {}

    std::optional<Record> run(std::string_view& error) {
        for (;;) {
            const char32_t c = at(pointer_);
            if (!step(c)) {
                error = error_;
                return std::nullopt;
            }
            if (pointer_ >= size()) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    char32_t at(std::ptrdiff_t i) const { return (i >= 0 && i < size()) ? input_[static_cast<std::size_t>(i)] : kEof; }
    bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }
    std::u32string_view rest_from_pointer() const {
        return std::u32string_view(input_).substr(static_cast<std::size_t>(std::min(pointer_, size())));
    }
    bool fail(std::string_view message) {
        error_ = message;
        return false;
    }
    bool special_backslash(char32_t c) const { return c == '\\' && url_.special(); }

    bool step(char32_t c) {
        switch (state_) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                append_utf8(buffer_, ascii_lower(c));
                state_ = State::scheme;
            } else {
                state_ = State::no_scheme;
                --pointer_;
            }
            return true;

        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                append_utf8(buffer_, ascii_lower(c));
            } else if (c == ':') {
                url_.scheme = std::move(buffer_);
                buffer_.clear();
                if (url_.scheme == "file") {
                    state_ = State::file;
                } else if (url_.special() && base_ && base_->scheme == url_.scheme) {
                    state_ = State::special_relative_or_authority;
                } else if (url_.special()) {
                    state_ = State::special_authority_slashes;
                } else if (remaining_starts_with('/')) {
                    state_ = State::path_or_authority;
                    ++pointer_;
                } else {
                    url_.opaque = true;
                    state_ = State::opaque_path;
                }
            } else {
                buffer_.clear();
                state_ = State::no_scheme;
                pointer_ = -1;
            }
            return true;

        case State::no_scheme:
            if (!base_) return fail(kNoBase);
            if (base_->opaque && c != '#') return fail(kOpaqueBase);
            if (base_->opaque) {
                url_.scheme = base_->scheme;
                url_.opaque = true;
                url_.opaque_path = base_->opaque_path;
                url_.query = base_->query;
                url_.fragment = "";
                state_ = State::fragment;
            } else {
                state_ = base_->scheme != "file" ? State::relative : State::file;
                --pointer_;
            }
            return true;

        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with('/')) {
                state_ = State::special_authority_ignore_slashes;
                ++pointer_;
            } else {
                state_ = State::relative;
                --pointer_;
            }
            return true;

        case State::path_or_authority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::relative:
            url_.scheme = base_->scheme;
            if (c == '/' || special_backslash(c)) {
                state_ = State::relative_slash;
            } else {
                copy_authority_from_base();
                url_.path = base_->path;
                url_.query = base_->query;
                if (c == '?') {
                    url_.query = "";
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                } else if (c != kEof) {
                    url_.query.reset();
                    url_.shorten_path();
                    state_ = State::path;
                    --pointer_;
                }
            }
            return true;

        case State::relative_slash:
            if (url_.special() && (c == '/' || c == '\\')) {
                state_ = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state_ = State::authority;
            } else {
                copy_authority_from_base();
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c == '/' && remaining_starts_with('/')) ++pointer_;
            else --pointer_;
            return true;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                --pointer_;
            }
            return true;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen_) buffer_.insert(0, "%40");
                at_sign_seen_ = true;
                for (char ch : buffer_) {
                    if (ch == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    append_encoded(password_token_seen_ ? url_.password : url_.username, std::string_view(&ch, 1),
                                   EncodeSet::userinfo);
                }
                buffer_.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
                if (at_sign_seen_ && buffer_.empty()) return fail(kEmptyHost);
                const auto code_points = std::count_if(buffer_.begin(), buffer_.end(), [](char ch) {
                    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
                });
                pointer_ -= code_points + 1;
                buffer_.clear();
                state_ = State::host;
            } else {
                append_utf8(buffer_, c);
            }
            return true;

        case State::host:
            if (c == ':' && !inside_brackets_) {
                if (buffer_.empty()) return fail(kEmptyHost);
                if (!take_host(!url_.special())) return false;
                state_ = State::port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
                --pointer_;
                if (url_.special() && buffer_.empty()) return fail(kEmptyHost);
                if (!take_host(!url_.special())) return false;
                state_ = State::path_start;
            } else {
                if (c == '[') inside_brackets_ = true;
                if (c == ']') inside_brackets_ = false;
                append_utf8(buffer_, c);
            }
            return true;

        case State::port:
            if (is_ascii_digit(c)) {
                buffer_.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
                if (!buffer_.empty()) {
                    std::uint32_t port = 0;
                    for (char digit : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535) return fail(kBadPort);
                    }
                    if (default_port(url_.scheme) == port) url_.port.reset();
                    else url_.port = static_cast<std::uint16_t>(port);
                    buffer_.clear();
                }
                state_ = State::path_start;
                --pointer_;
            } else {
                return fail(kBadPort);
            }
            return true;

        case State::file:
            url_.scheme = "file";
            url_.host = "";
            if (c == '/' || c == '\\') {
                state_ = State::file_slash;
            } else if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                url_.path = base_->path;
                url_.query = base_->query;
                if (c == '?') {
                    url_.query = "";
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                } else if (c != kEof) {
                    url_.query.reset();
                    if (!starts_with_windows_drive_letter(rest_from_pointer())) url_.shorten_path();
                    else url_.path.clear();
                    state_ = State::path;
                    --pointer_;
                }
            } else {
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state_ = State::file_host;
            } else {
                if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->opaque &&
                        !base_->path.empty() && is_normalized_windows_drive_letter(base_->path[0]))
                        url_.path.push_back(base_->path[0]);
                }
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::file_host:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (is_windows_drive_letter(buffer_)) {
                    // "file://C:/x": the drive letter is the first path segment, not a host.
                    state_ = State::path;
                } else if (buffer_.empty()) {
                    url_.host = "";
                    state_ = State::path_start;
                } else {
                    if (!take_host(false)) return false;
                    if (url_.host == "localhost") url_.host = "";
                    state_ = State::path_start;
                }
            } else {
                append_utf8(buffer_, c);
            }
            return true;

        case State::path_start:
            if (url_.special()) {
                state_ = State::path;
                if (c != '/' && c != '\\') --pointer_;
            } else if (c == '?') {
                url_.query = "";
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment = "";
                state_ = State::fragment;
            } else if (c != kEof) {
                state_ = State::path;
                if (c != '/') --pointer_;
            }
            return true;

        case State::path:
            if (c == kEof || c == '/' || special_backslash(c) || c == '?' || c == '#') {
                const bool slash = c == '/' || special_backslash(c);
                if (is_double_dot_segment(buffer_)) {
                    url_.shorten_path();
                    if (!slash) url_.path.emplace_back();
                } else if (is_single_dot_segment(buffer_)) {
                    if (!slash) url_.path.emplace_back();
                } else {
                    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
                        buffer_[1] = ':';
                    url_.path.push_back(buffer_);
                }
                buffer_.clear();
                if (c == '?') {
                    url_.query = "";
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                }
            } else {
                append_encoded(buffer_, c, EncodeSet::path);
            }
            return true;

        case State::opaque_path:
            if (c == '?') {
                url_.query = "";
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment = "";
                state_ = State::fragment;
            } else if (c == ' ' && (at(pointer_ + 1) == '?' || at(pointer_ + 1) == '#')) {
                // Written as "%20" so that the serialised URL reads back with its space.
                url_.opaque_path += "%20";
            } else if (c != kEof) {
                append_encoded(url_.opaque_path, c, EncodeSet::c0_control);
            }
            return true;

        case State::query:
            if (c == '#') {
                url_.fragment = "";
                state_ = State::fragment;
            } else if (c != kEof) {
                append_encoded(*url_.query, c, url_.special() ? EncodeSet::special_query : EncodeSet::query);
            }
            return true;

        case State::fragment:
            if (c != kEof) append_encoded(*url_.fragment, c, EncodeSet::fragment);
            return true;
        }
        return true;
    }

    void copy_authority_from_base() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    bool take_host(bool is_opaque) {
        std::string_view error;
        auto host = parse_host(buffer_, is_opaque, error);
        if (!host) return fail(error);
        url_.host = std::move(*host);
        buffer_.clear();
        return true;
    }

    std::u32string input_;
    const Record* base_;
    Record url_;
    State state_ = State::scheme_start;
    std::ptrdiff_t pointer_ = 0;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::string_view error_;
};

// Replaces bytes that are not UTF-8 with U+FFFD.
std::string well_formed_utf8(std::string_view text) { return encode_utf8(decode_utf8(text)); }

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without this the first empty segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = parse(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out = scheme + "://" + host.value_or("");
        if (port) out += ":" + std::to_string(*port);
        return out;
    }
    return "null";
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::optional<Url> parse(std::string_view input, const Url* base, ParseError* error) {
    std::optional<Record> base_record;
    if (base) base_record = record_from(*base);
    Parser parser(prepare_input(input), base_record ? &*base_record : nullptr);
    std::string_view message;
    auto record = parser.run(message);
    if (!record) {
        if (error) error->message = std::string(message);
        return std::nullopt;
    }
    return url_from(std::move(*record));
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        std::string text(part);
        std::replace(text.begin(), text.end(), '+', ' ');
        return well_formed_utf8(percent_decode(text));
    };
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            if (equals == std::string_view::npos) pairs.emplace_back(decode(piece), std::string());
            else pairs.emplace_back(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    for (char ch : well_formed_utf8(text)) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ') out.push_back('+');
        else if (needs_encoding(b, EncodeSet::form)) append_percent_byte(out, b);
        else out.push_back(ch);
    }
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_urlencode(name);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

std::optional<Url> parse_link_text(std::string_view text) { return parse(trim_unicode_whitespace(text)); }

}  // namespace zv::url
