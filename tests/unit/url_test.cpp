#include "ground/json.h"
#include "support/fake_app.h"
#include "url/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace zv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct UrlCase {
    UrlCase(std::string input, std::optional<std::string> base = std::nullopt)
        : input(std::move(input)), base(std::move(base)) {}
    std::string input;
    std::optional<std::string> base;
};

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += "'\\''";
        else out += ch;
    }
    return out + "'";
}

std::string node_command() {
    const char* configured = std::getenv("ZV_TEST_NODE");
    return shell_quote(configured && *configured ? configured : "node");
}

bool node_available() {
    return std::system((node_command() + " --version >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

// What node's URL and URLSearchParams make of a request; see url_reference.mjs.
json ask_node(const json& request) {
    testing::TempDir dir;
    const auto request_file = dir.path() / "request.json";
    std::ofstream(request_file) << dump_json(request);
    const std::string script = std::string(ZV_SOURCE_DIR) + "/tests/support/url_reference.mjs";
    auto output = run_command(node_command() + " " + shell_quote(script) + " < " + shell_quote(request_file.string()));
    if (!output) {
        ADD_FAILURE() << "the URL reference script failed";
        return json::object();
    }
    auto reply = parse_json(*output);
    if (!reply) {
        ADD_FAILURE() << "the URL reference script printed no JSON: " << *output;
        return json::object();
    }
    return *reply;
}

// Parses every case with our parser and with node's URL and compares them field by field.
void expect_same_as_node(const std::vector<UrlCase>& cases) {
    json request = {{"urls", json::array()}};
    for (const auto& c : cases) {
        json entry = {{"input", c.input}};
        if (c.base) entry["base"] = *c.base;
        request["urls"].push_back(entry);
    }
    const json reply = ask_node(request);
    ASSERT_TRUE(reply.contains("urls"));
    ASSERT_EQ(reply["urls"].size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const json& expected = reply["urls"][i];
        SCOPED_TRACE("input " + json(c.input).dump() + (c.base ? " base " + *c.base : ""));

        std::optional<url::Url> base;
        if (c.base) {
            base = url::parse(*c.base);
            ASSERT_TRUE(base.has_value());
        }
        url::ParseError error;
        const auto ours = url::parse(c.input, base ? &*base : nullptr, &error);
        if (!expected["ok"].get<bool>()) {
            EXPECT_FALSE(ours.has_value()) << "we accepted it as " << ours->href();
            if (!ours) {
                EXPECT_FALSE(error.message.empty());
            }
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << "we refused it: " << error.message;
        EXPECT_EQ(ours->href(), expected["href"]);
        EXPECT_EQ(ours->scheme + ":", expected["protocol"]);
        EXPECT_EQ(ours->username, expected["username"]);
        EXPECT_EQ(ours->password, expected["password"]);
        EXPECT_EQ(ours->host.value_or(""), expected["hostname"]);
        EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", expected["port"]);
        EXPECT_EQ(ours->pathname(), expected["pathname"]);
        EXPECT_EQ(ours->search(), expected["search"]);
        EXPECT_EQ(ours->hash(), expected["hash"]);
        EXPECT_EQ(ours->origin(), expected["origin"]);
        // A parsed URL reads back as itself.
        auto again = url::parse(ours->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), ours->href());
    }
}

class UrlAgainstNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!node_available()) GTEST_SKIP() << "node is not installed";
    }
};

TEST_F(UrlAgainstNode, DeepLinksAndOtherNonSpecialSchemes) {
    expect_same_as_node({
        {"zorvane://game/Some-Game"},
        {"zorvane:game/x"},
        {"zorvane:///game/x"},
        {"zorvane://user:pw@game:99/x?y#z"},
        {"ZORVANE://Game/X"},
        {"zorvane://game/a%2Fb/c\\d"},
        {"zorvane://ga me/x"},
        {"zorvane://ga%me/x"},
        {"zorvane://[::1]/x"},
        {"zorvane://game:99999/x"},
        {"zorvane://game:abc/x"},
        {"mailto:a@b"},
        {"javascript:alert(1)"},
        {"fixture://covers/a.png"},
        {"foo:a b?c d#e f"},
        {"data:text/plain,\x7f\xc3\xa4"},
        {"blob:https://a.example:8443/x"},
    });
}

