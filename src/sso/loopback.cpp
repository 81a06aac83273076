#include "sso/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace harbelle::sso {

namespace {
// Reads errno when it is called, so it must run before anything else can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An eventfd that becomes readable once the flag is set, so poll() wakes at once.
// A set on another thread may run the callback after unsubscribe() returned, so
// the descriptor sits behind a lock and is withdrawn before it is closed:
// otherwise the write could land in whatever file reused its number.
class FlagWaker {
public:
    // If eventfd fails, the fd stays negative and nothing is subscribed; wait_readable then polls
    // the socket alone and sees the flag only between its one-second slices. The callback holds
    // its own share of Target, so the mutex and fd field outlive this object for as long as the
    // subscription keeps the callback.
    explicit FlagWaker(const WatchedFlag& flag) : flag_(const_cast<WatchedFlag&>(flag)) {
        target_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (target_->fd >= 0) id_ = flag_.subscribe([target = target_] {
            std::lock_guard lock(target->mutex);
            if (target->fd < 0) return;
            const uint64_t one = 1;
            // The eventfd is non-blocking, so a write that would overflow its counter fails
            // instead of blocking; one pending wake is enough, so the result is ignored.
            [[maybe_unused]] auto n = ::write(target->fd, &one, sizeof one);
        });
    }
    // Unsubscribe first, then swap the descriptor out under the lock, so that a callback still
    // running on another thread sees -1 and returns before the close.
    ~FlagWaker() {
        if (target_->fd < 0) return;
        flag_.unsubscribe(id_);
        int fd = -1;
        {
            std::lock_guard lock(target_->mutex);
            std::swap(fd, target_->fd);
        }
        ::close(fd);
    }
    FlagWaker(const FlagWaker&) = delete;
    FlagWaker& operator=(const FlagWaker&) = delete;
    int fd() const { return target_->fd; }

private:
    // Shared between this object and its subscribed callback; the mutex orders the callback's
    // write against the destructor's withdrawal.
    struct Target {
        std::mutex mutex;
        int fd = -1;
    };
    WatchedFlag& flag_;
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
    // Meaningful only when the eventfd opened, since only then is subscribe called.
    int id_ = 0;
};

enum class Wait { Ready, TimedOut, Abandoned, Failed };

// Waits until `fd` is readable, the time is up or the flag is set.
Wait wait_readable(int fd, std::chrono::milliseconds limit, const WatchedFlag& abandon) {
    FlagWaker waker(abandon);
    // The deadline is fixed once, so EINTR retries and eventfd wakes do not stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // An already set flag returns before any poll.
        if (abandon.get()) return Wait::Abandoned;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        // Each poll sleeps at most one second and is rounded up by one millisecond. For example,
        // 250 ms left polls for 251 ms, while 5000 ms left polls for 1000 ms and the loop checks
        // again. The eventfd is left out when it failed to open.
        const int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Checked again after poll, so a set flag wins even if the socket became readable at the
        // same moment.
        if (abandon.get()) return Wait::Abandoned;
        // Any revents counts, POLLERR and POLLHUP included, so the following accept or recv
        // reports the error itself.
        if (n > 0 && fds[0].revents != 0) return Wait::Ready;
    }
}

// Ready never reaches here; the default case covers Failed and takes its text from errno as poll
// left it.
AppError wait_error(Wait w, const char* what) {
    switch (w) {
        case Wait::TimedOut: return AppError::other("SSO_LOOPBACK_TIMEOUT");
        case Wait::Abandoned: return AppError::other("SSO_CANCELLED");
        default: return AppError::io(errno_text(what));
    }
}
}  // namespace

// Closes the current descriptor before taking the other's; a self-move changes nothing and so does
// not close its own fd.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// After the close fd_ is -1, so a second reset or the destructor does nothing.
void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Listener> bind_loopback_listener() {
    Listener listener;
    // Non-blocking: a connection that goes between poll() and accept() must not stall the wait.
    listener.socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.socket.valid()) return fail(AppError::io(errno_text("socket")));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname below reads which one it chose.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(AppError::io(errno_text("bind")));
    // Backlog of 8 pending connections, though only one is ever accepted.
    if (::listen(listener.socket.fd(), 8) != 0) return fail(AppError::io(errno_text("listen")));
    socklen_t len = sizeof addr;
    if (::getsockname(listener.socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(AppError::io(errno_text("getsockname")));
    // Converted from network byte order; this port goes into the redirect address.
    listener.port = ntohs(addr.sin_port);
    return listener;
}

// Each pass calls wait_readable with the full limit, so after a retried accept the limit starts
// over.
Result<Socket> accept_one(Listener& listener, std::chrono::milliseconds limit, const WatchedFlag& abandon) {
    for (;;) {
        const Wait w = wait_readable(listener.socket.fd(), limit, abandon);
        if (w != Wait::Ready) return fail(wait_error(w, "poll"));
        // Only SOCK_CLOEXEC is given, so on Linux the accepted socket is blocking even though the
        // listener is not.
        Socket connection(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            // A connection that vanished between poll and accept, or an interrupted call, sends
            // the loop back to waiting.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return fail(AppError::io(errno_text("accept")));
        }
        // Closing the listener right after the first accept means no second connection can be
        // served.
        listener.socket.reset();
        return connection;
    }
}

Result<std::string> read_once(Socket& connection, size_t max_bytes, std::chrono::milliseconds limit,
                              const WatchedFlag& abandon) {
    const Wait w = wait_readable(connection.fd(), limit, abandon);
    if (w != Wait::Ready) return fail(wait_error(w, "poll"));
    // A request longer than max_bytes is cut off here, and the rest stays unread.
    std::vector<char> buffer(max_bytes, 0);
    for (;;) {
        const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::io(errno_text("recv")));
        // Only one recv is made: n == 0 (peer closed) yields an empty string, and a request split
        // across segments yields only its first part.
        return std::string(buffer.data(), static_cast<size_t>(n));
    }
}

Status write_all(Socket& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(connection.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is also treated as a failure, so the loop cannot spin without progress.
        if (n <= 0) return fail(AppError::io(errno_text("send")));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace harbelle::sso
