#pragma once
// Status reporter: from the device connection that starts it until the
// service stops, posts StatusText to the status service every StatusInterval
// seconds, after an optional login (runPeriodicUpload; what is its own:
// the settings it reads, the body, the log line after each login answer).
//
// Started by the host (WorkerThread::start) with the monitor's
// StatusBaseURL and the device serial; released when its run ends. It ends
// when terminate() is called or ServiceStopping is set (waits are cut short,
// a send in flight is bounded by its 30 s time-outs), or when a setting has
// the wrong type; no answer and no transport error ends it.

#include <string>

#include "service/core/WorkerThread.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

class TThreadStatus : public WorkerThread {
 public:
  TThreadStatus(UploaderContext ctx, std::string statusBaseUrl, std::string loginUsername);

 protected:
  void Execute() override;

 private:
  UploaderContext ctx_;
  // Set at creation, read only by the thread's run.
  const std::string Status_BaseURL;
  const std::string Login_Username;
  // Written and read only by the thread's run.
  std::string Login_Password;
};

}  // namespace callerid
