#pragma once
// The answer records of the probes and the millisecond clock they are timed with.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>

namespace harbelle::netprobe {

using Clock = std::chrono::steady_clock;

struct RttResult {
    bool ok = false;
    uint32_t latency_ms = 0;
    uint32_t dns_ms = 0;
    uint32_t tcp_ms = 0;
    uint32_t tls_ms = 0;
    uint32_t ttfb_ms = 0;
};

struct SpeedResult {
    bool ok = false;
    uint64_t bytes = 0;
    uint64_t ms = 0;
};

// Whole milliseconds since `since`, rounded down.
inline uint64_t ms_since(Clock::time_point since) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// A duration too large for a 32-bit field is stored as the field's largest value.
inline uint32_t saturate_u32(uint64_t ms) {
    return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(ms);
}

// Keys in the documented order.
inline nlohmann::ordered_json to_json(const RttResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["latencyMs"] = r.latency_ms;
    j["dnsMs"] = r.dns_ms;
    j["tcpMs"] = r.tcp_ms;
    j["tlsMs"] = r.tls_ms;
    j["ttfbMs"] = r.ttfb_ms;
    return j;
}

inline nlohmann::ordered_json to_json(const SpeedResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["bytes"] = r.bytes;
    j["ms"] = r.ms;
    return j;
}

}  // namespace harbelle::netprobe
