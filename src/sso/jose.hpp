#pragma once
// The JOSE part of the sign-in: the provider's key set as OpenSSL keys, the
// compact JWS of an ID token and its signature check, and the access-token
// hash. Supported: RS256/384/512, PS256/384/512, ES256/384/512.
#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harbelle::sso {

// One public key of the provider.
struct Jwk {
    std::string kid;
    std::string kty;  // "RSA" or "EC"
    std::string crv;  // EC only
    std::string alg;  // empty when the key does not name one
    std::shared_ptr<EVP_PKEY> key;
};
using KeySet = std::vector<Jwk>;

// {"keys": [...]}: RSA and EC signing keys; keys of other kinds or uses are
// skipped. The error is a readable text.
std::expected<KeySet, std::string> parse_key_set(const nlohmann::json& document);

// A compact JWS, split and decoded (nothing verified yet).
struct Jws {
    std::string signing_input;  // header.payload as received
    std::string signature;
    nlohmann::json header;
    nlohmann::json payload;
    std::string alg;
};
// Refuses encrypted tokens (five parts), "none" and unknown critical headers.
std::expected<Jws, std::string> parse_jws(std::string_view compact);
// Checks the signature with the key set; answers the key that signed it.
std::expected<const Jwk*, std::string> verify_jws(const Jws& jws, const KeySet& keys);

// base64url of the left half of the token's hash under the algorithm's hash.
std::expected<std::string, std::string> access_token_hash(std::string_view alg, std::string_view access_token);

}  // namespace harbelle::sso
