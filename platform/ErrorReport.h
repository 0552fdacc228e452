#pragma once
// Reports of errors that have no caller to go to (the service has no
// interactive user), the text of an operating-system error code, and where
// the running executable lives.

#include <string>

namespace callerid::platform {

// Writes one error event whose only string is `text`, under the event source
// `source`. Windows: the Application event log, EVENTLOG_ERROR_TYPE, category
// 0, event identifier 0. POSIX: syslog (LOG_ERR) and a line "source: text"
// on stderr. Never throws; a report that cannot be written is lost.
// Any thread.
void reportErrorEvent(const std::string& source, const std::string& text);

// "System Error.  Code: <code>." followed by a line break and the system's
// message for `code`: a GetLastError code and CR LF on Windows, an errno
// value and LF on POSIX.
std::string systemErrorText(int code);

// The full path of the running executable, and its file name without the
// directory (the event source of the process's own errors).
std::string executablePath();
std::string executableFileName();

}  // namespace callerid::platform
