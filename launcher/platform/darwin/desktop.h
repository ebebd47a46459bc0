// Facts about the desktop, the machine and the user, and handing things to the desktop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnok::launcher::darwin_backend {

class DesktopFacts {
public:
    void openFolder(const std::string& path);
    void openApplication(const std::string& bundlePath);
    void holdOffTermination(const std::string& reason);
    void openDocument(const std::string& path);
    void registerApp(const std::string& bundlePath);
    std::string toolPath(const std::string& name) const;

    std::vector<std::string> preferredLanguages() const;
    std::string defaultDataDir() const;
    std::string defaultInstallDir() const;
    bool isAppleSilicon() const;
    std::optional<std::string> pickupScanCode() const;
    std::string executablePath() const;
};

}  // namespace varnok::launcher::darwin_backend
