#pragma once
// A headless AppHandle for the sign-in: a main window that records what was
// done to it, and a "browser stand-in" behind open_url that follows the
// provider's authorization page to the loopback address, or misbehaves.
#include "shell/app_handle.hpp"

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbelle::testing {

class RecordingWindow : public Window {
public:
    std::string label() const override { return "main"; }
    void minimize() override { record("minimize"); }
    void unminimize() override { record("unminimize"); }
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void set_focus() override { record("set_focus"); }
    bool is_visible() const override { return true; }
    bool is_minimized() const override { return false; }
    void set_skip_taskbar(bool) override { record("set_skip_taskbar"); }
    void set_title(const std::string&) override {}
    void toggle_maximize() override {}
    bool is_maximized() const override { return false; }
    void start_dragging() override {}
    void set_min_size(int, int) override {}

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// What the stand-in does with the authorization address.
enum class Browser {
    Follow,   // GET the page, then GET its redirect on the loopback address
    Post,     // as Follow, but with the method POST
    Reset,    // send the request, then reset the connection at once
    Silent,   // connect to the loopback address and send nothing
    Never,    // never reach the loopback address
    Fail,     // the browser cannot be opened
    Command,  // run an outside stand-in (set_browser_command) with the address
};

class SsoTestApp : public AppHandle {
public:
    explicit SsoTestApp(Browser browser = Browser::Follow) : browser_(browser) {}
    ~SsoTestApp() override;

    void emit(const std::string&, const nlohmann::json&) override {}
    Window* main_window() override { return &window_; }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int) override {}
    std::filesystem::path app_data_dir() const override { return {}; }
    std::filesystem::path executable_path() const override { return "/proc/self/exe"; }
    std::expected<void, std::string> open_url(const std::string& url) override;

    void set_browser(Browser browser) { browser_ = browser; }
    // Follow: the request sent to the loopback address, made from the redirect's target.
    void set_request_maker(std::function<std::string(const std::string& target)> maker) {
        std::lock_guard lock(mutex_);
        request_maker_ = std::move(maker);
    }
    // The program and its first arguments; the address is appended.
    void set_browser_command(std::vector<std::string> argv) {
        std::lock_guard lock(mutex_);
        command_ = std::move(argv);
        browser_ = Browser::Command;
    }
    // Every address handed to the browser.
    std::vector<std::string> opened() const;
    // Waits until the browser has been opened `count` times.
    bool wait_opened(size_t count, std::chrono::milliseconds limit) const;
    // The loopback answer the stand-in read (status line, headers, page): empty
    // when the connection closed without one. Waits for the stand-in to finish.
    std::string loopback_answer();
    // The loopback address ("http://127.0.0.1:<port>/cb...") of the last redirect.
    std::string redirect_target() const;

    RecordingWindow& window() { return window_; }

private:
    void run_browser(std::string url, Browser browser);

    std::atomic<Browser> browser_;
    RecordingWindow window_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> opened_;
    std::string answer_;
    std::string redirect_;
    bool done_ = true;  // no browser running
    int silent_fd_ = -1;
    std::vector<std::string> command_;
    std::function<std::string(const std::string&)> request_maker_;
    std::vector<std::thread> threads_;
};

// One HTTP exchange on a fresh loopback connection; the answer is read by its
// Content-Length, so it must not depend on the connection closing.
std::string raw_http(uint16_t port, const std::string& request);
// Whether a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(uint16_t port);

}  // namespace harbelle::testing
