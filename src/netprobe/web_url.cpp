/*
 * Parses absolute URL text into a WebUrl with the WHATWG steps the probes need, then turns it into
 * a ProbeTarget. parse_web_url strips the input and reads the scheme. It cuts off the fragment and
 * query, then splits an authority into host and port for file URLs, special URLs and "//" URLs;
 * any other URL keeps only its scheme and query. Host text goes through percent-decoding,
 * libidn2's IDNA conversion, forbidden-character checks and canonical IPv4 or IPv6 forms. Path
 * text has its dot segments resolved and each segment percent-encoded. probe_target keeps only
 * URLs with a non-empty host and derives the port and request target.
 */
#include "netprobe/web_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace harbelle::netprobe {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Valid only after is_digit or is_hex has accepted the character: 'F' lowers to 'f' and gives 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Special schemes get IDNA host parsing, backslash read as slash, any number of slashes before the
// host, and a non-empty path.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// File and non-special schemes have no default port; the result is used to drop an explicit
// default port and to fill in ProbeTarget's port.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string strip_input(std::string_view in) {
    size_t begin = 0, end = in.size();
    while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i)
        if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
    return out;
}

enum class EncodeSet { C0, Query, SpecialQuery, Path };

// Each set widens the one before: C0 encodes only controls and bytes above 0x7E (DEL and every
// UTF-8 byte); Query adds space, '"', '#', '<' and '>'; SpecialQuery adds '\''; Path adds '?',
// '^', '`', '{' and '}'.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    if (set == EncodeSet::Path) return c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    return false;
}

std::string percent_encode(std::string_view in, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (needs_encoding(c, set)) {
            out += '%';
            // The high nibble comes first, in upper-case hex, so byte 0xC3 becomes "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Only a '%' followed by two hex digits decodes ("a%41b" gives "aAb"); anything else, such
        // as "%zz", is copied unchanged.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Applied directly to the opaque hosts of non-special URLs, where '%' and controls are still
// allowed.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) {
    // This check runs after percent-decoding and IDNA, so an encoded "%2F" that decodes to '/' is
    // rejected as well.
    return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// There is always at least one part and empty pieces are kept: "" gives {""}, "a." gives {"a", ""}
// and "a..b" gives {"a", "", "b"}.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal. Values are capped so that
// oversized parts stay oversized without overflowing.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    // A "0x" prefix reads hexadecimal, and a bare "0x" is 0 because no digits are left; a leading
    // '0' with more after it reads octal, so "010" is 8, while a lone "0" stays decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // The cap stays above every legal value (at most 2^32), so an oversized part is still
        // rejected later and very long digit strings cannot wrap around.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
    }
    return value;
}

