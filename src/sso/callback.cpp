/*
 * Parses the request target of the local SSO redirect (e.g. "/cb?code=..&state=..") as an http URL
 * and picks code, state and error from its query. parse_callback_target puts a fixed loopback
 * origin in front, accepts only the path "/cb" after dot-segment removal, and form-decodes each
 * pair. check_callback then requires state to equal the expected value. The sso helpers check the
 * host: bracketed text is only character-checked, while other hosts are percent-decoded,
 * lower-cased, screened for forbidden characters and, when they end in a number, rewritten as
 * dotted IPv4.
 */
#include "sso/callback.hpp"

#include "sso/encoding.hpp"

#include <cstdint>
#include <vector>

namespace harbelle {

namespace sso {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only "%XX" decoding, as the host parser does before its checks.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two hex digits follow it; otherwise it is copied as is, e.g.
        // "a%2" stays "a%2".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // Examples: "0x1F" gives 31, "017" gives 15, and a lone "0" stays decimal 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare prefix counts as zero, e.g. "0x" or "00" gives 0.
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Rejects digits the radix cannot hold, e.g. "09" as octal gives nullopt.
        if (d >= radix) return std::nullopt;
        v = v * radix + d;
        if (v > (1ull << 40)) v = 1ull << 40;  // too big for any address; stays too big
    }
    return v;
}

// Keeps empty pieces ("a..b" gives "a", "", "b"; "" gives one empty piece), so the result is never
// empty and back() is always valid.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Ignoring one trailing dot, the host is IPv4 when its last label is all decimal digits or parses
// as a 0x or octal number, e.g. "example.0x10" and "1.2.3.4." qualify, "a.b" does not.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last one fills the remaining bytes, so it must be below 2^(8*(5-n)), e.g. 3
    // parts allow up to 65535.
    const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    // Bracketed hosts accept only hex digits, colons and dots, and are kept lower-cased with their
    // brackets but otherwise unparsed.
    if (raw.front() == '[') {
        if (raw.back() != ']' || raw.size() < 3) return std::nullopt;
        for (char c : raw.substr(1, raw.size() - 2))
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        return lower_ascii(raw);
    }
    // Decoding happens before the checks, so "%2F" becomes '/' and is rejected, and a "%" that is
    // still present afterwards is forbidden too.
    const std::string host = lower_ascii(percent_decode(raw));
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host) {
        const bool forbidden = c <= 0x20 || c == 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
                               c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
                               c == '%';
        if (forbidden) return std::nullopt;
    }
    if (ends_in_number(host)) return ipv4_host(host);
    return host;
}

// Dot segments are also matched in percent-encoded form, case-insensitively, e.g. ".%2E" counts as
// "..".
bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
    const std::string l = lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Bytes outside printable ASCII and the listed punctuation become upper-case %XX, e.g. a space
// becomes "%20".
std::string encode_path_char(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool encode = c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
                        c == '?' || c == '`' || c == '{' || c == '}';
    if (!encode) return std::string(1, static_cast<char>(c));
    return std::string{'%', kHex[c >> 4], kHex[c & 15]};
}

// Splits on '/' and '\\', drops "." segments, and lets ".." remove the previous segment but never
// climb above the root. A dot segment at the end leaves an empty last segment, e.g. "a/b/.." gives
// "/a/", "a/.." gives "/", and "a/b/../c" gives "/a/c".
std::string parse_path(std::string_view input) {
    std::vector<std::string> segments;
    std::string buffer;
    for (size_t i = 0; i <= input.size(); ++i) {
        const bool end = i == input.size();
        const char c = end ? '\0' : input[i];
        if (end || c == '/' || c == '\\') {
            if (double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
        } else {
            buffer += encode_path_char(static_cast<unsigned char>(c));
        }
    }
    std::string path;
    for (const auto& s : segments) path += "/" + s;
    return path.empty() ? "/" : path;
}
}  // namespace

// Accepts only http and https. Any run of slashes or backslashes after the scheme is skipped, and
// userinfo up to the last '@' is dropped. The port must be all digits up to 65535 but is then
// discarded, and the fragment is cut off.
std::optional<HttpUrlParts> parse_http_url(std::string_view url) {
    // Leading and trailing C0 controls and spaces go, and every tab and newline.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string input;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    std::string_view rest = input;
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower_ascii(rest.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    const size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host_text = authority, port_text;
    // Only a colon after the last ']' starts a port, so "[::1]:8080" splits into "[::1]" and
    // "8080" while the colons inside the brackets stay.
    const size_t bracket = authority.rfind(']');
    const size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    // An empty port passes, e.g. "host:" leaves host "host".
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!port_text.empty()) {
        uint32_t port = 0;
        for (char c : port_text) {
            port = port * 10 + static_cast<uint32_t>(c - '0');
            // The check runs on every digit, so a long digit string cannot overflow the counter
            // before it is rejected.
            if (port > 65535) return std::nullopt;
        }
    }
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;

    HttpUrlParts parts;
    parts.host = *host;
    const size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // The leading slash is removed first so parse_path does not produce an empty first segment.
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    parts.path = parse_path(rest);
    return parts;
}

}  // namespace sso

Result<CallbackParams> parse_callback_target(std::string_view target) {
    // Going through the full URL parser normalises the path, so "/x/../cb?.." still matches "/cb"
    // while "/cb/" does not.
    const auto url = sso::parse_http_url("http://127.0.0.1" + std::string(target));
    if (!url || url->path != "/cb") return fail(AppError::other("SSO_STATE_INVALID"));
    CallbackParams params;
    // Without a '?' no fields are set; an empty query also leaves them unset.
    if (!url->query) return params;
    size_t start = 0;
    const std::string& query = *url->query;
    // The "<=" lets the piece after the last '&' be read; empty pieces from "&&" or a trailing '&'
    // are skipped.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view piece(query.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string name = sso::form_decode(piece.substr(0, eq));
        // A piece without '=' gives an empty value, e.g. "code" sets code to ""; if a name
        // repeats, the last value wins and unknown names are ignored.
        std::string value = eq == std::string_view::npos ? std::string() : sso::form_decode(piece.substr(eq + 1));
        if (name == "code") params.code = std::move(value);
        else if (name == "state") params.state = std::move(value);
        else if (name == "error") params.error = std::move(value);
    }
    return params;
}

Status check_callback(const CallbackParams& params, std::string_view expected_state) {
    // State is checked first, so a mismatched state is reported as invalid even when an error is
    // present; only the error "access_denied" maps to cancelled.
    if (!params.state || *params.state != expected_state) return fail(AppError::other("SSO_STATE_INVALID"));
    if (params.error && *params.error == "access_denied") return fail(AppError::other("SSO_CANCELLED"));
    return {};
}

}  // namespace harbelle
