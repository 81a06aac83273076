// Loopback figures for the network probes: the cost of one round-trip probe
// (plain and TLS), download and upload throughput beside the curl tool on the
// same peer, the memory a long download holds, and building the TLS roots.
// Not a pass/fail check: it prints figures.
#include "netprobe/rtt_probe.hpp"
#include "netprobe/speed_probe.hpp"

#include "../tests/cpp/netprobe/loopback_peer.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace harbelle::netprobe;
using namespace netprobe_test;
using Micros = std::chrono::duration<double, std::micro>;

namespace {

// Reads the peak resident set size (VmHWM) of this process in KiB from /proc; answers -1 if the
// line is absent.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// GET /n/<size> answers <size> bytes; PUT reads and drops the body; anything else: 204.
void http_handler(int fd, const std::atomic<bool>& stopping) {
    // One shared 256 KiB block is sent again and again, so answering a 1 GiB GET never holds more
    // than this block in memory.
    static const std::string block(256 * 1024, 'x');
    std::string rest;
    const std::string head = read_head(fd, &rest);
    if (head.rfind("GET /n/", 0) == 0) {
        // stoull reads the digits after "/n/" and stops at the space that follows them in the
        // request line.
        const uint64_t size = std::stoull(head.substr(7));
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) return;
        // stopping is checked between blocks so a long answer ends when the server shuts down; the
        // last block is cut to what remains, e.g. a size of 300 KiB sends 256 KiB and then 44 KiB.
        for (uint64_t sent = 0; sent < size && !stopping; sent += block.size())
            if (!send_all(fd, std::string_view(block).substr(0, std::min<uint64_t>(block.size(), size - sent)))) return;
        return;
    }
    if (head.rfind("PUT ", 0) == 0) {
        // Header names are lowered so Content-Length is found whatever its case.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("content-length:");
        // 15 is the length of "content-length:"; a PUT without that header is treated as having no
        // body.
        uint64_t left = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
        // Body bytes already read along with the head count against the length; min keeps left
        // from wrapping below zero.
        left -= std::min<uint64_t>(left, rest.size());
        char buf[65536];
        while (left > 0) {
            const ssize_t n = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, left), 0);
            if (n <= 0) return;
            left -= static_cast<uint64_t>(n);
        }
    }
    // Reached after an upload body is drained and for any request that is neither GET /n/ nor PUT;
    // the answer is 200 with an empty body.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

double curl_tool(const std::string& args) {
    // -o /dev/null drops the body and the empty Expect header stops curl from waiting for
    // 100-continue; the caller's -w format makes curl print one figure, which is all that is read.
    const std::string cmd = "curl -s -o /dev/null -H 'Expect:' " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char out[64] = {0};
    const size_t n = std::fread(out, 1, sizeof out - 1, p);
    ::pclose(p);
    // Answers -1 when popen fails or curl prints nothing.
    return n ? std::atof(out) : -1;
}

// Times each whole probe_rtt call, so the figure includes connection setup and, for TLS, the
// handshake; ok counts the successful probes.
void rtt_figures(const char* label, const std::string& url, const RttOptions& options, int rounds) {
    std::vector<double> us;
    int ok = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok += probe_rtt(url, options).ok;
        us.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    // After sorting, index size*95/100 is the 95th percentile; with 300 rounds that is us[285],
    // and the median is us[150].
    std::printf("rtt %-6s %d/%d ok  median %.0f us  p95 %.0f us\n", label, ok, rounds, us[us.size() / 2],
                us[us.size() * 95 / 100]);
}

}  // namespace

int main() {
    LoopbackServer plain(http_handler);
    const std::string base = "http://127.0.0.1:" + std::to_string(plain.port());

    // Round trip: plain HTTP and TLS (a throw-away CA added like the developer build's).
    const KeyAndCert ca = make_cert("Bench CA", nullptr);
    const KeyAndCert cert = make_cert("bench", &ca, "IP:127.0.0.1");
    const auto ctx = server_context(cert);
    // After the handshake the TLS peer reads at most 1 KiB of request and answers 204 without
    // looking at what it read.
    LoopbackServer secure([ctx](int fd, const std::atomic<bool>&) {
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buf[1024];
            SSL_read(ssl, buf, sizeof buf);
            const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
            SSL_write(ssl, answer, sizeof answer - 1);
        }
        SSL_free(ssl);
    });
    RttOptions options;
    rtt_figures("plain", base + "/", options, 300);
    options.tls = *ProbeTlsConfig::create(ca.cert_pem());
    rtt_figures("tls", "https://127.0.0.1:" + std::to_string(secure.port()) + "/", options, 300);

    // Building the TLS configuration parses every built-in root once per process.
    {
        const auto start = std::chrono::steady_clock::now();
        // Twenty builds are timed together; the printed figure divides the microseconds by 20 and
        // by 1000 to give milliseconds per build.
        for (int i = 0; i < 20; ++i) (void)ProbeTlsConfig::create();
        std::printf("tls config build: %.2f ms\n", Micros(std::chrono::steady_clock::now() - start).count() / 20 / 1000);
    }

    // Download throughput and the memory it holds.
    const auto& client = netprobe_http_client();
    // Peak RSS before and after one 1 GiB download; the difference is the memory the probe held
    // while streaming.
    const long rss_before = peak_rss_kib();
    const uint64_t big = 1ull << 30;
    const SpeedResult down = probe_download(client, base + "/n/" + std::to_string(big), big);
    const long rss_after = peak_rss_kib();
    std::printf("download probe: %llu bytes in %llu ms = %.0f MB/s; peak RSS grew %ld KiB\n",
                static_cast<unsigned long long>(down.bytes), static_cast<unsigned long long>(down.ms),
                down.ms ? down.bytes / 1e3 / down.ms : 0.0, rss_after - rss_before);
    const double curl_down = curl_tool("-w '%{speed_download}' " + base + "/n/" + std::to_string(big));
    // curl reports speed_download in bytes per second, hence the division by 1e6.
    std::printf("download curl tool: %.0f MB/s\n", curl_down / 1e6);

    // Upload: the probe's largest body, repeated.
    const int rounds = 50;
    uint64_t total_ms = 0;
    int ok = 0;
    for (int i = 0; i < rounds; ++i) {
        // Each round sends kMaxUploadBytes to the peer, which drains the body and answers.
        const SpeedResult up = probe_upload(client, base + "/up", kMaxUploadBytes);
        ok += up.ok;
        total_ms += up.ms;
    }
    std::printf("upload probe: %d/%d ok, 4 MiB in %.2f ms avg = %.0f MB/s\n", ok, rounds,
                static_cast<double>(total_ms) / rounds,
                total_ms ? rounds * static_cast<double>(kMaxUploadBytes) / 1e3 / total_ms : 0.0);
    // A file of zeros as large as the probe's body, for curl -T to upload.
    const std::string zeros = "/tmp/bench_netprobe_zeros.bin";
    {
        std::ofstream out(zeros, std::ios::binary);
        const std::string buf(kMaxUploadBytes, '\0');
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    double curl_up = 0;
    for (int i = 0; i < 10; ++i) curl_up += curl_tool("-w '%{speed_upload}' -T " + zeros + " " + base + "/up");
    std::remove(zeros.c_str());
    // Mean over ten curl runs; a run that printed nothing adds -1 to the sum.
    std::printf("upload curl tool: %.0f MB/s\n", curl_up / 10 / 1e6);
    return 0;
}
