#include "support/x_window.h"

#include <X11/Xlib.h>

#include <functional>

namespace varnok::testing {

namespace {

// Calls act for the first shown top-level window with that title; false when there is none.
bool withShownWindow(const std::string& display, const std::string& title,
                     const std::function<void(Display*, Window)>& act) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    bool found = false;
    Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes wa;
            if (XFetchName(d, kids[i], &name) && name != nullptr && std::string(name) == title &&
                XGetWindowAttributes(d, kids[i], &wa) && wa.map_state == IsViewable) {
                act(d, kids[i]);
                found = true;
            }
            if (name != nullptr) XFree(name);
        }
        if (kids != nullptr) XFree(kids);
    }
    XCloseDisplay(d);
    return found;
}

}  // namespace

bool windowShown(const std::string& display, const std::string& title) {
    return withShownWindow(display, title, [](Display*, Window) {});
}

bool closeWindowNamed(const std::string& display, const std::string& title) {
    return withShownWindow(display, title, [](Display* d, Window w) {
        const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(del);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
    });
}

}  // namespace varnok::testing
