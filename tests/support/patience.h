#pragma once
// How long a test waits for what must come (a service's output, a state a
// process publishes, a poller's pass): a guard against a hang, never a
// measure of speed. It is far beyond what any such wait takes on a machine
// loaded with three busy processes a core, so that load never decides a
// verdict; a test whose awaited event never comes fails once it is over.

#include <chrono>

namespace testsupport {

inline constexpr std::chrono::minutes kPatience{10};
// The same, for Qt's waits, which take milliseconds as an int.
inline constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

}  // namespace testsupport
