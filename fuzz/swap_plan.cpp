// The launcher's swap plan file, which the preparing app, the swap helper and the new app hand
// each other; anyone who can write the file can change it.
#include <cstdint>

#include "core/swap_plan.h"
#include "support.h"

using namespace varnok;
using launcher::SwapPlan;

namespace {

// Every field but utc, which writePlan sets to the time of writing.
bool sameButTime(SwapPlan a, SwapPlan b) {
    a.utc.clear();
    b.utc.clear();
    return a.op == b.op && a.from == b.from && a.to == b.to && a.source == b.source && a.target == b.target &&
           a.staged == b.staged && a.stageDir == b.stageDir && a.pid == b.pid && a.helper == b.helper &&
           a.state == b.state && a.stateText() == b.stateText() && a.note == b.note && a.env == b.env &&
           a.seal == b.seal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::scratchDir() + "/swap-plan.json";
    fuzz::putFile(file, fuzz::text(data, size));
    const auto plan = launcher::readPlan(file);
    if (!plan) return 0;
    // What the app writes for this plan reads back as the same plan.
    launcher::writePlan(*plan, file);
    const auto back = launcher::readPlan(file);
    fuzz::require(back.has_value() && sameButTime(*back, *plan), "a written plan reads back as itself");
    fuzz::require(!back->utc.empty(), "a written plan carries its time");
    return 0;
}
