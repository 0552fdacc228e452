// Guids, the local address, library loading and Wide outs on POSIX.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/DeviceAbi.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"
#include "platform/NetworkInfo.h"
#include "platform/Text.h"

namespace callerid::platform {

namespace {

// Reads `n` bytes from the kernel's random source: getrandom, or
// /dev/urandom where the kernel lacks getrandom. Throws when neither gives
// them: no call ID is better than a guessable or repeated one.
void kernelRandomBytes(unsigned char* out, size_t n) {
  size_t done = 0;
  // getrandom may fill less than asked, so the loop resumes at `done`; EINTR retries, ENOSYS
  // leaves for the file below (keeping any bytes already read), and any other error or a zero
  // return throws.
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOSYS) {
      break;
    } else {
      throw std::runtime_error("getrandom failed");
    }
  }
  if (done == n) return;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no system random source");
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (!(got < 0 && errno == EINTR)) {
      ::close(fd);
      throw std::runtime_error("/dev/urandom read failed");
    }
  }
  ::close(fd);
}

// Stateless: each GUID is 16 fresh bytes from the kernel, so sources,
// threads and processes never share or repeat a sequence.
class KernelRandomGuids : public GuidSource {
 public:
  std::string newGuid() override {
    unsigned char bytes[16];
    kernelRandomBytes(bytes, sizeof bytes);
    return formatRandomGuid(bytes);
  }
};

bool isEthernet(const char* name) {
  // ARPHRD_ETHER in /sys/class/net/<if>/type; loopback and tunnels differ.
  std::ifstream in(std::string("/sys/class/net/") + name + "/type");
  int type = -1;
  // If the file is missing or unreadable the read fails and the interface counts as not Ethernet.
  return (in >> type) && type == ARPHRD_ETHER;
}

class PosixNetworkInfo : public NetworkInfo {
 public:
  std::string localIPv4() override {
    // A set variable is returned as given, skipping the interface scan.
    if (const char* forced = std::getenv("CALLERID_LOCAL_ADDRESS")) return forced;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string result;
    // The loop stops at the first address passing every filter, so the order getifaddrs lists them
    // in picks the interface; if none passes, the result is empty.
    for (ifaddrs* a = list; a && result.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      if (a->ifa_flags & IFF_LOOPBACK) continue;
      if (!isEthernet(a->ifa_name)) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      if (std::strcmp(text, "0.0.0.0") != 0) result = text;
    }
    freeifaddrs(list);
    return result.substr(0, 16);
  }
};

class PosixLibrary : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { unload(); }
  void* symbol(const char* name) override { return handle_ ? dlsym(handle_, name) : nullptr; }
  // The handle is cleared even when dlclose fails, so a second unload, including the destructor's,
  // returns true and symbol() then returns null.
  bool unload() override {
    if (!handle_) return true;
    bool ok = dlclose(handle_) == 0;
    handle_ = nullptr;
    return ok;
  }
  bool loaded() const override { return handle_ != nullptr; }

 private:
  void* handle_;
};

class PosixLoader : public LibraryLoader {
 public:
  std::unique_ptr<DynamicLibrary> load(const std::string& bareName) override {
    // The executable's directory is tried first, then the bare name through the dynamic linker's
    // usual search; RTLD_NOW makes unresolved symbols fail the load itself.
    void* h = dlopen((executableDirectory() + bareName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) h = dlopen(bareName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    return std::make_unique<PosixLibrary>(h);
  }
};

}  // namespace

GuidSource& systemGuids() {
  static KernelRandomGuids guids;
  return guids;
}

// Unlike systemGuids, each call makes a new owned instance; being stateless, both give equally
// fresh IDs.
std::unique_ptr<GuidSource> newSystemGuidSource() { return std::make_unique<KernelRandomGuids>(); }

NetworkInfo& systemNetworkInfo() {
  static PosixNetworkInfo info;
  return info;
}

LibraryLoader& systemLibraryLoader() {
  static PosixLoader loader;
  return loader;
}

std::string sharedLibraryFileName(std::string_view name) {
  // "foo" gives "libfoo.so".
  return "lib" + std::string(name) + ".so";
}

std::string executableDirectory() {
  char buf[4096];
  // readlink adds no terminator, so the returned length bounds the copy; on failure the current
  // directory is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  // Keeps the trailing slash so a file name can be appended: "/opt/svc/bin/agent" gives
  // "/opt/svc/bin/".
  return path.substr(0, path.rfind('/') + 1);
}

// Takes ownership and frees with std::free, so the buffer must come from malloc, as makeWideOut's
// does; null gives an empty string.
std::string takeWideOut(OrvaneWide value) {
  if (!value) return "";
  std::u16string text(value);
  std::free(value);
  return utf8FromUtf16(text);
}

OrvaneWide makeWideOut(const std::u16string& text) {
  // Room for a zero terminator: "ab" takes 3 units, 6 bytes, and an empty string one unit. Returns
  // null if malloc fails; the caller owns the buffer.
  auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  return p;
}

}  // namespace callerid::platform
