#pragma once
// A step of the layer made to fail (platform::FailPoint) while it lives.

#include <cstdlib>

namespace testsupport {

class FailedStep {
 public:
  explicit FailedStep(const char* setting) { setenv("QELM_TEST_FAIL_STEP", setting, 1); }
  ~FailedStep() { unsetenv("QELM_TEST_FAIL_STEP"); }
  FailedStep(const FailedStep&) = delete;
  FailedStep& operator=(const FailedStep&) = delete;
};

// Syncs of a kind ("file", "folder", "syncfs", "any") that fail with EIO
// without syncing while it lives (platform/disk_calls.h).
class FailedSyncs {
 public:
  explicit FailedSyncs(const char* kind) { setenv("QELM_TEST_POWER_EIO", kind, 1); }
  ~FailedSyncs() { unsetenv("QELM_TEST_POWER_EIO"); }
  FailedSyncs(const FailedSyncs&) = delete;
  FailedSyncs& operator=(const FailedSyncs&) = delete;
};

}  // namespace testsupport
