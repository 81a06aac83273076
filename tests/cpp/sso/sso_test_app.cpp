#include "sso_test_app.hpp"

#include "http/http_client.hpp"
#include "sso/callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace harbelle::testing {

// Declared so posix_spawnp hands the child the test process's own environment.
extern "C" char** environ;

namespace {
// Runs the program to its end; answers its exit status.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;  // its hop-by-hop lines would clutter the test output
    posix_spawn_file_actions_init(&quiet);
    // Opens /dev/null on fd 1 and only then duplicates fd 1 onto fd 2, so stderr also goes to
    // /dev/null.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0]; a nonzero rc means no child exists, so -1 is
    // returned without waiting.
    const int rc = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also yields -1, the same value as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Answers a connected descriptor that the caller must close, or -1 when connect fails.
int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the headers and Content-Length bytes are in, the peer closes, or 5 s pass.
std::string read_answer(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        // Example: the head ends at index 100 with "Content-Length: 12", so the answer is complete
        // once 116 bytes are in; the at < head_end check ignores the same text in a body.
        const size_t head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const size_t at = in.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) {
                // The offset 16 skips "Content-Length: ", and stoul stops at the following CR; the
                // header match is case-sensitive.
                const size_t length = std::stoul(in.substr(at + 16));
                if (in.size() >= head_end + 4 + length) return in;
            }
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error returns whatever has arrived so far, which may be a partial
        // answer.
        if (::poll(&p, 1, 5000) <= 0) return in;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return in;
        in.append(buf, static_cast<size_t>(n));
    }
}

uint16_t port_of(const std::string& url) {
    const size_t colon = url.find(':', url.find("//") + 2);
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// For the same example this answers "/cb?code=x", starting at the first slash after the host.
std::string target_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }
}  // namespace

std::string raw_http(uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_answer(fd);
    ::close(fd);
    return answer;
}

bool connection_refused(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno is saved before close, which could overwrite it; a successful connect or any other
    // error answers false.
    const int err = errno;
    ::close(fd);
    return rc != 0 && err == ECONNREFUSED;
}

SsoTestApp::~SsoTestApp() {
    // Threads are joined first, so no run_browser can still be writing silent_fd_ when it is
    // closed.
    for (auto& t : threads_) t.join();
    if (silent_fd_ >= 0) ::close(silent_fd_);
}

std::expected<void, std::string> SsoTestApp::open_url(const std::string& url) {
    const Browser browser = browser_;
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    answer_.clear();
    changed_.notify_all();
    if (browser == Browser::Fail) return std::unexpected("no browser in this session");
    // done_ turns false only when a thread starts; with Fail, loopback_answer returns at once with
    // the empty answer.
    done_ = false;
    threads_.emplace_back([this, url, browser] { run_browser(url, browser); });
    return {};
}

// Opens the authorization page like a browser and answers where it redirects.
static std::optional<std::string> authorization_redirect(const std::string& url) {
    auto client = HttpClient::create().value();
    HttpRequest page;
    page.url = url;
    // Without following, the 302's Location comes back instead of the client fetching the loopback
    // address itself.
    page.follow_redirects = false;
    auto response = client->send(page);
    if (!response) return std::nullopt;
    return response->header("location");
}

void SsoTestApp::run_browser(std::string url, Browser browser) {
    std::string answer, redirect;
    if (browser == Browser::Follow || browser == Browser::Post) {
        if (auto location = authorization_redirect(url)) {
            redirect = *location;
            const std::string method = browser == Browser::Post ? "POST" : "GET";
            std::function<std::string(const std::string&)> maker;
            {
                std::lock_guard lock(mutex_);
                // The maker is copied under the lock and called after it is released, so it runs
                // without holding mutex_.
                maker = request_maker_;
            }
            const std::string request =
                maker ? maker(target_of(redirect))
                      : method + " " + target_of(redirect) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
            answer = raw_http(port_of(redirect), request);
        }
    } else if (browser == Browser::Reset) {
        if (auto location = authorization_redirect(url)) {
            redirect = *location;
            // Reset before any byte: had the request gone out first, a quick
            // loopback could read it and answer before the reset lands.
            const int fd = connect_loopback(port_of(redirect));
            // A linger of on with zero seconds makes close send a reset instead of an orderly
            // close.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    } else if (browser == Browser::Command) {
        std::vector<std::string> argv;
        {
            std::lock_guard lock(mutex_);
            argv = command_;
        }
        argv.push_back(url);
        // Gives "exit " followed by the exit status, or "exit -1" when spawning failed or the
        // child died by a signal.
        answer = "exit " + std::to_string(run_program(argv));
    } else if (browser == Browser::Silent) {
        // The redirect address is in the authorization address itself.
        const auto parts = sso::parse_http_url(url);
        const std::string query = parts && parts->query ? *parts->query : "";
        const size_t at = query.find("redirect_uri=");
        const std::string encoded = query.substr(at + 13, query.find('&', at) - at - 13);
        const size_t port_at = encoded.find("%3A", encoded.find("127.0.0.1"));
        const int fd = connect_loopback(static_cast<uint16_t>(std::stoi(encoded.substr(port_at + 3))));
        std::lock_guard lock(mutex_);
        // The socket stays open until the destructor; redirect_ stays empty in this mode.
        silent_fd_ = fd;
    }
    // Every mode ends here; answer stays empty for Reset, Silent and Never and when the
    // authorization page gives no Location.
    std::lock_guard lock(mutex_);
    answer_ = answer;
    redirect_ = redirect;
    done_ = true;
    changed_.notify_all();
}

std::vector<std::string> SsoTestApp::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

bool SsoTestApp::wait_opened(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts every open_url call, including those in Fail mode; false when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return opened_.size() >= count; });
}

std::string SsoTestApp::loopback_answer() {
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds; on timeout it answers whatever answer_ holds, which open_url
    // cleared.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    return answer_;
}

std::string SsoTestApp::redirect_target() const {
    std::lock_guard lock(mutex_);
    return redirect_;
}

}  // namespace harbelle::testing
