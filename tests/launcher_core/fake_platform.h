// A platform whose window half is scripted: alerts answered from a list, every call recorded.
// Everything runs inline on the calling thread, which counts as the main thread.
#pragma once

#include <deque>
#include <mutex>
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
    std::mutex mu;
    std::vector<Status> statuses;
    std::vector<Alert> alerts;
    std::deque<int> answers;  // for alerts; an alert with none left answers the last button
    std::vector<std::string> opened;
    std::vector<std::string> snapshots;
    int terminated = 0;
    std::string exe = "/nonexistent/VarnokQX3.app/Contents/MacOS/VarnokQX3";
    std::string dataDir = "/nonexistent/data";
    std::vector<std::string> languages;

    void runApplication(const std::function<void()>& launched) override { launched(); }
    void terminate() override { ++terminated; }
    bool isMainThread() const override { return true; }
    void post(std::function<void()> work) override { work(); }
    void postAfter(std::chrono::milliseconds, std::function<void()> work) override { work(); }
    void setNoWindowRestoration() override {}
    void buildWindow(const std::string&, const std::string&, std::function<void()>) override {}
    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail) override {
        std::lock_guard<std::mutex> l(mu);
        statuses.push_back({text, value, detail});
    }
    bool snapshotWindow(const std::string& path) override {
        snapshots.push_back(path);
        return true;
    }
    void hideWindow() override {}
    void showWindow() override {}
    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds>,
                 const std::function<void(OpenAlert&)>&) override {
        alerts.push_back(alert);
        if (answers.empty()) return int(alert.buttons.size()) - 1;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    void openFolder(const std::string& path) override { opened.push_back(path); }
    std::vector<std::string> preferredLanguages() const override { return languages; }
    std::string defaultDataDir() const override { return dataDir; }
    std::string defaultInstallDir() const override { return "/nonexistent/Applications"; }
    bool isAppleSilicon() const override { return false; }
    std::string executablePath() const override { return exe; }
};

}  // namespace varnok::launcher::testing
