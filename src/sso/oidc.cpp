/*
 * Builds and checks the network-free pieces of an OpenID Connect code flow with nlohmann::json and
 * OpenSSL. It parses discovery and token answers, makes random state, nonce and PKCE values, and
 * composes the authorization address and the token request body. verify_id_token leaves splitting
 * and signature checking to the JOSE functions, then checks the claims in a fixed order and stops
 * at the first failure. Every JSON parse uses the non-throwing form, and every failure comes back
 * as a readable text in std::expected.
 */
#include "sso/oidc.hpp"

#include "sso/callback.hpp"
#include "sso/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

namespace harbelle::sso {

namespace {
// A member that is absent or not a string both give nullopt, so a numeric issuer counts as
// missing.
std::optional<std::string> text_member(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_url(const std::string& text) { return parse_http_url(text).has_value(); }

std::optional<int64_t> time_claim(const nlohmann::json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {  // clamped: a cast of an out-of-range double is undefined
        const double d = it->get<double>();
        // 9.2e18 sits just under INT64_MAX (about 9.223e18), so every double that reaches the cast
        // below fits.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    // An unsigned value above INT64_MAX is clamped, so a huge exp still compares as far in the
    // future.
    if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    return it->get<int64_t>();
}
}  // namespace

std::expected<ProviderMetadata, std::string> parse_provider_metadata(std::string_view body) {
    // A blank or empty body stops here with the same message a parse failure would give.
    const size_t first = body.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || body[first] != '{') return std::unexpected("discovery body is not a JSON object");
    // A null callback and allow_exceptions=false make bad JSON come back as a discarded value
    // instead of throwing.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("discovery body is not a JSON object");
    ProviderMetadata m;
    auto issuer = text_member(doc, "issuer");
    auto authorization = text_member(doc, "authorization_endpoint");
    auto jwks = text_member(doc, "jwks_uri");
    // The issuer is only checked for presence; comparing it with the expected issuer is the
    // caller's step.
    if (!issuer) return std::unexpected("discovery document has no issuer");
    if (!authorization || !is_url(*authorization)) return std::unexpected("discovery document has no usable authorization_endpoint");
    if (!jwks || !is_url(*jwks)) return std::unexpected("discovery document has no usable jwks_uri");
    m.issuer = *issuer;
    m.authorization_endpoint = *authorization;
    m.jwks_uri = *jwks;
    // An absent token_endpoint is allowed, but a present one must parse as an http(s) address.
    if (auto token = text_member(doc, "token_endpoint")) {
        if (!is_url(*token)) return std::unexpected("discovery document has an unusable token_endpoint");
        m.token_endpoint = *token;
    }
    return m;
}

std::expected<std::string, std::string> random_token(size_t bytes) {
    // Unpadded base64url, as the 43 characters for 32 bytes in the header show; 16 bytes give 22
    // characters.
    std::string raw(bytes, '\0');
    // RAND_bytes returns 1 only on success.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        return std::unexpected("the system's random source failed");
    return base64url_encode(raw);
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For SHA-256, len receives 32, so the challenge has 43 characters.
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url_encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

std::expected<Pkce, std::string> make_pkce() {
    auto verifier = random_token(32);
    if (!verifier) return std::unexpected(verifier.error());
    Pkce p;
    // The challenge is computed before the verifier is moved out of the optional.
    p.challenge = pkce_challenge(*verifier);
    p.verifier = std::move(*verifier);
    return p;
}

std::string authorization_url(const AuthorizationRequest& r) {
    // form_encode_pairs escapes every value, so state, nonce or redirect_uri cannot break the
    // query.
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"},
        {"client_id", r.client_id},
        {"state", r.state},
        {"code_challenge", r.code_challenge},
        {"code_challenge_method", "S256"},
        {"redirect_uri", r.redirect_uri},
        {"scope", "openid profile email"},
        {"nonce", r.nonce},
    };
    if (r.reauthorize) query.emplace_back("prompt", "consent");
    std::string base = r.endpoint, fragment;
    // A fragment in the endpoint is split off and appended after the parameters, so they land in
    // the query and not in the fragment.
    if (const size_t hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    // For example, ".../auth" gets '?', ".../auth?x=1" gets '&', and ".../auth?" or
    // ".../auth?x=1&" gets nothing. An empty base takes the first branch, so back() is never
    // reached on it.
    const char joiner = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
    if (joiner) base += joiner;
    return base + form_encode_pairs(query) + fragment;
}

std::string token_request_body(std::string_view code, std::string_view verifier, std::string_view client_id,
                               std::string_view redirect_uri) {
    // No client secret is sent: the PKCE verifier proves that this client made the request, and
    // redirect_uri must repeat the one in the authorization address.
    return form_encode_pairs({{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"code_verifier", std::string(verifier)},
                              {"client_id", std::string(client_id)},
                              {"redirect_uri", std::string(redirect_uri)}});
}

std::expected<TokenAnswer, std::string> parse_token_answer(std::string_view body) {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("token answer is not a JSON object");
    auto access = text_member(doc, "access_token");
    if (!access) return std::unexpected("token answer has no access_token");
    // token_type must be present as a string, but its value is not kept.
    if (!text_member(doc, "token_type")) return std::unexpected("token answer has no token_type");
    TokenAnswer answer;
    answer.access_token = std::move(*access);
    // A null id_token counts as absent; any other non-string value is an error.
    if (auto it = doc.find("id_token"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected("token answer has an unreadable id_token");
        answer.id_token = it->get<std::string>();
    }
    return answer;
}

std::expected<VerifiedIdToken, std::string> verify_id_token(std::string_view token, const KeySet& keys,
                                                            const IdTokenCheck& check) {
    // The signature is checked before any claim is read, so no claim of an unsigned token is used.
    auto jws = parse_jws(token);
    if (!jws) return std::unexpected(jws.error());
    auto key = verify_jws(*jws, keys);
    if (!key) return std::unexpected(key.error());
    const nlohmann::json& claims = jws->payload;

    const auto iss = text_member(claims, "iss");
    if (!iss || *iss != check.issuer) return std::unexpected("ID token issuer differs: " + iss.value_or("(none)"));

    // aud may be a single string or an array; one matching string in the array is enough.
    bool audience_ok = false;
    if (auto aud = claims.find("aud"); aud != claims.end()) {
        if (aud->is_string()) audience_ok = aud->get<std::string>() == check.client_id;
        else if (aud->is_array())
            for (const auto& a : *aud) audience_ok |= a.is_string() && a.get<std::string>() == check.client_id;
    }
    if (!audience_ok) return std::unexpected("ID token audience does not contain the client");
    // azp is checked only when present.
    if (auto azp = text_member(claims, "azp"); azp && *azp != check.client_id)
        return std::unexpected("ID token azp names another client");

    if (!text_member(claims, "sub")) return std::unexpected("ID token has no subject");
    const auto exp = time_claim(claims, "exp");
    if (!exp) return std::unexpected("ID token has no expiry");
    // With now 1000 and leeway 60, exp 940 passes and exp 939 fails.
    if (check.now - check.leeway > *exp) return std::unexpected("ID token has expired");
    // Only the presence of iat is required; its value is not compared.
    if (!time_claim(claims, "iat")) return std::unexpected("ID token has no issue time");
    // With now 1000 and leeway 60, nbf 1060 passes and nbf 1061 fails.
    if (const auto nbf = time_claim(claims, "nbf"); nbf && check.now + check.leeway < *nbf)
        return std::unexpected("ID token is not valid yet");

    const auto nonce = text_member(claims, "nonce");
    if (!nonce) return std::unexpected("ID token has no nonce");
    if (*nonce != check.nonce) return std::unexpected("ID token nonce differs");

    // key points into `keys`, so it is valid only while that key set lives.
    return VerifiedIdToken{jws->alg, *key, claims};
}

}  // namespace harbelle::sso
