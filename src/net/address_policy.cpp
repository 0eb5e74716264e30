#include "net/address_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zv {
namespace {

// `address` in host byte order.
bool is_local_ipv4(std::uint32_t address) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    static constexpr Range kLocal[] = {
        {0x00000000, 8},   // "this network" (0.0.0.0 reaches this machine)
        {0x0A000000, 8},   // private
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0A80000, 16},  // private
        {0xE0000000, 4},   // multicast
        {0xFFFFFFFF, 32},  // broadcast
    };
    for (const Range& range : kLocal) {
        const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
        if ((address & mask) == range.network) return true;
    }
    return false;
}

bool is_local_ipv6(const unsigned char (&bytes)[16]) {
    static constexpr unsigned char kZero[16] = {};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
        const std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                                 (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
        return is_local_ipv4(v4);
    }
    if (std::memcmp(bytes, kZero, 15) == 0 && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
    if ((bytes[0] & 0xfe) == 0xfc) return true;                                               // fc00::/7 unique local
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;                            // fe80::/10 link-local
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return true;                            // fec0::/10 site-local
    if (bytes[0] == 0xff) return true;                                                          // multicast
    return false;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_local_address(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof v4);
        return is_local_ipv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        unsigned char bytes[16];
        std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
        return is_local_ipv6(bytes);
    }
    return true;
}

bool is_local_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string literal(host.substr(1, host.size() - 2));
        in6_addr v6{};
        if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
        unsigned char bytes[16];
        std::memcpy(bytes, &v6, sizeof bytes);
        return is_local_ipv6(bytes);
    }
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_local_ipv4(ntohl(v4.s_addr));
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return ends_with_ignoring_case(host, "localhost") &&
           (host.size() == 9 || host[host.size() - 10] == '.');
}

}  // namespace zv
