#pragma once
// Signing keys made in the test with OpenSSL, their public JWKs, and compact
// JWS signing: the identity provider's half of the ID token.
#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include <memory>
#include <string>

namespace harbelle::testing {

struct TestKey {
    std::string kid;
    std::string alg;  // RS256, PS256, ES256, ...
    std::shared_ptr<EVP_PKEY> key;

    nlohmann::json public_jwk() const;
    // header {"alg", "kid"} (plus `extra_header`), the payload, the signature.
    std::string sign(const nlohmann::json& payload, const nlohmann::json& extra_header = nlohmann::json::object()) const;
};

// A fresh key for `alg` (RSA 2048 for RS*/PS*, the matching curve for ES*).
TestKey make_test_key(const std::string& alg, const std::string& kid);
// One cached key per algorithm and kid, so the suite makes each only once.
const TestKey& shared_test_key(const std::string& alg, const std::string& kid);

}  // namespace harbelle::testing
