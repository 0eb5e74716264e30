#include "updates/minisign.h"

#include <openssl/evp.h>

#include <memory>

namespace zv::updates {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The text's lines without their line ends ("\n", or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Decodes base64 into text that must be free of NUL bytes and other binary noise.
std::optional<std::string> decode_text(std::string_view base64_text) {
    auto bytes = decode_base64(base64_text);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    for (unsigned char c : text)
        if (c == 0) return std::nullopt;
    return text;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t length) {
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    static const std::uint8_t empty = 0;
    return EVP_DigestVerify(ctx.get(), signature, 64, length ? message : &empty, length) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
        return std::nullopt;
    return digest;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        if (padding == 1 && text[i + 3] != '=') return std::nullopt;
        const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
        // Unused bits of a padded group must be zero (one spelling per byte string).
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    }
    return out;
}

std::variant<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text) {
    auto text = decode_text(base64_text);
    if (!text) return std::string("Invalid public key: not base64 text of a minisign public key");
    auto lines = split_lines(*text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string_view key_line;
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
    else if (lines.size() == 1) key_line = lines[0];
    else return std::string("Invalid public key: expected an untrusted comment line and a key line");
    auto bytes = decode_base64(key_line);
    if (!bytes) return std::string("Invalid public key: the key line is not base64");
    if (bytes->size() != 42) return std::string("Invalid public key: the key is not 42 bytes long");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::string("Invalid public key: unsupported key algorithm");
    MinisignPublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
    return key;
}

std::variant<MinisignSignature, std::string> parse_signature(std::string_view base64_text) {
    auto text = decode_text(base64_text);
    if (!text) return std::string("Invalid signature: not base64 text of a minisign signature");
    auto lines = split_lines(*text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return std::string("Invalid signature: expected four lines");
    if (!lines[0].starts_with(kUntrusted)) return std::string("Invalid signature: missing the untrusted comment");
    if (!lines[2].starts_with(kTrusted)) return std::string("Invalid signature: missing the trusted comment");

    MinisignSignature sig;
    auto sig_bytes = decode_base64(lines[1]);
    if (!sig_bytes) return std::string("Invalid signature: the signature line is not base64");
    if (sig_bytes->size() != 74) return std::string("Invalid signature: the signature is not 74 bytes long");
    const std::uint8_t a0 = (*sig_bytes)[0], a1 = (*sig_bytes)[1];
    if (a0 == 'E' && a1 == 'd') sig.prehashed = false;
    else if (a0 == 'E' && a1 == 'D') sig.prehashed = true;
    else return std::string("Invalid signature: unsupported signature algorithm");
    std::copy(sig_bytes->begin() + 2, sig_bytes->begin() + 10, sig.key_id.begin());
    std::copy(sig_bytes->begin() + 10, sig_bytes->end(), sig.signature.begin());

    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global) return std::string("Invalid signature: the global signature is not base64");
    if (global->size() != 64) return std::string("Invalid signature: the global signature is not 64 bytes long");
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

std::optional<std::string> verify_minisign(std::string_view data, const MinisignSignature& signature,
                                           const MinisignPublicKey& key) {
    if (signature.key_id != key.key_id)
        return std::string("The signature was created with a different key than the one provided");

    bool valid = false;
    if (signature.prehashed) {
        auto digest = blake2b512(data);
        if (!digest) return std::string("The signature verification failed: no BLAKE2b-512 digest");
        valid = ed25519_verify(key.key, signature.signature.data(), digest->data(), digest->size());
    } else {
        valid = ed25519_verify(key.key, signature.signature.data(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               data.size());
    }
    if (!valid) return std::string("The signature verification failed");

    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(),
                        reinterpret_cast<const std::uint8_t*>(global_message.data()), global_message.size()))
        return std::string("The trusted comment signature verification failed");
    return std::nullopt;
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
        const std::string_view field = comment.substr(i, end - i);
        if (field.starts_with("version:")) return std::string(field.substr(8));
        i = end;
    }
    return std::nullopt;
}

}  // namespace zv::updates
