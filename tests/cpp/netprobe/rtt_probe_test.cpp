/*
 * Tests probe_rtt against loopback peers. Plain or TLS handlers record each request head, the SNI
 * and the negotiated protocol into a shared Seen, and the tests compare those records with the
 * RttResult phases (dns, tcp, tls, ttfb) and the total latency. Certificates come from one lazily
 * built Pki whose test CA is added to the probe's roots. Resolvers are injected so that a name can
 * map to fixed addresses, fail or stall. Each test lowers at most one phase limit to show that
 * phase ending the probe, and the phases after a failed one must stay at zero.
 */
#include "netprobe/rtt_probe.hpp"

#include "loopback_peer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

using namespace harbelle::netprobe;
using namespace netprobe_test;
using namespace std::chrono_literals;

namespace {

// What a test peer saw.
struct Seen {
    // Guards every vector here, because peer handlers fill them on the server's thread while the
    // test reads them; all_requests returns a copy taken under the lock.
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> server_names;  // SNI per handshake ("" = none)
    std::vector<std::string> versions;      // protocol per handshake
    // Counted when SSL_accept fails; that path records nothing else, so requests stays empty.
    int failed_handshakes = 0;

    std::vector<std::string> all_requests() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

struct Pki {
    // name_only lacks the IP entries, so it fails verification for an address URL. stranger
    // carries the same names as server but is issued by stranger_ca, which no config here trusts.
    KeyAndCert ca = make_cert("Probe Test CA", nullptr);
    KeyAndCert server = make_cert("probe server", &ca, "IP:127.0.0.1,IP:::1,DNS:localhost");
    KeyAndCert name_only = make_cert("name only", &ca, "DNS:localhost");
    KeyAndCert stranger_ca = make_cert("Unknown CA", nullptr);
    KeyAndCert stranger = make_cert("stranger", &stranger_ca, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // The probe's roots plus the test CA, as a developer build adds its CA.
    std::shared_ptr<ProbeTlsConfig> trusting = *ProbeTlsConfig::create(ca.cert_pem());
};

Pki& pki() {
    // A function-local static builds the keys and certificates once, on first use, and every test
    // shares them.
    static Pki p;
    return p;
}

// Connection: close and a zero length let the probe see the complete response right after the
// head.
const std::string kAnswer404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Records the request head before sending, so the record exists by the time the probe has read the
// answer; an empty answer closes without sending a byte.
LoopbackServer::Handler plain_peer(std::shared_ptr<Seen> seen, std::string answer) {
    return [seen, answer](int fd, const std::atomic<bool>&) {
        const std::string head = read_head(fd);
        {
            std::lock_guard lock(seen->mutex);
            seen->requests.push_back(head);
        }
        if (!answer.empty()) send_all(fd, answer);
    };
}

LoopbackServer::Handler tls_peer(const KeyAndCert& cert, std::shared_ptr<Seen> seen, std::string answer,
                                 int max_version = 0) {
    auto ctx = server_context(cert);
    if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    return [ctx, seen, answer](int fd, const std::atomic<bool>&) {
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        // When the client rejects the certificate, the handshake fails here and only the counter
        // changes; the trust tests rely on this to show that no request was sent.
        if (SSL_accept(ssl) != 1) {
            std::lock_guard lock(seen->mutex);
            ++seen->failed_handshakes;
            SSL_free(ssl);
            return;
        }
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::string head;
        char buf[1024];
        // Reads until the blank line ends the head or a read fails; any body is ignored.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(seen->mutex);
            // An empty string stands for no SNI, letting tests tell an address URL from a name
            // URL.
            seen->server_names.push_back(sni ? sni : "");
            seen->versions.push_back(SSL_get_version(ssl));
            seen->requests.push_back(head);
        }
        // The answer is written only after the records are stored, so a test that inspects Seen
        // once probe_rtt returns already finds them.
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
    };
}

SocketAddress address(const char* ip, uint16_t port) {
    SocketAddress a;
    if (std::string(ip).find(':') != std::string::npos) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &s->sin6_addr);
        a.length = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        inet_pton(AF_INET, ip, &s->sin_addr);
        a.length = sizeof *s;
    }
    return a;
}

// A resolver that answers fixed addresses, whatever the name.
Resolver fixed(std::vector<SocketAddress> addresses) {
    // The name and port are ignored; an empty vector gives a lookup that succeeds with no address.
    return [addresses](const std::string&, uint16_t) { return std::optional(addresses); };
}

// A port nothing listens on.
uint16_t closed_port() {
    // The server is destroyed on return, so nothing is listening on the returned port afterwards.
    LoopbackServer s([](int, const std::atomic<bool>&) {});
    return s.port();
}

RttOptions options(Resolver resolver = resolve_with_system) {
    RttOptions o;
    // A two-second limit per phase is far above loopback timing, so only a limit that a test
    // lowers can end a probe.
    o.limits = {2000ms, 2000ms, 2000ms, 2000ms};
    o.resolver = std::move(resolver);
    // Trusts the test CA by default; ReleaseRootsDoNotTrustTheTestCa swaps in the built-in roots
    // alone.
    o.tls = pki().trusting;
    return o;
}

