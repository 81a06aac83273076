/*
 * Makes signing keys with OpenSSL, caches them per algorithm and kid, exports their public halves
 * as JWKs and signs compact JWS tokens. The algorithm name drives every choice: an "ES" prefix
 * selects an EC curve and coordinate size, any other name an RSA 2048 key, the suffix picks the
 * digest, and "PS" adds PSS padding. Keys are held by shared_ptr with EVP_PKEY_free, so copies of
 * a TestKey share one key.
 */
#include "test_keys.hpp"

#include "sso/encoding.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace harbelle::testing {

namespace {
// Example: "PS256" ends in neither "384" nor "512", so it gets SHA-256.
const EVP_MD* digest_for(const std::string& alg) {
    if (alg.ends_with("384")) return EVP_sha384();
    if (alg.ends_with("512")) return EVP_sha512();
    return EVP_sha256();
}

// With pad 0 the number is written big-endian at its minimal length; otherwise it is left-padded
// with zeros to pad bytes.
std::string bn_bytes(EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter missing");
    std::string out(pad ? pad : BN_num_bytes(bn), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

// Byte lengths of one curve coordinate: P-521 has 521 bits, rounded up to 66 bytes; any name but
// ES256 or ES384 maps to P-521.
int ec_size(const std::string& alg) { return alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66; }
const char* ec_curve(const std::string& alg) { return alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521"; }
}  // namespace

TestKey make_test_key(const std::string& alg, const std::string& kid) {
    EVP_PKEY* key = nullptr;
    if (alg.starts_with("ES")) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ec_curve(alg));
    else key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (!key) throw std::runtime_error("key generation failed");
    return TestKey{kid, alg, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

// Keys are found by "alg/kid"; std::map never moves its nodes and nothing is erased, so returned
// references stay valid for the whole run.
const TestKey& shared_test_key(const std::string& alg, const std::string& kid) {
    static std::mutex mutex;
    static std::map<std::string, TestKey> keys;
    std::lock_guard lock(mutex);
    auto it = keys.find(alg + "/" + kid);
    // Generation runs under the lock, so concurrent first requests make the key only once.
    if (it == keys.end()) it = keys.emplace(alg + "/" + kid, make_test_key(alg, kid)).first;
    return it->second;
}

nlohmann::json TestKey::public_jwk() const {
    nlohmann::json jwk = {{"kid", kid}, {"use", "sig"}, {"alg", alg}};
    if (alg.starts_with("ES")) {
        jwk["kty"] = "EC";
        jwk["crv"] = ec_curve(alg);
        // EC coordinates are padded to the full curve size, while RSA n and e below keep their
        // minimal length.
        jwk["x"] = sso::base64url_encode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, ec_size(alg)));
        jwk["y"] = sso::base64url_encode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, ec_size(alg)));
    } else {
        jwk["kty"] = "RSA";
        jwk["n"] = sso::base64url_encode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_N));
        jwk["e"] = sso::base64url_encode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_E));
    }
    return jwk;
}

std::string TestKey::sign(const nlohmann::json& payload, const nlohmann::json& extra_header) const {
    nlohmann::json header = {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
    // update lets extra_header replace alg, kid or typ as well as add fields.
    header.update(extra_header);
    const std::string input =
        sso::base64url_encode(header.dump()) + "." + sso::base64url_encode(payload.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(md, &pctx, digest_for(alg), nullptr, key.get());
    if (alg.starts_with("PS")) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    // The first call with a null buffer only asks for the largest signature size; the second
    // writes it and sets len to the actual length.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    if (alg.starts_with("ES")) {  // DER to the JWS form r||s
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        const int size = ec_size(alg);
        // Example: ES256 gives r and s of 32 bytes each, left-padded, so the signature is always
        // 64 bytes.
        std::string raw(2 * size, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(raw.data()), size);
        BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(raw.data()) + size, size);
        ECDSA_SIG_free(ecdsa);
        sig = raw;
    }
    return input + "." + sso::base64url_encode(sig);
}

}  // namespace harbelle::testing
