/*
 * Finds, closes and records windows through Xlib, and recognises them by title. The one-shot calls
 * share withShownWindow, which opens its own connection, acts on the first match and disconnects.
 * MappedWindows instead keeps one connection open and a thread reading map events from it, and
 * collects the titles under a mutex until the destructor stops that thread.
 */
#include "support/x_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace varnok::testing {

namespace {

// The title as window managers read it: _NET_WM_NAME (UTF-8) first, else WM_NAME of any text
// type (GNUstep writes UTF8_STRING, which XFetchName does not read).
std::string titleOf(Display* d, Window w) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. count is a
    // number of items, which equals bytes only at format 8.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && type == utf8 && format == 8) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    // Data of another type or format is still allocated by Xlib, so it is freed before falling
    // back to WM_NAME.
    if (data != nullptr) XFree(data);
    XTextProperty text;
    if (!XGetWMName(d, w, &text) || text.value == nullptr) return {};
    std::string title(reinterpret_cast<char*>(text.value), text.nitems);
    XFree(text.value);
    return title;
}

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
            XWindowAttributes wa;
            // IsViewable also needs the ancestors to be mapped. The search covers direct children
            // of the root only.
            if (titleOf(d, kids[i]) == title && XGetWindowAttributes(d, kids[i], &wa) && wa.map_state == IsViewable) {
                act(d, kids[i]);
                found = true;
            }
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
        // With an empty event mask the X server delivers the event to the client that created the
        // window, which is how a close request reaches its owner.
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
    });
}

// Shared by the owner and the reader thread: mu guards titles, stop is atomic, and d belongs to
// the reader until it has been joined.
struct MappedWindows::State {
    Display* d = nullptr;
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::vector<std::string> titles;
    std::thread reader;
};

MappedWindows::MappedWindows(const std::string& display) : s_(std::make_unique<State>()) {
    s_->d = XOpenDisplay(display.c_str());
    if (s_->d == nullptr) return;
    XSelectInput(s_->d, DefaultRootWindow(s_->d), SubstructureNotifyMask);
    // Waits until the server has processed the event selection, so a window mapped after the
    // constructor returns is not missed.
    XSync(s_->d, False);
    // Only this thread uses the connection from here on.
    s_->reader = std::thread([s = s_.get()] {
        while (!s->stop) {
            // Events already in Xlib's queue do not make the socket readable, so the poll comes
            // only when the queue is empty. Its 50 ms limit lets the loop notice stop on a quiet
            // display.
            if (XPending(s->d) == 0) {
                pollfd p{ConnectionNumber(s->d), POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            XEvent e;
            XNextEvent(s->d, &e);
            if (e.type != MapNotify || e.xmap.event != DefaultRootWindow(s->d)) continue;
            // The title needs round trips to the server, so it is fetched before the lock is taken
            // and titles() does not wait for them.
            const std::string title = titleOf(s->d, e.xmap.window);
            std::lock_guard<std::mutex> l(s->mu);
            s->titles.push_back(title);
        }
    });
}

MappedWindows::~MappedWindows() {
    // The order matters: the reader must have ended before the connection it uses is closed.
    // Without a display no thread was started, hence the joinable test.
    s_->stop = true;
    if (s_->reader.joinable()) s_->reader.join();
    if (s_->d != nullptr) XCloseDisplay(s_->d);
}

bool MappedWindows::watching() const {
    return s_->d != nullptr;
}

std::vector<std::string> MappedWindows::titles() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->titles;
}

}  // namespace varnok::testing
