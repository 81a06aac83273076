// download_file's engine against `curl -o` for the same 1 GiB object from the
// same loopback peer (a child process), alternating rounds (medians); also the
// peak memory growth and the progress event rate, and read_remote_range of
// 64 MiB.
//   bench_transfer_download [size_mib=1024] [rounds=3]
#include "bench_util.hpp"
#include <memory>
#include "../tests/cpp/support/headless_app.hpp"
#include "../tests/cpp/support/test_http_server.cpp"
#include "http/http_client.hpp"
#include "transfer/download.hpp"
#include "transfer/remote_reads.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

using namespace harbelle;
using bench::median;
using bench::status_kib;
using Clock = std::chrono::steady_clock;

namespace {
// Starts a child process that builds the whole object in memory and serves it; fork_peer fills
// port from the child before returning.
pid_t start_peer(size_t bytes, uint16_t& port) {
    return bench::fork_peer(
        [&]() {
            std::string data(bytes, '\0');
            // A fixed seed gives the same object on each run; only whole 8-byte words are filled,
            // so a size that is not a multiple of 8 keeps trailing zero bytes.
            std::mt19937_64 rng(3);
            for (size_t i = 0; i + 8 <= bytes; i += 8) {
                const uint64_t w = rng();
                std::memcpy(data.data() + i, &w, 8);
            }
            // The object is shared by pointer, so each request's handler copies a pointer and not
            // the bytes.
            auto object = std::make_shared<const std::string>(std::move(data));
            return std::make_unique<testing::TestHttpServer>([object](const testing::TestRequest& r) {
                auto a = testing::serve_object(r, object);
                // Every answer from serve_object also carries the fixed ETag.
                a.headers.emplace_back("ETag", "\"bench\"");
                return a;
            });
        },
        port);
}
}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    uint16_t port = 0;
    // mib << 20 turns MiB into bytes, e.g. 1024 << 20 is 1 GiB.
    const pid_t peer = start_peer(mib << 20, port);
    // fork_peer answers -1 when the pipe, the fork or the port handshake fails, and then no peer
    // is running.
    if (peer <= 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bucket/object?sig=x";
    const auto dir = std::filesystem::temp_directory_path() / "harbelle-bench-download";
    std::filesystem::create_directories(dir);
    const std::string ours_dest = (dir / "ours.bin").string(), curl_dest = (dir / "curl.bin").string();

    auto client = HttpClient::create();
    if (!client) return 1;
    // HeadlessApp keeps every emitted event, so progress events can be counted per round.
    testing::HeadlessApp app(dir);
    // Resident memory before any download is the base for the peak growth printed at the end.
    const long base_kib = status_kib("VmRSS:");
    std::vector<double> ours, theirs;
    size_t max_events = 0;
    double worst_rate = 0;
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove(ours_dest);
        // Events pile up in app across rounds, so this round's count is taken as a difference from
        // here.
        const size_t events_before = app.events("download-progress").size();
        DownloadProgressEmitter emitter(app, "bench-" + std::to_string(r));
        // The cancel flag is never raised, so the download runs to the end.
        const Flag never = make_flag(false);
        auto t0 = Clock::now();
        auto done = download_to_file(**client, url, ours_dest, never, std::ref(emitter));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!done) {
            std::printf("download failed: %s\n", done.error().debug().c_str());
            break;
        }
        ours.push_back(s);
        const size_t events = app.events("download-progress").size() - events_before;
        max_events = std::max(max_events, events);
        // For example, 101 events over 2.0 s give a rate of 50.0 per second.
        worst_rate = std::max(worst_rate, static_cast<double>(events - 1) / s);  // minus the completing one

        std::filesystem::remove(curl_dest);
        t0 = Clock::now();
        // curl runs right after ours in the same round; a nonzero exit is printed, but its time is
        // still recorded.
        const int rc = std::system(("curl -s -o '" + curl_dest + "' '" + url + "'").c_str());
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (rc != 0) std::printf("curl exit %d\n", rc);
    }
    // VmHWM is the peak of the whole process so far, so this is the largest growth seen in any
    // round.
    const long peak_growth_kib = status_kib("VmHWM:") - base_kib;

    // 64 MiB range read into memory, as the previewers ask for it.
    std::vector<double> range_s;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        // The range end is inclusive: bytes 0 to 67108863 are exactly 64 MiB.
        auto bytes = read_remote_range(**client, url, 0, (64u << 20) - 1);
        range_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!bytes || bytes->size() != (64u << 20)) std::printf("range read failed\n");
    }
    std::vector<double> curl_range_s;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        // curl gets the same inclusive range as a number, 0-67108863.
        std::system(("curl -s -r 0-67108863 -o /dev/null '" + url + "'").c_str());
        curl_range_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    ::kill(peer, SIGTERM);
    ::waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);
    // With no successful download there is no median to print, so the run ends with status 1.
    if (ours.empty()) return 1;

    const double a = static_cast<double>(mib) / median(ours), b = static_cast<double>(mib) / median(theirs);
    std::printf("object %zu MiB, %d rounds\n", mib, rounds);
    std::printf("download_file  median %.3f s  %.0f MiB/s\n", median(ours), a);
    std::printf("curl -o        median %.3f s  %.0f MiB/s\n", median(theirs), b);
    std::printf("ratio download_file / curl = %.2fx\n", a / b);
    std::printf("peak memory growth %ld MiB; progress events per run at most %zu (%.1f per second)\n",
                peak_growth_kib / 1024, max_events, worst_rate);
    std::printf("read_remote_range 64 MiB: median %.3f s  %.0f MiB/s (plus the 64 MiB answer held)\n",
                median(range_s), 64.0 / median(range_s));
    std::printf("curl -r of the same 64 MiB to /dev/null: median %.3f s  %.0f MiB/s\n", median(curl_range_s),
                64.0 / median(curl_range_s));
    return 0;
}
