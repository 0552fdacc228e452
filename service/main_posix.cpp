// The Linux host: the service core as a foreground daemon.
//   SIGTERM, SIGINT  stop (StopServing) and exit 0
//   SIGUSR1          pause (StopServing)
//   SIGUSR2          continue (StartServing)
// Errors go to stderr and syslog. Environment: CALLERID_REGISTRY_FILE,
// CALLERID_DRIVE_C, CALLERID_LOCAL_ADDRESS (see README).

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "service/ServerContainerUnit1.h"

using namespace callerid;

namespace {

void reportError(const std::string& text) {
  std::fprintf(stderr, "callerid-service: %s\n", text.c_str());
  syslog(LOG_ERR, "%s", text.c_str());
}

// The control thread: turns signals into controls, one at a time.
void controlLoop(TCallerID_Service& service, MainThreadQueue& queue, sigset_t signals,
                 int& exitCode) {
  bool running = true;
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    try {
      if (sig == SIGTERM || sig == SIGINT) {
        if (running) service.StopServing();
        break;
      }
      if (sig == SIGUSR1 && running) {
        service.StopServing();
        running = false;
      } else if (sig == SIGUSR2 && !running) {
        service.StartServing();
        running = true;
      }
    } catch (const std::exception& e) {
      reportError(std::string("Service failed on ") + (sig == SIGUSR2 ? "continue" : "stop") +
                  ": " + e.what());
      if (sig == SIGTERM || sig == SIGINT) {
        exitCode = 1;
        break;
      }
    }
  }
  queue.close();
}

}  // namespace

int main() {
  openlog("callerid-service", LOG_PID, LOG_DAEMON);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // Block before any thread exists so every thread inherits the mask and
  // only the control thread receives these signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static MainThreadQueue queue;
  // The service object lives until the process ends: worker threads still
  // finishing (an event sender waiting out its time-out) may use it.
  auto* service = new TCallerID_Service(TCallerID_Service::Platform{
      platform::systemRegistry(), platform::systemClock(), platform::systemLocale(),
      platform::systemGuids(), platform::systemNetworkInfo(), platform::systemLibraryLoader(),
      platform::systemHttpClient(), queue, platform::nativePath(DiagnosticLog::kWindowsPath),
      reportError, nullptr});
  service->ServiceCreate();

  try {
    bool started = false;
    service->ServiceStart(started);
  } catch (const std::exception& e) {
    reportError(std::string("Service failed on start: ") + e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  int exitCode = 0;
  std::thread control(controlLoop, std::ref(*service), std::ref(queue), signals,
                      std::ref(exitCode));
  queue.run([](const char* what) { reportError(what); });
  control.join();
  std::fflush(nullptr);
  // Skip static destructors: detached workers may still be ending.
  std::_Exit(exitCode);
}
