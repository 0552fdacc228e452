#pragma once
// The server-methods class whose name is also its URL segment:
// GET /Dravolin/Pexar/CallerID/GetStatus and .../GetCallHistory.

#include <string>

#include "service/core/SharedState.h"

namespace callerid {

// Has no state of its own beyond the shared texts it reads, so the REST
// layer makes one per call instead of keeping one per session. Any thread.
class CallerID {
 public:
  explicit CallerID(SharedState& state) : state_(state) {}

  // Copies of the published texts; they take no lock the monitor could
  // find taken (PublishedText swaps immutable strings).
  std::string GetStatus() const { return state_.StatusText.get(); }
  std::string GetCallHistory() const { return state_.CallHistoryText.get(); }

 private:
  SharedState& state_;
};

}  // namespace callerid
