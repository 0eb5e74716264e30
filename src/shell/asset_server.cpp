#include "shell/asset_server.h"

#include <brotli/decode.h>
#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>

namespace zv {
namespace {

bool is_text_type(std::string_view mime) {
    return mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json";
}

}  // namespace

std::string make_csp_nonce() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else {
            // No kernel randomness: GLib's generator is still unpredictable to the page.
            for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<unsigned char>(g_random_int());
        }
    }
    g_autofree gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    return std::string(encoded);
}

std::string build_content_security_policy(const AppContext& context, std::string_view nonce) {
    const auto& fixed = context.csp_dangerous_disable_modification;
    std::string policy;
    for (const auto& [directive, sources] : context.csp) {
        std::string value = sources;
        const bool may_modify = std::find(fixed.begin(), fixed.end(), directive) == fixed.end();
        if (may_modify && directive == "script-src") {
            value += " 'nonce-";
            value += nonce;
            value += "'";
            if (!context.script_hash.empty()) {
                value += " ";
                value += context.script_hash;
            }
        }
        if (!policy.empty()) policy += "; ";
        policy += directive;
        policy += " ";
        policy += value;
    }
    return policy;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return plain;
}

SchemeResponse serve_asset(const AppContext& context, std::string_view path, const std::string& csp) {
    SchemeResponse response;
    const EmbeddedAsset* asset = context.find_asset(path);
    std::optional<std::string> body;
    if (asset) body = decompress_asset(*asset);
    if (!asset || !body) {
        response.status = asset ? 500 : 404;
        response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        response.body = asset ? "damaged asset" : "not found";
        return response;
    }
    std::string type(asset->mime_type);
    if (is_text_type(type)) type += "; charset=utf-8";
    response.headers.emplace_back("Content-Type", type);
    if (asset->mime_type == "text/html") response.headers.emplace_back("Content-Security-Policy", csp);
    response.body = std::move(*body);
    return response;
}

}  // namespace zv
