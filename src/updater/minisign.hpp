#pragma once
// Minisign signatures checked with libsodium: the legacy "Ed" form (Ed25519
// over the data) and the prehashed "ED" form (over the data's BLAKE2b-512),
// both with the trusted comment's global signature.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace harbelle {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// `encoded` is one line of base64 holding the public key file's text (its
// comment line and its key line).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded);

// `encoded_signature` is base64 of the signature file's text. Every failure
// text contains "signature".
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view encoded_signature,
                                                 const MinisignPublicKey& key);

// Both steps at once, for callers holding the encoded key.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view encoded_signature,
                                                 std::string_view encoded_public_key);

}  // namespace harbelle
