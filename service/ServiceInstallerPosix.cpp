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

std::string SystemdUnitManager::unitText() const {
  std::string t;
  t += "# Written by \"callerid-service /INSTALL\", removed by \"callerid-service /UNINSTALL\".\n";
  t += "# Pause: systemctl kill -s SIGUSR1 callerid-service; continue: -s SIGUSR2.\n";
  t += "[Unit]\n";
  t += std::string("Description=") + ServiceIdentity::kDisplayName + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + quoted(settings_.executablePath) + "\n";
  for (const auto& [name, value] : settings_.environment) {
    t += "Environment=" + quoted(name + "=" + value) + "\n";
  }
  // Placeholders show what the host reads; without them the registry key is
  // missing (every value at its default) and c:\ is "/".
  static const std::pair<const char*, const char*> kPlaceholders[] = {
      {"CALLERID_REGISTRY_FILE", "/etc/callerid/settings.reg"},
      {"CALLERID_DRIVE_C", "/var/lib/callerid"},
      {"CALLERID_LOCAL_ADDRESS", "192.0.2.10"},
  };
  for (const std::string& name : settings_.unsetVariables) {
    std::string example = "...";
    for (const auto& [n, v] : kPlaceholders) {
      if (name == n) example = v;
    }
    t += "#Environment=" + quoted(name + "=" + example) + "\n";
  }
  t += "Restart=no\n";
  // systemd's default soft limit is 1,024 descriptors, close to what the
  // service's own bounds allow (256 HTTP connections, 64 event senders with
  // a few descriptors each, listeners, log and history files). 65536 leaves
  // ample room whatever systemd's defaults are, and is still finite.
  t += "LimitNOFILE=" + std::to_string(kLimitNoFile) + "\n";
  t += "\n[Install]\n";
  t += std::string("WantedBy=") + kWantedBy + "\n";
  return t;
}

void SystemdUnitManager::open() {
  struct stat st {};
  if (::stat(settings_.unitDirectory.c_str(), &st) != 0) throwErrno(errno);
  if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR);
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
