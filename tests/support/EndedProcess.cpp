/*
 * Forks a child that exits at once and waits for it, retrying waits interrupted by a signal, so
 * the returned id belongs to a process already reaped.
 */
#include "tests/support/EndedProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace callerid::testing {

uint64_t endedProcessId() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return static_cast<uint64_t>(child);
}

}  // namespace callerid::testing
