#include "tests/support/SimulatorLibrary.h"

#include <cstdlib>

#include "platform/Files.h"

namespace callerid::testing {

// A non-empty CALLERID_BUILD_DIR wins. Otherwise "../bin" is appended to executableDirectory()
// directly, with no separator added.
std::string simulatorDirectory() {
  const char* build = std::getenv("CALLERID_BUILD_DIR");
  if (build && *build) return std::string(build) + "/bin";
  return platform::executableDirectory() + "../bin";
}

// The name is listed before the load, so a failed load is listed too.
std::unique_ptr<platform::DynamicLibrary> BuildDirectoryLoader::load(const std::string& bareName) {
  requested.push_back(bareName);
  return platform::systemLibraryLoader().load(dir_ + "/" + bareName);
}

}  // namespace callerid::testing
