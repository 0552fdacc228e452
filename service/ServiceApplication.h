#pragma once
// The service application: the command-line switches, installing and
// removing the service, and the control handling that turns the service
// control manager's controls into the host's ServiceStart, StartServing and
// StopServing, with the states it reports back.
//
// Portable: the platform's manager (the Windows service control manager,
// systemd unit files on Linux, fakes in tests) sits behind ServiceManager,
// UserMessages and ServiceControlManager.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace callerid {

// How the service control manager knows the service.
struct ServiceIdentity {
  static constexpr const char* kName = "CallerID_Service";
  static constexpr const char* kDisplayName = "OrvaneCallerID Dravolin Pexar";
  // The account the service runs under: the service name itself, with an
  // empty password (never LocalSystem, which an absent name would select).
  static constexpr const char* kAccount = "CallerID_Service";
  static constexpr uint32_t kServiceType = 0x10;       // SERVICE_WIN32_OWN_PROCESS
  static constexpr uint32_t kStartType = 2;            // SERVICE_AUTO_START
  static constexpr uint32_t kErrorControl = 0;         // SERVICE_ERROR_IGNORE
  static constexpr uint32_t kDesiredAccess = 0xF01FF;  // SERVICE_ALL_ACCESS
};

// The executable path as the manager stores it: in double quotes when it
// holds a blank, so the path is not split at it; never with arguments.
std::string quotedExecutablePath(const std::string& path);

// ---------------------------------------------------------------------------
// Command line

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;

  enum class Mode { Install, Uninstall, RunService };
  // INSTALL wins over UNINSTALL; neither means running as the service.
  Mode mode() const;
};

// `args` are the arguments after the program name. An argument beginning
// with "/" or "-" is a switch; the rest of it must equal a switch name as a
// whole, without regard to (ASCII) case. Other arguments are ignored.
Switches parseSwitches(const std::vector<std::string>& args);

// The Linux host also answers the usual requests for information, before it
// creates anything: "--help" or "-h" (usage) and "--version", spelled
// exactly so. The first of them among `args` counts. The Windows executable
// does not look for them: there every argument follows the switch rules
// above (so "--help" is no switch and the executable runs as the service).
enum class InformationRequest { None, Help, Version };
InformationRequest findInformationRequest(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// Installing and removing

// An operating-system failure; what() is platform::systemErrorText(code).
struct SystemError : std::runtime_error {
  SystemError(int code, const std::string& text) : std::runtime_error(text), code(code) {}
  int code;
};

// The platform's register of services. Calls come from one thread, in the
// order open, createService or deleteService, close. Errors are thrown
// (SystemError for operating-system failures).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Opens the manager of the local machine with full access.
  virtual void open() = 0;
  // Registers the service with the identity above. REQUIRES: open().
  virtual void createService() = 0;
  // Removes the service. REQUIRES: open().
  virtual void deleteService() = 0;
  // Releases what open() took. Never throws; harmless when not open.
  virtual void close() = 0;
};

