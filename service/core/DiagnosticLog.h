#pragma once
// The service's only trace: "c:\CallerIDLog.txt", written only when the file
// exists when the service object is created. Each line is the message, then
// at once the locale's long time (timed lines) or nothing (plain lines),
// then CR LF, in the ANSI code page. One write is one line: control
// characters in the message (CR, LF, tab, ...) are written as blanks.
// Thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Locale.h"
#include "platform/Mutex.h"

namespace callerid {

class DiagnosticLog {
 public:
  static constexpr const char* kWindowsPath = "c:\\CallerIDLog.txt";

  DiagnosticLog(platform::Clock& clock, platform::Locale& locale);

  // Decides once whether the log is on: when `nativePath` names an existing
  // regular file, logging is on and the file is opened for appending (if it
  // cannot be opened the lines are lost silently). Never creates the file.
  void open(const std::string& nativePath);
  bool enabled() const;
  // Message followed by the local time in the locale's long time format.
  void write(std::string_view message);
  // The text alone.
  void writePlain(std::string_view text);
  // Closes the file; later writes do nothing and the log is never reopened.
  void close();

 private:
  void writeLine(std::string line);

  platform::Clock& clock_;
  platform::Locale& locale_;
  mutable platform::Mutex mu_;  // held for a whole line
  std::unique_ptr<platform::AppendFile> file_ GUARDED_BY(mu_);
  bool enabled_ GUARDED_BY(mu_) = false;
  bool opened_ GUARDED_BY(mu_) = false;
};

}  // namespace callerid