// The exact bytes the probe must send: the target without its fragment, Host as given with no
// port, and fixed headers.
std::string request_for(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Harbelle-NetProbe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// Widening the first term to 64 bits makes the whole sum 64-bit.
uint64_t sum_of_phases(const RttResult& r) { return uint64_t{r.dns_ms} + r.tcp_ms + r.tls_ms + r.ttfb_ms; }

}  // namespace

TEST(NetprobeRttTest, TlsRoundTripOverIpv6SendsTheExactRequest) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(tls_peer(pki().server, seen, kAnswer404), AF_INET6);
    const auto url = "https://[::1]:" + std::to_string(server.port()) + "/x?y=1#frag";

    const RttResult r = probe_rtt(url, options());

    EXPECT_TRUE(r.ok);  // a 404 still proves the path works
    // The total latency includes every phase, so it can never be less than their sum.
    EXPECT_GE(r.latency_ms, sum_of_phases(r));
    EXPECT_LT(r.latency_ms, 2000u);
    ASSERT_EQ(seen->all_requests().size(), 1u);
    // The fragment is dropped, the query kept, and Host keeps the IPv6 brackets but not the port.
    EXPECT_EQ(seen->all_requests()[0], request_for("/x?y=1", "[::1]"));
    EXPECT_EQ(seen->server_names[0], "");  // an address is never sent as SNI
    EXPECT_EQ(seen->versions[0], "TLSv1.3");
}

TEST(NetprobeRttTest, DnsNameIsSentAsServerNameAndVerified) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(tls_peer(pki().name_only, seen, "HTTP/1.1 204 No Content\r\n\r\n"));
    // The mixed-case name must arrive lowercased in both the Host header and the SNI; the fixed
    // resolver points it at the IPv4 listener, and name_only's localhost entry lets verification
    // pass.
    const auto url = "https://LocalHost:" + std::to_string(server.port());

    const RttResult r = probe_rtt(url, options(fixed({address("127.0.0.1", server.port())})));

    EXPECT_TRUE(r.ok);
    ASSERT_EQ(seen->all_requests().size(), 1u);
    EXPECT_EQ(seen->all_requests()[0], request_for("/", "localhost"));
    EXPECT_EQ(seen->server_names[0], "localhost");
}

TEST(NetprobeRttTest, Tls12OnlyServerIsReached) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(tls_peer(pki().server, seen, kAnswer404, TLS1_2_VERSION));
    const RttResult r = probe_rtt("https://127.0.0.1:" + std::to_string(server.port()) + "/", options());
    EXPECT_TRUE(r.ok);
    // versions is read directly, so the lock is taken while comparing.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->versions, std::vector<std::string>{"TLSv1.2"});
}

TEST(NetprobeRttTest, PlainHttpHasNoTlsPhaseAndSendsNoFragment) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(plain_peer(seen, kAnswer404));

    // With no path and only a fragment, the expected target is just "/".
    const RttResult r = probe_rtt("http://127.0.0.1:" + std::to_string(server.port()) + "#top", options());

    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tls_ms, 0u);
    ASSERT_EQ(seen->all_requests().size(), 1u);
    EXPECT_EQ(seen->all_requests()[0], request_for("/", "127.0.0.1"));
}

TEST(NetprobeRttTest, UntrustedOrMismatchedCertificatesFailTheTlsPhase) {
    struct Case {
        const char* what;
        const KeyAndCert* cert;
    };
    // One certificate fails its chain, the other fails the match for 127.0.0.1. Either way the
    // handshake fails, so no request reaches the peer and ttfb stays zero.
    const Case cases[] = {
        {"certificate from an unknown CA", &pki().stranger},
        {"certificate without the IP address", &pki().name_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto seen = std::make_shared<Seen>();
        LoopbackServer server(tls_peer(*c.cert, seen, kAnswer404));
        const RttResult r = probe_rtt("https://127.0.0.1:" + std::to_string(server.port()) + "/", options());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.ttfb_ms, 0u);
        EXPECT_TRUE(seen->all_requests().empty());
    }
}

TEST(NetprobeRttTest, ReleaseRootsDoNotTrustTheTestCa) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(tls_peer(pki().server, seen, kAnswer404));
    RttOptions o = options();
    o.tls = *ProbeTlsConfig::create();  // built-in roots only
    const RttResult r = probe_rtt("https://127.0.0.1:" + std::to_string(server.port()) + "/", o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(seen->all_requests().empty());
}

TEST(NetprobeRttTest, SilentServerEndsAtTheRequestLimit) {
    // The peer reads but never answers, so only the request limit ends the wait: ttfb is at least
    // 300 ms and far below the other limits.
    LoopbackServer server([](int fd, const std::atomic<bool>& stopping) { drain_until_closed(fd, stopping); });
    RttOptions o = options();
    o.limits.request = 300ms;

    const RttResult r = probe_rtt("http://127.0.0.1:" + std::to_string(server.port()) + "/", o);

    EXPECT_FALSE(r.ok);
    EXPECT_GE(r.ttfb_ms, 300u);
    EXPECT_LT(r.ttfb_ms, 1500u);
    EXPECT_GE(r.latency_ms, r.ttfb_ms);
}

