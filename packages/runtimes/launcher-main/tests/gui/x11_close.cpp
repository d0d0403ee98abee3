// Xlib stays out of the test files: its macros collide with GoogleTest's names.
#include "x11_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <string>

namespace lantern_gui {

// Talks to the X server over Xlib for the GUI tests: asks a window to close, looks for a window
// manager, reads a window's class and samples what the screen shows of a titled window. Each
// exported function opens its own display connection and closes it before its normal return, so no
// connection is shared between calls. When no display can be opened they return false or an empty
// result. Window ids arrive as decimal text, while frames_from_map finds its window by title
// through find_titled, repeating the search until the window is viewable.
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
    // With an empty event mask the server delivers the event to the client that created the
    // window, which then decides itself whether to close.
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return true;
}

bool window_manager_running() {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    // True means the atom is only looked up, not created: None says that no client has ever
    // interned the name, so the property can't exist either.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
        Atom type;
        int format;
        unsigned long items, rest;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                               &format, &items, &rest, &data) == Success) {
            // A successful call also covers an absent property, which comes back with zero items.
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

namespace {

// A viewable window among the root's children (and theirs, for a window manager's frames) whose
// _NET_WM_NAME is `title`.
Window find_titled(Display* d, Window parent, Atom name, Atom utf8, const std::string& title,
                   int depth) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &count))
        return None;
    Window found = None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes a;
        // A window that vanished since XQueryTree or isn't viewable is skipped along with its
        // whole subtree.
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
            continue;
        Atom type;
        int format;
        unsigned long items, rest;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 1024 bytes of a title are read and compared.
        if (XGetWindowProperty(d, children[i], name, 0, 256, False, utf8, &type, &format, &items,
                               &rest, &data) == Success &&
            data) {
            if (std::string(reinterpret_cast<char*>(data), items) == title)
                found = children[i];
            XFree(data);
        }
        // The search starts at depth 0 and descends while depth is below 2, so it covers three
        // levels below the root.
        if (found == None && depth < 2)
            found = find_titled(d, children[i], name, utf8, title, depth + 1);
    }
    if (children)
        XFree(children);
    return found;
}

// Windows come and go while the tree is read: an error about one of them is no failure here.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

std::vector<Frame> frames_from_map(const std::string& title, std::chrono::milliseconds limit,
                                   const std::function<bool(const std::vector<Frame>&)>& enough) {
    std::vector<Frame> frames;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return frames;
    // Xlib's default handler ends the process on a protocol error. The handler is process-wide, so
    // the previous one is put back before returning.
    auto previous = XSetErrorHandler(ignore_errors);
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Window root = DefaultRootWindow(d);
    // One deadline covers both the wait for the window and the sampling.
    const auto end = std::chrono::steady_clock::now() + limit;
    Window w = None;
    while (w == None && std::chrono::steady_clock::now() < end)
        w = find_titled(d, root, name, utf8, title, 0);
    // The predicate is asked before each picture, so its first call gets an empty list.
    while (w != None && std::chrono::steady_clock::now() < end && !enough(frames)) {
        XWindowAttributes a;
        int x, y;
        Window child;
        // Coordinates are translated to the root because a window's own position is relative to
        // its parent, perhaps a frame. If the window is gone, the frames gathered so far are
        // returned.
        if (!XGetWindowAttributes(d, w, &a) ||
            !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child))
            break;
        // From the root window: what the screen shows there, whoever drew it.
        XImage* image = XGetImage(d, root, x, y, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        // A failed capture, such as a window partly off the screen, adds no frame and is retried
        // until the deadline.
        if (!image)
            continue;
        std::map<std::uint32_t, int> seen;
        int samples = 0;
        // A 100x40 window gives 7 columns by 3 rows, so 21 samples; a colour seen 14 times has a
        // share of about 0.67.
        for (int py = 0; py < a.height; py += 16)
            for (int px = 0; px < a.width; px += 16, ++samples)
                ++seen[static_cast<std::uint32_t>(XGetPixel(image, px, py) & 0xFFFFFF)];
        XDestroyImage(image);
        Frame frame{0, 0, static_cast<int>(seen.size())};
        int most = 0;
        // The map is ordered by colour, so on a tie the numerically lowest one wins.
        for (const auto& [colour, n] : seen)
            if (n > most) {
                most = n;
                frame.colour = colour;
            }
        frame.share = samples ? static_cast<double>(most) / samples : 0;
        frames.push_back(frame);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return frames;
}

} // namespace lantern_gui
