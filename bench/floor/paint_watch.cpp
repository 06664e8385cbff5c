// Watches an X display from outside and tells when a window first shows a page: it asks the X
// server for damage reports on the root window (which covers every window drawn on it), and after
// each report looks at the screen. Prints "ready" once it listens, then
//
//   paint <CLOCK_MONOTONIC ns>
//
// for the first report after which the screen holds more than COLOURS distinct colours (an
// empty window or the root's pattern has a handful; a painted page, with text and images,
// hundreds), and exits. The time is when the report reached this program, so at most its own
// wake-up later than the drawing.
//
// Usage: paint_watch [COLOURS]   (DISPLAY names the display; COLOURS defaults to 50)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Distinct colours on a grid of every fourth pixel: enough to tell a page from an empty window.
size_t colours_on_screen(Display* display, Window root, unsigned width, unsigned height) {
    XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < image->height; y += 4) {
        for (int x = 0; x < image->width; x += 4) {
            seen.insert(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t threshold = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("paint_watch: cannot open the display\n", stderr);
        return 1;
    }
    int damage_event = 0;
    int damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fputs("paint_watch: the display has no DAMAGE extension\n", stderr);
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != damage_event + XDamageNotify) {
            continue;
        }
        long long seen_at = monotonic_ns();
        // Reports that came meanwhile describe the same frame; the last of them is the one the
        // look at the screen below answers for.
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == damage_event + XDamageNotify) {
                seen_at = monotonic_ns();
            }
        }
        XDamageSubtract(display, damage, None, None);
        if (colours_on_screen(display, root, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height)) > threshold) {
            std::printf("paint %lld\n", seen_at);
            std::fflush(stdout);
            XCloseDisplay(display);
            return 0;
        }
    }
}
