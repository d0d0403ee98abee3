// Xlib stays out of the test files: its macros collide with GoogleTest's names.
#include "x11_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace lantern_gui {

// Each call here opens its own X connection and closes it before returning, so the functions share
// no state and can run in any order. A display that cannot be opened yields false or an empty
// string. Window ids arrive as decimal text: std::stoul in base 10 reads "4194307" whole, but
// stops at the "x" of "0x400003" and gives 0.
bool request_close(const std::string& window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(window);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    // True means the request went out, not that the window has closed.
    return true;
}

bool window_manager_running() {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    // With only_if_exists set to True, an atom that no client has interned comes back as None, and
    // the property lookup is skipped.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
        Atom type;
        int format;
        unsigned long items, rest;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                               &format, &items, &rest, &data) == Success) {
            found = items > 0;
            if (data)
                XFree(data);
        }
    }
    XCloseDisplay(d);
    return found;
}

std::string window_class(const std::string& window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return {};
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d, std::stoul(window), &hint)) {
        out = std::string(hint.res_name ? hint.res_name : "") + "/" +
              (hint.res_class ? hint.res_class : "");
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XCloseDisplay(d);
    return out;
}

} // namespace lantern_gui
