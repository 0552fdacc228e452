#pragma once
// Event sender: posts one event record to the call-log service on a thread
// of its own, so a slow or unreachable service never holds up the monitor.
//
// Started by the host for each event (WorkerThread::start) and released when
// its run ends; nobody terminates it. It sends exactly one POST, never
// retries and never reads the answer; an event whose post fails is lost.
// The connect and read time-outs bound how long it lives. With a signing
// key in its settings the post also carries the signature lines
// (EventSigning.h); without one the request is as it always was.

#include <cstdint>
#include <string>

#include "service/core/WorkerLauncher.h"
#include "service/core/WorkerThread.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

// The connect and read time-out of an event post, from CallLogTimeout. The
// configuration already delivers 1..60 (5 when unset); applied again so a
// post handed any other value still has a bounded life.
int64_t eventPostTimeoutMs(int32_t seconds);

class TThreadEvent : public WorkerThread {
 public:
  // `record` is the complete JSON text of the event; `sink` the call-log
  // settings as the monitor read them at the device connection.
  TThreadEvent(UploaderContext ctx, std::string record, EventSinkSettings sink);

 protected:
  void Execute() override;

 private:
  UploaderContext ctx_;
  std::string record_;
  EventSinkSettings sink_;
};

}  // namespace callerid
