/*
 * Tests the token primitives of the sign-in: strict base64url, ID token verification against a key
 * set parsed from a JWKS, claim checks, key set filtering, the access token hash, PKCE, and the
 * authorization address. Shared test keys sign claim sets built by the helpers below. The default
 * claims satisfy kCheck, so each case changes exactly one thing and expects refusal or acceptance.
 * Each test sets the check's current time from the wall clock before verifying.
 */
#include "sso/encoding.hpp"
#include "sso/jose.hpp"
#include "sso/oidc.hpp"
#include "test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace harbelle;
using harbelle::testing::shared_test_key;

namespace {
// Wall-clock seconds since the epoch, used both for iat/exp and for the check's current time.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wraps the given JWKs as {"keys": [...]}; value() throws on a parse failure, which fails the
// test.
sso::KeySet key_set(std::initializer_list<nlohmann::json> jwks) {
    return sso::parse_key_set({{"keys", nlohmann::json::array_t(jwks)}}).value();
}

// Claims that pass kCheck: same issuer, audience and nonce, and an expiry 300 s after issue.
nlohmann::json claims(int64_t now) {
    return {{"iss", "https://idp.test"}, {"sub", "u-1"}, {"aud", "client-1"},
            {"iat", now},                {"exp", now + 300}, {"nonce", "n-1"}};
}

// The current time is 0 here and set per test. With 60 as the last field, ClaimsAndTokenShapes
// expects an expiry 30 s past to pass and 120 s past to fail.
const sso::IdTokenCheck kCheck{"https://idp.test", "client-1", "n-1", 0, 60};
}  // namespace

// "abcde" is refused because 5 characters leave a remainder of 1 modulo 4, which no whole number
// of bytes encodes.
TEST(SsoJose, Base64UrlRoundTripAndStrictness) {
    EXPECT_EQ(sso::base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(sso::base64url_decode("-_8"), std::optional<std::string>("\xfb\xff"));
    EXPECT_FALSE(sso::base64url_decode("-_9"));   // stray low bits
    EXPECT_FALSE(sso::base64url_decode("ab=="));  // padding
    EXPECT_FALSE(sso::base64url_decode("a+b/"));  // the other alphabet
    EXPECT_FALSE(sso::base64url_decode("abcde"));
}

// Every supported algorithm verifies its own signature and refuses a forged
// one, and a key of the set that does not fit is never tried.
TEST(SsoJose, SignaturesOfEverySupportedAlgorithm) {
    for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"}) {
        SCOPED_TRACE(alg);
        const auto& key = shared_test_key(alg, "k1");
        const auto& other = shared_test_key(alg, "k2");
        const sso::KeySet keys = key_set({key.public_jwk(), other.public_jwk()});
        // Both keys of the same algorithm must survive parsing, so a wrong pick between them would
        // show.
        ASSERT_EQ(keys.size(), 2u);
        const auto now = now_seconds();
        sso::IdTokenCheck check = kCheck;
        check.now = now;

        auto good = sso::verify_id_token(key.sign(claims(now)), keys, check);
        ASSERT_TRUE(good) << good.error();
        // The result reports the algorithm and the key that verified the token, here k1.
        EXPECT_EQ(good->alg, alg);
        EXPECT_EQ(good->key->kid, "k1");

        // Signed by k2 but naming k1: refused.
        auto impostor = other;
        // The header now names k1 while the signature is k2's; the refusal shows that a named kid
        // limits the search to that key, even though k2 is in the set.
        impostor.kid = "k1";
        EXPECT_FALSE(sso::verify_id_token(impostor.sign(claims(now)), keys, check));
        // Without a kid the key that fits is found.
        EXPECT_TRUE(sso::verify_id_token(other.sign(claims(now), {{"kid", nullptr}}), keys, check));
        // A payload changed after signing.
        std::string token = key.sign(claims(now));
        const size_t dot = token.find('.');
        auto changed = claims(now);
        changed["sub"] = "u-2";
        // Keeps the header and its dot, swaps in the re-encoded changed claims, and keeps the
        // signature from the last dot on, so only the payload differs.
        token = token.substr(0, dot + 1) + sso::base64url_encode(changed.dump()) + token.substr(token.rfind('.'));
        EXPECT_FALSE(sso::verify_id_token(token, keys, check));
    }
}

