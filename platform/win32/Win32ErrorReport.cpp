// Event log reports and system error texts on Windows.
#include <windows.h>

#include "platform/ErrorReport.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

void reportErrorEvent(const std::string& source, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, win32::wide(source).c_str());
  if (!log) return;
  const std::wstring message = win32::wide(text);
  const wchar_t* strings[] = {message.c_str()};
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

std::string systemErrorText(int code) {
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" +
         win32::systemMessage(static_cast<unsigned long>(code));
}

std::string executablePath() {
  // Long paths: grow until the name fits (GetModuleFileNameW truncates).
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return "";
}

std::string executableFileName() {
  const std::string path = executablePath();
  return path.substr(path.find_last_of("\\/") + 1);
}

}  // namespace callerid::platform
