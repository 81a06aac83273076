/*
 * Verifies signed ID tokens with OpenSSL. It turns a JSON Web Key Set into OpenSSL public keys,
 * splits a compact JWS into its decoded header, payload and signature, checks the signature
 * against the keys that fit, and computes an access token's at_hash. kAlgs is the single table of
 * accepted algorithms: parse_jws refuses any name missing from it, and verify_jws and
 * access_token_hash take the digest, padding and key type from it. verify_jws returns a pointer
 * into the key set it was given.
 */
#include "sso/jose.hpp"

#include "sso/encoding.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace harbelle::sso {

namespace {

// kty and crv must match the key's JWK members. md is the digest used for verification and for
// at_hash. pss selects RSA-PSS instead of PKCS#1 v1.5, and ec_size is the byte length of each of r
// and s in a JWS ECDSA signature.
struct AlgInfo {
    std::string_view name;
    std::string_view kty;
    std::string_view crv;  // EC only
    const EVP_MD* (*md)();
    bool pss = false;
    size_t ec_size = 0;  // bytes of r and of s
};

// Only asymmetric algorithms are listed, so "none" and HMAC names fail find_alg. P-521 uses 66
// bytes because 521 bits round up to 66 bytes.
constexpr std::array<AlgInfo, 9> kAlgs = {{
    {"RS256", "RSA", "", EVP_sha256},
    {"RS384", "RSA", "", EVP_sha384},
    {"RS512", "RSA", "", EVP_sha512},
    {"PS256", "RSA", "", EVP_sha256, true},
    {"PS384", "RSA", "", EVP_sha384, true},
    {"PS512", "RSA", "", EVP_sha512, true},
    {"ES256", "EC", "P-256", EVP_sha256, false, 32},
    {"ES384", "EC", "P-384", EVP_sha384, false, 48},
    {"ES512", "EC", "P-521", EVP_sha512, false, 66},
}};

const AlgInfo* find_alg(std::string_view name) {
    for (const auto& a : kAlgs)
        if (a.name == name) return &a;
    return nullptr;
}

// Wraps an OpenSSL free function as a unique_ptr deleter, so each early return below releases what
// it allocated.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The EVP_PKEY is freed when the last Jwk sharing it is destroyed.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// nullopt when the member is absent, is not a string, or is not strict base64url.
std::optional<std::string> member_b64(const nlohmann::json& jwk, const char* name) {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) return std::nullopt;
    return base64url_decode(it->get<std::string>());
}

// A missing or non-string member reads as the empty string, which the callers treat as "not
// given".
std::string member_text(const nlohmann::json& jwk, const char* name) {
    auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Imports the built parameters as a public-key-only EVP_PKEY. The caller owns the returned key,
// and nullptr means failure.
EVP_PKEY* key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return key;
}

std::shared_ptr<EVP_PKEY> rsa_key(const nlohmann::json& jwk) {
    const auto n = member_b64(jwk, "n"), e = member_b64(jwk, "e");
    // Empty n or e are refused before BN_bin2bn, which would read them as zero.
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return nullptr;
    EVP_PKEY* key = key_from_params("RSA", bld.get());
    return key ? own(key) : nullptr;
}

std::shared_ptr<EVP_PKEY> ec_key(const nlohmann::json& jwk, const std::string& crv) {
    const char* group = nullptr;
    size_t size = 0;
    if (crv == "P-256") group = "prime256v1", size = 32;
    else if (crv == "P-384") group = "secp384r1", size = 48;
    else if (crv == "P-521") group = "secp521r1", size = 66;
    else return nullptr;
    const auto x = member_b64(jwk, "x"), y = member_b64(jwk, "y");
    // Each coordinate must have the curve's exact byte length, for example 32 for P-256; shorter,
    // unpadded values are refused.
    if (!x || !y || x->size() != size || y->size() != size) return nullptr;
    // Uncompressed SEC1 point: 0x04, then x, then y.
    const std::string point = "\x04" + *x + *y;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    EVP_PKEY* raw = key_from_params("EC", bld.get());
    if (!raw) return nullptr;
    auto key = own(raw);
    CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    // Importing alone does not prove the point lies on the curve; the public check does. On
    // failure the key is released through its shared_ptr.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;  // not a point of the curve
    return key;
}

