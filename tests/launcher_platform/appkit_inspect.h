// What the AppKit tests look at and press in the backend's windows, in plain C++ (the tests
// themselves are C++; only test_backend_appkit.mm speaks Objective-C).
#pragma once

#include <string>
#include <vector>

namespace varnok::testing::appkit {

struct ShownText {
    std::string text;  // as drawn, an ellipsis included
    int lines = 0;
};

struct WindowFacts {
    bool found = false;
    bool visible = false;
    int contentWidth = 0, contentHeight = 0;
    std::vector<ShownText> texts;  // the window's text boxes, top to bottom
};

// The newest window titled `title`, alert panels left out.
WindowFacts windowFacts(const std::string& title);
// Its close button, as the player presses it; false when there is no such window.
bool pressCloseButton(const std::string& title);

struct AlertFacts {
    bool open = false;
    std::string title;  // in its title bar
    std::string shown;  // every text of the panel, top to bottom, one line each
    std::vector<std::string> buttons;  // left to right on screen
    std::string defaultButton;         // the one Return presses
    int width = 0;
};

// The alert that runs modally now.
AlertFacts openAlert();
// Presses the button with this title; false when the open alert has none.
bool pressAlertButton(const std::string& title);
// Return, as the player types it into the alert.
bool pressReturnInAlert();

}  // namespace varnok::testing::appkit
