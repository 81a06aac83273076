#pragma once
// The small part of the WHATWG URL parser the probes need: scheme, host (IDNA,
// IPv4 and IPv6 forms), port, path and query, serialized as a browser would.
// Relative references are not supported (there is no base URL).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbelle::netprobe {

struct WebUrl {
    std::string scheme;              // lower case
    bool special = false;            // http, https, ws, wss, ftp, file
    std::optional<std::string> host; // serialized: "example.com", "127.0.0.1", "[::1]"
    std::optional<uint16_t> port;    // explicit and not the scheme's default
    std::string path;                // serialized, percent-encoded
    std::optional<std::string> query;
};

std::optional<WebUrl> parse_web_url(std::string_view input);

// What the round-trip probe connects to and sends.
struct ProbeTarget {
    std::string host;    // as in the URL: brackets kept around IPv6
    std::string name;    // host without brackets: what is resolved and verified
    uint16_t port = 0;   // explicit, else the scheme's default, else 443
    std::string target;  // path, then "?" and the query when there is one
    bool tls = false;    // https only
};

// Nothing when the text is not a URL or has no host.
std::optional<ProbeTarget> probe_target(std::string_view url);

}  // namespace harbelle::netprobe
