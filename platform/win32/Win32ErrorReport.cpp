// Event log reports and system error texts on Windows.
#include <windows.h>

#include "platform/ErrorReport.h"
#include "platform/win32/Win32EventLog.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

namespace {

// The one entry of the executable's message table ("%1": the insertion
// string as it is). Every event is reported under this identifier.
constexpr DWORD kMessageEventId = 0;

// Registry path the Application log reads a source's settings from; source "Svc" ends it in
// ...\Application\Svc.
std::wstring eventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::wide(source);
}

}  // namespace

void reportErrorEvent(const std::string& source, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, win32::wide(source).c_str());
  // With no handle the report is dropped silently; the null server name means the local machine.
  if (!log) return;
  const std::wstring message = win32::wide(text);
  const wchar_t* strings[] = {message.c_str()};
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kMessageEventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

namespace win32 {

bool registerEventSource(const std::string& source, const std::string& messageFile) {
  HKEY key = nullptr;
  // Creates the key or opens an existing one, so registering again rewrites both values.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring file = wide(messageFile);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // && short-circuits, so TypesSupported is written only if EventMessageFile was; the string size
  // is in bytes and counts the terminator.
  const bool ok =
      RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(file.c_str()),
                     static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
      RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                     sizeof types) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool unregisterEventSource(const std::string& source) {
  const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
  // A key already gone counts as success, so unregistering twice is harmless.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace win32

std::string systemErrorText(int code) {
  // Code 5 gives "System Error.  Code: 5." and CRLF, then win32::systemMessage's text for that
  // code.
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" +
         win32::systemMessage(static_cast<unsigned long>(code));
}

std::string executablePath() {
  // Long paths: grow until the name fits (GetModuleFileNameW truncates).
  std::wstring buf(MAX_PATH, L'\0');
  // From MAX_PATH (260) the buffer doubles, trying up to 8320 characters over six calls; a count
  // equal to the size means the name was cut, so it grows again.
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
  // With no separator, npos plus one is 0 and the whole path is kept.
  return path.substr(path.find_last_of("\\/") + 1);
}

}  // namespace callerid::platform
