// svcctl: drives a service through the service control manager for the Wine
// end-to-end run, printing one "key=value" line per fact so a shell script
// can grep it.
//
//   svcctl query NAME                   current status
//   svcctl config NAME                  registered identity and description
//   svcctl start NAME                   StartServiceW (returns at once)
//   svcctl control NAME CODE            ControlService; CODE is stop, pause,
//                                       continue, interrogate, shutdown or a number
//   svcctl wait NAME STATE TIMEOUT_MS   polls every 20 ms until STATE (a number
//                                       or stopped/running/paused); prints each
//                                       distinct status seen on the way
//   svcctl eventtext SOURCE ID TEXT     what an event viewer shows for event
//                                       ID of SOURCE with the one string TEXT:
//                                       the source's registered message file,
//                                       its message table, FormatMessage
//
// Exit code: 0 on success, 2 for bad usage, 3 when a wait timed out,
// otherwise 1 with "error=<Win32 code>" printed.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Closes the service handle before the manager handle on any return from wmain.
struct Handles {
  SC_HANDLE scm = nullptr;
  SC_HANDLE service = nullptr;
  ~Handles() {
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
  }
};

// Reads GetLastError before printing can change it. Callers that got an error as a return code set
// it with SetLastError first, and the 1 becomes the exit code.
int fail(const char* what) {
  const DWORD code = GetLastError();
  std::printf("failed=%s\nerror=%lu\n", what, static_cast<unsigned long>(code));
  std::fflush(stdout);
  return 1;
}

// Flushed, so a script reading through a pipe sees each line at once.
void printStatus(const SERVICE_STATUS& s) {
  std::printf("state=%lu accepted=0x%lx exit=%lu specific=%lu checkpoint=%lu waithint=%lu\n",
              static_cast<unsigned long>(s.dwCurrentState),
              static_cast<unsigned long>(s.dwControlsAccepted),
              static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode),
              static_cast<unsigned long>(s.dwCheckPoint), static_cast<unsigned long>(s.dwWaitHint));
  std::fflush(stdout);
}

// Compares all six fields, so wait also prints checkpoint and wait-hint changes.
bool sameStatus(const SERVICE_STATUS& a, const SERVICE_STATUS& b) {
  return a.dwCurrentState == b.dwCurrentState && a.dwControlsAccepted == b.dwControlsAccepted &&
         a.dwWin32ExitCode == b.dwWin32ExitCode &&
         a.dwServiceSpecificExitCode == b.dwServiceSpecificExitCode &&
         a.dwCheckPoint == b.dwCheckPoint && a.dwWaitHint == b.dwWaitHint;
}

// The first call returns the size including the terminator, so the string is sized n - 1. A null
// pointer or failed conversion gives an empty string.
std::string narrow(const wchar_t* w) {
  if (!w) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Decimal only; ok only when at least one digit was read and nothing follows, so "12x" and ""
// fail.
long parseNumber(const wchar_t* text, bool& ok) {
  wchar_t* end = nullptr;
  long value = std::wcstol(text, &end, 10);
  ok = end && end != text && *end == L'\0';
  return value;
}

// Names match in any case; anything else must be a whole decimal number, such as 128.
long controlCode(const wchar_t* name, bool& ok) {
  static const struct {
    const wchar_t* name;
    long code;
  } kCodes[] = {{L"stop", SERVICE_CONTROL_STOP},
                {L"pause", SERVICE_CONTROL_PAUSE},
                {L"continue", SERVICE_CONTROL_CONTINUE},
                {L"interrogate", SERVICE_CONTROL_INTERROGATE},
                {L"shutdown", SERVICE_CONTROL_SHUTDOWN}};
  for (const auto& c : kCodes) {
    if (_wcsicmp(name, c.name) == 0) {
      ok = true;
      return c.code;
    }
  }
  return parseNumber(name, ok);
}

// Same matching as controlCode, for the three named states or a number.
long stateCode(const wchar_t* name, bool& ok) {
  static const struct {
    const wchar_t* name;
    long code;
  } kStates[] = {
      {L"stopped", SERVICE_STOPPED}, {L"running", SERVICE_RUNNING}, {L"paused", SERVICE_PAUSED}};
  for (const auto& s : kStates) {
    if (_wcsicmp(name, s.name) == 0) {
      ok = true;
      return s.code;
    }
  }
  return parseNumber(name, ok);
}

int usage() {
  std::fprintf(stderr,
               "usage: svcctl query|config|start NAME | control NAME CODE | "
               "wait NAME STATE TIMEOUT_MS | eventtext SOURCE ID TEXT\n");
  return 2;
}

int query(SC_HANDLE service) {
  SERVICE_STATUS s{};
  if (!QueryServiceStatus(service, &s)) return fail("QueryServiceStatus");
  printStatus(s);
  return 0;
}

// The first call is a size probe that fails by design and reports the needed bytes; needed left at
// 0 means it failed for another reason.
int config(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return fail("QueryServiceConfigW");
  std::string buffer(needed, '\0');
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, c, needed, &needed)) return fail("QueryServiceConfigW");
  std::printf(
      "type=0x%lx\nstart=%lu\nerrorcontrol=%lu\npath=%s\ngroup=%s\naccount=%s\n"
      "display=%s\n",
      static_cast<unsigned long>(c->dwServiceType), static_cast<unsigned long>(c->dwStartType),
      static_cast<unsigned long>(c->dwErrorControl), narrow(c->lpBinaryPathName).c_str(),
      narrow(c->lpLoadOrderGroup).c_str(), narrow(c->lpServiceStartName).c_str(),
      narrow(c->lpDisplayName).c_str());

  // Reset before the second probe.
  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  if (needed == 0) return fail("QueryServiceConfig2W");
  std::string described(needed, '\0');
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION,
                            reinterpret_cast<BYTE*>(described.data()), needed, &needed)) {
    return fail("QueryServiceConfig2W");
  }
  std::printf(
      "description=%s\n",
      narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data())->lpDescription).c_str());
  std::fflush(stdout);
  return 0;
}

