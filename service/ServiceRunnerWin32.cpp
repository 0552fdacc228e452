// The Windows service layer. The manager calls back through plain functions
// without a context pointer, so the one controller of the process is reached
// through a process-wide pointer that is set before the dispatcher starts
// and never cleared (the process ends with it).
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/ErrorReport.h"
#include "platform/Text.h"
#include "platform/win32/Win32EventLog.h"
#include "service/ServiceRunnerWin32.h"

namespace callerid {

namespace {

std::wstring wide(const std::string& utf8) {
  const std::u16string u = platform::utf16FromUtf8(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text) {
  if (!text) return "";
  const std::wstring_view w(text);
  return platform::utf8FromUtf16(std::u16string(w.begin(), w.end()));
}

[[noreturn]] void throwSystemError(DWORD code) {
  throw SystemError(static_cast<int>(code), platform::systemErrorText(static_cast<int>(code)));
}

const std::wstring& serviceNameW() {
  static const std::wstring name = wide(ServiceIdentity::kName);
  return name;
}

// Shown in the Services console beside the display name.
constexpr const wchar_t* kServiceDescription =
    L"Watches the caller-ID box's telephone lines and publishes calls to the call-log, "
    L"status and history services";

// The sources the executable reports under: the running service's and the
// process's own (its file name). Both take their texts from its message
// table.
std::vector<std::string> eventSources() {
  std::vector<std::string> sources{ServiceIdentity::kName};
  const std::string file = platform::executableFileName();
  if (!file.empty() && file != sources.front()) sources.push_back(file);
  return sources;
}

// What an installed service has beyond its identity: a description and its
// event sources. Each is a convenience, so a failure changes neither the
// outcome of the install nor what the installing person is shown.
void addInstallExtras(SC_HANDLE service) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kServiceDescription)};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
  const std::string messageFile = platform::executablePath();
  if (messageFile.empty()) return;
  for (const std::string& source : eventSources()) {
    platform::win32::registerEventSource(source, messageFile);
  }
}

// After the service is deleted: the event sources go with it (best effort,
// like their registration). Events already written keep their texts only
// while the sources are registered.
void removeInstallExtras() {
  for (const std::string& source : eventSources()) platform::win32::unregisterEventSource(source);
}

class ScmServiceManager final : public ServiceManager {
 public:
  ~ScmServiceManager() override { close(); }

  void open() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm_) throwSystemError(GetLastError());
  }

  void createService() override {
    const std::wstring display = wide(ServiceIdentity::kDisplayName);
    const std::wstring path = wide(quotedExecutablePath(platform::executablePath()));
    const std::wstring account = wide(ServiceIdentity::kAccount);
    SC_HANDLE service = CreateServiceW(
        scm_, serviceNameW().c_str(), display.c_str(), ServiceIdentity::kDesiredAccess,
        ServiceIdentity::kServiceType, ServiceIdentity::kStartType, ServiceIdentity::kErrorControl,
        path.c_str(), /*lpLoadOrderGroup=*/nullptr,
        /*lpdwTagId=*/nullptr, /*lpDependencies=*/nullptr, account.c_str(), L"");
    if (!service) throwSystemError(GetLastError());
    addInstallExtras(service);
    CloseServiceHandle(service);
  }

  void deleteService() override {
    SC_HANDLE service = OpenServiceW(scm_, serviceNameW().c_str(), SERVICE_ALL_ACCESS);
    if (!service) throwSystemError(GetLastError());
    const BOOL deleted = DeleteService(service);
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    if (!deleted) throwSystemError(error);
    removeInstallExtras();
  }

  void close() override {
    if (scm_) CloseServiceHandle(scm_);
    scm_ = nullptr;
  }

 private:
  SC_HANDLE scm_ = nullptr;
};

class MessageBoxes final : public UserMessages {
 public:
  void information(const std::string& text) override { show(text, MB_ICONINFORMATION); }
  void error(const std::string& text) override { show(text, MB_ICONERROR); }
  void unhandledError(const std::string& text) override {
    // Whoever started the installer may be at a prompt, at a desktop, or be
    // a script: tell all three.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    reportProcessError(text);
    show(text, MB_ICONERROR);
  }

 private:
  static void show(const std::string& text, UINT icon) {
    const std::wstring caption = wide(ServiceIdentity::kDisplayName);
    MessageBoxW(nullptr, wide(text).c_str(), caption.c_str(), MB_OK | icon);
  }
};

class ScmStatus final : public ServiceControlManager {
 public:
  void setStatus(const ServiceStatusReport& r) override {
    SERVICE_STATUS status{};
    status.dwServiceType = ServiceIdentity::kServiceType;
    status.dwCurrentState = static_cast<DWORD>(r.state);
    status.dwControlsAccepted = r.controlsAccepted;
    status.dwWin32ExitCode = r.win32ExitCode;
    status.dwServiceSpecificExitCode = r.serviceSpecificExitCode;
    status.dwCheckPoint = r.checkPoint;
    status.dwWaitHint = r.waitHint;
    SetServiceStatus(handle, &status);
  }
  void logError(const std::string& text) override {
    platform::reportErrorEvent(ServiceIdentity::kName, text);
  }

  SERVICE_STATUS_HANDLE handle = nullptr;  // set by ServiceMain before any report
};

ScmStatus* gStatus = nullptr;
ServiceController* gController = nullptr;
std::vector<std::string>* gStartArguments = nullptr;

// The control-handler callback, on the dispatcher thread: only queues.
void WINAPI ServiceControlHandler(DWORD code) {
  if (gController) gController->postControl(code);
}

LPHANDLER_FUNCTION GetServiceController() { return ServiceControlHandler; }

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  // The process holds one service, so the first argument can only name it;
  // the arguments are kept for diagnostics and not used further.
  for (DWORD i = 0; i < argc; ++i) gStartArguments->push_back(narrow(argv[i]));

  gStatus->handle = RegisterServiceCtrlHandlerW(serviceNameW().c_str(), GetServiceController());
  if (!gStatus->handle) {
    platform::reportErrorEvent(ServiceIdentity::kName,
                               platform::systemErrorText(static_cast<int>(GetLastError())));
    return;
  }
  gController->serviceMain();
}

}  // namespace

std::unique_ptr<ServiceManager> makeScmServiceManager() {
  return std::make_unique<ScmServiceManager>();
}

std::unique_ptr<UserMessages> makeMessageBoxes() { return std::make_unique<MessageBoxes>(); }

void reportProcessError(const std::string& text) {
  platform::reportErrorEvent(platform::executableFileName(), text);
}

int runServiceDispatcher(ServiceHooks& hooks, MainThreadQueue& queue) {
  // Never freed: worker threads may still be ending when the process exits.
  gStatus = new ScmStatus;
  gController = new ServiceController(hooks, *gStatus);
  gStartArguments = new std::vector<std::string>;

  static wchar_t name[] = L"CallerID_Service";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  DWORD dispatcherError = 0;
  std::thread dispatcher([&] {
    if (!StartServiceCtrlDispatcherW(table)) dispatcherError = GetLastError();
    queue.close();
  });
  queue.run([](const char* what) { reportProcessError(what); });
  dispatcher.join();

  if (dispatcherError != 0) {
    reportProcessError(platform::systemErrorText(static_cast<int>(dispatcherError)));
    return static_cast<int>(dispatcherError);
  }
  return 0;
}

}  // namespace callerid
