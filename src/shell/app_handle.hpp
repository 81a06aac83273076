#pragma once
// What the back end sees of the desktop shell: plain C++ with no GTK types.
// The GTK implementation lives beside this file; tests use a headless one.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace harbelle {

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual void set_skip_taskbar(bool skip) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() const = 0;
    virtual void start_dragging() = 0;
    virtual void set_min_size(int width, int height) = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to the pages; safe from any thread (delivered on the main loop).
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // The window labelled "main", or none. Main thread only.
    virtual Window* main_window() = 0;
    // Runs `fn` on the main loop.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Ends the process with `code` after the main loop stops.
    virtual void exit(int code) = 0;
    // The per-user application data folder (named by the bundle identifier).
    virtual std::filesystem::path app_data_dir() const = 0;
    // The running executable's own path.
    virtual std::filesystem::path executable_path() const = 0;
    // Opens an address in the system's default browser, after the opener's
    // address check. Safe from any thread; the error is a readable text.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace harbelle
