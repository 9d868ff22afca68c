#pragma once
// Random numbers that no one can foresee, for names that must not meet
// another's and for the tags that tell a file from a later one.

#include <cstdint>

namespace platform {

// 64 bits from the kernel's random source. Cheap enough to call for every
// file: std::random_device probes the processor on each construction, which
// traps to the host on a virtual machine.
std::uint64_t RandomNumber();

}  // namespace platform
