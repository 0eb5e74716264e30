// Minisign signatures checked with OpenSSL: the public key and the signature arrive as
// base64 text of the key file and of the signature file. Both signature algorithms are
// read: "Ed" (Ed25519 over the bytes) and "ED" (Ed25519 over their BLAKE2b-512 digest),
// and the trusted comment's global signature is always checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::updates {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 (with padding, no white space, zero unused bits).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Reads the base64 form of a public key file ("untrusted comment: ..." line, then the key
// line); also accepts the key line alone. The error text on failure.
std::variant<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_text);

// Reads the base64 form of a signature file. The error text on failure.
std::variant<MinisignSignature, std::string> parse_signature(std::string_view base64_text);

// Checks `data` against the signature and the key. Nothing when it holds, else the reason.
std::optional<std::string> verify_minisign(std::string_view data, const MinisignSignature& signature,
                                           const MinisignPublicKey& key);

// The value of a "version:" field in a trusted comment (fields separated by tabs or
// spaces), if there is one.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace zv::updates