TEST(SsoJose, ClaimsAndTokenShapes) {
    const auto& key = shared_test_key("ES256", "k1");
    const sso::KeySet keys = key_set({key.public_jwk()});
    const auto now = now_seconds();
    sso::IdTokenCheck check = kCheck;
    check.now = now;
    // Builds a token with one claim replaced, or removed when the value is null.
    auto with = [&](const char* name, nlohmann::json value) {
        auto c = claims(now);
        if (value.is_null()) c.erase(name);
        else c[name] = value;
        return key.sign(c);
    };
    struct Case {
        std::string token;
        bool ok;
        const char* what;
    };
    const Case cases[] = {
        {with("aud", nlohmann::json::array({"x", "client-1"})), true, "audience list holding the client"},
        {with("exp", now - 30), true, "expired within the clock tolerance"},
        {with("exp", now - 120), false, "expired"},
        {with("exp", nullptr), false, "no expiry"},
        {with("exp", 1e300), true, "expiry beyond any clock"},
        {with("exp", -1e300), false, "expiry before any clock"},
        {with("exp", "soon"), false, "expiry as text"},
        {with("iss", "https://idp.test/"), false, "issuer with a trailing slash"},
        {with("aud", "client-2"), false, "other audience"},
        {with("aud", nlohmann::json::array({"x"})), false, "audience list without the client"},
        {with("azp", "client-2"), false, "authorised party is another client"},
        {with("nonce", "n-2"), false, "other nonce"},
        {with("nonce", nullptr), false, "no nonce"},
        {with("nbf", now + 600), false, "not valid yet"},
        {"eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ.a.b.c.d", false, "encrypted (five parts)"},
        {key.sign(claims(now), {{"alg", "none"}}), false, "alg none"},
        {key.sign(claims(now), {{"alg", "HS256"}}), false, "symmetric alg"},
        {key.sign(claims(now), {{"crit", {"exp"}}}), false, "critical header"},
        {key.sign(claims(now), {{"enc", "A256GCM"}}), false, "encryption header"},
        {"not-a-token", false, "not a JWS"},
    };
    // Only acceptance is compared; the row's description is printed on a mismatch.
    for (const auto& c : cases) EXPECT_EQ(sso::verify_id_token(c.token, keys, check).has_value(), c.ok) << c.what;
}

TEST(SsoJose, KeySetParsing) {
    const auto rsa = shared_test_key("RS256", "k1").public_jwk();
    auto ec = shared_test_key("ES256", "k1").public_jwk();
    auto off_curve = ec;
    // y becomes 32 bytes of 0x01, the right length for a P-256 coordinate, so only a curve check
    // can reject the key.
    off_curve["y"] = sso::base64url_encode(std::string(32, '\x01'));
    auto encryption = rsa;
    encryption["use"] = "enc";
    const auto parsed = sso::parse_key_set(
        {{"keys", {rsa, ec, off_curve, encryption, {{"kty", "oct"}, {"k", "AAAA"}}, {{"kty", "OKP"}, {"crv", "Ed25519"}}}}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);  // the point off the curve, the encryption key and the other kinds are skipped
    // A "keys" value that is not an array, or a top-level array, fails the whole parse instead of
    // giving an empty set.
    EXPECT_FALSE(sso::parse_key_set({{"keys", "none"}}));
    EXPECT_FALSE(sso::parse_key_set(nlohmann::json::array()));
}

TEST(SsoJose, AccessTokenHash) {
    // Left half of SHA-256, base64url (worked out apart with the openssl tool).
    EXPECT_EQ(sso::access_token_hash("RS256", "jHmMPgMWWB9DoZtY2grCgRnlJsQf3SAsw42nfMtZ_lV").value(),
              "GkjNhrZfqoHFCPsxDgyYIQ");
    // The hash follows the algorithm: half of SHA-384 is 24 bytes, 32 characters.
    EXPECT_EQ(sso::access_token_hash("ES384", "token")->size(), 32u);
    // Half of SHA-512 is 32 bytes, which takes 43 unpadded base64url characters (32 × 4 / 3
    // rounded up).
    EXPECT_EQ(sso::access_token_hash("PS512", "token")->size(), 43u);
    // A symmetric algorithm has no hash here.
    EXPECT_FALSE(sso::access_token_hash("HS256", "token"));
}

TEST(SsoJose, PkceAndAuthorizationAddress) {
    // 43 characters is the unpadded base64url length of 32 bytes; a second call must give a
    // different verifier.
    auto pkce = sso::make_pkce().value();
    EXPECT_EQ(pkce.verifier.size(), 43u);
    EXPECT_NE(sso::make_pkce().value().verifier, pkce.verifier);
    // RFC 7636, appendix B.
    EXPECT_EQ(sso::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    // The fields are endpoint, client id, redirect, state, nonce, challenge and reauthorize. The
    // endpoint's own query is kept as written and the parameters follow with "&". Values are
    // form-encoded, so a space becomes "+" and ":" and "/" are escaped, and the order is fixed
    // with the nonce last.
    sso::AuthorizationRequest request{"https://idp.test/authorize?tenant=a b", "client 1", "http://127.0.0.1:5/cb",
                                      "st", "no", "ch", false};
    EXPECT_EQ(sso::authorization_url(request),
              "https://idp.test/authorize?tenant=a b&response_type=code&client_id=client+1&state=st&code_challenge=ch"
              "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&scope=openid+profile+email"
              "&nonce=no");
    // Reauthorizing appends prompt=consent after the nonce.
    request.reauthorize = true;
    EXPECT_TRUE(sso::authorization_url(request).ends_with("&nonce=no&prompt=consent"));
}
