/*
 * Turns command-line arguments into switches, runs the install or uninstall mode, and drives the
 * service under the control manager. ServiceController queues control codes from any thread under
 * `mu_`. serviceMain starts the control thread and waits for it to end. The control thread runs
 * ServiceStart, then handles queued controls one at a time until one ends the service. `state_`
 * remembers the last reported state; it sets check points and is restored when a control fails.
 */
#include "service/ServiceApplication.h"

#include <exception>
#include <thread>

#include "platform/Text.h"

namespace callerid {

namespace {

// The message of whatever was thrown.
std::string currentErrorText() {
  // Rethrows the exception being handled, so it is only called inside catch blocks; with no active
  // exception, `throw;` would call std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isPending(ServiceState s) {
  return s == ServiceState::StartPending || s == ServiceState::StopPending ||
         s == ServiceState::PausePending || s == ServiceState::ContinuePending;
}

// The word of a known control in the event-log text; nullptr for the rest.
const char* controlWord(uint32_t code) {
  switch (code) {
    case control::kStop: return "stop";
    case control::kPause: return "pause";
    case control::kContinue: return "continue";
    case control::kInterrogate: return "interrogate";
    case control::kShutdown: return "shutdown";
    default: return nullptr;
  }
}

}  // namespace

std::string quotedExecutablePath(const std::string& path) {
  // "C:\Program Files\cid.exe" comes back wrapped in double quotes, while "C:\cid.exe" is returned
  // unchanged.
  if (path.find(' ') == std::string::npos) return path;
  return "\"" + path + "\"";
}

Switches::Mode Switches::mode() const {
  if (install) return Mode::Install;
  if (uninstall) return Mode::Uninstall;
  return Mode::RunService;
}

Switches parseSwitches(const std::vector<std::string>& args) {
  Switches s;
  for (const std::string& arg : args) {
    // Arguments without a leading "/" or "-" are skipped, so "install" alone sets nothing;
    // repeated switches just set the same flag again.
    if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) continue;
    // Any ASCII case; non-ASCII bytes must match exactly, so no locale can
    // turn another word into a switch.
    const std::string_view name = std::string_view(arg).substr(1);
    // The whole name after the prefix must match, so "/Install" and "-INSTALL" count but
    // "/installer" does not.
    if (platform::equalsAsciiNoCase(name, "INSTALL"))
      s.install = true;
    else if (platform::equalsAsciiNoCase(name, "UNINSTALL"))
      s.uninstall = true;
    else if (platform::equalsAsciiNoCase(name, "SILENT"))
      s.silent = true;
  }
  return s;
}

InformationRequest findInformationRequest(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // The first match returns at once, so {"--version", "-h"} gives Version.
    if (arg == "--help" || arg == "-h") return InformationRequest::Help;
    if (arg == "--version") return InformationRequest::Version;
  }
  return InformationRequest::None;
}

std::string installFailedText(const std::string& error) {
  return std::string("Service \"") + ServiceIdentity::kDisplayName +
         "\" failed to install with error: \"" + error + "\"";
}

std::string uninstallFailedText(const std::string& error) {
  return std::string("Service \"") + ServiceIdentity::kDisplayName +
         "\" failed to uninstall with error: \"" + error + "\"";
}

int runInstaller(const Switches& switches, ServiceManager& manager, UserMessages& messages) {
  const bool install = switches.mode() == Switches::Mode::Install;
  try {
    manager.open();
  } catch (const SystemError& e) {
    // close() runs even though open() failed; the interface makes that harmless.
    manager.close();
    messages.unhandledError(e.what());
    // A SystemError with code 0 still yields exit code 1, so a failure never exits with 0.
    return e.code != 0 ? e.code : 1;
  } catch (...) {
    manager.close();
    messages.unhandledError(currentErrorText());
    return 1;
  }

  int exitCode = 0;
  try {
    if (install) {
      manager.createService();
    } else {
      manager.deleteService();
    }
    // SILENT suppresses only the success message; a failure below is shown regardless.
    if (!switches.silent) messages.information(install ? kInstalledText : kUninstalledText);
  } catch (...) {
    const std::string error = currentErrorText();
    messages.error(install ? installFailedText(error) : uninstallFailedText(error));
    exitCode = 1;
  }
  manager.close();
  return exitCode;
}

std::string controlFailedText(const char* word, const std::string& error) {
  return std::string("Service failed on ") + word + ": " + error;
}

