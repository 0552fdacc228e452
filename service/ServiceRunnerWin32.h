#pragma once
// The Windows service layer: the service control manager, the event log and
// message boxes behind the portable interfaces of ServiceApplication.h.
// Windows only (ServiceRunnerWin32.cpp).

#include <memory>
#include <string>

#include "service/ServiceApplication.h"
#include "service/core/MainThreadQueue.h"

namespace callerid {

// OpenSCManagerW / CreateServiceW / OpenServiceW / DeleteService with the
// service identity; the running executable is the registered path.
std::unique_ptr<ServiceManager> makeScmServiceManager();

// Message boxes with one OK button, captioned with the display name;
// unhandled errors also go to stderr and the event log.
std::unique_ptr<UserMessages> makeMessageBoxes();

// Runs as the service: a dispatcher thread hands the service table to the
// manager while the calling (main) thread runs `queue` until the dispatcher
// returns. Controls reach `hooks` on the service's control thread. Returns
// the process exit code: 0, or the dispatcher's error code after reporting
// it under the executable's name (the program was not started by the
// manager). `hooks` must outlive the process's worker threads.
int runServiceDispatcher(ServiceHooks& hooks, MainThreadQueue& queue);

// An error of the process itself (outside the running service): an error
// event under the executable's file name.
void reportProcessError(const std::string& text);

}  // namespace callerid
