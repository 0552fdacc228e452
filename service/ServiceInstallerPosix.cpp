#include "service/ServiceInstallerPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ErrorReport.h"

namespace callerid {

namespace {

[[noreturn]] void throwErrno(int code) { throw SystemError(code, platform::systemErrorText(code)); }

// A word of a unit file line in double quotes: systemd unquotes "\\" and
// "\"", and expands "%" specifiers, so those are escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string absoluteFromHere(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string cwd(4096, '\0');
  if (!getcwd(cwd.data(), cwd.size())) return path;
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd + "/" + path;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SystemdUnitManager::Settings SystemdUnitManager::fromEnvironment() {
  Settings s;
  const char* dir = std::getenv("CALLERID_SYSTEMD_DIR");
  s.unitDirectory = (dir && *dir) ? dir : kDefaultUnitDirectory;
  s.executablePath = platform::executablePath();
  struct Variable {
    const char* name;
    bool isPath;
  };
  for (const Variable v :
       {Variable{"CALLERID_REGISTRY_FILE", true}, Variable{"CALLERID_DRIVE_C", true},
        Variable{"CALLERID_LOCAL_ADDRESS", false}}) {
    const char* value = std::getenv(v.name);
    if (value && *value) {
      s.environment.emplace_back(v.name, v.isPath ? absoluteFromHere(value) : value);
    } else {
      s.unsetVariables.emplace_back(v.name);
    }
  }
  return s;
}

SystemdUnitManager::SystemdUnitManager(Settings settings) : settings_(std::move(settings)) {}

std::string SystemdUnitManager::unitPath() const {
  return settings_.unitDirectory + "/" + kUnitName;
}

std::string SystemdUnitManager::wantsLinkPath() const {
  return settings_.unitDirectory + "/" + kWantedBy + ".wants/" + kUnitName;
}

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Paths the service must reach that lie under a home directory: ProtectHome=yes
// would hide them, so the unit then makes homes read-only instead.
bool underAHome(const std::string& path) {
  for (const char* home : {"/home/", "/root/", "/run/user/"}) {
    if (startsWith(path, home)) return true;
  }
  return false;
}

// The confinement every unit carries. The service needs: TCP listeners and
// posts (AF_INET, AF_INET6), name lookups through local daemons (AF_UNIX),
// the list of network interfaces for its own address (getifaddrs uses
// AF_NETLINK), read access to its executable, device library and settings,
// and write access to the drive-C directory only. The device library is a
// plain shared object, so MemoryDenyWriteExecute= does not hinder loading it.
constexpr const char* kHardening =
    "DynamicUser=yes\n"
    "UMask=0027\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateUsers=yes\n"
    "ProtectHostname=yes\n"
    "ProtectClock=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

}  // namespace

std::string SystemdUnitManager::unitText() const {
  // The drive-C directory is the one place the service writes. By default it
  // is the unit's state directory; a directory chosen elsewhere is opened
  // for writing explicitly.
  std::string driveC = std::string("/var/lib/") + kStateDirectory;
  bool driveCGiven = false;
  std::string registryFile;
  for (const auto& [name, value] : settings_.environment) {
    if (name == "CALLERID_DRIVE_C") {
      driveC = value;
      driveCGiven = true;
    }
    if (name == "CALLERID_REGISTRY_FILE") registryFile = value;
  }
  std::string stateDirectory = kStateDirectory;
  std::string readWritePath;
  if (startsWith(driveC, "/var/lib/") && driveC.size() > 9) {
    stateDirectory = driveC.substr(9);
    while (!stateDirectory.empty() && stateDirectory.back() == '/') stateDirectory.pop_back();
  } else {
    readWritePath = driveC;
  }
  const bool homes =
      underAHome(settings_.executablePath) || underAHome(registryFile) || underAHome(driveC);

  std::string t;
  t += "# Written by \"callerid-service /INSTALL\", removed by \"callerid-service /UNINSTALL\".\n";
  t += "# Pause: systemctl kill -s SIGUSR1 callerid-service; continue: -s SIGUSR2.\n";
  t += "# Settings belong in a drop-in (systemctl edit callerid-service), which\n";
  t += "# survives a new install of this file.\n";
  t += "[Unit]\n";
  t += std::string("Description=") + ServiceIdentity::kDisplayName + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  // exec: systemctl start fails when the executable cannot be started,
  // instead of reporting a start that never happened.
  t += "Type=exec\n";
  t += "ExecStart=" + quoted(settings_.executablePath) + "\n";
  for (const auto& [name, value] : settings_.environment) {
    t += "Environment=" + quoted(name + "=" + value) + "\n";
  }
  if (!driveCGiven) t += "Environment=" + quoted("CALLERID_DRIVE_C=" + driveC) + "\n";
  // Placeholders show what the host reads; without the settings file the
  // registry key is missing (every value at its default).
  static const std::pair<const char*, const char*> kPlaceholders[] = {
      {"CALLERID_REGISTRY_FILE", "/etc/callerid/settings.reg"},
      {"CALLERID_LOCAL_ADDRESS", "192.0.2.10"},
  };
  for (const std::string& name : settings_.unsetVariables) {
    if (name == "CALLERID_DRIVE_C") continue;  // always set above
    std::string example = "...";
    for (const auto& [n, v] : kPlaceholders) {
      if (name == n) example = v;
    }
    t += "#Environment=" + quoted(name + "=" + example) + "\n";
  }
  t += "Restart=on-failure\n";
  t += "RestartSec=5s\n";
  // systemd's default soft limit is 1,024 descriptors, close to what the
  // service's own bounds allow (256 HTTP connections, 64 event senders with
  // a few descriptors each, listeners, log and history files). 65536 leaves
  // ample room whatever systemd's defaults are, and is still finite.
  t += "LimitNOFILE=" + std::to_string(kLimitNoFile) + "\n";
  t += "StateDirectory=" + quoted(stateDirectory) + "\n";
  t += "StateDirectoryMode=0750\n";
  if (!readWritePath.empty()) {
    t += "# The service's user (dynamic: no fixed uid) must be able to write here;\n";
    t += "# use User= in a drop-in for a directory owned by a fixed account.\n";
    t += "ReadWritePaths=" + quoted(readWritePath) + "\n";
  }
  t += homes ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  t += kHardening;
  t += "\n[Install]\n";
  t += std::string("WantedBy=") + kWantedBy + "\n";
  return t;
}

void SystemdUnitManager::open() {
  struct stat st {};
  int error = 0;
  if (::stat(settings_.unitDirectory.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  }
  // The system's text alone does not say which directory was meant.
  if (error != 0) {
    throw SystemError(error,
                      platform::systemErrorText(error) + ": " + settings_.unitDirectory +
                          "\n(the systemd unit directory; CALLERID_SYSTEMD_DIR names another)");
  }
}

void SystemdUnitManager::createService() {
  const std::string target = unitPath();
  // Written whole beside the target, then linked into place: link() fails
  // with EEXIST instead of replacing an installed unit, and a crash never
  // leaves half a unit under the real name.
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno(errno);
  const bool written = writeAll(fd, unitText()) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    throwErrno(error);
  }
  const bool linked = ::link(temp.c_str(), target.c_str()) == 0;
  error = errno;
  ::unlink(temp.c_str());
  if (!linked) throwErrno(error);

  const std::string wantsDir = settings_.unitDirectory + "/" + kWantedBy + ".wants";
  const std::string link = wantsLinkPath();
  bool enabled = (::mkdir(wantsDir.c_str(), 0755) == 0 || errno == EEXIST);
  if (enabled) {
    ::unlink(link.c_str());  // a stale link from an earlier install
    enabled = ::symlink(target.c_str(), link.c_str()) == 0;
  }
  if (!enabled) {
    // Half an install is no install: take the unit back out.
    error = errno;
    ::unlink(target.c_str());
    throwErrno(error);
  }
}

void SystemdUnitManager::deleteService() {
  const std::string link = wantsLinkPath();
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) throwErrno(errno);
  if (::unlink(unitPath().c_str()) != 0) throwErrno(errno);
}

void ConsoleMessages::information(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void ConsoleMessages::error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void ConsoleMessages::unhandledError(const std::string& text) {
  platform::reportErrorEvent(platform::executableFileName(), text);
}

}  // namespace callerid
