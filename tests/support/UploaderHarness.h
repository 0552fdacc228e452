#pragma once
// The objects an uploader thread needs, for tests: settings in a memory
// registry, a fake clock, a diagnostic log on a temp file, the shared state
// and a scripted HTTP client. Members are declared in dependency order.

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/MemoryRegistry.h"
#include "platform/testing/ScriptedHttpClient.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"
#include "service/core/WorkerThread.h"
#include "tests/support/TempDir.h"
#include "uploaders/UploaderContext.h"

namespace callerid::testing {

struct UploaderHarness {
  UploaderHarness();

  // The context with the scripted client and the fake clock, or with any
  // other client and clock.
  UploaderContext context();
  UploaderContext context(platform::HttpClient& httpClient, platform::Clock& uploaderClock);

  // Creates the log file and opens the log on it (lines are timed by the
  // fake clock in the "h:mm:ss tt" format).
  void enableLog();
  // The log file's lines, without their CR LF.
  std::vector<std::string> logLines() const;

  platform::MemoryRegistry registry;
  platform::Locale locale{platform::LocaleFormats{}};
  platform::FakeClock clock;
  TempDir dir;
  DiagnosticLog log{clock, locale};
  Configuration config{registry, log, locale};
  SharedState state;
  platform::ScriptedHttpClient http;
};

// Starts `worker` and returns a watch on its end (the worker releases
// itself; the test keeps no owning reference).
WorkerThread::EndWatch startWorker(std::shared_ptr<WorkerThread> worker);

}  // namespace callerid::testing
