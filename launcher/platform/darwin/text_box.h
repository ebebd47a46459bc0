// A box of text at a fixed frame: wrapped to its width, at most a given number of lines, shortened
// around an ellipsis when longer. The same layout manager measures and draws, so what is drawn is
// what was measured, on GNUstep as on macOS.
#pragma once

#import <AppKit/AppKit.h>

#include <string>

#include "fit_text.h"

@interface VQTextBox : NSView {
    NSTextStorage* storage_;
    NSLayoutManager* layout_;
    NSTextContainer* container_;
    NSDictionary* attributes_;
    NSUInteger maxLines_;
    BOOL cutMiddle_;
}
// wrapAnywhere: lines break inside words too (paths have no spaces to break at).
- (id)initWithFrame:(NSRect)frame
               font:(NSFont*)font
              color:(NSColor*)color
       wrapAnywhere:(BOOL)wrapAnywhere
           maxLines:(NSUInteger)maxLines
          cutMiddle:(BOOL)cutMiddle;
- (void)setUTF8Text:(const std::string&)text;
// The text as drawn (shortened when it had to be) and its lines.
- (NSString*)shownText;
- (NSUInteger)shownLines;
@end
