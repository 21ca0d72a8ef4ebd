// x_screen: reads the root window of $DISPLAY through Xlib.
#include "tests/app/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool grab_root(ScreenPixels &s)
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage *img = XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(d);
        return false;
    }
    s.w = a.width;
    s.h = a.height;
    s.rgb.resize(size_t(s.w) * size_t(s.h));
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            s.rgb[size_t(y) * size_t(s.w) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu;
    XDestroyImage(img);
    XCloseDisplay(d);
    return true;
}
