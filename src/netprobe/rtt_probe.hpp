#pragma once
// The round-trip probe: times name resolution, TCP connect, the TLS handshake
// and the first answer byte of one raw request, each phase within its own limit.
// It uses no HTTP client, so pooling never hides a phase. It never fails:
// every failure is inside the record.
#include "netprobe/probe_result.hpp"
#include "netprobe/tls_config.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbelle::netprobe {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves (name, port) to addresses in the resolver's order; nothing on failure.
// May block: the probe runs it on a thread of its own and abandons it at its limit.
using Resolver = std::function<std::optional<std::vector<SocketAddress>>(const std::string& name, uint16_t port)>;

std::optional<std::vector<SocketAddress>> resolve_with_system(const std::string& name, uint16_t port);

struct RttLimits {
    std::chrono::milliseconds dns{8000};
    std::chrono::milliseconds tcp{8000};
    std::chrono::milliseconds tls{8000};
    std::chrono::milliseconds request{8000};  // writing the request and reading the first byte
};

struct RttOptions {
    RttLimits limits;
    Resolver resolver = resolve_with_system;
    std::shared_ptr<ProbeTlsConfig> tls;  // null: the process-wide configuration
};

// The request text, byte for byte.
std::string probe_request_text(std::string_view target, std::string_view host);

RttResult probe_rtt(std::string_view url, const RttOptions& options = {});

}  // namespace harbelle::netprobe
