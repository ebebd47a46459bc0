// The Linux platform: GTK's main loop is the launcher's event loop; everything GTK happens on
// the thread that made the platform.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <signal.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bundle/bundle.h"
#include "desktop_env.h"
#include "gtk_alert.h"
#include "launcher_window.h"
#include "linux_backend/backend.h"
#include "open_folder.h"
#include "proc_table.h"
#include "running_apps.h"

namespace varnok::launcher {

namespace {

using linux_backend::LauncherWindow;

using Work = std::function<void()>;

// Work leaving through GLib's C frames could not be unwound; it ends the process plainly.
gboolean runWork(gpointer work) noexcept {
    (*static_cast<Work*>(work))();
    return G_SOURCE_REMOVE;
}

void dropWork(gpointer work) noexcept {
    delete static_cast<Work*>(work);
}

const char* getenvLookup(const char* name) {
    return std::getenv(name);
}

class GtkPlatform final : public Platform {
public:
    GtkPlatform(int* argc, char*** argv) : mainThread_(std::this_thread::get_id()) {
        // GTK would switch the whole process to the user's locale, and with it how the rest of
        // the launcher prints and parses numbers.
        static std::once_flag once;
        std::call_once(once, [] { gtk_disable_setlocale(); });
        hasDisplay_ = gtk_init_check(argc, argv);
        sigterm_ = g_unix_signal_add(SIGTERM, onSigterm, this);
    }

    // Helper mode: no toolkit and no SIGTERM source. That source acts only from a running main
    // loop; without one it would swallow the signal and the helper could not be asked to end.
    struct NoToolkit {};
    explicit GtkPlatform(NoToolkit) : mainThread_(std::this_thread::get_id()) {}

    ~GtkPlatform() override {
        window_.reset();
        if (sigterm_ != 0) g_source_remove(sigterm_);
    }

    void runApplication(const std::function<void()>& launched) override {
        requireMainThread("runApplication");
        // Ahead of anything posted before the loop starts, a terminate() included.
        g_idle_add_full(G_PRIORITY_DEFAULT, runWork, new Work(launched), dropWork);
        if (quitPending_.exchange(false)) post([] { quitInnermost(); });
        gtk_main();
    }

    void terminate() override {
        if (!isMainThread()) {
            post([] { quitInnermost(); });
        } else if (gtk_main_level() > 0) {
            gtk_main_quit();
        } else {
            quitPending_ = true;
        }
    }

    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

    void post(std::function<void()> work) override {
        // Idle sources of one priority run in the order they were added, from any thread; the
        // idle priority leaves GTK's layout and painting ahead of a stream of posted work.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runWork, new Work(std::move(work)), dropWork);
    }

    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), runWork, new Work(std::move(work)), dropWork);
    }

    void setNoWindowRestoration() override {}

    void buildWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed) override {
        requireMainThread("buildWindow");
        requireDisplay();
        window_.reset();
        window_ = std::make_unique<LauncherWindow>(title, iconPath, std::move(closed));
    }

    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail) override {
        requireMainThread("showStatus");
        if (window_) window_->showStatus(text, value, detail);
    }

    bool snapshotWindow(const std::string& pngPath) override {
        requireMainThread("snapshotWindow");
        return window_ && window_->snapshot(pngPath);
    }

    void hideWindow() override {
        requireMainThread("hideWindow");
        if (window_) window_->hide();
    }

    void showWindow() override {
        requireMainThread("showWindow");
        if (window_) window_->show();
    }

    void setAccessoryMode(bool accessory) override {
        requireMainThread("setAccessoryMode");
        if (window_) window_->setAccessory(accessory);
    }

    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                 const std::function<void(OpenAlert&)>& onTimer) override {
        requireMainThread("runAlert");
        requireDisplay();
        GtkWindow* parent = window_ && gtk_widget_get_visible(GTK_WIDGET(window_->gtkWindow())) ? window_->gtkWindow()
                                                                                              : nullptr;
        return linux_backend::runGtkAlert(parent, alert, timerDelay, onTimer);
    }

    void openFolder(const std::string& path) override { linux_backend::openFolderDetached(path); }
    void openApplication(const std::string& bundlePath) override {
        linux_backend::openApplicationDetached(bundlePath);
    }
    // Nothing on Linux ends a desktop program on its own.
    void holdOffTermination(const std::string&) override {}
    void openDocument(const std::string& path) override { linux_backend::openFolderDetached(path); }
    // No application database to tell: a bundle is found by its path.
    void registerApp(const std::string&) override {}
    // The stand-ins travel inside the bundle, so the running copy always finds its own.
    std::string toolPath(const std::string& name) const override {
        return toolsOf(bundleOf(executablePath())) + "/" + name;
    }

    bool isAlive(int pid) const override { return linux_backend::processAlive(pid); }
    std::vector<int> allPids() const override { return linux_backend::listPids(); }
    std::vector<int> childPids(int pid) const override { return linux_backend::listChildren(pid); }
    std::optional<std::string> pidPath(int pid) const override { return linux_backend::executableOf(pid); }
    std::optional<std::string> commandLine(int pid) const override { return linux_backend::commandLineOf(pid); }
    std::optional<std::uint64_t> deviceOf(const std::string& path) const override {
        return linux_backend::deviceNumber(path);
    }
    std::vector<RunningApp> runningApplications(const std::string& bundleID) const override {
        return linux_backend::runningAppsWithBundleID(bundleID);
    }
    // The launcher treats SIGTERM as an orderly quit from its main loop (see onSigterm).
    void terminateApp(int pid) override {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    void forceTerminateApp(int pid) override {
        if (pid > 0) ::kill(pid, SIGKILL);
    }

    std::vector<std::string> preferredLanguages() const override {
        return linux_backend::preferredLanguagesFrom(getenvLookup);
    }
    std::string defaultDataDir() const override { return linux_backend::dataDirFrom(getenvLookup); }
    std::string defaultInstallDir() const override { return linux_backend::installDirFrom(getenvLookup); }
    bool isAppleSilicon() const override { return false; }
    // The game's keyboard fix concerns Mac keyboards only.
    std::optional<std::string> pickupScanCode() const override { return std::nullopt; }

    std::string executablePath() const override {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : path.string();
    }

private:
    static void quitInnermost() {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean onSigterm(gpointer self) {
        // Runs from the main loop, not from the signal handler, so quitting is orderly.
        static_cast<GtkPlatform*>(self)->terminate();
        return G_SOURCE_CONTINUE;
    }

    void requireMainThread(const char* what) const {
        if (!isMainThread()) throw std::logic_error(std::string(what) + " called off the main thread");
    }

    // A display that was missing when the platform was made may have come since.
    void requireDisplay() {
        if (!hasDisplay_) hasDisplay_ = gtk_init_check(nullptr, nullptr);
        if (!hasDisplay_) throw std::runtime_error("cannot open the display");
    }

    std::thread::id mainThread_;
    bool hasDisplay_ = false;
    std::atomic<bool> quitPending_{false};
    guint sigterm_ = 0;
    std::unique_ptr<LauncherWindow> window_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(int* argc, char*** argv) {
    return std::make_unique<GtkPlatform>(argc, argv);
}

std::unique_ptr<Platform> makeLinuxHelperPlatform() {
    return std::make_unique<GtkPlatform>(GtkPlatform::NoToolkit{});
}

}  // namespace varnok::launcher
