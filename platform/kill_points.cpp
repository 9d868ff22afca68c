/*
 * Test hooks driven by environment variables that are read afresh on each call. Each point
 * compares its variable's step name with the name it is given. On a match it kills the process,
 * returns a failure code, blocks on two FIFOs or throws bad_alloc. Without QELM_TEST_HOOKS each
 * body is empty or returns 0.
 */
#include "platform/kill_points.h"

#if defined(QELM_TEST_HOOKS)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#endif

void platform::KillPoint([[maybe_unused]] const char* step) {
#if defined(QELM_TEST_HOOKS)
  const char* wanted = std::getenv("QELM_TEST_KILL");
  if (wanted == nullptr || *wanted == '\0') return;
  const std::string text(wanted);
  const std::string::size_type colon = text.find(':');
  if (text.compare(0, colon, step) != 0) return;
  // With no colon the count is 1. "name:3" kills on the third reach, and a count that does not
  // parse reads as 0, which kills on the first.
  const long at = colon == std::string::npos ? 1 : std::strtol(text.c_str() + colon + 1, nullptr, 10);
  // One count for the process: the step is named in the variable alone.
  static std::atomic<long> reached{0};
  if (++reached >= at) kill(getpid(), SIGKILL);
#endif
}

unsigned long platform::FailPoint([[maybe_unused]] const char* step) {
#if defined(QELM_TEST_HOOKS)
  const char* wanted = std::getenv("QELM_TEST_FAIL_STEP");
  if (wanted == nullptr || *wanted == '\0') return 0;
  const std::string text(wanted);
  const std::string::size_type equals = text.find('=');
  if (equals == std::string::npos || text.compare(0, equals, step) != 0) return 0;
  // Base 0: "5" gives 5, "0x20" gives 32, and a leading 0 reads as octal.
  return std::strtoul(text.c_str() + equals + 1, nullptr, 0);
#else
  return 0;
#endif
}

void platform::PausePoint([[maybe_unused]] const char* step) {
#if defined(QELM_TEST_HOOKS)
  const char* wanted = std::getenv("QELM_TEST_PAUSE");
  if (wanted == nullptr || *wanted == '\0') return;
  const std::string text(wanted);
  const std::string::size_type equals = text.find('=');
  if (equals == std::string::npos) return;
  // One step, or several separated by commas (a test that makes a change
  // at each of two moments of one call).
  bool named = false;
  for (std::string::size_type from = 0; from < equals && !named;) {
    std::string::size_type to = text.find(',', from);
    // A comma after the "=" belongs to the path. For "a,b=p" the loop compares "a", then "b".
    if (to == std::string::npos || to > equals) to = equals;
    named = text.compare(from, to - from, step) == 0;
    from = to + 1;
  }
  if (!named) return;
  const std::string path = text.substr(equals + 1);
  // Opening a FIFO for writing blocks until the test opens it for reading. If it cannot be opened,
  // the step goes on without a pause.
  const int here = open((path + ".here").c_str(), O_WRONLY | O_CLOEXEC);
  if (here < 0) return;
  [[maybe_unused]] const ssize_t written = write(here, "p", 1);
  close(here);
  const int go = open((path + ".go").c_str(), O_RDONLY | O_CLOEXEC);
  if (go < 0) return;
  char byte;
  // read returns 0 only once the test's last writer has closed the FIFO.
  while (read(go, &byte, 1) > 0) {
  }
  close(go);
#endif
}

void platform::AllocationFailPoint([[maybe_unused]] const char* step) {
#if defined(QELM_TEST_HOOKS)
  const char* wanted = std::getenv("QELM_TEST_FAIL_ALLOC");
  if (wanted != nullptr && std::strcmp(wanted, step) == 0) throw std::bad_alloc();
#endif
}
