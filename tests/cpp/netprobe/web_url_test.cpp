/*
 * Checks how probe_target parses URL text into five fields. host is the form used in the Host
 * header, and name is the form used to resolve and verify, without IPv6 brackets. The other three
 * are the port, the request target and the tls flag. The rules follow browser-style URL parsing,
 * and texts without a usable host must be refused.
 */
#include "netprobe/web_url.hpp"

#include <gtest/gtest.h>

using harbelle::netprobe::probe_target;

TEST(NetprobeUrlTest, ProbeTargetsFollowBrowserParsing) {
    struct Case {
        const char* url;
        const char* host;
        const char* name;
        uint16_t port;
        const char* target;
        bool tls;
    };
    // Default ports are 80 for http and ws, 443 for https and wss and for an unknown scheme with
    // no port, and 21 for ftp. tls is true only for https. Hosts are lowercased, numeric IPv4
    // forms normalized and IPv6 compressed. Dot segments are resolved, tabs and newlines removed,
    // and backslashes become slashes only in the path. Userinfo is dropped, non-ASCII path bytes
    // are percent-encoded, and a non-ASCII host becomes an xn-- label.
    const Case cases[] = {
        {"https://[::1]:8443/x?y=1", "[::1]", "::1", 8443, "/x?y=1", true},
        {"http://example.com", "example.com", "example.com", 80, "/", false},
        {"HTTP://Example.COM:80/a#frag", "example.com", "example.com", 80, "/a", false},
        {"http://h/p?q#f", "h", "h", 80, "/p?q", false},
        {"http://h/?", "h", "h", 80, "/?", false},
        {"http://h?q", "h", "h", 80, "/?q", false},
        {"https://h:443/", "h", "h", 443, "/", true},
        {"wss://h/live", "h", "h", 443, "/live", false},
        {"ws://h", "h", "h", 80, "/", false},
        {"ftp://h/f", "h", "h", 21, "/f", false},
        {"foo://Host:7/p", "Host", "Host", 7, "/p", false},
        {"foo://host/p", "host", "host", 443, "/p", false},
        {"http://0x7f.1/", "127.0.0.1", "127.0.0.1", 80, "/", false},
        {"http://2130706433/", "127.0.0.1", "127.0.0.1", 80, "/", false},
        {"http://[0:0:0:0:0:0:0:1]:81/", "[::1]", "::1", 81, "/", false},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "2001:db8::1:0:0:1", 80, "/", false},
        {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", "::ffff:102:304", 80, "/", false},
        {"http://h/a/./b/../c", "h", "h", 80, "/a/c", false},
        {"http://h/a/%2e%2E/b/.", "h", "h", 80, "/b/", false},
        {"http://h/a b\"<>^`{}", "h", "h", 80, "/a%20b%22%3C%3E%5E%60%7B%7D", false},
        {"http://h/?a b'\"", "h", "h", 80, "/?a%20b%27%22", false},
        {"http://h/\xC3\xBC", "h", "h", 80, "/%C3%BC", false},
        {"  http://h/a\tb\n  ", "h", "h", 80, "/ab", false},
        {"http:\\\\h\\p", "h", "h", 80, "/p", false},
        {"http:h/p", "h", "h", 80, "/p", false},
        {"http://h/a\\b?c\\d", "h", "h", 80, "/a/b?c\\d", false},
        {"http://user:pw@h:81/", "h", "h", 81, "/", false},
        {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example", "xn--bcher-kva.example", 443, "/", true},
        {"http://EX%41MPLE.com/", "example.com", "example.com", 80, "/", false},
        // Line breaks can never reach the raw request text.
        {"http://h/a\r\nX: y?q\r\nZ", "h", "h", 80, "/aX:%20y?qZ", false},
        {"http://h/%0D%0A", "h", "h", 80, "/%0D%0A", false},
    };
    // Each field is compared on its own so a failure names the exact field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto t = probe_target(c.url);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->name, c.name);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->target, c.target);
        EXPECT_EQ(t->tls, c.tls);
    }
}

TEST(NetprobeUrlTest, TextsWithoutAUsableHostAreRefused) {
    // Refused: no scheme, opaque and file URLs, an empty host, a port out of range or not numeric,
    // and bad IPv4 or IPv6 literals. Spaces, a percent sign in the host after decoding, and
    // encoded line breaks in the host are refused too.
    const char* cases[] = {
        "not a url", "", "//h/p", "mailto:someone@example.com", "foo:opaque", "file:///etc/hosts", "http://",
        "http://user@/", "http://h:99999/", "http://h:8a/", "http://1.2.3.256/", "http://1.2.3.4.5/",
        "http://[::1/", "http://[::g]/", "http://a b/", "http://a%25b/",
        "http://h%0d%0a.example/",
    };
    for (const char* url : cases) EXPECT_FALSE(probe_target(url).has_value()) << url;
}
