// Manual reference counting: every entry from C++ that may autorelease an object drains its own
// pool, whichever thread it comes from (a core thread has none of its own).
#pragma once

#import <Foundation/Foundation.h>

#include <string>

namespace varnok::launcher::darwin_backend {

class AutoreleasePool {
public:
    AutoreleasePool() : pool_([[NSAutoreleasePool alloc] init]) {}
    ~AutoreleasePool() { [pool_ drain]; }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    NSAutoreleasePool* pool_;
};

inline NSString* toNSString(const std::string& s) {
    NSString* out = [NSString stringWithUTF8String:s.c_str()];
    return out != nil ? out : @"";
}

inline std::string toStdString(NSString* s) {
    const char* utf8 = s != nil ? [s UTF8String] : nullptr;
    return utf8 != nullptr ? std::string(utf8) : std::string();
}

}  // namespace varnok::launcher::darwin_backend
