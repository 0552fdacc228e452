// The Linux host: the service core as a foreground daemon (systemd-friendly).
//   SIGTERM, SIGINT  stop (StopServing) and exit: 0, or 1 when the stop failed
//   SIGUSR1          pause (StopServing)
//   SIGUSR2          continue (StartServing)
// A start that fails exits 1. Errors go to stderr and syslog. At start the
// soft descriptor limit is raised to the hard one.
// Switches, as on Windows ("/" or "-", any case; ServiceCreate runs first in
// every mode):
//   /INSTALL [/SILENT]    write and enable the systemd unit callerid-service
//   /UNINSTALL [/SILENT]  remove it
// and, before anything is created, "--help"/"-h" and "--version" (print,
// exit 0).
// Environment: CALLERID_REGISTRY_FILE, CALLERID_DRIVE_C, CALLERID_LOCAL_ADDRESS
// (see README), CALLERID_SYSTEMD_DIR (unit directory, default
// /etc/systemd/system).

#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "service/ServerContainerUnit1.h"
#include "service/ServiceApplication.h"
#include "service/ServiceInstallerPosix.h"

using namespace callerid;

namespace {

void reportError(const std::string& text) {
  std::fprintf(stderr, "callerid-service: %s\n", text.c_str());
  std::fflush(stderr);
  syslog(LOG_ERR, "%s", text.c_str());
}

// There is no manager to report states to: systemd watches the process
// itself. Failures of the start and of controls are the host's errors.
class ConsoleServiceControl final : public ServiceControlManager {
 public:
  void setStatus(const ServiceStatusReport&) override {}
  void logError(const std::string& text) override { reportError(text); }
};

// Turns signals into controls; the controller handles them one at a time
// on its control thread.
void signalLoop(ServiceController& controller, sigset_t signals) {
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    switch (sig) {
      case SIGTERM:
      case SIGINT: controller.postControl(control::kStop); break;
      case SIGUSR1: controller.postControl(control::kPause); break;
      case SIGUSR2: controller.postControl(control::kContinue); break;
      default: break;
    }
  }
}

// The usual soft limit of 1,024 descriptors is low for a service whose HTTP
// connections and event senders each hold some; the hard limit is what the
// administrator (or the unit's LimitNOFILE) allows. A failure leaves the
// soft limit as it was, which is harmless, so nothing is reported.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

#ifndef CALLERID_VERSION
#define CALLERID_VERSION "unknown"
#endif

constexpr const char* kUsage =
    "Usage: callerid-service                     run in the foreground until stopped\n"
    "       callerid-service /INSTALL [/SILENT]    write and enable the systemd unit\n"
    "       callerid-service /UNINSTALL [/SILENT]  disable and remove it\n"
    "       callerid-service --help | -h | --version\n"
    "\n"
    "Watches the lines of the caller-ID box through its device library\n"
    "(libDllOrvaneCaller.so next to this executable), posts what happens to the\n"
    "configured call-log, status and call-history services, and serves GetStatus,\n"
    "GetCallHistory and the monitor page over HTTP on the configured Port\n"
    "(default 13647, all local addresses).\n"
    "\n"
    "Switches: \"/\" or \"-\", any case; /SILENT shows nothing when all went well.\n"
    "\n"
    "Environment:\n"
    "  CALLERID_REGISTRY_FILE  the .reg file holding the settings, key\n"
    "                          [HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1];\n"
    "                          unset or missing: every setting takes its default\n"
    "  CALLERID_DRIVE_C        the directory that c:\\ stands for (default /)\n"
    "  CALLERID_LOCAL_ADDRESS  the address the monitor page polls (default: found\n"
    "                          from the network interfaces)\n"
    "  CALLERID_SYSTEMD_DIR    where /INSTALL writes the unit (default\n"
    "                          /etc/systemd/system)\n"
    "  ORVANE_SIM_SCENARIO     the scenario the simulated device library plays\n"
    "\n"
    "Signals: SIGTERM, SIGINT stop and exit (0, or 1 when the stop failed);\n"
    "         SIGUSR1 pauses (stops serving), SIGUSR2 continues.\n"
    "\n"
    "Logs: the diagnostic log is $CALLERID_DRIVE_C/CallerIDLog.txt, written only\n"
    "when that file exists at start (create it empty to switch it on; it is\n"
    "opened for append). Errors go to stderr and to syslog (daemon facility).\n"
    "Exit status: 0 after a clean stop, 1 when the start or the stop failed.\n";

// The usage or the version on stdout; true when one was asked for.
bool answerInformationRequest(const std::vector<std::string>& args) {
  switch (findInformationRequest(args)) {
    case InformationRequest::Help: std::fputs(kUsage, stdout); return true;
    case InformationRequest::Version:
      std::printf("callerid-service %s\n", CALLERID_VERSION);
      return true;
    case InformationRequest::None: return false;
  }
  return false;
}

[[noreturn]] void exitProcess(int code) {
  std::fflush(nullptr);
  // Skip static destructors: detached workers may still be ending.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (answerInformationRequest(args)) exitProcess(0);
  raiseDescriptorLimit();
  openlog("callerid-service", LOG_PID, LOG_DAEMON);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // Block before any thread exists so every thread inherits the mask and
  // only the signal thread receives these signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Switches switches = parseSwitches(args);
  // Said once: running on defaults because of a typo in a path is
  // otherwise invisible. Installing and removing read no settings of use.
  if (switches.mode() == Switches::Mode::RunService) {
    if (const auto text = platform::unreadableRegistryFileText()) {
      std::fprintf(stderr, "callerid: %s\n", text->c_str());
      std::fflush(stderr);
    }
  }

  static MainThreadQueue queue;
  // The service object lives until the process ends: worker threads still
  // finishing (an event sender waiting out its time-out) may use it.
  auto* service = new TCallerID_Service(TCallerID_Service::Platform{
      platform::systemRegistry(), platform::systemClock(), platform::systemLocale(),
      platform::systemGuids(), platform::systemNetworkInfo(), platform::systemLibraryLoader(),
      platform::systemHttpClient(), queue, platform::nativePath(DiagnosticLog::kWindowsPath),
      reportError, nullptr});
  service->ServiceCreate();

  if (switches.mode() != Switches::Mode::RunService) {
    SystemdUnitManager manager(SystemdUnitManager::fromEnvironment());
    ConsoleMessages messages;
    exitProcess(runInstaller(switches, manager, messages));
  }

  static ConsoleServiceControl manager;
  static HostHooks<TCallerID_Service> hooks(*service);
  static ServiceController controller(hooks, manager,
                                      ServiceController::Options{.failedStopEndsService = true});
  std::thread(signalLoop, std::ref(controller), signals).detach();
  std::thread control([] {
    controller.serviceMain();
    queue.close();
  });
  queue.run([](const char* what) { reportError(what); });
  control.join();
  exitProcess(controller.failed() ? 1 : 0);
}
