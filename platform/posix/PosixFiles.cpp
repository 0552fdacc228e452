/*
 * Maps Windows-style paths onto the POSIX file system and reads, replaces and appends files. A C:
 * path is rebased under the folder named by CALLERID_DRIVE_C. replaceFile writes a temporary,
 * flushes it, renames it over the target and flushes the folder; removeStaleTemporaries deletes
 * such temporaries whose owning process is gone. Each append handle owns one descriptor, closed on
 * destruction; the synced one flushes data after every append.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/Text.h"

namespace callerid::platform {

std::string driveCDirectory() {
  const char* dir = std::getenv("CALLERID_DRIVE_C");
  // An unset or empty variable means drive C is the root.
  return dir && *dir ? dir : "/";
}

std::string nativePath(const std::string& windowsPath) {
  return nativePath(windowsPath, driveCDirectory());
}

std::string nativePath(const std::string& windowsPath, const std::string& driveC) {
  std::string rest = windowsPath;
  std::string prefix;
  // Only a c: or C: prefix is rebased: with driveC "/srv", "C:\Data\x.txt" becomes
  // "/srv/Data/x.txt"; any other path only has its backslashes turned into slashes.
  if (rest.size() >= 2 && lowerAscii(rest[0]) == 'c' && rest[1] == ':') {
    rest = rest.substr(2);
    prefix = driveC;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.erase(0, 1);
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return prefix + rest;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Missing paths, directories and other non-regular files give nothing; an empty file gives an
// empty string.
std::optional<std::string> readWholeFile(const std::string& path) {
  if (!isRegularFile(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

bool replaceFile(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  // The counter keeps calls within this process apart; the pid lets removeStaleTemporaries judge
  // staleness.
  const std::string tmp = replaceTemporaryPath(path, static_cast<uint64_t>(::getpid()), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write carries on from `done`; a failure removes the temporary and leaves the target
    // as it was.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The file is flushed before the rename, so the new name never points at data still held in
  // memory.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the folder is: without this a power cut
  // can bring back the old file. The new one is in place either way, so a
  // failed folder flush does not make the replacement fail.
  syncFolderOf(path);
  return true;
}

namespace {

// False only when no process with this id exists (kill's EPERM means it
// does, owned by someone else). An id that cannot be a pid counts as alive,
// so its file is kept.
bool processMayBeAlive(uint64_t pid) {
  if (pid > static_cast<uint64_t>(INT_MAX)) return true;
  // Signal 0 only checks that the process exists; nothing is sent.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

size_t removeStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Example: "/var/x/settings.reg" gives folder "/var/x/" and name "settings.reg"; a path without
  // a slash is looked up in the current folder.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return 0;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  const auto self = static_cast<uint64_t>(::getpid());
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(name)) continue;
    const std::optional<uint64_t> pid = replaceTemporaryOwner(file.substr(name.size()));
    // Kept: one of this process's own replaceFile calls may still be writing it.
    if (!pid || *pid == self || processMayBeAlive(*pid)) continue;
    const std::string candidate = folder + std::string(file);
    struct stat st {};
    // lstat is used, so a symbolic link or a folder with a matching name is never removed.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(candidate.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {
class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { ::close(fd_); }
  bool append(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      // A failed or zero-byte write returns false; whatever was already written stays in the file.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};
}  // namespace

std::unique_ptr<AppendFile> openExistingForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixAppendFile>(fd);
}

namespace {
class PosixSyncedAppendFile : public SyncedAppendFile {
 public:
  explicit PosixSyncedAppendFile(int fd) : fd_(fd) {}
  ~PosixSyncedAppendFile() override { ::close(fd_); }
  bool appendSynced(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    // fdatasync flushes the data and the size needed to read it back, not every metadata field.
    return ::fdatasync(fd_) == 0;
  }

 private:
  int fd_;
};
}  // namespace

std::unique_ptr<SyncedAppendFile> openForSyncedAppend(const std::string& path) {
  const bool existed = isRegularFile(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // A file just made is only durable once its folder entry is.
  if (!existed && !syncFolderOf(path)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixSyncedAppendFile>(fd);
}

bool syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace callerid::platform
