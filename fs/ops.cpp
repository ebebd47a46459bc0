/*
 * Forwards renames and exchanges to the first folder's DirHandle and does nothing at the check
 * point; systemOps hands out one instance shared by all callers.
 */
#include "fs/ops.h"

namespace varnok {

Status Ops::rename(const DirHandle& fromDir, const std::string& from, const DirHandle& toDir, const std::string& to) {
    return fromDir.renameTo(from, toDir, to);
}
Status Ops::exchange(const DirHandle& aDir, const std::string& a, const DirHandle& bDir, const std::string& b) {
    return aDir.exchangeWith(a, bDir, b);
}
void Ops::checked(std::string_view, const std::string&) {}

Ops& systemOps() {
    static Ops real;
    return real;
}

}  // namespace varnok
