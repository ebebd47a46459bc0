/*
 * Binds the tests to the Linux backend's factories and to GTK's own main loop.
 */
#include <gtk/gtk.h>

#include "linux_backend/backend.h"
#include "test_backend.h"

namespace varnok::testing {

const Backend kBackend = Backend::gtk;

std::unique_ptr<launcher::Platform> makeTestPlatform() {
    return launcher::makeLinuxPlatform(nullptr, nullptr);
}

std::unique_ptr<launcher::Platform> makeTestHelperPlatform() {
    return launcher::makeLinuxHelperPlatform();
}

void forceQuitLoop() {
    // Outside a running loop gtk_main_quit has nothing to end and GTK complains.
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace varnok::testing
