/*
 * Checks minisign signatures with libsodium. Keys and signature files arrive as base64 of their
 * whole text. That text is decoded and split into lines, and the binary lines are decoded again
 * and checked by size and algorithm tag. A signature passes only when its key id matches, the
 * Ed25519 signature fits the data (or the data's BLAKE2b-512 digest for "ED"), and the global
 * signature fits the signature plus the trusted comment.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace harbelle {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
    static std::once_flag once;
    // call_once keeps sodium_init to a single run even when several threads verify at once.
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable randomness: nothing can be verified safely
    });
}

std::optional<std::string> decode_base64(std::string_view text) {
    init_sodium();
    // Decoded bytes never outnumber the base64 text, so text.size() always suffices before the
    // buffer is trimmed to len. Spaces, tabs and line breaks inside the text are skipped.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final newline adds no empty line, and empty text gives no lines at all, which the callers'
    // line-count checks then reject.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::unexpected<std::string> bad_signature(std::string_view why) {
    return std::unexpected("signature verification failed: " + std::string(why));
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded) {
    const auto text = decode_base64(encoded);
    if (!text) return std::unexpected("invalid public key: not base64");
    const auto lines = split_lines(*text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected("invalid public key: expected a comment line and a key line");
    const auto raw = decode_base64(lines[1]);
    // The key line must be 42 bytes: the tag "Ed", an 8-byte key id at offset 2 and the 32-byte
    // key at offset 10.
    if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return std::unexpected("invalid public key: unsupported key line");
    MinisignPublicKey key;
    std::copy_n(bytes(*raw) + 2, 8, key.key_id.begin());
    std::copy_n(bytes(*raw) + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view encoded_signature,
                                                 const MinisignPublicKey& key) {
    init_sodium();
    const auto text = decode_base64(encoded_signature);
    if (!text) return bad_signature("the signature is not base64");
    const auto lines = split_lines(*text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad_signature("malformed signature file");
    const auto sig_line = decode_base64(lines[1]);
    // 74 bytes: a two-byte algorithm tag, an 8-byte key id and a 64-byte signature.
    if (!sig_line || sig_line->size() != 2 + 8 + crypto_sign_BYTES) return bad_signature("malformed signature line");
    const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return bad_signature("unsupported signature algorithm");
    // Checked before any signature math, which gives a separate message for a file signed with
    // another key.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes(*sig_line) + 2))
        return bad_signature("the signature was made with another key");
    const unsigned char* sig = bytes(*sig_line) + 10;

    int rc;
    if (algorithm == "ED") {
        // "ED" signs the unkeyed 64-byte BLAKE2b digest of the data, so the digest is what gets
        // verified.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
    }
    if (rc != 0) return bad_signature("the package does not match its signature");

    // The trusted comment is signed together with the signature itself.
    const std::string_view trusted = lines[2].substr(kTrusted.size());
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return bad_signature("malformed global signature");
    // kTrusted ends with a space, so "trusted comment: v1" yields "v1". The global signature
    // covers the 64 signature bytes followed by that text, so an altered comment fails here.
    std::string signed_text(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    signed_text += trusted;
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_text), signed_text.size(), key.key.data()) != 0)
        return bad_signature("the trusted comment does not match its global signature");
    return {};
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view encoded_signature,
                                                 std::string_view encoded_public_key) {
    auto key = parse_minisign_public_key(encoded_public_key);
    // Wrapping key errors keeps every failure text containing "signature".
    if (!key) return bad_signature(key.error());
    return verify_minisign(data, encoded_signature, *key);
}

}  // namespace harbelle
