/*
 * Provides the byte-level encoders the sign-in uses: unpadded base64url in both directions, form
 * encoding and decoding, repair of invalid UTF-8, and splitting on Unicode white space. The
 * private helpers map characters to values and walk UTF-8. utf8_sequence validates one sequence
 * and reports how many bytes a replacement covers; utf8_lossy (and so form_decode) and
 * split_whitespace both use it. code_point turns a validated sequence into a scalar value for the
 * white-space test. Every function is pure and keeps no state.
 */
#include "sso/encoding.hpp"

#include <array>
#include <cstdint>

namespace harbelle::sso {

namespace {
// The index is the 6-bit value; this table and b64url_value below must stay inverse to each other.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// U+FFFD, the replacement character, in its UTF-8 form.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that form_encode copies literally; the space becomes '+', and every other byte becomes
// %XX.
bool unreserved_in_form(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; `bad`
// then holds how many bytes the replacement stands for (maximal subpart).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b < 0x80) return 1;
    size_t need = 0;
    // lo and hi bound only the first continuation byte; they exclude overlong forms (E0, F0),
    // UTF-16 surrogates (ED) and values above U+10FFFF (F4). Lead bytes C0, C1, F5 to FF and bare
    // continuation bytes reach the final else and are replaced one byte at a time.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (size_t k = 1; k <= need; ++k) {
        // A truncated sequence is replaced as one unit covering the k bytes seen so far; for
        // example, E2 82 at the end of the input gives bad = 2 and a single U+FFFD.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The wrong byte is not consumed: bad = k covers the lead byte and the good continuations
        // before it, so the wrong byte starts the next scan. For example, E2 41 gives one U+FFFD,
        // then 'A'.
        if (c < l || c > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Expects a sequence already accepted by utf8_sequence. The length decides how many lead bits are
// kept (5, 4 or 3), and each continuation byte adds 6 bits. For example, E3 80 80 gives 0x3 << 12
// = U+3000.
uint32_t code_point(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1) return b0;
    uint32_t cp = seq.size() == 2 ? (b0 & 0x1F) : seq.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    return cp;
}

// Exactly the code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // The unpadded length is ceil(4n/3); for example, 5 bytes reserve 7 characters, 4 for the full
    // group and 3 for the 2-byte tail.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += kB64Url[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // A 1-byte tail yields 2 characters and a 2-byte tail yields 3, with no '=' padding; the
    // unused low bits are zero.
    if (rest == 1) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A length of 4k+1 leaves only 6 bits, too few for a byte, so no encoding has that length.
    // Lengths 4k+2 and 4k+3 end in 1 and 2 bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The leftover bits must be zero so each byte string has exactly one accepted encoding; for
    // example, "QQ" decodes to "A" but "QR" is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Works byte by byte with upper-case hex, so one multi-byte UTF-8 character produces
        // several %XX escapes.
        if (unreserved_in_form(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Pairs are joined in the given order; duplicate names are kept as they are.
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 1;
        const size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) {
            out += kReplacement;
            // bad is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = std::string_view::npos;
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 1;
        size_t len = utf8_sequence(text, i, bad);
        // Bytes that do not form valid UTF-8 count as one non-space unit, so the loop still
        // advances.
        if (len == 0) len = bad;  // not expected: the text is valid UTF-8
        const bool space = is_unicode_space(code_point(text.substr(i, len)));
        // start holds the first byte of the current piece, or npos between pieces, so runs of
        // spaces and leading or trailing spaces never produce an empty piece. The pieces are views
        // into text and must not outlive it.
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace harbelle::sso
