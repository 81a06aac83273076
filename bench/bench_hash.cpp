// hash_file's digest loop against sha256sum on the same 1 GiB file, in
// alternating rounds (A/B, medians), both reading from the page cache.
//   bench_hash [size_mib=1024] [rounds=5]
#include "bench_util.hpp"
#include "hasher/sha256_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace harbelle;
using bench::median;
using bench::status_kib;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the sha256sum tool on the file and keeps only the first 64 characters of its output, the
// hex digest that comes before the file name; if the pipe cannot open, the answer is empty and so
// never matches our digest.
std::string run_sha256sum(const std::string& path) {
    std::string out;
    if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out.substr(0, 64);
}
}  // namespace

int main(int argc, char** argv) {
    // Size in MiB and the round count come from the arguments; strtoull and atoi give 0 for text
    // that is not a number.
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto path = std::filesystem::temp_directory_path() / "harbelle-bench-hash.bin";
    {
        std::ofstream out(path, std::ios::binary);
        // A fixed seed writes the same bytes on every run, so digests and timings are comparable
        // between runs.
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block((1 << 20) / 8);
        for (size_t i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    WatchedFlag never;
    // Warm the page cache once for both sides.
    const std::string ours_digest = sha256_file(path, never).value_or("error");
    const std::string their_digest = run_sha256sum(path);
    std::vector<double> ours, theirs;
    // Each round times our hash and then the tool back to back, so both see the same cache and
    // load conditions.
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto d = sha256_file(path, never);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        run_sha256sum(path);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // A failed hash ends the benchmark with status 1 before any figures are printed.
        if (!d) return 1;
    }
    std::filesystem::remove(path);
    // Throughput is size over median seconds, e.g. 1024 MiB in a median of 0.5 s gives 2048 MiB/s.
    const double a = static_cast<double>(mib) / median(ours), b = static_cast<double>(mib) / median(theirs);
    std::printf("file %zu MiB, %d rounds, digests %s\n", mib, rounds,
                ours_digest == their_digest ? "agree" : "DIFFER");
    std::printf("hash_file  median %.3f s  %.0f MiB/s\n", median(ours), a);
    std::printf("sha256sum  median %.3f s  %.0f MiB/s\n", median(theirs), b);
    std::printf("ratio hash_file / sha256sum = %.2fx\n", a / b);
    // The exit status also reports whether the two digests agreed.
    return ours_digest == their_digest ? 0 : 1;
}
