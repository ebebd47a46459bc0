#import "desktop.h"

#import <Foundation/Foundation.h>
#include <stdlib.h>

#include "compat.h"
#include "pool.h"
#include "system.h"

namespace varnok::launcher::darwin_backend {

void DesktopFacts::openFolder(const std::string& path) {
    system::openPath(path);
}

void DesktopFacts::openApplication(const std::string& bundlePath) {
    system::openApplication(bundlePath);
}

void DesktopFacts::holdOffTermination(const std::string& reason) {
    AutoreleasePool pool;
    compat::disableAutomaticTermination(toNSString(reason));
    [[NSProcessInfo processInfo] disableSuddenTermination];
}

void DesktopFacts::openDocument(const std::string& path) {
    system::openPath(path);
}

void DesktopFacts::registerApp(const std::string& bundlePath) {
    system::registerApp(bundlePath);
}

std::string DesktopFacts::toolPath(const std::string& name) const {
    return system::toolPath(name, executablePath());
}

std::vector<std::string> DesktopFacts::preferredLanguages() const {
    AutoreleasePool pool;
    std::vector<std::string> out;
    NSArray* names = [NSLocale preferredLanguages];
    for (NSUInteger i = 0; i < [names count]; ++i) out.push_back(toStdString([names objectAtIndex:i]));
    return out;
}

std::string DesktopFacts::defaultDataDir() const {
    AutoreleasePool pool;
    return toStdString(NSHomeDirectory()) + "/Library/Application Support/VarnokQX3";
}

std::string DesktopFacts::defaultInstallDir() const {
    return system::defaultInstallDir();
}

bool DesktopFacts::isAppleSilicon() const {
    return system::isAppleSilicon();
}

std::optional<std::string> DesktopFacts::pickupScanCode() const {
    return system::pickupScanCode();
}

std::string DesktopFacts::executablePath() const {
    AutoreleasePool pool;
    const std::string path = toStdString([[NSBundle mainBundle] executablePath]);
    if (path.empty()) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

}  // namespace varnok::launcher::darwin_backend