std::string customControlFailedText(uint32_t code, const std::string& error) {
  return "Service failed in custom message(" + std::to_string(code) + "): " + error;
}

// ---------------------------------------------------------------------------

ServiceController::ServiceController(ServiceHooks& hooks, ServiceControlManager& manager)
    : ServiceController(hooks, manager, Options{}) {}

ServiceController::ServiceController(ServiceHooks& hooks, ServiceControlManager& manager,
                                     Options options)
    : hooks_(hooks), manager_(manager), options_(options) {}

void ServiceController::postControl(uint32_t code) {
  platform::MutexLock lock(mu_);
  // Once serviceMain has marked the service stopped, late controls are dropped, since no control
  // thread remains to take them.
  if (stopped_) return;
  queue_.push_back(code);
  cv_.notify_one();
}

uint32_t ServiceController::waitForControl() {
  platform::MutexLock lock(mu_);
  while (queue_.empty()) cv_.wait(lock.native());
  const uint32_t code = queue_.front();
  queue_.pop_front();
  return code;
}

void ServiceController::report(ServiceState state) {
  ServiceStatusReport r;
  r.state = state;
  // While the start is pending no control is accepted; afterwards stop, pause/continue and
  // shutdown are.
  r.controlsAccepted = state == ServiceState::StartPending ? 0 : kAcceptStopPauseShutdown;
  r.waitHint = kWaitHintMs;
  // A pending state reported again shows the manager the wait is making
  // progress.
  r.checkPoint = (reportedOnce_ && isPending(state) && state == state_) ? 1 : 0;
  state_ = state;
  reportedOnce_ = true;
  manager_.setStatus(r);
}

void ServiceController::serviceMain() {
  report(ServiceState::StartPending);
  std::thread control([this] { controlThread(); });
  // Joining here means `state_` and the flags are never touched by both threads at once, so they
  // need no lock.
  control.join();
  {
    platform::MutexLock lock(mu_);
    stopped_ = true;
    // Controls still queued when the control thread ended are discarded with no handling.
    queue_.clear();
  }
  ServiceStatusReport r;
  r.state = ServiceState::Stopped;
  r.controlsAccepted = kAcceptStopPauseShutdown;
  r.waitHint = kWaitHintMs;
  // A failed start ends STOPPED with the service-specific error 1066 and code 1, not a clean exit.
  if (startFailed_) {
    r.win32ExitCode = kServiceSpecificError;
    r.serviceSpecificExitCode = kStartFailedExitCode;
  }
  state_ = ServiceState::Stopped;
  manager_.setStatus(r);
}

void ServiceController::controlThread() {
  report(ServiceState::StartPending);
  bool started = true;
  try {
    hooks_.ServiceStart(started);
  } catch (...) {
    manager_.logError(controlFailedText("start", currentErrorText()));
    started = false;
  }
  if (!started) {
    startFailed_ = true;
    failed_ = true;
    return;
  }
  report(ServiceState::Running);
  while (!handle(waitForControl())) {
  }
}

bool ServiceController::handle(uint32_t code) {
  // Kept so a control that throws can report the state the service was in before it.
  const ServiceState before = state_;
  try {
    switch (code) {
      case control::kStop:
        hooks_.StopServing();
        report(ServiceState::StopPending);
        return true;
      case control::kPause:
        // If StopServing throws, no pause state has been reported yet, and the catch re-reports
        // `before`.
        hooks_.StopServing();
        report(ServiceState::PausePending);
        report(ServiceState::Paused);
        return false;
      case control::kContinue:
        report(ServiceState::ContinuePending);
        report(ServiceState::Running);
        // Running is reported before StartServing; if StartServing throws, the catch reports
        // Paused again, the state held on entry.
        hooks_.StartServing();
        return false;
      case control::kInterrogate: report(state_); return false;
      case control::kShutdown:
        // The system is going down: no StopServing, just end.
        report(ServiceState::StopPending);
        hooks_.shutdown();
        return true;
      default: hooks_.customControl(code); return false;
    }
  } catch (...) {
    const std::string error = currentErrorText();
    const char* word = controlWord(code);
    manager_.logError(word ? controlFailedText(word, error) : customControlFailedText(code, error));
    // A failed shutdown still ends the control thread. A failed stop ends it only with
    // failedStopEndsService; otherwise the thread keeps waiting for controls.
    if (code == control::kShutdown) return true;
    if (code == control::kStop && options_.failedStopEndsService) {
      failed_ = true;
      return true;
    }
    report(before);
    return false;
  }
}

}  // namespace callerid
