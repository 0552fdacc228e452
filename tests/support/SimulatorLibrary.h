#pragma once
// The simulated device library as the tests load it: from the build's bin/
// directory (CALLERID_BUILD_DIR/bin, else ../bin beside the test), where
// the DllOrvaneCaller target puts it.

#include <memory>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"

namespace callerid::testing {

std::string simulatorDirectory();

// Loads every library from one directory and lists the names asked for.
class BuildDirectoryLoader : public platform::LibraryLoader {
 public:
  explicit BuildDirectoryLoader(std::string dir) : dir_(std::move(dir)) {}
  std::unique_ptr<platform::DynamicLibrary> load(const std::string& bareName) override;
  std::vector<std::string> requested;

 private:
  std::string dir_;
};

}  // namespace callerid::testing