// Decides whether a special host must be an IPv4 address. "example.123" ends in a number and is
// rejected by parse_ipv4; "1.2.3.4." is judged by "4" because one trailing empty label is ignored.
bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The compressed form: the longest run of two or more zero pieces becomes "::".
std::optional<std::string> parse_ipv6(const std::string& text) {
    unsigned char bytes[16];
    // inet_pton does the validation; the text is what stood between the brackets.
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
    std::array<uint16_t, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // best_len starts at 1, so only runs of two or more zero pieces qualify, and with the strict
    // '>' the first of two equal runs wins.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A run at the start writes "::"; elsewhere the previous piece already wrote its ':',
            // so one more is enough. For example, 1,0,0,0,0,0,0,2 serializes as "[1::2]" and 1
            // followed by seven zeros as "[1::]".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        bool started = false;
        // Leading zeros of a piece are dropped, but the last digit is always written, so a zero
        // piece prints "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (pieces[i] >> shift) & 15;
            if (digit || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Text that is all ASCII and has no label starting with "xn--" is only lower-cased; anything
    // else goes through libidn2 with NFC input and non-transitional mapping, and an error or an
    // empty result rejects the host.
    bool plain = true;
    for (unsigned char c : domain) plain &= c < 0x80;
    for (auto label : split(domain, '.'))
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
            plain = false;
    if (plain) {
        std::string out = domain;
        for (auto& c : out) c = lower(c);
        return out;
    }
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    std::string out = ascii;
    idn2_free(ascii);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    // Text in brackets is parsed as IPv6; a lone "[" or a missing closing "]" fails.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(std::string(input.substr(1, input.size() - 2)));
    }
    // Non-special hosts are opaque: forbidden characters reject them, case is kept, and controls
    // and non-ASCII bytes are percent-encoded.
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return std::nullopt;
        return percent_encode(input, EncodeSet::C0);
    }
    // The order matters: decode first, then IDNA, then forbidden characters on the ASCII form, and
    // only then the IPv4 test.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Encoded dots count in any case, so ".%2E" and "%2E%2e" are both "..".
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Dot segments resolved; each segment percent-encoded.
std::string parse_path(std::string_view text, bool special) {
    // The first character is dropped as the leading slash. For example, "/a/./b/../c" resolves to
    // "/a/c", "/a/.." ends as "/" because a trailing dot segment leaves an empty segment, and ".."
    // on an empty stack is ignored.
    std::vector<std::string> segments;
    if (!text.empty()) {
        const auto parts = split(text.substr(1), '/');
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            if (is_double_dot(parts[i])) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(parts[i])) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(percent_encode(parts[i], EncodeSet::Path));
            }
        }
    }
    if (segments.empty() && special) segments.emplace_back();
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view raw) {
    const std::string input = strip_input(raw);
    WebUrl url;

    // Scheme.
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    size_t i = 0;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        ++i;
    if (i == input.size() || input[i] != ':') return std::nullopt;
    for (size_t k = 0; k < i; ++k) url.scheme += lower(input[k]);
    url.special = is_special(url.scheme);
    std::string rest = input.substr(i + 1);

    // The fragment is never used; the query ends the path.
    rest = rest.substr(0, rest.find('#'));
    if (const auto q = rest.find('?'); q != std::string::npos) {
        // The query is encoded without decoding it first. An empty "?" still sets query to an
        // empty string, and probe_target then appends "?".
        url.query = percent_encode(std::string_view(rest).substr(q + 1),
                                   url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest.resize(q);
    }
    // Before the query, a backslash is a slash in special URLs.
    if (url.special)
        for (auto& c : rest)
            if (c == '\\') c = '/';

    std::string_view authority;
    std::string_view path = rest;
    if (url.scheme == "file") {
        if (path.substr(0, 2) == "//") {
            path.remove_prefix(2);
            const auto end = path.find('/');
            authority = path.substr(0, end);
            path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
            if (authority.empty() || authority == "localhost") {
                url.host = "";
            } else {
                url.host = parse_host(authority, true);
                if (!url.host) return std::nullopt;
                if (*url.host == "localhost") url.host = "";
            }
        } else {
            url.host = "";
        }
        url.path = parse_path(path, true);
        return url;
    }
    if (url.special) {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    } else if (path.substr(0, 2) == "//") {
        path.remove_prefix(2);
    } else {
        // An opaque or host-less path: no host.
        return url;
    }
    const auto end = path.find('/');
    authority = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);

    // The host follows the last "@"; credentials are never used.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // A colon inside brackets belongs to the IPv6 host: in "[::1]:8080" the port colon is the one
    // at index 5.
    for (size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        else if (authority[k] == ']') in_brackets = false;
        else if (authority[k] == ':' && !in_brackets) { colon = k; break; }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (url.special || colon != std::string_view::npos)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
            if (port > 65535) return std::nullopt;
        }
        if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
    }
    url.host = host_text.empty() ? std::string() : parse_host(host_text, url.special);
    if (!url.host) return std::nullopt;
    url.path = parse_path(path, url.special);
    return url;
}

std::optional<ProbeTarget> probe_target(std::string_view text) {
    auto url = parse_web_url(text);
    // This rejects file URLs without a host and non-special URLs without an authority.
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    ProbeTarget t;
    t.host = *url->host;
    t.name = t.host;
    if (t.name.size() >= 2 && t.name.front() == '[' && t.name.back() == ']') t.name = t.name.substr(1, t.name.size() - 2);
    t.port = url->port.value_or(default_port(url->scheme).value_or(443));
    t.target = url->path;
    if (url->query) t.target += "?" + *url->query;
    // Only https turns TLS on; "wss" does not.
    t.tls = url->scheme == "https";
    return t;
}

}  // namespace harbelle::netprobe
