#pragma once
// The OpenID Connect pieces of the desktop sign-in that need no network:
// provider metadata, PKCE and random values, the authorization address, the
// token request and answer, and the ID token's checks.
#include "sso/jose.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harbelle::sso {

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::optional<std::string> token_endpoint;
    std::string jwks_uri;
};

// The discovery body: after leading blanks it must open with "{" and hold the
// issuer, the authorization endpoint and the key-set address.
std::expected<ProviderMetadata, std::string> parse_provider_metadata(std::string_view body);

// base64url of `bytes` fresh bytes from the system's cryptographic source.
std::expected<std::string, std::string> random_token(size_t bytes);

struct Pkce {
    std::string verifier;   // 43 characters: 32 random bytes
    std::string challenge;  // base64url(SHA-256(verifier)), method S256
};
std::expected<Pkce, std::string> make_pkce();
std::string pkce_challenge(std::string_view verifier);

struct AuthorizationRequest {
    std::string endpoint;
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string nonce;
    std::string code_challenge;
    bool reauthorize = false;  // asks the provider to show its consent page again
};
std::string authorization_url(const AuthorizationRequest& request);

std::string token_request_body(std::string_view code, std::string_view verifier, std::string_view client_id,
                               std::string_view redirect_uri);

struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> id_token;
};
std::expected<TokenAnswer, std::string> parse_token_answer(std::string_view body);

struct IdTokenCheck {
    std::string issuer;
    std::string client_id;
    std::string nonce;
    int64_t now = 0;        // Unix seconds
    int64_t leeway = 60;    // clock tolerance in seconds
};

struct VerifiedIdToken {
    std::string alg;
    const Jwk* key = nullptr;
    nlohmann::json claims;
};
// Signature against the key set, then issuer, audience, expiry and nonce.
std::expected<VerifiedIdToken, std::string> verify_id_token(std::string_view token, const KeySet& keys,
                                                            const IdTokenCheck& check);

}  // namespace harbelle::sso
