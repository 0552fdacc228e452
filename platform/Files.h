#pragma once
// Files the service keeps: fixed Windows paths mapped for POSIX, whole-file
// reads, crash-safe replacement, and the shared append-only log file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace callerid::platform {

// Maps a path written the Windows way ("c:\CallerIDLog.txt") to the native
// one. On Windows: unchanged. On POSIX: a leading drive "c:" (any case)
// maps to the directory `driveC` (CALLERID_DRIVE_C by default, else "/"),
// and backslashes become slashes.
std::string nativePath(const std::string& windowsPath);
std::string nativePath(const std::string& windowsPath, const std::string& driveC);
std::string driveCDirectory();

bool isRegularFile(const std::string& path);
// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path` (and flushes the folder, so the rename survives a
// power cut), so a crash leaves either the old or the new file.
// Returns false (and leaves the old file) on any failure.
bool replaceFile(const std::string& path, const std::string& bytes);

// replaceFile's temporary: "<path>.tmp<pid>.<n>", the writing process's id
// and a per-process counter, both in plain decimal.
std::string replaceTemporaryPath(const std::string& path, uint64_t pid, uint64_t counter);
// The process id in `suffix` when it is exactly ".tmp<pid>.<n>" as
// replaceTemporaryPath writes it (decimal digits without leading zeros, pid
// not 0); nothing otherwise.
std::optional<uint64_t> replaceTemporaryOwner(std::string_view suffix);
// Removes what replaceFile leaves behind when its process dies mid-replace:
// the regular files beside `path` named exactly as replaceTemporaryPath names
// them, whose pid is neither this process's nor a live process's. Nothing
// else is touched: other names, directories, links, `path` itself, and the
// temporaries of a process that may still be writing them. Returns how many
// were removed; failures are silent (the files stay).
size_t removeStaleTemporaries(const std::string& path);

// A file opened for appending that other processes may read but not write.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all bytes through to the file; false when the write failed.
  virtual bool append(const std::string& bytes) = 0;
};
// nullptr when the file cannot be opened. Never creates the file.
std::unique_ptr<AppendFile> openExistingForAppend(const std::string& path);

// A file opened for appending whose appends are on stable storage when they
// return (the data flushed: fdatasync / FlushFileBuffers). One writer; other
// processes may read it. Close it before replacing the file (replaceFile):
// Windows renames over no open file.
class SyncedAppendFile {
 public:
  virtual ~SyncedAppendFile() = default;
  // Writes all bytes at the end and flushes them; false when the write or
  // the flush failed (part of the bytes may be in the file then).
  virtual bool appendSynced(const std::string& bytes) = 0;
};
// Opens `path` for synced appends, creating it (empty) when it is missing;
// nullptr when it cannot be opened or created.
std::unique_ptr<SyncedAppendFile> openForSyncedAppend(const std::string& path);
// Flushes the folder holding `path`, so that a file created or renamed
// there (replaceFile) is still there after a power cut. True on success;
// on Windows the rename itself is written through, and this does nothing.
bool syncFolderOf(const std::string& path);

}  // namespace callerid::platform
