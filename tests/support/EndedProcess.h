#pragma once
// Process ids for tests of what the service does with other processes' files.
#include <cstdint>

namespace callerid::testing {

// The id of a process that has ended: a child that exits at once and has
// been reaped. (The system may hand the id out again, but not within a test.)
uint64_t endedProcessId();
// The id of a process that runs for the whole test: the system's first one.
inline constexpr uint64_t kLiveProcessId = 1;

}  // namespace callerid::testing
