#pragma once
// The Linux host's install switches: the service registered as the systemd
// unit "callerid-service.service", enabled for multi-user.target (the
// counterpart of an automatic start), and messages on the console.
// POSIX only (ServiceInstallerPosix.cpp).

#include <string>
#include <utility>
#include <vector>

#include "service/ServiceApplication.h"

namespace callerid {

class SystemdUnitManager final : public ServiceManager {
 public:
  static constexpr const char* kUnitName = "callerid-service.service";
  static constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system";
  static constexpr const char* kWantedBy = "multi-user.target";
  // Under /var/lib: the drive-C directory when CALLERID_DRIVE_C is not given.
  static constexpr const char* kStateDirectory = "callerid";
  // The unit's descriptor limit (soft and hard).
  static constexpr int kLimitNoFile = 65536;

  struct Settings {
    std::string unitDirectory;
    std::string executablePath;
    // Variables the unit sets for the service, in order. Names listed in
    // `unsetVariables` are written as commented-out placeholders instead.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unsetVariables;
  };

  // The unit directory from CALLERID_SYSTEMD_DIR (default /etc/systemd/system),
  // this executable, and CALLERID_REGISTRY_FILE, CALLERID_DRIVE_C and
  // CALLERID_LOCAL_ADDRESS as they are set now (relative paths made absolute
  // against the current directory, since the service starts in "/").
  static Settings fromEnvironment();

  explicit SystemdUnitManager(Settings settings);

  // The unit directory must exist (else an unhandled error naming it).
  void open() override;
  // Writes the unit file (never over an existing one: that fails with
  // EEXIST, like registering a service twice) and the enable link.
  void createService() override;
  // Removes the enable link and the unit file (ENOENT when not installed).
  void deleteService() override;
  void close() override {}

  std::string unitPath() const;
  std::string wantsLinkPath() const;
  // The unit: the executable, its environment, Restart=on-failure, and the
  // confinement (a dynamic user, no capabilities, a read-only system, write
  // access to the drive-C directory only: the state directory
  // /var/lib/callerid unless CALLERID_DRIVE_C names another). The Debian
  // package's unit is this text too (packaging/debian/WriteUnit.cpp).
  std::string unitText() const;

 private:
  Settings settings_;
};

// Success to stdout, failures to stderr; unhandled errors also to syslog.
class ConsoleMessages final : public UserMessages {
 public:
  void information(const std::string& text) override;
  void error(const std::string& text) override;
  void unhandledError(const std::string& text) override;
};

}  // namespace callerid
