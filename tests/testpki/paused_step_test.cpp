// The tests' pause points: a step that is never reached, or work that never
// ends, fails its test within the helper's bound instead of hanging it until
// ctest's time-out.

#include "tests/support/paused_step.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/kill_points.h"
#include "tests/support/temp_root.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A pipe the work blocks on until the test closes its writing end: a step
// that waits for something that never comes, the test's own to end.
class PauseBlocker {
 public:
  PauseBlocker() { ok_ = pipe(ends_) == 0; }
  ~PauseBlocker() {
    Unblock();
    if (ok_) close(ends_[0]);
  }
  PauseBlocker(const PauseBlocker&) = delete;
  PauseBlocker& operator=(const PauseBlocker&) = delete;
  bool Ok() const { return ok_; }
  void Wait() const {
    char byte;
    [[maybe_unused]] const ssize_t got = read(ends_[0], &byte, 1);
  }
  void Unblock() {
    if (ok_ && ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
  bool ok_ = false;
};

// Work that neither reaches its point nor ends: the wait for the point gives
// up within the bound, and the test fails, naming the point.
TEST(PausedStep, APointNeverReachedFailsTheTestNamingIt) {
  TempRoot root;
  PauseBlocker blocker;
  ASSERT_TRUE(blocker.Ok());
  PausedStep pause(root.Dir("pause"), "never-reached");
  ASSERT_TRUE(pause.Ready());
  pause.WaitAtMost(200ms);
  pause.Start([&] {
    blocker.Wait();
    platform::PausePoint("elsewhere");
  });
  testing::TestPartResultArray failures;
  bool reached = true;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    reached = pause.Reached();
  }
  EXPECT_FALSE(reached);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("\"never-reached\""), std::string::npos)
      << failures.GetTestPartResult(0).message();
  // The work's own end, once let go, is waited for as long as ever.
  pause.WaitAtMost(PausedStep::kBound);
  blocker.Unblock();
}

// Work that stands at its point once more than the test expected: the test's
// wait for its end lets every later pause go.
TEST(PausedStep, AJoinLetsAPauseTheTestDidNotExpectGo) {
  TempRoot root;
  PausedStep pause(root.Dir("pause"), "twice");
  ASSERT_TRUE(pause.Ready());
  std::atomic<int> passed{0};
  pause.Start([&] {
    for (int i = 0; i < 2; ++i) {
      platform::PausePoint("twice");
      ++passed;
    }
  });
  ASSERT_TRUE(pause.Reached());
  pause.Release();
  pause.Join();
  EXPECT_EQ(passed.load(), 2);
}

// Work that never ends cannot be joined, nor left running on the test's
// objects: the test program ends with a failure, saying why.
TEST(PausedStepDeathTest, WorkThatNeverEndsEndsTheTestProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempRoot root;
        PauseBlocker blocker;
        PausedStep pause(root.Dir("pause"), "stuck");
        pause.WaitAtMost(200ms);
        pause.Start([&] { blocker.Wait(); });
        pause.Join();
      },
      testing::ExitedWithCode(1), "the work paused at \"stuck\" did not end within 200 ms");
}

}  // namespace
}  // namespace testsupport