// JWS carries r||s; OpenSSL verifies the DER form.
std::optional<std::string> ecdsa_der(std::string_view raw, size_t half) {
    // r and s each take exactly half; for example, ES256 uses 64 bytes, split into 32 and 32.
    if (raw.size() != 2 * half) return std::nullopt;
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are
    // freed here. BN_free accepts null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return std::nullopt;
    // i2d_ECDSA_SIG allocated the DER buffer; it is copied and then released with OPENSSL_free.
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool verify_with(const AlgInfo& alg, EVP_PKEY* key, std::string_view input, std::string_view signature) {
    std::string sig(signature);
    if (alg.kty == "EC") {
        auto der = ecdsa_der(signature, alg.ec_size);
        if (!der) return false;
        sig = std::move(*der);
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to md and is freed along with it, so it is not wrapped.
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
    // PSS uses a salt as long as the digest and MGF1 with that same digest.
    if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md()) != 1))
        return false;
    // RS algorithms set PKCS#1 v1.5 padding explicitly; EC keys need no padding setting.
    if (alg.kty == "RSA" && !alg.pss && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Decodes one segment and requires a JSON object. With allow_exceptions false, a parse error comes
// back as a discarded value instead of an exception.
std::optional<nlohmann::json> json_object(std::string_view b64) {
    auto bytes = base64url_decode(b64);
    if (!bytes) return std::nullopt;
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace

// Entries whose use is set to anything but "sig", whose kty is not RSA or EC, or whose key
// material cannot be imported are skipped. Only an entry that is not an object fails the whole
// set, and an empty result still counts as success.
std::expected<KeySet, std::string> parse_key_set(const nlohmann::json& document) {
    if (!document.is_object()) return std::unexpected("key set is not a JSON object");
    auto keys = document.find("keys");
    if (keys == document.end() || !keys->is_array()) return std::unexpected("key set has no keys list");
    KeySet out;
    for (const auto& jwk : *keys) {
        if (!jwk.is_object()) return std::unexpected("key set entry is not a JSON object");
        const std::string use = member_text(jwk, "use");
        if (!use.empty() && use != "sig") continue;
        Jwk key;
        key.kid = member_text(jwk, "kid");
        key.kty = member_text(jwk, "kty");
        key.alg = member_text(jwk, "alg");
        if (key.kty == "RSA") key.key = rsa_key(jwk);
        else if (key.kty == "EC") key.crv = member_text(jwk, "crv"), key.key = ec_key(jwk, key.crv);
        else continue;  // a kind this client does not verify with
        if (!key.key) continue;  // unusable material verifies nothing
        out.push_back(std::move(key));
    }
    return out;
}

std::expected<Jws, std::string> parse_jws(std::string_view compact) {
    const size_t dots = static_cast<size_t>(std::count(compact.begin(), compact.end(), '.'));
    // Four dots means the five-part JWE compact form. Exactly two dots are needed for three parts,
    // and an empty part then fails in decoding.
    if (dots == 4) return std::unexpected("encrypted ID tokens are not accepted");
    if (dots != 2) return std::unexpected("ID token is not a compact JWS");
    const size_t first = compact.find('.'), second = compact.find('.', first + 1);
    Jws jws;
    auto header = json_object(compact.substr(0, first));
    if (!header) return std::unexpected("ID token header is not readable");
    auto payload = json_object(compact.substr(first + 1, second - first - 1));
    if (!payload) return std::unexpected("ID token payload is not readable");
    auto signature = base64url_decode(compact.substr(second + 1));
    if (!signature || signature->empty()) return std::unexpected("ID token signature is not readable");
    // A token that names enc or crit is refused even when it has three parts; no critical header
    // is understood here.
    if (header->contains("enc")) return std::unexpected("encrypted ID tokens are not accepted");
    if (header->contains("crit")) return std::unexpected("ID token names critical headers");
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return std::unexpected("ID token header has no alg");
    jws.alg = alg->get<std::string>();
    if (!find_alg(jws.alg)) return std::unexpected("ID token algorithm not supported: " + jws.alg);
    // The signing input is the first two segments exactly as received, joined by their dot, and is
    // never re-encoded.
    jws.signing_input = std::string(compact.substr(0, second));
    jws.signature = std::move(*signature);
    jws.header = std::move(*header);
    jws.payload = std::move(*payload);
    return jws;
}

std::expected<const Jwk*, std::string> verify_jws(const Jws& jws, const KeySet& keys) {
    const AlgInfo* alg = find_alg(jws.alg);
    if (!alg) return std::unexpected("ID token algorithm not supported: " + jws.alg);
    auto kid_it = jws.header.find("kid");
    const bool has_kid = kid_it != jws.header.end() && kid_it->is_string();
    const std::string kid = has_kid ? kid_it->get<std::string>() : std::string();
    bool candidate = false;
    for (const auto& key : keys) {
        // A key fits when its kty matches, its alg is empty or equal, its curve matches for EC,
        // and its kid equals the header's kid when the header has one. Fitting keys are tried in
        // set order, and the first that verifies wins.
        if (key.kty != alg->kty || (!key.alg.empty() && key.alg != alg->name)) continue;
        if (alg->kty == "EC" && key.crv != alg->crv) continue;
        if (has_kid && key.kid != kid) continue;
        candidate = true;
        if (verify_with(*alg, key.key.get(), jws.signing_input, jws.signature)) return &key;
    }
    // The two errors separate "no key fits" from "keys fit but none verifies the signature".
    if (!candidate) return std::unexpected("no key of the key set fits the ID token");
    return std::unexpected("ID token signature does not verify");
}

std::expected<std::string, std::string> access_token_hash(std::string_view alg_name, std::string_view access_token) {
    const AlgInfo* alg = find_alg(alg_name);
    if (!alg) return std::unexpected("no hash for algorithm " + std::string(alg_name));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(access_token.data(), access_token.size(), digest, &len, alg->md(), nullptr) != 1)
        return std::unexpected("access token hash failed");
    // at_hash is the left half of the digest, base64url-encoded; for example, SHA-256 gives 32
    // bytes, of which 16 are encoded as 22 characters.
    return base64url_encode(std::string_view(reinterpret_cast<char*>(digest), len / 2));
}

}  // namespace harbelle::sso
