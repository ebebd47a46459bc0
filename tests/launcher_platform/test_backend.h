// The backend this test program was built with, and the few things a test needs of it that the
// platform interface does not offer. tests/CMakeLists.txt links test_backend_gtk.cpp or
// test_backend_appkit.mm beside the tests.
#pragma once

#include <memory>

#include "platform.h"

namespace varnok::testing {

enum class Backend { gtk, appkit };
extern const Backend kBackend;

// The application's platform (on the display ensureDisplay set up) and the swap helper's.
std::unique_ptr<launcher::Platform> makeTestPlatform();
std::unique_ptr<launcher::Platform> makeTestHelperPlatform();

// Ends the innermost running event loop without the platform's help: the watchdog's way out of
// a loop the platform failed to end.
void forceQuitLoop();

}  // namespace varnok::testing
