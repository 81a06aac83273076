#pragma once
// What the back end sees of the desktop shell: plain C++ with no GTK types.
// The GTK implementation lives beside this file; tests use a headless one.
#include <nlohmann/json.hpp>

#include <cstdint>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harbelle {

// One connected monitor as the platform reports it (physical pixels).
struct DisplaySnapshot {
    double scale = 1.0;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

struct PhysicalSize {
    uint32_t width = 0, height = 0;
};

// A window or shell operation's failure: the platform's error text.
template <class T>
using Platform = std::expected<T, std::string>;

// The tray icon as the back end describes it; the shell draws and shows it.
struct TrayMenuItem {
    std::string id;
    std::string text;
    std::string icon;  // drawn motif: "folder" or "power"
};
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    bool menu_on_left_click = false;
    std::function<void(const std::string& item_id)> on_menu;  // main thread
    std::function<void()> on_double_click;                    // main thread
};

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

    // Geometry and frame queries for the display watcher; the defaults answer
    // that the platform cannot do it.
    virtual Platform<bool> is_decorated() const { return std::unexpected(unsupported()); }
    virtual Platform<double> scale_factor() const { return std::unexpected(unsupported()); }
    virtual Platform<PhysicalSize> outer_size() const { return std::unexpected(unsupported()); }
    virtual Platform<PhysicalSize> inner_size() const { return std::unexpected(unsupported()); }
    virtual Platform<void> set_min_logical_size(double width, double height) {
        set_min_size(static_cast<int>(width), static_cast<int>(height));
        return {};
    }
    virtual Platform<void> set_logical_size(double, double) { return std::unexpected(unsupported()); }
    // Centres a window of this logical size on its monitor's work area; the
    // size is passed because a resize just asked for has not happened yet.
    virtual Platform<void> center(double, double) { return std::unexpected(unsupported()); }
    virtual Platform<void> unmaximize() { return std::unexpected(unsupported()); }
    virtual Platform<std::vector<DisplaySnapshot>> available_monitors() const { return std::unexpected(unsupported()); }

protected:
    static std::string unsupported() { return "窗口操作在此平台上不可用"; }
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to the pages; safe from any thread (delivered on the main loop).
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // The same for a payload whose key order is part of the record.
    virtual void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
        emit(event, nlohmann::json::parse(payload.dump()));
    }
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
    // Builds the tray icon with its menu. Main thread.
    virtual Platform<void> create_tray(TraySpec) { return std::unexpected(std::string("托盘在此平台上不可用")); }
    // Whether a tray host shows the tray icon now (a window hidden to the tray
    // can come back through it). Main thread.
    virtual bool tray_host_available() const { return true; }
    // Listens to a shell event addressed to the back end (e.g. "deep-link://new-url");
    // the handler gets the payload's JSON text on the main thread.
    virtual void listen(const std::string&, std::function<void(const std::string& payload)>) {}
};

}  // namespace harbelle
