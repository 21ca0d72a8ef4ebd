// x_screen: reads the root window of $DISPLAY through Xlib, and looks windows up by title.
#include "tests/app/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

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
    // The usual 24-bit visual keeps a pixel in a 32-bit word of the host's order: read the words
    // straight; any other layout goes through Xlib pixel by pixel.
    const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000u && img->green_mask == 0xFF00u &&
                        img->blue_mask == 0xFFu && img->byte_order == LSBFirst;
    for (int y = 0; y < s.h; ++y) {
        uint32_t *row = &s.rgb[size_t(y) * size_t(s.w)];
        if (direct) {
            const auto *src = reinterpret_cast<const uint32_t *>(img->data + size_t(y) * size_t(img->bytes_per_line));
            for (int x = 0; x < s.w; ++x)
                row[x] = src[x] & 0xFFFFFFu;
        } else {
            for (int x = 0; x < s.w; ++x)
                row[x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu;
        }
    }
    XDestroyImage(img);
    XCloseDisplay(d);
    return true;
}

namespace {

// A window may close between the tree's listing and the question about it (the program under test
// opens and closes its boxes at its own pace): Xlib's default handler would end the test for that.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

bool titled_below(Display *d, Window w, const char *title)
{
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool same = std::strcmp(name, title) == 0;
        XFree(name);
        if (same)
            return true;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i)
        found = titled_below(d, children[i], title);
    if (children)
        XFree(children);
    return found;
}

} // namespace

int x_window_titled(const char *title)
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return -1;
    XErrorHandler before = XSetErrorHandler(ignore_x_error);
    const bool found = titled_below(d, DefaultRootWindow(d), title);
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return found ? 1 : 0;
}
