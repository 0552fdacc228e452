#pragma once
// Waiting in a test for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace callerid::testing {

// Checks `condition` until it holds or `limit` has passed, sleeping `step`
// between checks; returns whether it held. It is checked once more after
// the limit, so a condition that comes true at the bound still counts.
// Returns as soon as the condition holds, so a test waits no longer than
// it must; `limit` only bounds a test that would otherwise hang.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
             std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace callerid::testing
