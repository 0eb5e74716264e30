// Runs the web-platform-tests URL data (tests/data/url) through the parser: every case of
// urltestdata.json and toascii.json.
#include "ground/json.h"
#include "support/url_data.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {
namespace {

using testing::load_url_data;

// What URL.host shows: the host, and the port when there is one.
std::string host_and_port(const url::Url& parsed) {
    std::string out = parsed.host.value_or("");
    if (parsed.port) out += ":" + std::to_string(*parsed.port);
    return out;
}

std::string describe(const std::string& input, const std::optional<std::string>& base) {
    return "input " + dump_json(json(input)) + (base ? " base " + dump_json(json(*base)) : "");
}

// Each case: a failure, or the parts of the parsed URL. A base that does not parse makes
// the whole parse fail, as the URL constructor throws for it.
TEST(UrlTestData, EveryCaseParsesAsTheDataSays) {
    for (const json& c : load_url_data("urltestdata.json")) {
        if (!c.is_object()) continue;  // comment lines
        const std::string input = c.at("input").get<std::string>();
        std::optional<std::string> base;
        if (c.at("base").is_string()) base = c["base"].get<std::string>();
        const bool failure = c.value("failure", false);
        SCOPED_TRACE(describe(input, base));

        std::optional<url::Url> base_url;
        if (base) {
            base_url = url::parse(*base);
            if (!base_url) {
                EXPECT_TRUE(failure) << "the base does not parse";
                continue;
            }
        }
        url::ParseError error;
        const auto parsed = url::parse(input, base_url ? &*base_url : nullptr, &error);
        if (failure) {
            EXPECT_FALSE(parsed.has_value()) << "accepted as " << parsed->href();
            if (!parsed) {
                EXPECT_FALSE(error.message.empty());
            }
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "refused: " << error.message;
            continue;
        }
        EXPECT_EQ(parsed->href(), c.at("href").get<std::string>());
        EXPECT_EQ(parsed->scheme + ":", c.at("protocol").get<std::string>());
        EXPECT_EQ(parsed->username, c.at("username").get<std::string>());
        EXPECT_EQ(parsed->password, c.at("password").get<std::string>());
        EXPECT_EQ(host_and_port(*parsed), c.at("host").get<std::string>());
        EXPECT_EQ(parsed->host.value_or(""), c.at("hostname").get<std::string>());
        EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", c.at("port").get<std::string>());
        EXPECT_EQ(parsed->pathname(), c.at("pathname").get<std::string>());
        EXPECT_EQ(parsed->search(), c.at("search").get<std::string>());
        EXPECT_EQ(parsed->hash(), c.at("hash").get<std::string>());
        if (c.contains("origin")) {
            EXPECT_EQ(parsed->origin(), c["origin"].get<std::string>());
        }
        if (c.contains("searchParams")) {
            // URLSearchParams of the query, written back out.
            EXPECT_EQ(url::form_urlencode(url::parse_query(parsed->query.value_or(""))),
                      c["searchParams"].get<std::string>());
        }
        // What we write reads back as itself.
        const auto again = url::parse(parsed->href());
        if (!again) ADD_FAILURE() << "its href does not parse: " << parsed->href();
        else EXPECT_EQ(again->href(), parsed->href());
    }
}

// Cases that need the UTS #46 mapping table of a Unicode version after 15.0, the one in
// Debian 12's ICU 72. Each is only checked to still be in the data.
struct NewerUnicodeCase {
    std::string_view input;
    std::string_view reason;
};
const std::vector<NewerUnicodeCase> kNeedsNewerUnicode = {
    {"look\u180Eout.net", "U+180E MONGOLIAN VOWEL SEPARATOR is ignored in newer tables, disallowed in 15.0"},
    {"look\u206Bout.net", "U+206B ACTIVATE SYMMETRIC SWAPPING is ignored in newer tables, disallowed in 15.0"},
    {"\u04C0.com", "U+04C0 CYRILLIC LETTER PALOCHKA maps to U+04CF in newer tables, disallowed in 15.0"},
    {"\U0002F868.com", "U+2F868 CJK COMPATIBILITY IDEOGRAPH maps to U+36FC in newer tables, disallowed in 15.0"},
    {"\u2183.com", "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED maps to U+2184 in newer tables, disallowed in 15.0"},
    {"\u1E9E.com", "U+1E9E LATIN CAPITAL LETTER SHARP S maps to U+00DF in newer tables, to \"ss\" in 15.0"},
    {"\u1E9E.foo.com", "U+1E9E LATIN CAPITAL LETTER SHARP S maps to U+00DF in newer tables, to \"ss\" in 15.0"},
};

const NewerUnicodeCase* needs_newer_unicode(std::string_view input) {
    for (const auto& known : kNeedsNewerUnicode)
        if (known.input == input) return &known;
    return nullptr;
}

// Each case is a host: "https://{input}/x" fails, or has that host in ASCII form. A case
// listed above that fails is reported, not counted as a failure.
TEST(UrlTestData, EveryHostConvertsToAsciiAsTheDataSays) {
    std::size_t newer_unicode_seen = 0;
    for (const json& c : load_url_data("toascii.json")) {
        if (!c.is_object()) continue;  // comment lines
        const std::string input = c.at("input").get<std::string>();
        const auto parsed = url::parse("https://" + input + "/x");
        std::string problem;
        if (c.at("output").is_null()) {
            if (parsed) problem = "accepted as " + parsed->href();
        } else {
            const std::string output = c["output"].get<std::string>();
            if (!parsed) {
                problem = "refused, expected " + output;
            } else if (host_and_port(*parsed) != output || parsed->host.value_or("") != output ||
                       parsed->pathname() != "/x" || parsed->href() != "https://" + output + "/x") {
                problem = "parsed as " + parsed->href() + ", expected host " + output;
            }
        }
        const auto* known = needs_newer_unicode(input);
        if (known) ++newer_unicode_seen;
        if (problem.empty()) continue;
        if (known) {
            std::cout << "[ SKIPPED  ] host " << dump_json(json(input)) << ": " << known->reason << "\n";
            continue;
        }
        ADD_FAILURE() << "host " << dump_json(json(input)) << ": " << problem;
    }
    EXPECT_EQ(newer_unicode_seen, kNeedsNewerUnicode.size()) << "a listed case is no longer in the data";
}

}  // namespace
}  // namespace zv
