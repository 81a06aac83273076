/*
 * Polls the monitor layout from a runtime task and, when it differs from the last layout seen,
 * unmaximizes the main window, restores its default size, centres it and recomputes its minimum
 * size. watch_displays spawns the loop. Every step that touches the window is posted to the main
 * loop through on_main_and_wait, so the task blocks until that step finishes. The list last seen
 * lives behind a shared_ptr that both the first read and every tick use, and display_tick replaces
 * it only on a real change. In developer builds SIGUSR1 can empty that list to force a reset.
 */
#include "window_behavior/display_watcher.hpp"

#include "error/log.hpp"
#include "shell/runtime.hpp"
#include "window_behavior/main_window.hpp"

#include <atomic>
#include <bit>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>

namespace harbelle {
namespace {

constexpr const char* kTarget = "harbelle_desktop";

// Scales are compared as raw bits rather than with ==. Two NaN scales with the same bits therefore
// count as equal, while 0.0 and -0.0 count as different.
bool same_display(const DisplaySnapshot& a, const DisplaySnapshot& b) {
    return std::bit_cast<uint64_t>(a.scale) == std::bit_cast<uint64_t>(b.scale) && a.x == b.x && a.y == b.y &&
           a.width == b.width && a.height == b.height;
}

// Gives the frame's size in logical units: outer minus inner, divided by the scale. For example,
// outer 1296, inner 1280 and scale 2.0 give 8.0. When outer is not larger the result is 0, which
// also keeps the unsigned subtraction from wrapping.
double frame_extra(uint32_t outer, uint32_t inner, double scale) {
    return outer > inner ? static_cast<double>(outer - inner) / scale : 0.0;
}

// Runs `fn` on the main loop and waits for it.
template <class Fn>
void on_main_and_wait(AppHandle& app, Fn fn) {
    // The closure owns a share of the promise, so the promise does not depend on this stack frame
    // staying alive.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.run_on_main([done, fn]() mutable {
        fn();
        done->set_value();
    });
    // Blocks until fn has run, so this must be called from a runtime task and not from the main
    // loop, which has to stay free to run fn.
    finished.wait();
}

#ifdef HARBELLE_DEVELOPER_BUILD
// Developer builds: SIGUSR1 makes the watcher forget the monitors it saw, so
// that the next tick resets the window as a real change would. Tests on a
// virtual screen, where no monitor can be plugged, drive the reset this way.
std::atomic<bool> forget_displays{false};

void listen_for_forget_signal() {
    struct sigaction action{};
    // The handler only stores to an atomic flag. The flag is read later, on the main loop, by
    // forget_on_request.
    action.sa_handler = [](int) { forget_displays.store(true); };
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

void forget_on_request(DisplayList& last) {
    // exchange reads and clears the flag in one step, so one signal clears the list once. The
    // empty list then differs from any non-empty read, so the same tick resets the window.
    if (forget_displays.exchange(false)) last.clear();
}
#else
void listen_for_forget_signal() {}
void forget_on_request(DisplayList&) {}
#endif

}  // namespace

bool same_displays(const DisplayList& a, const DisplayList& b) {
    // Entries are compared by position, so the same monitors in a different order count as a
    // change.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_display(a[i], b[i])) return false;
    return true;
}

Platform<void> apply_min_size(Window& window, const WindowDefinition& def) {
    // A non-positive minimum in either dimension means no minimum is set.
    if (def.min_width <= 0 || def.min_height <= 0) return {};
    auto decorated = window.is_decorated();
    if (!decorated) return std::unexpected(decorated.error());
    // A decorated window leaves here with success and its minimum size untouched.
    if (*decorated) return {};
    auto scale = window.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    auto outer = window.outer_size();
    if (!outer) return std::unexpected(outer.error());
    auto inner = window.inner_size();
    if (!inner) return std::unexpected(inner.error());
    // For example, min_width 1024 with an 8-unit frame gives a logical minimum width of 1032.
    const double width = def.min_width + frame_extra(outer->width, inner->width, *scale);
    const double height = def.min_height + frame_extra(outer->height, inner->height, *scale);
    return window.set_min_logical_size(width, height);
}

Platform<void> reset_window(Window& window, const WindowDefinition& def) {
    // Each step returns its error at once, so a failure leaves the later steps undone.
    if (window.is_maximized()) {
        if (auto r = window.unmaximize(); !r) return r;
    }
    if (auto r = window.set_logical_size(def.width, def.height); !r) return r;
    if (auto r = window.center(def.width, def.height); !r) return r;
    return apply_min_size(window, def);
}

DisplayList initial_displays(Window& window) {
    auto read = window.available_monitors();
    // When this read fails the list starts empty, so the first successful non-empty tick counts as
    // a change and resets the window.
    if (read) return *read;
    log::warn(kTarget, "读取初始显示配置失败", {{"error", read.error()}});
    return {};
}

void display_tick(Window& window, const WindowDefinition& def, DisplayList& last) {
    auto read = window.available_monitors();
    // A failed read is logged only at debug level and leaves last untouched, so the next tick
    // simply reads again.
    if (!read) {
        log::debug(kTarget, "暂时无法读取显示配置", {{"error", read.error()}});
        return;
    }
    // A momentarily empty list comes during a reconfiguration: wait for the real one.
    if (read->empty() || same_displays(*read, last)) return;
    // last is replaced before the reset runs. A failed reset is therefore not retried on later
    // ticks unless the monitors change again.
    last = std::move(*read);
    if (auto r = reset_window(window, def); !r) {
        log::warn(kTarget, "显示配置变化后恢复默认窗口尺寸失败", {{"error", r.error()}});
        return;
    }
    log::info(kTarget, "显示配置已变化，窗口已恢复默认尺寸并居中");
}

void watch_displays(AppHandle& app, WindowDefinition def) {
    listen_for_forget_signal();
    // app is captured by reference by a loop that never ends, so it must outlive the task. def is
    // moved into the task.
    rt::spawn([&app, def = std::move(def)] {
        auto last = std::make_shared<DisplayList>();
        // With no main window yet, last stays empty and the first tick that finds a window and a
        // non-empty list resets it.
        on_main_and_wait(app, [&app, last] {
            if (Window* window = main_window(app)) *last = initial_displays(*window);
        });
        for (;;) {
            on_main_and_wait(app, [&app, last, &def] {
                forget_on_request(*last);
                if (Window* window = main_window(app)) display_tick(*window, def, *last);
            });
            // The sleep runs on the runtime task, outside the main loop, so the main loop is not
            // held between ticks.
            rt::sleep_for(kDisplayWatchPeriod);
        }
    });
}

}  // namespace harbelle
