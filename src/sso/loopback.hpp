#pragma once
// The one-shot loopback listener of the desktop sign-in: bind 127.0.0.1 on a
// free port, accept one connection, read one request piece. Every wait also
// ends when the sign-in is abandoned.
#include "error/app_error.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace harbelle::sso {

// An owned socket descriptor, closed with its owner.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

struct Listener {
    Socket socket;
    uint16_t port = 0;
};

// Io when the listener cannot be bound or its port read.
Result<Listener> bind_loopback_listener();

// Accepts one connection within `limit`, then closes the listener so no other
// connection is served. "SSO_LOOPBACK_TIMEOUT" on time-out, "SSO_CANCELLED"
// when `abandon` is set, Io when accept fails.
Result<Socket> accept_one(Listener& listener, std::chrono::milliseconds limit, const WatchedFlag& abandon);

// One read of at most `max_bytes`, complete within `limit` of its start.
Result<std::string> read_once(Socket& connection, size_t max_bytes, std::chrono::milliseconds limit,
                              const WatchedFlag& abandon);

// Writes all bytes; Io when the peer is gone.
Status write_all(Socket& connection, std::string_view bytes);

}  // namespace harbelle::sso
