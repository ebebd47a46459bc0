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
