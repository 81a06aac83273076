#pragma once
// Small helpers the benchmarks share.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A "VmRSS:"-style figure of this process, in KiB.
inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

// Runs a loopback peer in a child process, so that its work never competes
// with the measured client's threads. `make_server` runs in the child and
// answers the server object, which serves until the child is killed.
// Answers the child's pid (or -1) and sets `port`.
template <class MakeServer>
pid_t fork_peer(MakeServer make_server, uint16_t& port) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto server = make_server();
        const uint16_t p = server->port();
        if (::write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
        ::pause();
        _exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) return -1;
    ::close(fds[0]);
    return pid;
}

}  // namespace bench