// The event viewer's way to a text: the source's EventMessageFile (with its
// environment references expanded), loaded as data, and the message of the
// event's identifier formatted with the event's strings.
int eventText(const wchar_t* source, DWORD id, const wchar_t* text) {
  const std::wstring key =
      std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + source;
  wchar_t stored[1024] = {};
  // Size is in bytes and one character short of the buffer, so the value stays terminated.
  DWORD size = sizeof stored - sizeof(wchar_t);
  const LONG rc =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, stored, &size);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return fail("RegGetValueW");
  }
  DWORD types = 0;
  size = sizeof types;
  // TypesSupported is optional; when missing or unreadable, 0 is printed.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr,
                   &types, &size) != ERROR_SUCCESS) {
    types = 0;
  }
  wchar_t file[1024] = {};
  if (ExpandEnvironmentStringsW(stored, file, 1024) == 0) return fail("ExpandEnvironmentStringsW");
  std::printf("messagefile=%s\ntypes=%lu\n", narrow(file).c_str(),
              static_cast<unsigned long>(types));
  std::fflush(stdout);

  // Loaded as data, so only its resources are read and none of its code runs.
  HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return fail("LoadLibraryExW");
  // One insert, %1, passed as a pointer in an argument array instead of a va_list.
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text)};
  wchar_t* formatted = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, id, 0, reinterpret_cast<wchar_t*>(&formatted), 0,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  // Taken before FreeLibrary can change the last error.
  const DWORD error = GetLastError();
  FreeLibrary(module);
  if (n == 0) {
    SetLastError(error);
    return fail("FormatMessageW");
  }
  // Brackets show stray line breaks or blanks around the text.
  std::printf("text=[%s]\n", narrow(formatted).c_str());
  std::fflush(stdout);
  // The buffer was allocated by FormatMessageW and is freed with LocalFree.
  LocalFree(formatted);
  return 0;
}

// Prints the first status and then only changes. The state is tested before the deadline, so
// reaching it on the last poll still returns 0; a timeout returns 3.
int wait(SC_HANDLE service, DWORD state, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  SERVICE_STATUS last{};
  bool any = false;
  while (true) {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(service, &s)) return fail("QueryServiceStatus");
    if (!any || !sameStatus(s, last)) printStatus(s);
    any = true;
    last = s;
    if (s.dwCurrentState == state) return 0;
    if (GetTickCount64() >= deadline) {
      std::printf("timeout=%lu\n", static_cast<unsigned long>(timeoutMs));
      std::fflush(stdout);
      return 3;
    }
    Sleep(20);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return usage();
  const std::wstring command = argv[1];
  // Handled before the service manager is opened, since it reads only the registry and a message
  // file.
  if (command == L"eventtext") {
    bool ok = false;
    // Without exactly five arguments ok stays false, and the call falls to usage.
    const long id = argc == 5 ? parseNumber(argv[3], ok) : 0;
    if (!ok || id < 0) return usage();
    return eventText(argv[2], static_cast<DWORD>(id), argv[4]);
  }
  Handles h;
  h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.scm) return fail("OpenSCManagerW");
  // Every other command names a service in argv[2], so it is opened before the command is checked;
  // an unknown command with a missing service reports the open failure instead of usage.
  h.service = OpenServiceW(h.scm, argv[2], SERVICE_ALL_ACCESS);
  if (!h.service) return fail("OpenServiceW");

  if (command == L"query" && argc == 3) return query(h.service);
  if (command == L"config" && argc == 3) return config(h.service);
  if (command == L"start" && argc == 3) {
    // Returns once the start is accepted; a wait for running shows when it got there.
    if (!StartServiceW(h.service, 0, nullptr)) return fail("StartServiceW");
    std::printf("started=1\n");
    std::fflush(stdout);
    return 0;
  }
  if (command == L"control" && argc == 4) {
    bool ok = false;
    const long code = controlCode(argv[3], ok);
    if (!ok) return usage();
    SERVICE_STATUS s{};
    if (!ControlService(h.service, static_cast<DWORD>(code), &s)) return fail("ControlService");
    printStatus(s);
    return 0;
  }
  if (command == L"wait" && argc == 5) {
    bool okState = false, okTime = false;
    const long state = stateCode(argv[3], okState);
    const long timeoutMs = parseNumber(argv[4], okTime);
    // A negative timeout is rejected, and the state is passed on as given.
    if (!okState || !okTime || timeoutMs < 0) return usage();
    return wait(h.service, static_cast<DWORD>(state), static_cast<DWORD>(timeoutMs));
  }
  return usage();
}
