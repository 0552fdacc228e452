/*
 * Implements the file operations of platform/Files.h with the wide-character Win32 API, converting
 * every path through wide(). It covers whole-file reads, replacing a file by writing a temporary
 * beside it and moving that over the target, removing temporaries left behind by processes that
 * have ended, and two kinds of append handle. replaceFile names each temporary with
 * replaceTemporaryPath from the process id and a counter, and removeStaleTemporaries reads the id
 * back with replaceTemporaryOwner, so the two must keep the same naming. Windows paths are used
 * unchanged.
 */
#include <windows.h>

#include <atomic>

#include "platform/Files.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

using win32::wide;

std::string driveCDirectory() { return "c:\\"; }
std::string nativePath(const std::string& windowsPath) { return windowsPath; }
std::string nativePath(const std::string& windowsPath, const std::string&) { return windowsPath; }

bool isRegularFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  // Sharing write access lets a file that another handle is still writing be read.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr) != 0) && n > 0) out.append(buf, n);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return out;
}

bool replaceFile(const std::string& path, const std::string& bytes) {
  // Counts across threads of this process, so two concurrent replacements of one path never pick
  // the same temporary name.
  static std::atomic<unsigned> counter{0};
  const std::wstring tmp = wide(replaceTemporaryPath(path, GetCurrentProcessId(), counter++));
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // The bytes are flushed before the move, and the move is written through, so the target never
  // names an unflushed file. On any failure the temporary is deleted and the target is left as it
  // was.
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (ok)
    ok = MoveFileExW(tmp.c_str(), wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

namespace {

// False only when the process with this id is known to have ended or does
// not exist; a process we may not open (another account's) counts as alive.
bool processMayBeAlive(uint64_t pid) {
  // An id beyond the DWORD range cannot be opened, so its file is kept rather than removed.
  if (pid > MAXDWORD) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER means no process has this id. Any other failure, such as access
  // denied, keeps the file.
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  const DWORD wait = WaitForSingleObject(h, 0);
  CloseHandle(h);
  // A zero wait returns WAIT_OBJECT_0 only for a process that has already exited.
  return wait != WAIT_OBJECT_0;
}

}  // namespace

size_t removeStaleTemporaries(const std::string& path) {
  // Colon is a separator too, for drive-relative names. For example, "c:\\data\\list.txt" gives
  // folder "c:\\data\\" and name "list.txt". Found names come back bare, so the folder is put back
  // in front before deleting.
  const size_t cut = path.find_last_of("\\/:");
  const std::string folder = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  const std::wstring name = wide(cut == std::string::npos ? path : path.substr(cut + 1));
  // A path ending in a separator names no file, so there is nothing to match.
  if (name.empty()) return 0;
  WIN32_FIND_DATAW found{};
  // The pattern only narrows the search: every name is checked in full below.
  HANDLE search = FindFirstFileW(wide(path + ".tmp*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  const uint64_t self = GetCurrentProcessId();
  size_t removed = 0;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const std::wstring file = found.cFileName;
    // File names compare without regard to case here, as the file system does.
    if (file.size() <= name.size() ||
        CompareStringOrdinal(file.c_str(), static_cast<int>(name.size()), name.c_str(),
                             static_cast<int>(name.size()), TRUE) != CSTR_EQUAL)
      continue;
    const std::optional<uint64_t> pid =
        replaceTemporaryOwner(win32::narrow(file.substr(name.size())));
    // Temporaries of this process are skipped, because a replaceFile running now may still be
    // writing one.
    if (!pid || *pid == self || processMayBeAlive(*pid)) continue;
    if (DeleteFileW((wide(folder) + file).c_str())) ++removed;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
}

namespace {
// Owns the handle and closes it on destruction. A short write counts as failure, and nothing is
// flushed.
class Win32AppendFile : public AppendFile {
 public:
  explicit Win32AppendFile(HANDLE h) : h_(h) {}
  ~Win32AppendFile() override { CloseHandle(h_); }
  bool append(const std::string& bytes) override {
    DWORD written = 0;
    return WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

 private:
  HANDLE h_;
};
}  // namespace

std::unique_ptr<AppendFile> openExistingForAppend(const std::string& path) {
  // FILE_APPEND_DATA keeps every write at the end; others may read only.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32AppendFile>(h);
}

namespace {
class Win32SyncedAppendFile : public SyncedAppendFile {
 public:
  explicit Win32SyncedAppendFile(HANDLE h) : h_(h) {}
  ~Win32SyncedAppendFile() override { CloseHandle(h_); }
  // Flushes after each write, so true means the bytes reached the disk.
  bool appendSynced(const std::string& bytes) override {
    // Offsets all ones: the write goes to the end of the file.
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    return WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &atEnd) &&
           written == bytes.size() && FlushFileBuffers(h_);
  }

 private:
  HANDLE h_;
};
}  // namespace

// OPEN_ALWAYS creates a missing file, whereas openExistingForAppend fails on one.
std::unique_ptr<SyncedAppendFile> openForSyncedAppend(const std::string& path) {
  // FlushFileBuffers needs GENERIC_WRITE; others may read only.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32SyncedAppendFile>(h);
}

// Always reports success without touching the folder.
bool syncFolderOf(const std::string&) { return true; }

}  // namespace callerid::platform
