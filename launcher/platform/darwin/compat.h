// The few places where GNUstep's AppKit and Apple's differ in name or in what they offer, so the
// backend's shared sources read the same on both. The only conditional code of those sources.
#pragma once

#import <AppKit/AppKit.h>

namespace varnok::launcher::darwin_backend::compat {

#ifdef GNUSTEP

inline constexpr NSBitmapImageFileType kPNGFileType = NSPNGFileType;
inline constexpr NSEventType kApplicationDefinedEvent = NSApplicationDefined;
inline constexpr NSAlertStyle kWarningAlert = NSWarningAlertStyle;
inline constexpr NSAlertStyle kInformationalAlert = NSInformationalAlertStyle;

// Before NSApp exists. Without a window manager (a bare X server) GNUstep leaves windows without
// a title bar; drawing the decorations itself gives every window one, also in its pictures.
inline void prepareToolkit() {
    NSDictionary* defaults = [NSDictionary dictionaryWithObject:@"NO" forKey:@"GSBackHandlesWindowDecorations"];
    [[NSUserDefaults standardUserDefaults] registerDefaults:defaults];
}

// GNUstep has neither a Dock nor activation policies: a window without a menu bar entry is all
// there is.
inline void setRegularApplication(bool) {}

inline NSFont* semiboldSystemFont(CGFloat size) { return [NSFont boldSystemFontOfSize:size]; }
inline NSColor* secondaryLabelColor() { return [NSColor darkGrayColor]; }
inline void setNotRestorable(NSWindow*) {}
inline void disableAutomaticTermination(NSString*) {}

#else

inline constexpr NSBitmapImageFileType kPNGFileType = NSBitmapImageFileTypePNG;
inline constexpr NSEventType kApplicationDefinedEvent = NSEventTypeApplicationDefined;
inline constexpr NSAlertStyle kWarningAlert = NSAlertStyleWarning;
inline constexpr NSAlertStyle kInformationalAlert = NSAlertStyleInformational;

inline void prepareToolkit() {}

inline void setRegularApplication(bool regular) {
    [NSApp setActivationPolicy:regular ? NSApplicationActivationPolicyRegular : NSApplicationActivationPolicyAccessory];
}

inline NSFont* semiboldSystemFont(CGFloat size) { return [NSFont systemFontOfSize:size weight:NSFontWeightSemibold]; }
inline NSColor* secondaryLabelColor() { return [NSColor secondaryLabelColor]; }
inline void setNotRestorable(NSWindow* window) { [window setRestorable:NO]; }
inline void disableAutomaticTermination(NSString* reason) {
    [[NSProcessInfo processInfo] disableAutomaticTermination:reason];
}

#endif

}  // namespace varnok::launcher::darwin_backend::compat
