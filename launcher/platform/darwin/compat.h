// The few places where GNUstep's AppKit and Apple's differ in name or in what they offer, so the
// backend's shared sources read the same on both. The only conditional code of those sources.
#pragma once

#import <AppKit/AppKit.h>
#include <signal.h>

namespace varnok::launcher::darwin_backend::compat {

#ifdef GNUSTEP

inline constexpr NSBitmapImageFileType kPNGFileType = NSPNGFileType;
inline constexpr NSEventType kApplicationDefinedEvent = NSApplicationDefined;

// Before NSApp exists. Without a window manager (a bare X server) GNUstep leaves windows without
// a title bar; drawing the decorations itself gives every window one, also in its pictures.
// Nor does it leave the application's icon in a window of its own on the screen's edge.
inline void prepareToolkit() {
    NSDictionary* defaults = [NSDictionary dictionaryWithObjectsAndKeys:@"NO", @"GSBackHandlesWindowDecorations",
                                                                        @"YES", @"GSSuppressAppIcon", nil];
    [[NSUserDefaults standardUserDefaults] registerDefaults:defaults];
}

// Once the application has launched. GNUstep's NSTask (it starts the gdnc daemon with one)
// reaps every child on SIGCHLD, so the launcher's own waits for its children would find none:
// the system's default comes back.
inline void keepChildStatuses() { ::signal(SIGCHLD, SIG_DFL); }

// GNUstep has neither a Dock nor activation policies: a window without a menu bar entry is all
// there is.
inline void setRegularApplication(bool) {}

// Alerts: GNUstep's NSAlert loses its first button's title, so the alert panel functions it is
// built on are used directly. They show three buttons at most (the launcher asks for no more)
// and answer 1, 0 and -1 for them. Their headline is one line, cut where the panel ends: the
// headline leads the wrapped message instead.
inline id makeAlert(NSString* headline, NSString* text, NSArray* titles, bool warning) {
    NSString* b[3] = {nil, nil, nil};
    for (NSUInteger i = 0; i < 3 && i < [titles count]; ++i) b[i] = [titles objectAtIndex:i];
    NSString* message = [text length] > 0 ? [NSString stringWithFormat:@"%@\n\n%@", headline, text] : headline;
    id panel = warning ? NSGetAlertPanel(@"", @"%@", b[0], b[1], b[2], message)
                       : NSGetInformationalAlertPanel(@"", @"%@", b[0], b[1], b[2], message);
    return [panel retain];
}
inline NSWindow* alertWindow(id alert) { return alert; }
inline NSInteger runAlert(id alert) { return [NSApp runModalForWindow:alert]; }
inline void releaseAlert(id alert) {
    [alert orderOut:nil];
    [alert release];
}
inline int alertButtonPosition(NSInteger response) {
    switch (response) {
        case NSAlertDefaultReturn: return 0;
        case NSAlertAlternateReturn: return 1;
        case NSAlertOtherReturn: return 2;
        default: return -1;
    }
}

inline NSFont* semiboldSystemFont(CGFloat size) { return [NSFont boldSystemFontOfSize:size]; }
inline NSColor* secondaryLabelColor() { return [NSColor darkGrayColor]; }
inline void setNotRestorable(NSWindow*) {}
inline void disableAutomaticTermination(NSString*) {}

#else

inline constexpr NSBitmapImageFileType kPNGFileType = NSBitmapImageFileTypePNG;
inline constexpr NSEventType kApplicationDefinedEvent = NSEventTypeApplicationDefined;

inline void prepareToolkit() {}

inline void keepChildStatuses() {}

inline void setRegularApplication(bool regular) {
    [NSApp setActivationPolicy:regular ? NSApplicationActivationPolicyRegular : NSApplicationActivationPolicyAccessory];
}

inline id makeAlert(NSString* headline, NSString* text, NSArray* titles, bool warning) {
    NSAlert* alert = [[NSAlert alloc] init];
    [alert setMessageText:headline];
    [alert setInformativeText:text];
    [alert setAlertStyle:warning ? NSAlertStyleWarning : NSAlertStyleInformational];
    for (NSUInteger i = 0; i < [titles count]; ++i) [alert addButtonWithTitle:[titles objectAtIndex:i]];
    return alert;
}
inline NSWindow* alertWindow(id alert) { return [(NSAlert*)alert window]; }
inline NSInteger runAlert(id alert) { return [(NSAlert*)alert runModal]; }
inline void releaseAlert(id alert) {
    [[(NSAlert*)alert window] orderOut:nil];
    [alert release];
}
inline int alertButtonPosition(NSInteger response) {
    return response >= NSAlertFirstButtonReturn ? int(response - NSAlertFirstButtonReturn) : -1;
}

inline NSFont* semiboldSystemFont(CGFloat size) { return [NSFont systemFontOfSize:size weight:NSFontWeightSemibold]; }
inline NSColor* secondaryLabelColor() { return [NSColor secondaryLabelColor]; }
inline void setNotRestorable(NSWindow* window) { [window setRestorable:NO]; }
inline void disableAutomaticTermination(NSString* reason) {
    [[NSProcessInfo processInfo] disableAutomaticTermination:reason];
}

#endif

}  // namespace varnok::launcher::darwin_backend::compat
