// The registry on POSIX: the keys live in a .reg text file named by
// CALLERID_REGISTRY_FILE. The file is read afresh at every open, so an
// operator's edit takes effect at the next read, as a registry change would.
// Writing the file in place while the service reads it can show a
// half-written file once; replacing it by a rename cannot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/Files.h"
#include "platform/Mutex.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"

namespace callerid::platform {

namespace {

// A snapshot of the key as the file held it when the key was opened.
class RegFileKey : public RegistryKey {
 public:
  explicit RegFileKey(RegFile file) : file_(std::move(file)) {}
  std::optional<RegValue> value(const std::string& name) override { return file_.value(name); }

 private:
  RegFile file_;
};

class RegFileRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> openLocalMachineKey(const std::string& subKey) override {
    const char* path = std::getenv("CALLERID_REGISTRY_FILE");
    if (!path || !*path) return nullptr;
    std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) return nullptr;
    RegFile file = RegFile::parse(*bytes, "HKEY_LOCAL_MACHINE\\" + subKey);
    report(path, *bytes, file);
    if (!file.keyPresent()) return nullptr;
    return std::make_unique<RegFileKey>(std::move(file));
  }

 private:
  // Problems go to stderr once per version of the file, not at each of the
  // many reads the service makes of an unchanged file.
  void report(const std::string& path, const std::string& bytes, const RegFile& file) {
    const size_t fingerprint = std::hash<std::string>{}(path + '\0' + bytes);
    MutexLock lock(mu_);
    if (fingerprint == lastFingerprint_) return;
    lastFingerprint_ = fingerprint;
    for (const RegFileProblem& p : file.problems()) {
      std::fprintf(stderr, "callerid: registry file %s:%zu: %s\n", path.c_str(), p.line,
                   p.message.c_str());
    }
    // What the service makes of it, so nobody has to guess whether a broken
    // file stops it: it runs on, on defaults for what could not be read.
    if (!file.problems().empty()) {
      std::fprintf(stderr, "callerid: registry file %s: %s\n", path.c_str(),
                   file.keyPresent() ? "the settings on skipped lines take their defaults"
                                     : "no settings read from it; every setting takes its default");
    }
    std::fflush(stderr);
  }

  Mutex mu_;
  size_t lastFingerprint_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::optional<std::string> unreadableRegistryFileText() {
  const char* path = std::getenv("CALLERID_REGISTRY_FILE");
  if (!path || !*path || readWholeFile(path)) return std::nullopt;
  std::string reason;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else {
    // The file is there; opening it tells why it cannot be read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    reason = fd < 0 ? std::strerror(errno) : "cannot be read";
    if (fd >= 0) ::close(fd);
  }
  return "registry file " + std::string(path) + ": " + reason + "; every setting takes its default";
}

Registry& systemRegistry() {
  static RegFileRegistry registry;
  return registry;
}

}  // namespace callerid::platform
