// Our URL parser against the transfer library's own (curl_url, with the flags the HTTP
// client hands it addresses with), over the web-platform-tests URL data: every http or
// https URL our parser accepts is written out as its href, which is what the client hands
// on, and the library must read the same scheme, host, port and credentials from it. An
// href the library refuses must be refused by the client as well (nothing is sent), and
// only for the reasons listed below.
#include "ground/json.h"
#include "net/http_client.h"
#include "support/url_data.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv {
namespace {

using testing::load_url_data;

// Why the library may refuse an href of ours, and why that is no disagreement: the
// client refuses the same address, so no request goes anywhere else.
const std::map<std::string, std::string> kExplainedRefusals = {
    {"Bad hostname",
     "the URL Standard allows host names with characters such as ! $ & ' ( ) * + , ; = { } ` \" "
     "that the library refuses in a host name"},
};

bool same_host(const std::string& ours, const std::string& theirs) {
    if (ours.starts_with('[') && theirs.starts_with('[') && ours.ends_with(']') && theirs.ends_with(']')) {
        in6_addr a{}, b{};
        return inet_pton(AF_INET6, ours.substr(1, ours.size() - 2).c_str(), &a) == 1 &&
               inet_pton(AF_INET6, theirs.substr(1, theirs.size() - 2).c_str(), &b) == 1 &&
               std::memcmp(&a, &b, sizeof a) == 0;
    }
    return ours == theirs;
}

struct Tally {
    std::size_t compared = 0;
    std::map<std::string, std::vector<std::string>> refused;  // reason -> inputs
};

void compare(const std::string& input, const url::Url& parsed, Tally& tally) {
    if (parsed.scheme != "http" && parsed.scheme != "https") return;
    const std::string href = parsed.href();
    SCOPED_TRACE("input " + dump_json(json(input)) + ", href " + dump_json(json(href)));
    ASSERT_TRUE(parsed.host && !parsed.host->empty());

    std::string why;
    const auto theirs = transfer_library_address(href, &why);
    if (!theirs) {
        EXPECT_TRUE(kExplainedRefusals.contains(why)) << "the library refuses it for an unlisted reason: " << why;
        EXPECT_FALSE(request_href(href)) << "the client would send what the library cannot take";
        tally.refused[why].push_back(input);
        return;
    }
    ++tally.compared;
    EXPECT_EQ(theirs->scheme, parsed.scheme);
    EXPECT_TRUE(same_host(*parsed.host, theirs->host)) << "ours " << *parsed.host << ", the library's " << theirs->host;
    EXPECT_EQ(theirs->port, parsed.port.value_or(parsed.scheme == "https" ? 443 : 80));
    EXPECT_EQ(theirs->has_credentials, !parsed.username.empty() || !parsed.password.empty());
    EXPECT_EQ(request_href(href), href) << "the client hands on this very href";
}

void report(const char* what, const Tally& tally) {
    std::cout << "[ COMPARED ] " << what << ": " << tally.compared << " http(s) URLs name the same host and port\n";
    for (const auto& [reason, inputs] : tally.refused) {
        std::cout << "[ REFUSED  ] " << what << ": " << inputs.size() << " refused by the library and the client (\""
                  << reason << "\": " << kExplainedRefusals.at(reason) << "):";
        for (const auto& input : inputs) std::cout << " " << dump_json(json(input));
        std::cout << "\n";
    }
}

TEST(UrlTransferLibrary, UrlTestDataNamesTheSameHostAndPort) {
    Tally tally;
    for (const json& c : load_url_data("urltestdata.json")) {
        if (!c.is_object()) continue;  // comment lines
        const std::string input = c.at("input").get<std::string>();
        std::optional<url::Url> base;
        if (c.at("base").is_string()) {
            base = url::parse(c["base"].get<std::string>());
            if (!base) continue;
        }
        const auto parsed = url::parse(input, base ? &*base : nullptr);
        if (parsed) compare(input, *parsed, tally);
    }
    report("urltestdata.json", tally);
    EXPECT_GT(tally.compared, 0u);
}

TEST(UrlTransferLibrary, ToAsciiHostsNameTheSameHost) {
    Tally tally;
    for (const json& c : load_url_data("toascii.json")) {
        if (!c.is_object()) continue;
        const std::string input = c.at("input").get<std::string>();
        for (const char* scheme : {"http://", "https://"}) {
            const auto parsed = url::parse(scheme + input + "/x");
            if (parsed) compare(input, *parsed, tally);
        }
    }
    report("toascii.json", tally);
    EXPECT_GT(tally.compared, 0u);
}

}  // namespace
}  // namespace zv
