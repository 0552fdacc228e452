// Windows entry point: the service object is created (ServiceCreate) in
// every mode, then the switches decide:
//   /INSTALL [/SILENT]    register the service with the service control manager
//   /UNINSTALL [/SILENT]  remove it
//   no switch             run as the service (started by the manager)
// Switches begin with "/" or "-" and are compared without regard to case.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "service/ServerContainerUnit1.h"
#include "service/ServiceApplication.h"
#include "service/ServiceRunnerWin32.h"

using namespace callerid;

namespace {

int run(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    args.push_back(platform::utf8FromUtf16(std::u16string(arg.begin(), arg.end())));
  }
  const Switches switches = parseSwitches(args);

  static MainThreadQueue queue;
  // The service object lives until the process ends: worker threads still
  // finishing (an event sender waiting out its time-out) may use it.
  auto* service = new TCallerID_Service(TCallerID_Service::Platform{
      platform::systemRegistry(), platform::systemClock(), platform::systemLocale(),
      platform::systemGuids(), platform::systemNetworkInfo(), platform::systemLibraryLoader(),
      platform::systemHttpClient(), queue, DiagnosticLog::kWindowsPath,
      [](const std::string& text) { reportProcessError(text); }, nullptr});
  service->ServiceCreate();

  if (switches.mode() == Switches::Mode::RunService) {
    static HostHooks<TCallerID_Service> hooks(*service);
    return runServiceDispatcher(hooks, queue);
  }
  auto manager = makeScmServiceManager();
  auto messages = makeMessageBoxes();
  return runInstaller(switches, *manager, *messages);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int exitCode = 1;
  try {
    exitCode = run(argc, argv);
  } catch (const std::exception& e) {
    reportProcessError(e.what());
  } catch (...) {
    reportProcessError("unknown error");
  }
  std::fflush(nullptr);
  // Skip static destructors: detached workers may still be ending.
  std::_Exit(exitCode);
}
