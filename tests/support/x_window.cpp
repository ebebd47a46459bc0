#include "support/x_window.h"

#include <X11/Xlib.h>

namespace varnok::testing {

bool closeWindowNamed(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    bool sent = false;
    Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
        const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
        for (unsigned i = 0; i < n && !sent; ++i) {
            char* name = nullptr;
            XWindowAttributes wa;
            if (XFetchName(d, kids[i], &name) && name != nullptr && std::string(name) == title &&
                XGetWindowAttributes(d, kids[i], &wa) && wa.map_state == IsViewable) {
                XEvent ev{};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = kids[i];
                ev.xclient.message_type = protocols;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = long(del);
                ev.xclient.data.l[1] = CurrentTime;
                XSendEvent(d, kids[i], False, NoEventMask, &ev);
                XFlush(d);
                sent = true;
            }
            if (name != nullptr) XFree(name);
        }
        if (kids != nullptr) XFree(kids);
    }
    XCloseDisplay(d);
    return sent;
}

}  // namespace varnok::testing
