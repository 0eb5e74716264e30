// The page scheme's answers: content, content types, the policy header and 404s.
#include "config/app_context.h"
#include "shell/asset_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace zv {
namespace {

std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(ZV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::map<std::string, std::string> parse_policy(const std::string& policy) {
    std::map<std::string, std::string> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        const std::string item = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t space = item.find(' ');
        EXPECT_TRUE(directives.emplace(item.substr(0, space), item.substr(space + 1)).second) << item;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return directives;
}

std::string header(const SchemeResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "<absent>";
}

// "'sha256-<base64>'" of a script with CRLF turned into LF.
std::string script_hash_of(std::string script) {
    for (std::size_t at; (at = script.find("\r\n")) != std::string::npos;) script.erase(at, 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(PageScheme, PolicyKeepsFixedDirectivesAndAddsNonceAndScriptHash) {
    const AppContext context = build_app_context(embedded_assets());
    const auto sent = parse_policy(build_content_security_policy(context, "TONCE"));

    ASSERT_EQ(sent.size(), 9u);
    for (const auto& [directive, sources] : context.csp) {
        if (directive == "script-src") continue;
        EXPECT_EQ(sent.at(directive), sources) << directive;
    }
    EXPECT_EQ(sent.at("style-src"), "'self' 'unsafe-inline'");
    EXPECT_EQ(sent.at("script-src"), "'self' 'nonce-TONCE' " + script_hash_of(read_source_file("ui/app.js")));
    EXPECT_EQ(context.script_hash.size(), 53u);
}

TEST(PageScheme, DirectivesListedAsFixedAreSentAsConfigured) {
    AppContext context = build_app_context(embedded_assets());
    context.csp_dangerous_disable_modification = {"style-src", "script-src"};
    const auto sent = parse_policy(build_content_security_policy(context, "TONCE"));
    EXPECT_EQ(sent.at("script-src"), context.csp.at("script-src"));
}

TEST(PageScheme, NoncesAreFreshBase64) {
    const std::string first = make_csp_nonce();
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9+/]{22}==")));
    EXPECT_NE(first, make_csp_nonce());
}

TEST(PageScheme, ServesEveryAssetWithItsTypeAndThePolicyOnDocumentsOnly) {
    const AppContext context = build_app_context(embedded_assets());
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"},
        {"/logo.svg", "image/svg+xml; charset=utf-8"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        const SchemeResponse response = serve_asset(context, path, "the-policy");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), type);
        EXPECT_EQ(header(response, "Content-Security-Policy"),
                  std::string(path) == "/index.html" ? "the-policy" : "<absent>");
        const std::string source = read_source_file(std::string("ui") + path);
        EXPECT_EQ(response.body.size(), source.size());
        EXPECT_TRUE(response.body == source) << "served content differs from the source file";
    }
}

TEST(PageScheme, UnknownPathsAnswer404) {
    const AppContext context = build_app_context(embedded_assets());
    for (const char* path : {"/", "/missing.js", "/index.html/", "index.html", "/INDEX.HTML", "/../ui/index.html"}) {
        SCOPED_TRACE(path);
        const SchemeResponse response = serve_asset(context, path, "the-policy");
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(header(response, "Content-Security-Policy"), "<absent>");
    }
}

TEST(WindowIcon, TheLogoComesDrawnAt32PixelsSoTheProgramNeedsNoSvgReader) {
    const AppContext context = build_app_context(embedded_assets());
    ASSERT_EQ(context.window_icon_rgba.size(), 32u * 32 * 4);
    const auto alpha = [&](int x, int y) { return context.window_icon_rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);     // outside the rounded corner
    EXPECT_EQ(alpha(16, 2), 255);  // the dark square
    EXPECT_EQ(alpha(31, 31), 0);
}

}  // namespace
}  // namespace zv
