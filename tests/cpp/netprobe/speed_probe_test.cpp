/*
 * Tests probe_download and probe_upload against http_peer handlers. Each handler reads the request
 * head and body, records them in a shared Received, and then lets an Answer write the reply.
 * Answers send either a bare status or a Content-Length body in timed pieces, so tests can make
 * transfers large, slow, stalled or redirected. Outcomes are checked as ok plus byte and
 * millisecond counts, and every failure must report zero bytes and zero ms.
 */
#include "netprobe/speed_probe.hpp"

#include "loopback_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace harbelle::netprobe;
using namespace netprobe_test;
using namespace std::chrono_literals;

namespace {

// What the peer received: the request head and the body's size and content.
struct Received {
    std::mutex mutex;
    std::string head;
    uint64_t body_bytes = 0;
    bool body_all_zero = true;
};

// Lowercasing makes the header match case-insensitive. 17 is the length of "\r\ncontent-length:"
// (2 + 15), and stoull skips the space after the colon. A missing header gives 0, so no body is
// read.
uint64_t content_length(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoull(lower.substr(at + 17));
}

using Answer = std::function<void(int fd, const std::string& head, const std::atomic<bool>& stopping)>;

// Reads the request with its whole body, records it, then lets `answer` write.
LoopbackServer::Handler http_peer(std::shared_ptr<Received> received, Answer answer) {
    return [received, answer](int fd, const std::atomic<bool>& stopping) {
        std::string rest;
        const std::string head = read_head(fd, &rest);
        // Bytes read past the head are the body's first part. Clamping the subtraction keeps left
        // from wrapping when that part exceeds the declared length.
        uint64_t left = content_length(head);
        uint64_t got = 0;
        bool zero = true;
        auto take = [&](const char* data, size_t n) {
            got += n;
            zero = zero && std::all_of(data, data + n, [](char c) { return c == 0; });
        };
        take(rest.data(), rest.size());
        left -= std::min<uint64_t>(left, rest.size());
        char buf[65536];
        while (left > 0) {
            // Asks for no more than what remains, so reading stops exactly at the declared length;
            // a closed or failed recv stops early with what was counted.
            const ssize_t n = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, left), 0);
            if (n <= 0) break;
            take(buf, static_cast<size_t>(n));
            left -= static_cast<uint64_t>(n);
        }
        {
            std::lock_guard lock(received->mutex);
            received->head = head;
            received->body_bytes = got;
            received->body_all_zero = zero;
        }
        answer(fd, head, stopping);
    };
}

Answer status_only(int status, std::string extra = {}) {
    return [status, extra](int fd, const std::string&, const std::atomic<bool>&) {
        // extra lets a test add headers such as Location ahead of the zero Content-Length.
        send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 0\r\n\r\n");
    };
}

// A body of `size` bytes sent in pieces of `piece`, `gap` apart.
Answer body_of(uint64_t size, size_t piece = 16384, std::chrono::milliseconds gap = 0ms) {
    // The stopping flag is checked before each piece, so server shutdown cuts a long body short.
    // The last piece is trimmed to what remains: size 1000 with piece 16384 sends one 1000-byte
    // piece.
    return [=](int fd, const std::string&, const std::atomic<bool>& stopping) {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) return;
        const std::string chunk(piece, 'x');
        for (uint64_t sent = 0; sent < size && !stopping; sent += piece) {
            if (!send_all(fd, std::string_view(chunk).substr(0, std::min<uint64_t>(piece, size - sent)))) return;
            if (gap > 0ms) pause_for(gap, stopping);
        }
    };
}

std::string url_of(const LoopbackServer& server, const std::string& path = "/data") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

const ProbeHttpClient& client() {
    // Created once on first use and shared by every test that calls client().
    static const auto c = ProbeHttpClient::create();
    return *c;
}

// A failed probe must count nothing: no bytes and no time.
void expect_failed(const SpeedResult& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.ms, 0u);
}

}  // namespace

TEST(NetprobeSpeedTest, DownloadCountsUpToMaxBytes) {
    LoopbackServer big(http_peer(std::make_shared<Received>(), body_of(1 << 20)));
    const SpeedResult r = probe_download(client(), url_of(big), 262144);
    EXPECT_TRUE(r.ok);
    // The 1 MiB body is read only until the 262144 cap is reached, so the count is at least the
    // cap but below the full size.
    EXPECT_GE(r.bytes, 262144u);
    EXPECT_LT(r.bytes, 1u << 20);

    LoopbackServer small(http_peer(std::make_shared<Received>(), body_of(1000)));
    const SpeedResult whole = probe_download(client(), url_of(small), 262144);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.bytes, 1000u);

    // A cap of 0 reads nothing and counts as not ok.
    const SpeedResult none = probe_download(client(), url_of(small), 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.bytes, 0u);
}

