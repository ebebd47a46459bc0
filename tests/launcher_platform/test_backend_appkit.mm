#import <AppKit/AppKit.h>

#include "darwin_backend/backend.h"
#include "test_backend.h"

namespace varnok::testing {

const Backend kBackend = Backend::appkit;

std::unique_ptr<launcher::Platform> makeTestPlatform() {
    return launcher::makeAppKitPlatform();
}

std::unique_ptr<launcher::Platform> makeTestHelperPlatform() {
    return launcher::makeAppKitHelperPlatform();
}

void forceQuitLoop() {
    [NSApp stop:nil];
    [NSApp abortModal];
}

}  // namespace varnok::testing

// --- inspection ---

#include <algorithm>

#import "text_box.h"
#include "appkit_inspect.h"

namespace varnok::testing::appkit {

namespace {

std::string str(NSString* s) {
    return s != nil ? std::string([s UTF8String]) : std::string();
}

NSWindow* windowTitled(const std::string& title) {
    NSWindow* found = nil;
    NSArray* windows = [NSApp windows];
    for (NSUInteger i = 0; i < [windows count]; ++i) {
        NSWindow* w = [windows objectAtIndex:i];
        // Alerts carry the application's name too; they are panels.
        if (str([w title]) == title && ![w isKindOfClass:[NSPanel class]]) found = w;
    }
    return found;
}

void collectTexts(NSView* view, std::vector<std::pair<double, ShownText>>& out) {
    if ([view isKindOfClass:[VQTextBox class]]) {
        VQTextBox* box = (VQTextBox*)view;
        out.push_back({-[box frame].origin.y, ShownText{str([box shownText]), int([box shownLines])}});
    }
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i) collectTexts([subviews objectAtIndex:i], out);
}

// The alert panel: the modal window while one runs.
NSPanel* alertPanel() {
    NSWindow* modal = [NSApp modalWindow];
    return [modal isKindOfClass:[NSPanel class]] ? (NSPanel*)modal : nil;
}

void collectButtons(NSView* view, std::vector<NSButton*>& out) {
    // Buttons with a text: the alert's icon is a button too, showing only its image.
    if ([view isKindOfClass:[NSButton class]] && [(NSButton*)view imagePosition] != NSImageOnly)
        out.push_back((NSButton*)view);
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i) collectButtons([subviews objectAtIndex:i], out);
}

void collectLabels(NSView* view, std::vector<std::pair<double, std::string>>& out) {
    if ([view isKindOfClass:[NSTextField class]] && ![view isHidden])
        out.push_back({-[view frame].origin.y, str([(NSTextField*)view stringValue])});
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i) collectLabels([subviews objectAtIndex:i], out);
}

std::vector<NSButton*> alertButtons() {
    std::vector<NSButton*> out;
    if (NSPanel* panel = alertPanel()) collectButtons([panel contentView], out);
    return out;
}

}  // namespace

WindowFacts windowFacts(const std::string& title) {
    WindowFacts f;
    NSWindow* w = windowTitled(title);
    if (w == nil) return f;
    f.found = true;
    f.visible = [w isVisible];
    const NSRect content = [[w contentView] frame];
    f.contentWidth = int(content.size.width);
    f.contentHeight = int(content.size.height);
    std::vector<std::pair<double, ShownText>> texts;
    collectTexts([w contentView], texts);
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& t : texts) f.texts.push_back(t.second);
    return f;
}

bool pressCloseButton(const std::string& title) {
    NSWindow* w = windowTitled(title);
    if (w == nil) return false;
    [w performClose:nil];
    return true;
}

AlertFacts openAlert() {
    AlertFacts f;
    NSPanel* panel = alertPanel();
    if (panel == nil) return f;
    f.open = true;
    f.title = str([panel title]);
    f.width = int([panel frame].size.width);
    std::vector<std::pair<double, std::string>> labels;
    collectLabels([panel contentView], labels);
    std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& label : labels) f.shown += label.second + "\n";
    std::vector<NSButton*> buttons = alertButtons();
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](NSButton* a, NSButton* b) { return [a frame].origin.x < [b frame].origin.x; });
    for (NSButton* b : buttons) {
        f.buttons.push_back(str([b title]));
        if ([[b keyEquivalent] isEqualToString:@"\r"]) f.defaultButton = str([b title]);
    }
    return f;
}

bool pressAlertButton(const std::string& title) {
    for (NSButton* b : alertButtons())
        if (str([b title]) == title) {
            [b performClick:nil];
            return true;
        }
    return false;
}

bool pressReturnInAlert() {
    NSPanel* panel = alertPanel();
    if (panel == nil) return false;
    NSEvent* key = [NSEvent keyEventWithType:NSKeyDown
                                    location:NSZeroPoint
                               modifierFlags:0
                                   timestamp:0
                                windowNumber:[panel windowNumber]
                                     context:nil
                                  characters:@"\r"
                 charactersIgnoringModifiers:@"\r"
                                   isARepeat:NO
                                     keyCode:36];
    return [panel performKeyEquivalent:key];
}

}  // namespace varnok::testing::appkit
