// put_part against curl on the same loopback peer: 256 MiB as 32 parts of
// 8 MiB, 4 in flight on each side, alternating rounds (medians). The peer runs
// in a child process so this process's peak memory is the client's alone.
//   bench_transfer_put [rounds=5]
#include "bench_util.hpp"
#include <memory>
#include "../tests/cpp/support/test_http_server.cpp"
#include "http/http_client.hpp"
#include "transfer/part_upload.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

using namespace harbelle;
using bench::median;
using bench::status_kib;
using Clock = std::chrono::steady_clock;

namespace {
// 32 parts of 8 MiB make 256 MiB, sent by 4 workers at once.
constexpr uint64_t kPart = 8ull << 20;
constexpr int kParts = 32;
constexpr int kInFlight = 4;



// The child's server answers every request with an ETag holding the size of the body it received.
pid_t start_peer(uint16_t& port) {
    return bench::fork_peer(
        [&]() {
            return std::make_unique<testing::TestHttpServer>(
                [](const testing::TestRequest& r) {
                    testing::TestResponse a;
                    // For a full part the ETag is the quoted "8388608".
                    a.headers = {{"ETag", "\"" + std::to_string(r.body_size) + "\""}};
                    return a;
                },
                false);
        },
        port);
}

double run_ours(HttpClient& client, const std::string& file, const std::string& url) {
    // next hands out part indexes; each worker takes the next free index until all 32 are taken,
    // so no part is sent twice.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    // Neither flag is ever raised, so no part is cancelled.
    Flag task = make_flag(false), attempt = make_flag(false);
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kInFlight; ++w)
        workers.emplace_back([&] {
            for (int i; (i = next++) < kParts;) {
                // Part index i covers i*kPart to (i+1)*kPart and is sent as partNumber i+1, e.g.
                // index 2 spans 16 MiB to 24 MiB as partNumber 3.
                PartRequest part{file, url + "?partNumber=" + std::to_string(i + 1), i * kPart, (i + 1) * kPart};
                if (!put_part(client, part, task, attempt)) ++failures;
            }
        });
    for (auto& t : workers) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Failures are printed, but the time is still returned and counted.
    if (failures) std::printf("put_part failures: %d\n", failures.load());
    return s;
}

double run_curl(const std::string& config) {
    const auto t0 = Clock::now();
    // curl reads all 32 uploads from the config and runs up to 4 at a time, the same as kInFlight.
    const int rc = std::system(("curl -s --no-progress-meter --parallel --parallel-max 4 -K '" + config + "' > /dev/null").c_str());
    if (rc != 0) std::printf("curl exit %d\n", rc);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    uint16_t port = 0;
    const pid_t peer = start_peer(port);
    if (peer <= 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bucket/object";

    const auto dir = std::filesystem::temp_directory_path() / "harbelle-bench-put";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "source.bin").string();
    {
        std::ofstream out(file, std::ios::binary);
        // A fixed seed writes the same source file on every run.
        std::mt19937_64 rng(7);
        std::vector<uint64_t> block(kPart / 8);
        for (int i = 0; i < kParts; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), kPart);
        }
    }
    // curl reads the same ranges from per-part files (it cannot PUT a range
    // of one file); the page cache holds both.
    const std::string config = (dir / "curl.cfg").string();
    {
        std::ifstream in(file, std::ios::binary);
        std::ofstream cfg(config);
        // Each 8 MiB slice of the source is copied into its own file and gets one config entry:
        // file, URL with its part number, an empty Expect header and output to /dev/null.
        std::string buf(kPart, '\0');
        for (int i = 0; i < kParts; ++i) {
            in.read(buf.data(), static_cast<std::streamsize>(kPart));
            const auto part = (dir / ("part" + std::to_string(i))).string();
            std::ofstream(part, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(kPart));
            cfg << "upload-file = \"" << part << "\"\nurl = \"" << url << "?partNumber=" << i + 1
                << "\"\nheader = \"Expect:\"\noutput = \"/dev/null\"\n";
        }
    }

    auto client = HttpClient::create();
    if (!client) return 1;
    // Resident memory after the client exists but before any upload is the base for peak growth.
    const long base_kib = status_kib("VmRSS:");
    std::vector<double> ours, theirs;
    // One untimed round on each side comes first, and it counts towards the peak memory.
    run_ours(**client, file, url);  // warm-up: connections, page cache
    run_curl(config);
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(run_ours(**client, file, url));
        theirs.push_back(run_curl(config));
    }
    const long peak_kib = status_kib("VmHWM:") - base_kib;
    ::kill(peer, SIGTERM);
    ::waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);

    // 8 MiB times 32 parts over 1 MiB gives 256.
    const double mib = static_cast<double>(kPart * kParts) / (1 << 20);
    const double a = mib / median(ours), b = mib / median(theirs);
    std::printf("256 MiB as 32 x 8 MiB parts, 4 in flight, %d rounds\n", rounds);
    std::printf("put_part  median %.3f s  %.0f MiB/s\n", median(ours), a);
    std::printf("curl      median %.3f s  %.0f MiB/s\n", median(theirs), b);
    std::printf("ratio put_part / curl = %.2fx\n", a / b);
    std::printf("client RSS before the runs %ld MiB; peak growth over all runs %ld MiB (budget %llu MiB)\n",
                base_kib / 1024, peak_kib / 1024, static_cast<unsigned long long>(kInFlight * kPart / (1 << 20) + 32));
    return 0;
}
