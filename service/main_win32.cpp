// Windows entry point. Until the service runner is in place this only
// creates the service object (which reads its configuration) and exits.
#include <windows.h>

#include <exception>
#include <string>

#include "platform/Files.h"
#include "service/ServerContainerUnit1.h"

using namespace callerid;

int wmain() {
  static MainThreadQueue queue;
  auto* service = new TCallerID_Service(TCallerID_Service::Platform{
      platform::systemRegistry(), platform::systemClock(), platform::systemLocale(),
      platform::systemGuids(), platform::systemNetworkInfo(), platform::systemLibraryLoader(),
      platform::systemHttpClient(), queue, DiagnosticLog::kWindowsPath, nullptr, nullptr});
  service->ServiceCreate();
  return 0;
}
