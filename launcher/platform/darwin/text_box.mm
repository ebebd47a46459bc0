#import "text_box.h"

using varnok::launcher::darwin_backend::Cut;
using varnok::launcher::darwin_backend::fitText;

@interface VQTextBox (Layout)
- (void)layOut:(NSString*)text;
- (BOOL)fits:(const char*)text;
@end

namespace {

// The box's own layout judges each candidate text.
struct FitsBox {
    VQTextBox* box;
    bool operator()(const std::string& candidate) const { return [box fits:candidate.c_str()]; }
};

}  // namespace

@implementation VQTextBox

- (id)initWithFrame:(NSRect)frame
               font:(NSFont*)font
              color:(NSColor*)color
       wrapAnywhere:(BOOL)wrapAnywhere
           maxLines:(NSUInteger)maxLines
          cutMiddle:(BOOL)cutMiddle {
    self = [super initWithFrame:frame];
    if (self == nil) return nil;
    maxLines_ = maxLines;
    cutMiddle_ = cutMiddle;
    NSMutableParagraphStyle* style = [[NSMutableParagraphStyle alloc] init];
    [style setLineBreakMode:wrapAnywhere ? NSLineBreakByCharWrapping : NSLineBreakByWordWrapping];
    attributes_ = [[NSDictionary alloc]
        initWithObjectsAndKeys:font, NSFontAttributeName, color, NSForegroundColorAttributeName, style,
                               NSParagraphStyleAttributeName, nil];
    [style release];
    storage_ = [[NSTextStorage alloc] init];
    layout_ = [[NSLayoutManager alloc] init];
    // Every line is laid out, however many: the box counts them and keeps the first maxLines.
    container_ = [[NSTextContainer alloc] initWithContainerSize:NSMakeSize(frame.size.width, 1.0e6)];
    [container_ setLineFragmentPadding:0];
    [layout_ addTextContainer:container_];
    [storage_ addLayoutManager:layout_];
    return self;
}

- (void)dealloc {
    [storage_ release];
    [layout_ release];
    [container_ release];
    [attributes_ release];
    [super dealloc];
}

- (BOOL)isFlipped {
    return YES;
}

- (void)layOut:(NSString*)text {
    NSAttributedString* s = [[NSAttributedString alloc] initWithString:text attributes:attributes_];
    [storage_ setAttributedString:s];
    [s release];
    (void)[layout_ glyphRangeForTextContainer:container_];
}

- (NSUInteger)shownLines {
    NSUInteger lines = 0, glyphs = [layout_ numberOfGlyphs];
    for (NSUInteger i = 0; i < glyphs; ++lines) {
        NSRange line;
        (void)[layout_ lineFragmentRectForGlyphAtIndex:i effectiveRange:&line];
        if (line.length == 0) break;
        i = NSMaxRange(line);
    }
    return lines;
}

- (BOOL)fits:(const char*)text {
    NSString* s = [[NSString alloc] initWithUTF8String:text];
    [self layOut:s != nil ? s : @""];
    [s release];
    return [self shownLines] <= maxLines_;
}

- (void)setUTF8Text:(const std::string&)text {
    const std::string shown = fitText(text, cutMiddle_ ? Cut::middle : Cut::end, FitsBox{self});
    NSString* s = [[NSString alloc] initWithUTF8String:shown.c_str()];
    [self layOut:s != nil ? s : @""];
    [s release];
    [self setNeedsDisplay:YES];
}

- (NSString*)shownText {
    return [storage_ string];
}

- (void)drawRect:(NSRect)dirty {
    (void)dirty;
    const NSRange all = [layout_ glyphRangeForTextContainer:container_];
    if (all.length > 0) [layout_ drawGlyphsForGlyphRange:all atPoint:NSZeroPoint];
}

@end
