/*
 * Claims the single-instance socket. A start first tries to connect and hand over its request.
 * Only when nobody answers does it bind the socket itself and serve later starts from the GLib
 * main loop. The handshake is one JSON line from the new start, answered with "ok" or "bad" by the
 * listener, and only "ok" counts as handed over.
 */
#include "error/log.hpp"
#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace harbelle {
namespace {

constexpr const char* kTarget = "harbelle_desktop";

struct Listener {
    int fd;
    std::function<void(LaunchRequest)> on_launch;
};

// The >= leaves room for the terminating NUL, which memcpy copies along with the path.
bool make_address(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
        // resumes from the sent offset.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Stops at a newline, EOF, error or timeout, or once the limit is reached, then drops the newline
// and everything after it. The limit is checked only before each recv, so the result can overshoot
// it by up to one 4096-byte read.
std::string read_line(int fd, size_t limit) {
    std::string line;
    char buf[4096];
    while (line.size() < limit) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        if (line.find('\n') != std::string::npos) break;
    }
    return line.substr(0, line.find('\n'));
}

// Connects to a running instance; -1 with errno when nobody listens.
int connect_to(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool hand_over(int fd, const LaunchRequest& self) {
    // The running instance gets five seconds to answer. Only an exact "ok" counts, so "bad", a
    // timeout or a closed connection all return false.
    set_timeout(fd, 5);
    const bool ok = send_all(fd, encode_launch_request(self)) && read_line(fd, 16) == "ok";
    close(fd);
    return ok;
}

gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return G_SOURCE_CONTINUE;
    // Only a start by the same user may bring this instance forward.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        log::warn(kTarget, "单实例套接字拒绝了其他用户的连接", {{"uid", std::to_string(cred.uid)}});
        close(peer);
        return G_SOURCE_CONTINUE;
    }
    set_timeout(peer, 2);
    // Up to 1 MiB is read for the request, with a two-second timeout so that one silent client
    // cannot stall the main loop for long.
    auto request = decode_launch_request(read_line(peer, 1 << 20));
    send_all(peer, request ? "ok\n" : "bad\n");
    close(peer);
    // The peer is answered and closed before the callback runs, so the new start can exit while
    // this instance handles the request.
    if (request) listener->on_launch(std::move(*request));
    return G_SOURCE_CONTINUE;
}

int listen_on(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // While binding, umask 0077 makes the socket file owner-only; the old mask is restored
    // straight after, whether bind worked or not.
    const mode_t old = umask(0077);
    const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

InstanceClaim claim_single_instance(const std::string& socket_path, const LaunchRequest& self,
                                    std::function<void(LaunchRequest)> on_launch) {
    sockaddr_un addr;
    if (!make_address(socket_path, addr)) {
        log::warn(kTarget, "单实例套接字路径过长，未启用单实例", {{"path", socket_path}});
        return InstanceClaim::Unguarded;
    }
    std::error_code ec;
    const auto folder = std::filesystem::path(socket_path).parent_path();
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        chmod(folder.c_str(), 0700);
    }
    // Up to three rounds of connect-then-bind cover another start binding between this one's
    // connect and bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (int fd = connect_to(addr); fd >= 0) {
            if (hand_over(fd, self)) return InstanceClaim::Forwarded;
            log::warn(kTarget, "运行中的实例未确认二次启动，本进程继续启动");
            // A listener that accepts but does not confirm is left in place, and this process runs
            // unguarded beside it.
            return InstanceClaim::Unguarded;
        }
        // Nobody answers: a socket left by a crashed instance is removed.
        if (errno == ECONNREFUSED) unlink(socket_path.c_str());
        if (int fd = listen_on(addr); fd >= 0) {
            auto* listener = new Listener{fd, std::move(on_launch)};  // lives as long as the process
            g_unix_fd_add(fd, G_IO_IN, on_incoming, listener);
            return InstanceClaim::Primary;
        }
        if (errno != EADDRINUSE) break;  // another start won the race: ask it
    }
    log::warn(kTarget, "无法创建单实例套接字，未启用单实例", {{"error", std::strerror(errno)}});
    return InstanceClaim::Unguarded;
}

}  // namespace harbelle
