#import "snapshot.h"

#include "compat.h"
#include "pool.h"

namespace varnok::launcher::darwin_backend {

bool writeWindowSnapshot(NSWindow* window, const std::string& pngPath) {
    if (window == nil) return false;
    AutoreleasePool pool;
    // The content view's superview is the frame view that draws the title bar.
    NSView* view = [[window contentView] superview];
    if (view == nil) view = [window contentView];
    const NSRect bounds = [view bounds];
    if (bounds.size.width < 1 || bounds.size.height < 1) return false;
    // The picture is taken of what the window has drawn: what was set since is drawn first.
    [window displayIfNeeded];
    NSBitmapImageRep* rep = [view bitmapImageRepForCachingDisplayInRect:bounds];
    if (rep == nil) return false;
    [view cacheDisplayInRect:bounds toBitmapImageRep:rep];
    NSData* png = [rep representationUsingType:compat::kPNGFileType properties:[NSDictionary dictionary]];
    // Written beside and renamed into place: a failed write leaves no partial picture.
    return png != nil && [png writeToFile:toNSString(pngPath) atomically:YES];
}

}  // namespace varnok::launcher::darwin_backend
