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
    const int64_t slice = std::min(remaining, kStopPollMs);
    if (!ctx.clock.sleepMs(slice, &terminate)) return false;
    remaining -= slice;
  }
  return !stopRequested(ctx, terminate);
}

}  // namespace callerid