// The data has no long label that is not ASCII. ICU's Punycode refuses labels of more than
// 200 code points (and decoding long ones); the URL Standard sets no limit.
TEST_F(UrlAgainstNode, LongLabelsThatAreNotAscii) {
    std::string e_acute;
    for (int i = 0; i < 1001; ++i) e_acute += "\xc3\xa9";
    std::string u_umlaut;
    for (int i = 0; i < 300; ++i) u_umlaut += "\xc3\xbc";
    std::string ideographs;  // 3,000 different code points from U+4E00
    for (unsigned c = 0x4E00; c < 0x4E00 + 3000; ++c) {
        ideographs += static_cast<char>(0xE0 | (c >> 12));
        ideographs += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        ideographs += static_cast<char>(0x80 | (c & 0x3F));
    }
    const auto long_ace = url::parse("http://" + ideographs + "/");
    ASSERT_TRUE(long_ace.has_value());
    expect_same_as_node({
        {"http://" + e_acute + "/"},
        {"http://" + e_acute + ".com/"},
        {"http://a." + u_umlaut + ".b/"},
        {"http://" + ideographs + "/"},
        // The same label in Punycode, in a host that is not all ASCII.
        {"http://" + *long_ace->host + ".\xc3\xa9/"},
    });
}

TEST_F(UrlAgainstNode, QueriesAndFragments) {
    expect_same_as_node({
        {"http://a/?q=a b&c=ä'\"<>#frag ment ä`\"<>"},
        {"foo://a/?q='"},
        {"http://a/?"},
        {"http://a/#"},
        {"http://a/?#"},
        {"http://a/?a#b#c"},
        {"http://a/?a?b"},
        {"http://fixtures/catalog?q=a+b&genre=r%C3%A9tro&x=%FF"},
    });
}

TEST_F(UrlAgainstNode, RelativeReferences) {
    const std::string api = "https://api.example.com/v1/";
    const std::string fixtures = "http://fixtures/catalog?x=1#f";
    expect_same_as_node({
        {"games?page=2", api},
        {"/games", api},
        {"../../x", api},
        {"//other/y", api},
        {"\\\\other\\y", api},
        {"?q", fixtures},
        {"#h", fixtures},
        {"https:foo", api},
        {"http:foo", api},
        {"zorvane:game/x", api},
        {"a/./b/../..", fixtures},
        {"x", "zorvane://game/a/b"},
        {"../../c", "zorvane://game/a/b"},
    });
}

TEST(UrlParse, FailureTexts) {
    struct Case {
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "relative URL without a base"},
        {"games", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://a:65536", "invalid port number"},
        {"http://a:8a", "invalid port number"},
        {"http://999.1.1.1", "invalid IPv4 address"},
        {"http://1.2.3.4.5", "invalid IPv4 address"},
        {"http://[::1", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
        {"http://a b/", "invalid domain character"},
        {"http://a%25b", "invalid domain character"},
        {"http://xn--te\xc5\xa1la", "invalid domain name"},
        {"http://\xc2\xad", "invalid domain name"},
        {"zorvane://ga me/x", "invalid host character"},
    };
    for (const auto& c : cases) {
        url::ParseError error;
        EXPECT_FALSE(url::parse(c.input, nullptr, &error).has_value()) << c.input;
        EXPECT_EQ(error.message, c.message) << c.input;
    }

    const auto opaque_base = url::parse("mailto:a@b");
    ASSERT_TRUE(opaque_base.has_value());
    url::ParseError error;
    EXPECT_FALSE(url::parse("x", &*opaque_base, &error).has_value());
    EXPECT_EQ(error.message, "relative URL against a base with an opaque path");
}

// An all-ASCII host is only lower-cased, so an "xn--" label that is not valid Punycode
// passes. In a host with other characters every label goes through UTS #46, which
// refuses bad Punycode and Punycode that decodes to another "xn--" label (a rule newer
// than Node 20 and ICU 72).
TEST(UrlParse, PunycodeLabels) {
    struct Case {
        std::string input;
        std::optional<std::string> href;
    };
    const std::vector<Case> cases = {
        {"http://XN--A.example/", "http://xn--a.example/"},
        {"http://xn--xn---epa/", "http://xn--xn---epa/"},
        {"http://XN--ZCA.\xc3\xa9/", "http://xn--zca.xn--9ca/"},
        {"http://xn--a.\xc3\xa9/", std::nullopt},
        {"http://xn--xn---epa.\xc3\xa9/", std::nullopt},
        {"http://xn--.\xc3\xa9/", std::nullopt},
        {"http://xn--" + std::string(40, '9') + ".\xc3\xa9/", std::nullopt},  // overflows
        {"http://xn---9ca.\xc3\xa9/", std::nullopt},
    };
    for (const auto& c : cases) {
        url::ParseError error;
        const auto parsed = url::parse(c.input, nullptr, &error);
        if (!c.href) {
            EXPECT_FALSE(parsed.has_value()) << c.input << " accepted as " << parsed->href();
            EXPECT_EQ(error.message, "invalid domain name") << c.input;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.input << ": " << error.message;
        EXPECT_EQ(parsed->href(), *c.href);
    }
}

// A host of 200,000 code points: written in Punycode and read back.
TEST(UrlParse, HugeHostRoundTripsThroughPunycode) {
    std::string label;
    for (unsigned i = 0; i < 200000; ++i) {
        const unsigned c = 0x4E00 + i % 20000;
        label += static_cast<char>(0xE0 | (c >> 12));
        label += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        label += static_cast<char>(0x80 | (c & 0x3F));
    }
    const auto parsed = url::parse("http://" + label + "/");
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->host->substr(0, 4), "xn--");
    const auto again = url::parse("http://" + *parsed->host + ".\xc3\xa9/");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again->host, *parsed->host + ".xn--9ca");
}