TEST(NetprobeRttTest, StreamEndingBeforeAnyByteIsNotOk) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(plain_peer(seen, ""));  // reads the request, closes without answering
    const RttResult r = probe_rtt("http://127.0.0.1:" + std::to_string(server.port()) + "/", options());
    EXPECT_FALSE(r.ok);
    // Closing the stream must end the wait early rather than run on to the two-second request
    // limit.
    EXPECT_LT(r.ttfb_ms, 1500u);
}

TEST(NetprobeRttTest, ResolutionFailuresEndTheProbeAfterTheDnsPhase) {
    // A lookup that blocks until the test lets it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const Resolver stalled = [gate](const std::string&, uint16_t) -> std::optional<std::vector<SocketAddress>> {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::nullopt;
    };
    const Resolver failing = [](const std::string&, uint16_t) -> std::optional<std::vector<SocketAddress>> {
        std::this_thread::sleep_for(20ms);
        return std::nullopt;
    };
    struct Case {
        const char* what;
        Resolver resolver;
        uint32_t min_dns_ms;
    };
    // min_dns_ms matches what each resolver costs: the 200 ms dns limit for the stall, the 20 ms
    // sleep for the error, and nothing for an empty answer.
    const Case cases[] = {
        {"stalled lookup abandoned at its limit", stalled, 200},
        {"lookup error", failing, 20},
        {"no address", fixed({}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RttOptions o = options(c.resolver);
        o.limits.dns = 200ms;
        const auto start = std::chrono::steady_clock::now();
        const RttResult r = probe_rtt("https://unresolvable.example/", o);
        // Staying under 3000 ms shows the stalled lookup does not hold the probe beyond its dns
        // limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
        EXPECT_FALSE(r.ok);
        EXPECT_GE(r.dns_ms, c.min_dns_ms);
        EXPECT_LT(r.dns_ms, 1000u);
        EXPECT_EQ(r.tcp_ms + r.tls_ms + r.ttfb_ms, 0u);
        EXPECT_GE(r.latency_ms, r.dns_ms);
    }
    // The flag is set under the lock so the waiting predicate reliably sees it before notify_all
    // wakes the thread.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
}

TEST(NetprobeRttTest, ConnectTriesEachAddressInOrder) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(plain_peer(seen, kAnswer404));
    const uint16_t dead = closed_port();

    // Two dead addresses, IPv4 then IPv6, come before the live one. A single recorded request
    // shows the probe moved past both refusals and connected once.
    const RttResult reached = probe_rtt(
        "http://probe.test/", options(fixed({address("127.0.0.1", dead), address("::1", dead),
                                             address("127.0.0.1", server.port())})));
    EXPECT_TRUE(reached.ok);
    EXPECT_EQ(seen->all_requests().size(), 1u);

    // A refused connect on an https URL leaves both the TLS phase and ttfb at zero.
    const RttResult refused = probe_rtt("https://probe.test/", options(fixed({address("127.0.0.1", dead)})));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.tls_ms + refused.ttfb_ms, 0u);
}

TEST(NetprobeRttTest, ConnectPhaseEndsAtItsLimit) {
    // A listener whose accept queue is full drops further connection attempts.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    RttOptions o = options(fixed({address("127.0.0.1", ntohs(a.sin_port))}));
    o.limits.tcp = 250ms;

    const RttResult r = probe_rtt("http://probe.test/", o);

    EXPECT_FALSE(r.ok);
    EXPECT_GE(r.tcp_ms, 250u);
    EXPECT_LT(r.tcp_ms, 1500u);
    EXPECT_EQ(r.tls_ms + r.ttfb_ms, 0u);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(NetprobeRttTest, InvalidTlsServerNameEndsBeforeTheHandshake) {
    auto seen = std::make_shared<Seen>();
    LoopbackServer server(tls_peer(pki().server, seen, kAnswer404));
    // "a!b" fails is_valid_server_name. The fixed resolver still lets the connect succeed, so only
    // the server-name check can stop the probe before TLS.
    const RttResult r = probe_rtt("https://a!b:" + std::to_string(server.port()) + "/",
                                  options(fixed({address("127.0.0.1", server.port())})));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.tls_ms + r.ttfb_ms, 0u);
    EXPECT_TRUE(seen->all_requests().empty());
}

TEST(NetprobeRttTest, TextThatIsNotAUrlAnswersAllZeros) {
    // Covers free text, an empty string, a non-http scheme and a URL with no host.
    for (const char* url : {"not a url", "", "mailto:someone@example.com", "http://"}) {
        const RttResult r = probe_rtt(url, options());
        EXPECT_EQ(to_json(r).dump(),
                  R"({"ok":false,"latencyMs":0,"dnsMs":0,"tcpMs":0,"tlsMs":0,"ttfbMs":0})")
            << url;
    }
}
