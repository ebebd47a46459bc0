#include "context.h"

#include <chrono>

#include "channel/download.h"
#include "feed/feed.h"
#include "trust/bundle.h"
#include "report/kinds.h"
#include "report/output.h"
#include "texts/texts.h"

namespace varnok {

namespace {

constexpr int64_t kJsonProgressGapNs = 200'000'000;
constexpr int64_t kMiB = 1048576;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

XplatContext::XplatContext(std::string command, XplatFlags flags, std::vector<std::string> args, int outFd,
                           int errFd)
    : command_(std::move(command)), flags_(std::move(flags)), args_(std::move(args)), out_(outFd), err_(errFd) {}

Result<std::optional<XplatRelease>> XplatContext::fetchDirectory() {
    auto bytes = feed_->Bytes("xplat/xplat.bundle", int64_t(maxXplatBundle));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<XplatRelease>();
    auto rel = state_.AcceptNext(**bytes, xplatKey());
    if (!rel) return std::unexpected(rel.error());
    return std::optional<XplatRelease>(std::move(*rel));
}

Result<std::string> XplatContext::fetchPackage(const XplatRelease& rel, const std::string& dir, bool own) {
    return FetchPackageTo(*feed_, rel, flags_.platform, dir, own, progress(),
                          [this](std::string_view line) { note(line); });
}

std::string XplatContext::text(std::string_view key) const { return std::string(textFor(key, flags_.lang)); }

ByteProgress XplatContext::progress() {
    return [this](int64_t done, int64_t total) {
        const int pct = total < 1 ? 0 : static_cast<int>(done * 100 / total);
        const std::string label = text("xplat_downloading");
        if (flags_.zenity) {
            if (pct == lastPct_) return;
            lastPct_ = pct;
            writeOut(out_, "# " + label + " " + std::to_string(done / kMiB) + " / " + std::to_string(total / kMiB) +
                               " MB\n" + std::to_string(pct) + "\n");
            return;
        }
        if (!flags_.json) return;
        const int64_t now = steadyNs();
        if (progressed_ && now - lastProgressNs_ <= kJsonProgressGapNs) return;
        progressed_ = true;
        lastProgressNs_ = now;
        const JsonObject obj{{"type", "progress"}, {"stage", "xplat-download"}, {"done", done},
                             {"total", total},     {"pct", int64_t{pct}},        {"label", label}};
        writeOut(out_, toJson(obj) + "\n");
    };
}

void XplatContext::zenityStep(std::string_view key, int pct) {
    if (flags_.zenity) writeOut(out_, "# " + text(key) + "\n" + std::to_string(pct) + "\n");
}

void XplatContext::result(const JsonObject& obj) {
    if (!flags_.zenity) writeOut(out_, toJson(obj) + "\n");
}

void XplatContext::resultJson(std::string_view json) {
    if (!flags_.zenity) writeOut(out_, std::string(json) + "\n");
}

void XplatContext::note(std::string_view line) { writeOut(err_, line); }

int XplatContext::fail(const UpdErr& e) {
    const Kind kind = e.effectiveKind();
    const std::string user = text(kindTextKey(kind));
    if (flags_.zenity) writeOut(out_, "# " + user + "\n");
    writeOut(err_, "varnok-update: " + std::string(kindName(kind)) + ": " + e.msg + "\n");
    if (flags_.json && !flags_.zenity) {
        const JsonObject obj{{"type", "error"}, {"kind", std::string(kindName(kind))}, {"msg", e.msg}, {"user", user}};
        writeOut(out_, toJson(obj) + "\n");
    }
    return exitStatus(kind);
}

}  // namespace varnok
