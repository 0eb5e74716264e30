#include "net/address_policy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace zv {
namespace {

// Which destinations count as local, as socket addresses and as a URL's serialised host.
TEST(AddressPolicy, LocalRanges) {
    const struct {
        const char* address;  // an IPv4 or IPv6 literal
        bool local;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.0.9", true},     {"0.0.0.0", true},       {"10.1.2.3", true},
        {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},   {"192.168.1.1", true},
        {"169.254.169.254", true},  {"224.0.0.1", true},       {"239.1.1.1", true},     {"255.255.255.255", true},
        {"8.8.8.8", false},         {"192.169.0.1", false},    {"100.64.0.1", false},   {"172.15.0.1", false},
        {"::1", true},              {"::", true},              {"fe80::1", true},       {"fc00::1", true},
        {"fd12:3456::1", true},     {"ff02::1", true},         {"::ffff:127.0.0.1", true},
        {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false}, {"2001:4860::8888", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string text = c.address;
        if (text.find(':') == std::string::npos) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
            EXPECT_EQ(is_local_address(reinterpret_cast<const sockaddr&>(v4)), c.local);
            EXPECT_EQ(is_local_host(text), c.local);
        } else {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
            EXPECT_EQ(is_local_address(reinterpret_cast<const sockaddr&>(v6)), c.local);
            EXPECT_EQ(is_local_host("[" + text + "]"), c.local);
        }
    }
}

TEST(AddressPolicy, HostNames) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"localhost", true},  {"localhost.", true},       {"app.localhost", true}, {"LOCALHOST", true},
        {"mylocalhost", false}, {"localhost.example", false}, {"img.example", false}, {"", false},
        {"[not-an-address]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace zv
