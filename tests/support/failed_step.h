#pragma once
// A step of the layer made to fail (platform::FailPoint) while it lives.

#include <cstdlib>
#include <string>

namespace testsupport {

class FailedStep {
 public:
  explicit FailedStep(const char* setting) { setenv("QELM_TEST_FAIL_STEP", setting, 1); }
  ~FailedStep() { unsetenv("QELM_TEST_FAIL_STEP"); }
  FailedStep(const FailedStep&) = delete;
  FailedStep& operator=(const FailedStep&) = delete;
};

// Syncs of a kind ("file", "folder", "syncfs", "any") that fail with EIO
// without syncing while it lives (platform/disk_calls.h). With a record
// (log: a file in the test's own folders), only the N-th sync of the kind
// fails ("syncfs:2": the second), counted from the record's start.
class FailedSyncs {
 public:
  explicit FailedSyncs(const char* kind, const std::string& log = std::string()) : logged_(!log.empty()) {
    setenv("QELM_TEST_POWER_EIO", kind, 1);
    if (logged_) setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
  }
  ~FailedSyncs() {
    unsetenv("QELM_TEST_POWER_EIO");
    if (logged_) unsetenv("QELM_TEST_POWER_LOG");
  }
  FailedSyncs(const FailedSyncs&) = delete;
  FailedSyncs& operator=(const FailedSyncs&) = delete;

 private:
  bool logged_;
};

}  // namespace testsupport
