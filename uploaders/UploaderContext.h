#pragma once
// What every uploader thread is given by the host, and the stop rules they
// share.

#include <cstdint>

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"
#include "uploaders/RequestProfile.h"

namespace callerid {

// References to the host's long-lived objects; they outlive every uploader
// thread (the host keeps them for the whole process).
struct UploaderContext {
  SharedState& state;
  Configuration& config;
  DiagnosticLog& log;
  platform::Clock& clock;
  platform::HttpClient& http;
};

// How often a wait looks at ServiceStopping. The host also signals the
// uploaders it still references, but an uploader from an earlier device
// connection is only reached through ServiceStopping.
inline constexpr int64_t kStopPollMs = 100;

// True when the thread was told to terminate or the service is stopping.
bool stopRequested(const UploaderContext& ctx, const platform::StopSignal& terminate);

// Waits `ms` on ctx.clock, in slices of at most kStopPollMs. Returns false
// as soon as stopRequested() holds (before, during or at the end of the
// wait), true when the whole time passed without a stop.
bool waitUnlessStopped(const UploaderContext& ctx, const platform::StopSignal& terminate,
                       int64_t ms);

// sendRequest, counted in the service's metrics under `stream`: its outcome
// and how long it took (ctx.clock). What it returns, stores in `error` or
// throws is sendRequest's, unchanged.
std::optional<UploadAnswer> sendCountedRequest(const UploadRequest& request,
                                               const UploaderContext& ctx, PostStream stream,
                                               platform::HttpError* error = nullptr);

}  // namespace callerid
