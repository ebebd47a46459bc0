// A platform whose window half is scripted: alerts answered from a list, every call recorded.
// Everything runs inline on the calling thread, which counts as the main thread. The process
// table is scripted too: a table of processes, their paths and children, and how each takes a
// request to quit.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"

namespace varnok::launcher::testing {

struct FakePlatform : Platform {
    struct Status {
        std::string text;
        std::optional<double> value;
        std::string detail;
    };
    mutable std::mutex mu;
    std::vector<Status> statuses;
    std::vector<Alert> alerts;
    std::deque<int> answers;  // for alerts; an alert with none left answers the last button
    std::vector<std::string> opened;
    std::vector<std::string> snapshots;
    int terminated = 0;
    std::string exe = "/nonexistent/VarnokQX3.app/Contents/MacOS/VarnokQX3";
    std::string dataDir = "/nonexistent/data";
    std::vector<std::string> languages;
    bool appleSilicon = false;
    std::optional<std::string> scanCode;
    std::vector<std::string> events;  // window mode changes and app requests, in order

    // The process table. Processes not in `paths` have no readable path.
    struct Process {
        std::string path;
        int parent = 0;
        bool quitsOnTerminate = true;
        bool diesOnForce = true;
        std::string commandLine;
    };
    std::map<int, Process> processes;  // the alive ones
    std::vector<RunningApp> apps;      // what runningApplications reports (also for other ids)
    // Children of processes outside the table (a real script's pid); the ids asked for are kept.
    std::function<std::vector<int>(int)> childrenOfReal;
    mutable std::vector<int> askedChildrenOf;
    // Whether a scripted process runs, asked each time; default: it is in `processes`.
    std::function<bool(int)> aliveOverride;

    void runApplication(const std::function<void()>& launched) override { launched(); }
    void terminate() override { ++terminated; }
    bool isMainThread() const override { return true; }
    void post(std::function<void()> work) override { work(); }
    void postAfter(std::chrono::milliseconds, std::function<void()> work) override { work(); }
    void setNoWindowRestoration() override {}
    // Set: building the window fails as a UI host without a display does.
    std::optional<std::string> windowFails;
    void buildWindow(const std::string&, const std::string&, std::function<void()>) override {
        if (windowFails) throw std::runtime_error(*windowFails);
    }
    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail) override {
        std::lock_guard<std::mutex> l(mu);
        statuses.push_back({text, value, detail});
    }
    bool snapshotWindow(const std::string& path) override {
        snapshots.push_back(path);
        return true;
    }
    void hideWindow() override { record("hide"); }
    void showWindow() override { record("show"); }
    void setAccessoryMode(bool accessory) override { record(accessory ? "accessory" : "regular"); }
    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds>,
                 const std::function<void(OpenAlert&)>&) override {
        alerts.push_back(alert);
        if (answers.empty()) return int(alert.buttons.size()) - 1;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    void openFolder(const std::string& path) override { opened.push_back(path); }
    void openApplication(const std::string& path) override { record("open " + path); }
    void holdOffTermination(const std::string& reason) override { record("hold off: " + reason); }
    void openDocument(const std::string& path) override { record("open document " + path); }
    void registerApp(const std::string& path) override { record("register " + path); }
    // The tools: the stand-ins of the source tree unless a test names others.
    std::map<std::string, std::string> tools;
    std::string toolPath(const std::string& name) const override {
        auto it = tools.find(name);
        return it != tools.end() ? it->second : std::string(VARNOK_SOURCE_DIR) + "/launcher/tools/" + name;
    }

    bool isAlive(int pid) const override {
        std::lock_guard<std::mutex> l(mu);
        if (aliveOverride) return aliveOverride(pid);
        return processes.contains(pid);
    }
    std::vector<int> allPids() const override {
        std::lock_guard<std::mutex> l(mu);
        std::vector<int> out;
        for (const auto& [pid, p] : processes) out.push_back(pid);
        return out;
    }
    std::vector<int> childPids(int pid) const override {
        std::lock_guard<std::mutex> l(mu);
        std::vector<int> out;
        if (!processes.contains(pid) && childrenOfReal) {
            askedChildrenOf.push_back(pid);
            return childrenOfReal(pid);
        }
        for (const auto& [child, p] : processes)
            if (p.parent == pid) out.push_back(child);
        return out;
    }
    std::optional<std::string> pidPath(int pid) const override {
        std::lock_guard<std::mutex> l(mu);
        auto it = processes.find(pid);
        if (it == processes.end() || it->second.path.empty()) return std::nullopt;
        return it->second.path;
    }
    std::optional<std::string> commandLine(int pid) const override {
        std::lock_guard<std::mutex> l(mu);
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second.commandLine;
    }
    std::optional<std::uint64_t> deviceOf(const std::string&) const override { return std::nullopt; }
    std::vector<RunningApp> runningApplications(const std::string& id) const override {
        std::lock_guard<std::mutex> l(mu);
        askedBundleIDs.push_back(id);
        return apps;
    }
    void terminateApp(int pid) override {
        record("terminate " + std::to_string(pid));
        std::lock_guard<std::mutex> l(mu);
        if (auto it = processes.find(pid); it != processes.end() && it->second.quitsOnTerminate) processes.erase(it);
    }
    void forceTerminateApp(int pid) override {
        record("force " + std::to_string(pid));
        std::lock_guard<std::mutex> l(mu);
        if (auto it = processes.find(pid); it != processes.end() && it->second.diesOnForce) processes.erase(it);
    }
    mutable std::vector<std::string> askedBundleIDs;

    void record(const std::string& event) {
        std::lock_guard<std::mutex> l(mu);
        events.push_back(event);
    }
    std::vector<std::string> eventsNow() {
        std::lock_guard<std::mutex> l(mu);
        return events;
    }
    std::vector<std::string> preferredLanguages() const override { return languages; }
    std::string defaultDataDir() const override { return dataDir; }
    std::string defaultInstallDir() const override { return "/nonexistent/Applications"; }
    bool isAppleSilicon() const override { return appleSilicon; }
    std::optional<std::string> pickupScanCode() const override { return scanCode; }
    std::string executablePath() const override { return exe; }
};

}  // namespace varnok::launcher::testing
