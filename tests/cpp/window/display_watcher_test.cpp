/*
 * Checks how a frameless window's minimum size is derived and how the display watcher reacts to
 * monitor readings, driving both through FakeWindow's scripted geometry and monitor answers.
 * main_definition supplies a 1280x720 main window whose minimum equals its size. initial_displays
 * takes the first reading as the last known list, and each display_tick compares a fresh reading
 * with it, resetting the window only when the two lists differ.
 */
#include "fake_window.hpp"
#include "window_behavior/display_watcher.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace harbelle;
using namespace harbelle::testing;

namespace {

WindowDefinition main_definition() {
    WindowDefinition def;
    def.label = "main";
    def.width = 1280;
    def.height = 720;
    def.min_width = 1280;
    def.min_height = 720;
    return def;
}

// Each display lists scale, x, y, width and height; kTwo places a second, larger monitor to the
// right of the first.
const DisplayList kOne = {{1.0, 0, 0, 1920, 1080}};
const DisplayList kTwo = {{1.0, 0, 0, 1920, 1080}, {1.0, 1920, 0, 2560, 1440}};

}  // namespace

TEST(ApplyMinSize, AddsTheInvisibleFrameOfAFramelessWindow) {
    FakeWindow w;
    w.scale = 1.5;
    w.outer = {1296, 759};
    w.inner = {1280, 720};
    ASSERT_TRUE(apply_min_size(w, main_definition()));
    ASSERT_TRUE(w.min_size);
    // The invisible frame is outer minus inner, 16x39 physical pixels, divided by the scale 1.5
    // into 10.667x26 logical ones and added to the 1280x720 minimum.
    EXPECT_NEAR(w.min_size->first, 1290.6667, 1e-3);
    EXPECT_DOUBLE_EQ(w.min_size->second, 746.0);

    // An outer size smaller than the inner one adds nothing.
    w.outer = {1270, 700};
    ASSERT_TRUE(apply_min_size(w, main_definition()));
    EXPECT_DOUBLE_EQ(w.min_size->first, 1280.0);
    EXPECT_DOUBLE_EQ(w.min_size->second, 720.0);
}

TEST(ApplyMinSize, LeavesDecoratedWindowsAndMissingMinimaAlone) {
    FakeWindow decorated;
    decorated.decorated = true;
    ASSERT_TRUE(apply_min_size(decorated, main_definition()));
    EXPECT_FALSE(decorated.min_size);

    FakeWindow no_minimum;
    auto def = main_definition();
    def.min_height = 0;
    ASSERT_TRUE(apply_min_size(no_minimum, def));
    EXPECT_FALSE(no_minimum.min_size);
}

TEST(DisplayWatcher, ComparesEveryFieldAndTheScaleBitForBit) {
    EXPECT_TRUE(same_displays(kTwo, kTwo));
    EXPECT_FALSE(same_displays(kOne, kTwo));
    EXPECT_FALSE(same_displays(kTwo, DisplayList{kTwo[1], kTwo[0]}));  // order counts
    DisplayList rescaled = kOne;
    rescaled[0].scale = std::nextafter(1.0, 2.0);
    EXPECT_FALSE(same_displays(kOne, rescaled));
    DisplayList moved = kOne;
    moved[0].y = 1;
    EXPECT_FALSE(same_displays(kOne, moved));
}

TEST(DisplayWatcher, TicksResetOnlyOnARealChange) {
    const auto def = main_definition();
    FakeWindow w;
    DisplayList rescaled = kOne;
    rescaled[0].scale = 1.25;
    // Readings are used one per call: the first seeds last, and the unchanged list, the empty list
    // and the failed read that follow are each ignored without touching the window.
    w.monitor_reads = {kTwo,  // initial
                       kTwo,  // unchanged: ignored
                       DisplayList{},
                       Platform<DisplayList>(std::unexpected(std::string("X gone"))),
                       kOne,       // second monitor unplugged: reset
                       rescaled};  // scale only: reset
    w.maximized = true;
    DisplayList last = initial_displays(w);
    EXPECT_TRUE(same_displays(last, kTwo));
    for (int i = 0; i < 3; ++i) display_tick(w, def, last);
    EXPECT_TRUE(w.calls.empty());
    EXPECT_TRUE(same_displays(last, kTwo));

    // Losing the second monitor is a change: the maximized window is unmaximized first, then
    // resized and centred to its definition and given its minimum again, and last becomes kOne.
    display_tick(w, def, last);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"unmaximize", "set_size 1280x720", "center 1280x720"}));
    EXPECT_TRUE(w.min_size);
    EXPECT_TRUE(same_displays(last, kOne));

    w.calls.clear();
    display_tick(w, def, last);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"set_size 1280x720", "center 1280x720"}));  // not maximized: no unmaximize
}

TEST(DisplayWatcher, AFailedFirstReadMakesTheFirstSuccessfulReadAChange) {
    FakeWindow w;
    w.monitor_reads = {Platform<DisplayList>(std::unexpected(std::string("no display"))), kOne};
    DisplayList last = initial_displays(w);
    // A failed initial read leaves last empty, so the first real list differs from it and triggers
    // a reset.
    EXPECT_TRUE(last.empty());
    display_tick(w, main_definition(), last);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"set_size 1280x720", "center 1280x720"}));
}

TEST(DisplayWatcher, AFailedResetStopsAtThatStepAndKeepsWatching) {
    FakeWindow w;
    w.failing_step = "center";
    w.monitor_reads = {kOne, kTwo, kOne};
    DisplayList last = initial_displays(w);
    display_tick(w, main_definition(), last);
    // The failing centre step ends the reset before the minimum size is applied, yet the next
    // tick's change back to kOne runs the whole reset again.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"set_size 1280x720"}));
    EXPECT_FALSE(w.min_size);
    EXPECT_TRUE(same_displays(last, kTwo));  // the new list counts even though the reset failed
    w.failing_step.reset();
    display_tick(w, main_definition(), last);
    EXPECT_TRUE(w.min_size);
}
