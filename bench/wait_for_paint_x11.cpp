// Start-up benchmark helper: waits until the pixel at the centre of the X
// screen shows the page's dark background (the boot screen's #0d0919, or the
// mounted front end's, whichever paints first; the bare screen is pure black
// and an empty web view white), then prints how many milliseconds passed since
// the given start time (CLOCK_REALTIME, ms).
// Usage: wait_for_paint_x11 <start-epoch-ms> [timeout-ms]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wait_for_paint_x11 <start-epoch-ms> [timeout-ms]\n");
        return 2;
    }
    const long long start = std::atoll(argv[1]);
    const long long timeout = argc > 2 ? std::atoll(argv[2]) : 20000;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int x = DisplayWidth(display, screen) / 2, y = DisplayHeight(display, screen) / 2;
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (;;) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = image ? XGetPixel(image, 0, 0) : 0;
        if (image) XDestroyImage(image);
        const unsigned long r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
        if ((pixel & 0xffffff) != 0 && r < 0x40 && g < 0x40 && b < 0x40) {
            std::printf("%lld\n", now_ms() - start);
            return 0;
        }
        if (now_ms() - start > timeout) {
            std::fprintf(stderr, "timed out\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
