#pragma once
// The device monitor thread. Started by the host at each service start or
// continue; one thread is one run. It binds the device, polls it about ten
// times a second, hands each event to its handler and publishes the
// models. It ends when the device cannot be bound or when terminate() is
// called (seen at the top of the next cycle, and at once during its
// sleep); after it has ended it no longer calls into the device library,
// so the host may unload it then.

#include "monitor/MonitorRun.h"
#include "service/core/WorkerThread.h"

namespace callerid {

class TThreadCallerID : public WorkerThread {
 public:
  explicit TThreadCallerID(MonitorContext ctx);

  // Time between two polls.
  static constexpr int64_t kPollIntervalMs = 100;
  // How often a run waiting for the previous one to end tries again.
  static constexpr int64_t kRunLockRetryMs = 20;

 protected:
  void Execute() override;

 private:
  MonitorContext ctx_;
};

}  // namespace callerid
