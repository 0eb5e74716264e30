// Minisign keys and signatures: the input is three lines, the base64 of a public key file,
// the base64 of a signature file, and the signed data (the rest of the input). Strict
// base64 means a decoded text encodes back to itself; a parsed key and signature are
// checked against the data without a crash; a signature that holds still holds for the
// same data and fails for other data; a named version is a field of the trusted comment.
#include "support.h"
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string_view next_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zv::updates;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view key_text = next_line(text);
    const std::string_view signature_text = next_line(text);
    const std::string_view signed_data = text;

    for (std::string_view line : {key_text, signature_text}) {
        if (auto decoded = decode_base64(line)) {
            ZV_FUZZ_CHECK(encode_base64(*decoded) == line, "base64 that is not strict: " + std::string(line));
        }
    }
    auto key = parse_public_key(key_text);
    auto signature = parse_signature(signature_text);
    if (auto* why = std::get_if<std::string>(&key)) ZV_FUZZ_CHECK(!why->empty(), "key refused without a reason");
    if (auto* why = std::get_if<std::string>(&signature)) ZV_FUZZ_CHECK(!why->empty(), "signature refused without a reason");
    if (auto* sig = std::get_if<MinisignSignature>(&signature)) {
        if (auto version = trusted_comment_version(sig->trusted_comment)) {
            ZV_FUZZ_CHECK(sig->trusted_comment.find("version:" + *version) != std::string::npos,
                          "named version is not in the trusted comment");
        }
        if (auto* public_key = std::get_if<MinisignPublicKey>(&key)) {
            const auto verdict = verify_minisign(signed_data, *sig, *public_key);
            if (!verdict) {
                ZV_FUZZ_CHECK(!verify_minisign(signed_data, *sig, *public_key), "a holding signature fails the second time");
                const std::string other = std::string(signed_data) + "x";
                ZV_FUZZ_CHECK(verify_minisign(other, *sig, *public_key).has_value(), "a signature holds for other data");
            } else {
                ZV_FUZZ_CHECK(!verdict->empty(), "signature refused without a reason");
            }
        }
    }
    return 0;
}