TEST(NetprobeSpeedTest, SlowDownloadStopsAtTheReadingLimit) {
    // Ten bytes every 20 ms would need about 200 s for 100000 bytes. The first limit, 300 ms, ends
    // the read with a partial count that is still ok.
    LoopbackServer server(http_peer(std::make_shared<Received>(), body_of(100000, 10, 20ms)));
    const SpeedResult r = probe_download(client(), url_of(server), 262144, {300ms, 5000ms});
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, 100000u);
    EXPECT_GE(r.ms, 300u);
    EXPECT_LT(r.ms, 3000u);
}

TEST(NetprobeSpeedTest, StalledDownloadGivesUpWithNothing) {
    LoopbackServer server(http_peer(std::make_shared<Received>(), [](int fd, const std::string&, const auto& stopping) {
        // Ten body bytes arrive, then silence. Under limits of 200 ms and 400 ms the probe gives
        // up and reports failure with zeros even though some bytes came.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
        pause_for(5000ms, stopping);
    }));
    const auto start = std::chrono::steady_clock::now();
    expect_failed(probe_download(client(), url_of(server), 262144, {200ms, 400ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST(NetprobeSpeedTest, DownloadNeedsA2xxAfterRedirects) {
    struct Case {
        int status;
        const char* extra;
    };
    // A 304, a 302 with no Location, a 404, a 500 and a 301 to an ftp URL must all fail, even
    // though each response carries a body.
    const Case cases[] = {{404, ""}, {304, ""}, {302, ""}, {500, ""}, {301, "Location: ftp://127.0.0.1/x\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackServer server(http_peer(std::make_shared<Received>(), [&](int fd, const std::string&, const auto&) {
            send_all(fd, "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.extra +
                             "Content-Length: 5\r\n\r\nhello");
        }));
        expect_failed(probe_download(client(), url_of(server), 262144));
    }

    LoopbackServer redirecting(http_peer(std::make_shared<Received>(), [](int fd, const std::string& head, const auto& s) {
        // The relative redirect from /start to /data must be followed; the 5000 bytes counted come
        // from the second response.
        if (head.starts_with("GET /start ")) status_only(302, "Location: /data\r\n")(fd, head, s);
        else body_of(5000)(fd, head, s);
    }));
    const SpeedResult r = probe_download(client(), url_of(redirecting, "/start"), 262144);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 5000u);
}

TEST(NetprobeSpeedTest, UploadSendsAtMostFourMebibytesOfZeros) {
    auto received = std::make_shared<Received>();
    LoopbackServer server(http_peer(received, status_only(200)));

    // The 10485760 requested is capped at 4194304. The upload is a PUT with that exact length, no
    // Expect header, and an all-zero body.
    const SpeedResult r = probe_upload(client(), url_of(server, "/up"), 10485760);

    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 4194304u);
    std::lock_guard lock(received->mutex);
    EXPECT_TRUE(received->head.starts_with("PUT /up HTTP/1.1\r\n"));
    EXPECT_NE(received->head.find("\r\nContent-Length: 4194304\r\n"), std::string::npos);
    EXPECT_EQ(received->head.find("Expect:"), std::string::npos);
    EXPECT_EQ(received->body_bytes, 4194304u);
    EXPECT_TRUE(received->body_all_zero);
}

TEST(NetprobeSpeedTest, UploadStatusDecidesTheOutcome) {
    struct Case {
        uint64_t bytes;
        int status;
        bool ok;
    };
    // 2xx and 3xx statuses count as success and 4xx and 5xx as failure; an empty upload answered
    // with 204 is still ok.
    const Case cases[] = {{0, 204, true}, {1000, 302, true}, {1000, 403, false}, {1000, 500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto received = std::make_shared<Received>();
        LoopbackServer server(http_peer(received, status_only(c.status)));
        const SpeedResult r = probe_upload(client(), url_of(server), c.bytes);
        if (c.ok) {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.bytes, c.bytes);
            std::lock_guard lock(received->mutex);
            EXPECT_EQ(received->body_bytes, c.bytes);
        } else {
            expect_failed(r);
        }
    }
}

TEST(NetprobeSpeedTest, ConcurrentProbesShareOneClient) {
    LoopbackServer server(http_peer(std::make_shared<Received>(), body_of(300000)));
    std::vector<std::future<SpeedResult>> runs;
    // Eight parallel downloads share netprobe_http_client(), and each must still reach the cap.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return probe_download(netprobe_http_client(), url_of(server), 262144); }));
    for (auto& run : runs) {
        const SpeedResult r = run.get();
        EXPECT_TRUE(r.ok);
        EXPECT_GE(r.bytes, 262144u);
    }
}