// Node 20 drops the last slash when ".." climbs out of a non-special path during relative
// resolution; the parser's path state keeps one empty segment, as it does for the same
// path written out in full.
TEST(UrlParse, DotDotAtTheEndOfANonSpecialPathKeepsTheRootSlash) {
    struct Case {
        std::string input;
        std::string base;
        std::string href;
    };
    const std::vector<Case> cases = {
        {"../..", "zorvane://game/a/b", "zorvane://game/"},
        {"..", "zorvane://game/a", "zorvane://game/"},
        {"zorvane://game/a/b/../..", "zorvane://other/", "zorvane://game/"},
    };
    for (const auto& c : cases) {
        const auto base = url::parse(c.base);
        ASSERT_TRUE(base.has_value());
        const auto parsed = url::parse(c.input, &*base);
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed->href(), c.href) << c.input;
        EXPECT_EQ(parsed->pathname(), "/") << c.input;
    }
}

TEST(UrlParse, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    const auto parsed = url::parse("http://a/\xff?\xc3#\xed\xa0\x80");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->pathname(), "/%EF%BF%BD");
    EXPECT_EQ(parsed->search(), "?%EF%BF%BD");
    EXPECT_EQ(parsed->hash(), "#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_FALSE(url::parse("http://a\xff/").has_value());
}

TEST_F(UrlAgainstNode, QueryPairsAndFormEncoding) {
    const std::vector<std::string> queries = {
        "a=1&b=2",          "a+b=c+d",       "a=%20%2B%26%3D",  "a&b=&=c&&",      "a=b=c",
        "dup=1&dup=2",      "x=%FF%FE",      "x=%E2%82",        "x=%F0%9F%98!",   "x=%C0%AF",
        "x=%ED%A0%80",      "x=%E2%82%AC",   "x=%zz%4",         "\xc3\xa4=\xc3\xb6", "",
        "&&&",
    };
    const std::vector<Pairs> forms = {
        {{"a b", "c&d"}},
        {{"\xc3\xa4\xf0\x9f\x98\x80", "*-._~!'()"}},
        {{"=", "+%"}, {"", ""}},
        {{"q", "a/b?c#d:e@f[g]"}},
        {},
    };
    json request = {{"queries", queries}, {"forms", json::array()}};
    for (const auto& pairs : forms) request["forms"].push_back(pairs);
    const json reply = ask_node(request);
    ASSERT_EQ(reply.value("queries", json::array()).size(), queries.size());
    ASSERT_EQ(reply.value("forms", json::array()).size(), forms.size());

    for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(url::parse_query(queries[i]), reply["queries"][i].get<Pairs>()) << queries[i];
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(url::form_urlencode(forms[i]), reply["forms"][i].get<std::string>());
        // What we write reads back as the same pairs.
        EXPECT_EQ(url::parse_query(url::form_urlencode(forms[i])), forms[i]);
    }
}

}  // namespace
}  // namespace zv
