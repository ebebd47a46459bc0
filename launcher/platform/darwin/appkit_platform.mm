// The AppKit platform: the three parts (the application and what it shows, the desktop's facts,
// the process table) joined behind the launcher's one interface.
#include "darwin_backend/backend.h"

#include "desktop.h"
#include "app_processes.h"
#include "system.h"
#include "appkit_ui.h"

namespace varnok::launcher {

namespace {

using darwin_backend::DesktopFacts;
using darwin_backend::ProcessTable;
using darwin_backend::UiHost;

class AppKitPlatform final : public Platform {
public:
    explicit AppKitPlatform(bool withToolkit) : ui_(withToolkit) {}

    void runApplication(const std::function<void()>& launched) override { ui_.runApplication(launched); }
    void terminate() override { ui_.terminate(); }
    bool isMainThread() const override { return ui_.isMainThread(); }
    void post(std::function<void()> work) override { ui_.post(std::move(work)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        ui_.postAfter(delay, std::move(work));
    }
    void setNoWindowRestoration() override { ui_.setNoWindowRestoration(); }
    void buildWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed) override {
        ui_.buildWindow(title, iconPath, std::move(closed));
    }
    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail) override {
        ui_.showStatus(text, value, detail);
    }
    bool snapshotWindow(const std::string& pngPath) override { return ui_.snapshotWindow(pngPath); }
    void hideWindow() override { ui_.hideWindow(); }
    void showWindow() override { ui_.showWindow(); }
    void setAccessoryMode(bool accessory) override { ui_.setAccessoryMode(accessory); }
    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                 const std::function<void(OpenAlert&)>& onTimer) override {
        return ui_.runAlert(alert, timerDelay, onTimer);
    }

    void openFolder(const std::string& path) override { desktop_.openFolder(path); }
    void openApplication(const std::string& bundlePath) override { desktop_.openApplication(bundlePath); }
    void holdOffTermination(const std::string& reason) override { desktop_.holdOffTermination(reason); }
    void openDocument(const std::string& path) override { desktop_.openDocument(path); }
    void registerApp(const std::string& bundlePath) override { desktop_.registerApp(bundlePath); }
    std::string toolPath(const std::string& name) const override { return desktop_.toolPath(name); }

    bool isAlive(int pid) const override { return processes_.isAlive(pid); }
    std::vector<int> allPids() const override { return processes_.allPids(); }
    std::vector<int> childPids(int pid) const override { return processes_.childPids(pid); }
    std::optional<std::string> pidPath(int pid) const override { return processes_.pidPath(pid); }
    std::optional<std::string> commandLine(int pid) const override { return processes_.commandLine(pid); }
    std::optional<std::uint64_t> deviceOf(const std::string& path) const override { return processes_.deviceOf(path); }
    std::vector<RunningApp> runningApplications(const std::string& bundleID) const override {
        return processes_.runningApplications(bundleID);
    }
    void terminateApp(int pid) override { processes_.terminateApp(pid); }
    void forceTerminateApp(int pid) override { processes_.forceTerminateApp(pid); }

    std::vector<std::string> preferredLanguages() const override { return desktop_.preferredLanguages(); }
    std::string defaultDataDir() const override { return desktop_.defaultDataDir(); }
    std::string defaultInstallDir() const override { return desktop_.defaultInstallDir(); }
    bool isAppleSilicon() const override { return desktop_.isAppleSilicon(); }
    std::optional<std::string> pickupScanCode() const override { return desktop_.pickupScanCode(); }
    std::string executablePath() const override { return desktop_.executablePath(); }

private:
    darwin_backend::UiHost ui_;
    darwin_backend::DesktopFacts desktop_;
    darwin_backend::ProcessTable processes_;
};

}  // namespace

std::unique_ptr<Platform> makeAppKitPlatform() {
    return std::make_unique<AppKitPlatform>(true);
}

std::unique_ptr<Platform> makeAppKitHelperPlatform() {
    return std::make_unique<AppKitPlatform>(false);
}

Ops& appKitSwapOps() {
    return darwin_backend::system::swapOps();
}

}  // namespace varnok::launcher
