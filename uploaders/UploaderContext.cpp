/*
 * Implements the shared stop rules and the counted send: a wait sleeps in slices so that a stop is
 * noticed within kStopPollMs, and every send's outcome and duration reach the metrics, even when
 * the send throws.
 */
#include "uploaders/UploaderContext.h"

#include <algorithm>

namespace callerid {

bool stopRequested(const UploaderContext& ctx, const platform::StopSignal& terminate) {
  return terminate.signalled() || ctx.state.ServiceStopping.load();
}

bool waitUnlessStopped(const UploaderContext& ctx, const platform::StopSignal& terminate,
                       int64_t ms) {
  int64_t remaining = ms;
  while (remaining > 0) {
    if (stopRequested(ctx, terminate)) return false;
    // For example, 250 ms sleeps 100, 100 and then 50, checking for a stop before each slice and
    // once more at the end; a false from sleepMs ends the wait as stopped.
    const int64_t slice = std::min(remaining, kStopPollMs);
    if (!ctx.clock.sleepMs(slice, &terminate)) return false;
    remaining -= slice;
  }
  return !stopRequested(ctx, terminate);
}

std::optional<UploadAnswer> sendCountedRequest(const UploadRequest& request,
                                               const UploaderContext& ctx, PostStream stream,
                                               platform::HttpError* error) {
  const int64_t startMs = ctx.clock.monotonicMs();
  std::optional<UploadAnswer> answer;
  try {
    answer = sendRequest(request, ctx.http, error);
  } catch (...) {
    // A throw is counted as Failed, then passed on unchanged.
    ctx.state.metrics.postEnded(stream, PostOutcome::Failed, ctx.clock.monotonicMs() - startMs);
    throw;
  }
  // Without an answer (a transport error), postOutcomeOf gets an empty status.
  const std::optional<int> status = answer ? std::optional<int>(answer->statusCode) : std::nullopt;
  ctx.state.metrics.postEnded(stream, postOutcomeOf(status), ctx.clock.monotonicMs() - startMs);
  return answer;
}

}  // namespace callerid
