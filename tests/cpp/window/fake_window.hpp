/*
 * FakeWindow implements the Window interface: state-changing calls append a name to calls and
 * update the matching flag, geometry getters answer from the public fields, and the
 * Platform-returning setters first check failing_step so a test can make one named step fail.
 * available_monitors plays back monitor_reads one per call. WindowedApp hands that window out as
 * the main window, or nothing when has_window is false.
 */
#pragma once
// A window that records what was asked of it and answers set geometry,
// for the window behaviour without a display.
#include "support/headless_app.hpp"
#include "shell/app_handle.hpp"

#include <optional>
#include <string>
#include <vector>

namespace harbelle::testing {

class FakeWindow : public Window {
public:
    // Recorded actions in order; toggle_maximize, set_title, start_dragging and both min-size
    // setters leave no entry, so minimum sizes are checked through min_size instead.
    std::vector<std::string> calls;
    bool visible = true, minimized = false, maximized = false, skip_taskbar = false, decorated = false;
    double scale = 1.0;
    PhysicalSize outer{1280, 720}, inner{1280, 720};
    std::optional<std::pair<double, double>> min_size;
    std::vector<Platform<std::vector<DisplaySnapshot>>> monitor_reads;  // answered in order, then the last again
    std::optional<std::string> failing_step;                            // "center", "set_size", ...

    std::string label() const override { return "main"; }
    void minimize() override { record("minimize"), minimized = true; }
    void unminimize() override { record("unminimize"), minimized = false; }
    void show() override { record("show"), visible = true; }
    void hide() override { record("hide"), visible = false; }
    void set_focus() override { record("set_focus"); }
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    void set_skip_taskbar(bool skip) override {
        record(skip ? "skip_taskbar_on" : "skip_taskbar_off");
        skip_taskbar = skip;
    }
    void set_title(const std::string&) override {}
    void toggle_maximize() override { maximized = !maximized; }
    bool is_maximized() const override { return maximized; }
    void start_dragging() override {}
    void set_min_size(int, int) override {}

    Platform<bool> is_decorated() const override { return decorated; }
    Platform<double> scale_factor() const override { return scale; }
    Platform<PhysicalSize> outer_size() const override { return outer; }
    Platform<PhysicalSize> inner_size() const override { return inner; }
    // The failure name matched here is set_min_size, not the method name, and success stores the
    // logical pair rather than recording a call.
    Platform<void> set_min_logical_size(double w, double h) override {
        if (auto f = fail("set_min_size")) return *f;
        min_size = {w, h};
        return {};
    }
    Platform<void> set_logical_size(double w, double h) override {
        if (auto f = fail("set_size")) return *f;
        // Sizes are truncated to int in the record, so a width of 1280.9 would appear as 1280.
        record("set_size " + std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h)));
        return {};
    }
    Platform<void> center(double w, double h) override {
        if (auto f = fail("center")) return *f;
        record("center " + std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h)));
        return {};
    }
    Platform<void> unmaximize() override {
        if (auto f = fail("unmaximize")) return *f;
        record("unmaximize");
        maximized = false;
        return {};
    }
    Platform<std::vector<DisplaySnapshot>> available_monitors() const override {
        if (monitor_reads.empty()) return std::vector<DisplaySnapshot>{};
        // The index stops at the last entry, so with two readings the calls return entries 0, 1,
        // 1, 1 and so on; reads_ is mutable because this override is const.
        const size_t i = std::min(reads_++, monitor_reads.size() - 1);
        return monitor_reads[i];
    }

private:
    void record(std::string what) { calls.push_back(std::move(what)); }
    // A failing step returns its error before anything is recorded or changed, so a failed step
    // leaves no entry in calls.
    std::optional<Platform<void>> fail(const std::string& step) {
        if (failing_step == step) return Platform<void>(std::unexpected(step + " failed"));
        return std::nullopt;
    }
    mutable size_t reads_ = 0;
};

// A headless app whose main window is a FakeWindow (or none).
class WindowedApp : public HeadlessApp {
public:
    FakeWindow window;
    bool has_window = true;
    bool tray_host = true;
    Window* main_window() override { return has_window ? &window : nullptr; }
    bool tray_host_available() const override { return tray_host; }
};

}  // namespace harbelle::testing
