#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace callerid::platform {

// A loaded shared library. Unloads when destroyed or on unload(); symbols
// must not be called afterwards.
class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // Address of an exported symbol, or nullptr.
  virtual void* symbol(const char* name) = 0;
  // Unloads now; true when the platform call succeeded. Idempotent.
  virtual bool unload() = 0;
  virtual bool loaded() const = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Loads by bare name from the executable's directory first, then the
  // platform's search path. nullptr when it cannot be loaded.
  virtual std::unique_ptr<DynamicLibrary> load(const std::string& bareName) = 0;
};

LibraryLoader& systemLibraryLoader();
// The file name this platform gives the shared library called `name`:
// name.dll on Windows, libname.so on POSIX.
std::string sharedLibraryFileName(std::string_view name);
// Directory of the running executable (with a trailing separator).
std::string executableDirectory();

}  // namespace callerid::platform
