// Error reports and system error texts on POSIX.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ErrorReport.h"

namespace callerid::platform {

void reportErrorEvent(const std::string& source, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", source.c_str(), text.c_str());
  std::fflush(stderr);
  syslog(LOG_ERR, "%s: %s", source.c_str(), text.c_str());
}

std::string systemErrorText(int code) {
  char buf[256] = {};
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return "System Error.  Code: " + std::to_string(code) + ".\n" + (message ? message : buf);
}

std::string executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string executableFileName() {
  const std::string path = executablePath();
  return path.substr(path.rfind('/') + 1);
}

}  // namespace callerid::platform
