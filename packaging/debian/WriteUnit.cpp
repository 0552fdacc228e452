// Prints the systemd unit that "callerid-service /INSTALL" would write for
// the given executable and environment, so the package ships the very same
// text. Build-time tool; not installed.
//   callerid-write-unit EXECUTABLE [NAME=VALUE | NAME]...
// NAME=VALUE sets a variable; a bare NAME becomes a commented-out example.
#include <cstdio>
#include <string>

#include "service/ServiceInstallerPosix.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXECUTABLE [NAME=VALUE | NAME]...\n", argv[0]);
    return 2;
  }
  callerid::SystemdUnitManager::Settings settings;
  settings.executablePath = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      settings.unsetVariables.push_back(arg);
    } else {
      settings.environment.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
  }
  const std::string text = callerid::SystemdUnitManager(settings).unitText();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