// What the person who installs or removes the service is shown: message
// boxes on Windows, stdout/stderr on Linux.
class UserMessages {
 public:
  virtual ~UserMessages() = default;
  virtual void information(const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
  // An error nobody handled (the manager could not be opened at all).
  virtual void unhandledError(const std::string& text) = 0;
};

inline constexpr const char* kInstalledText = "Service installed successfully";
inline constexpr const char* kUninstalledText = "Service uninstalled successfully";
// "Service \"<display name>\" failed to install with error: \"<error>\"".
std::string installFailedText(const std::string& error);
std::string uninstallFailedText(const std::string& error);

// Runs the INSTALL or UNINSTALL mode of `switches` and returns the process
// exit code: 0 on success, 1 when the service could not be created or
// removed (the error message is shown, SILENT or not), and for an unhandled
// error (the manager cannot be opened) its system error code, or 1.
// REQUIRES: switches.mode() is Install or Uninstall.
int runInstaller(const Switches& switches, ServiceManager& manager, UserMessages& messages);

// ---------------------------------------------------------------------------
// Running under the service control manager

// Service states and control codes, with their Win32 numbers.
enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

namespace control {
inline constexpr uint32_t kStop = 1;
inline constexpr uint32_t kPause = 2;
inline constexpr uint32_t kContinue = 3;
inline constexpr uint32_t kInterrogate = 4;
inline constexpr uint32_t kShutdown = 5;
}  // namespace control

// One SetServiceStatus report (the service type is always own-process).
struct ServiceStatusReport {
  ServiceState state = ServiceState::Stopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

inline constexpr uint32_t kAcceptStopPauseShutdown = 0x7;  // STOP | PAUSE_CONTINUE | SHUTDOWN
inline constexpr uint32_t kWaitHintMs = 5000;
// A start that failed ends STOPPED with these codes rather than with a
// clean exit, so the manager and the person starting the service see that
// it did not start.
inline constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
inline constexpr uint32_t kStartFailedExitCode = 1;

// The service side of the manager. Called from the service-main and control
// threads, never from two at once.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual void setStatus(const ServiceStatusReport& report) = 0;
  // An error event under the service name.
  virtual void logError(const std::string& text) = 0;
};

// What the control thread drives: the host object (through HostHooks below)
// or a fake. Errors are thrown.
class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  virtual void ServiceStart(bool& Started) = 0;
  virtual void StartServing() = 0;
  virtual void StopServing() = 0;
  // A control code the service layer does not know (the host has none).
  virtual void customControl(uint32_t /*code*/) {}
  // SERVICE_CONTROL_SHUTDOWN: the system is going down. StopServing is not
  // run for it.
  virtual void shutdown() {}
};

// Binds the host object (TCallerID_Service) without this file knowing it.
template <class Host>
class HostHooks final : public ServiceHooks {
 public:
  explicit HostHooks(Host& host) : host_(host) {}
  void ServiceStart(bool& Started) override { host_.ServiceStart(Started); }
  void StartServing() override { host_.StartServing(); }
  void StopServing() override { host_.StopServing(); }

 private:
  Host& host_;
};

// The service's control handling. postControl() may be called from any
// thread (on Windows the manager's handler callback, on the dispatcher
// thread); it only queues. serviceMain() starts the control thread, which
// runs the start and then the queued controls one at a time, in arrival
// order, until the service stops.
class ServiceController {
 public:
  struct Options {
    // Linux: a stop signal must end the process even when StopServing
    // failed. On Windows a failed stop returns to the previous state.
    bool failedStopEndsService = false;
  };

  ServiceController(ServiceHooks& hooks, ServiceControlManager& manager);
  ServiceController(ServiceHooks& hooks, ServiceControlManager& manager, Options options);
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // Any thread. Codes that arrive after the service stopped are dropped.
  void postControl(uint32_t code);

  // The service-main thread: reports START_PENDING, runs the control thread
  // until it ends, then reports STOPPED. Returns once STOPPED is reported.
  void serviceMain();

  // After serviceMain(): true when the start failed, or a stop failed while
  // failedStopEndsService was set.
  bool failed() const { return failed_; }

 private:
  void controlThread();
  // Handles one control; true when the control thread must end.
  bool handle(uint32_t code);
  void report(ServiceState state);
  uint32_t waitForControl();

  ServiceHooks& hooks_;
  ServiceControlManager& manager_;
  Options options_;

  platform::Mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  // Service-main and control thread only, never at the same time (service
  // main waits for the control thread to end before it reports again).
  ServiceState state_ = ServiceState::Stopped;
  bool reportedOnce_ = false;
  bool startFailed_ = false;
  bool failed_ = false;
};

// "Service failed on <word>: <error>" for the five known controls and the
// start, "Service failed in custom message(<code>): <error>" for the rest.
std::string controlFailedText(const char* word, const std::string& error);
std::string customControlFailedText(uint32_t code, const std::string& error);

}  // namespace callerid
