#pragma once
// Call-history uploader: from the device connection that starts it, posts
// the call history (CallHistoryText, cut to its newest records) to the
// call-history service every CallHistoryInterval seconds, after an optional
// login (runPeriodicUpload; what is its own: the settings it reads, the cut
// body, its ends). It never changes the history itself.
//
// Started by the host (WorkerThread::start) with the monitor's
// CallHistoryBaseURL and the device serial; released when its run ends. It
// ends on terminate() or ServiceStopping (waits are cut short), after its
// single post when CallHistoryInterval is below 1, when the history text is
// not a JSON object, at a post's transport error, or when a setting has the
// wrong type. It reports none of these ends.

#include <cstdint>
#include <string>

#include "json/Json.h"
#include "service/core/WorkerThread.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

// The most records the history holds, and the base of the cut.
inline constexpr int64_t kCallHistoryCapacity = 200;

// Cuts a private copy of the history (records oldest first): with
// D = 200 - callHistoryCount, removes the first D records when
// 0 < D < number of records, else leaves the copy whole.
void cutHistoryCopy(json::Object& copy, int32_t callHistoryCount);

class TThreadCallHistory : public WorkerThread {
 public:
  TThreadCallHistory(UploaderContext ctx, std::string callHistoryBaseUrl,
                     std::string loginUsername);

  // How often an uploader that found nothing published yet looks again.
  static constexpr int64_t kFirstPublicationPollMs = 100;

 protected:
  void Execute() override;

 private:
  UploaderContext ctx_;
  // Set at creation, read only by the thread's run.
  const std::string CallHistory_BaseURL;
  const std::string Login_Username;
  // Written and read only by the thread's run.
  std::string Login_Password;
};

}  // namespace callerid
