#pragma once
// Puts the frameless main window back (not maximized, default size, centred,
// minimum size recomputed) whenever the set of monitors changes.
#include "main/app_context.hpp"
#include "shell/app_handle.hpp"

#include <chrono>
#include <vector>

namespace harbelle {

inline constexpr std::chrono::milliseconds kDisplayWatchPeriod{750};

using DisplayList = std::vector<DisplaySnapshot>;

// Same length and every entry equal in all fields, scales compared bit for bit.
bool same_displays(const DisplayList& a, const DisplayList& b);

// The minimum size of an undecorated window includes the invisible frame the
// platform adds around it. Nothing happens for a decorated window.
Platform<void> apply_min_size(Window& window, const WindowDefinition& def);

// Unmaximize, default size, centre, minimum size; stops at the first failure.
Platform<void> reset_window(Window& window, const WindowDefinition& def);

// One tick: reads the monitors and resets the window when they changed.
// `last` is the list seen last; it is replaced on a change.
void display_tick(Window& window, const WindowDefinition& def, DisplayList& last);
// The first read, before the ticks; empty (and logged) when it fails.
DisplayList initial_displays(Window& window);

// Spawns the watcher on the runtime. Every window call runs on the main loop.
void watch_displays(AppHandle& app, WindowDefinition def);

}  // namespace harbelle
