#include "platform/random_number.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

std::uint64_t platform::RandomNumber() {
  std::uint64_t value = 0;
  for (;;) {
    // Eight bytes come whole once the source is ready; before, the call
    // waits for it rather than give foreseeable bits.
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // A kernel without the call, or a filter that refuses it.
  std::random_device source;
  return (std::uint64_t{source()} << 32) | source();
}
