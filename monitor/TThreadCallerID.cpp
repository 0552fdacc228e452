#include "monitor/TThreadCallerID.h"

#include <mutex>
#include <utility>

#include "monitor/DeviceLibrary.h"

namespace callerid {

TThreadCallerID::TThreadCallerID(MonitorContext ctx) : ctx_(std::move(ctx)) {}

void TThreadCallerID::Execute() {
  // A run started right after a pause waits until the previous run has
  // left the models and the device; a stop meanwhile ends it at once.
  std::unique_lock runLock(ctx_.models.runLock, std::defer_lock);
  while (!runLock.try_lock()) {
    if (terminateSignal().waitFor(kRunLockRetryMs)) return;
  }

  MonitorRun run(ctx_, &terminateSignal());
  if (!run.startUp()) return;
  while (deviceLibraryAccessed() && !terminateRequested()) {
    run.pollOnce();
    ctx_.clock.sleepMs(kPollIntervalMs, &terminateSignal());
  }
}

}  // namespace callerid
