// Events, mutexes, threads and waits, with time-outs in the driven clock.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "tests/support/driven_clock.h"
#include "tests/support/patience.h"
#include "tests/support/temp_root.h"

namespace {

using Handle = platform::FileHandle;

// What one worker thread is to wait on and for how long; the worker writes its own id into
// threadId so the test can compare it with the id CreateThread reported.
struct WaitRequest {
  HANDLE object;
  DWORD milliseconds;
  std::atomic<DWORD> threadId{0};
};

// Thread entry: records the running thread's id, then returns the wait's result as the thread's
// exit code, so RunToEnd gives back WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WINAPI WaitAndReport(LPVOID parameter) {
  auto* request = static_cast<WaitRequest*>(parameter);
  request->threadId = GetCurrentThreadId();
  return WaitForSingleObject(request->object, request->milliseconds);
}

// Waits without limit for the thread to end, then returns its exit code; if reading the code
// fails, it returns 0 with a failure already recorded.
DWORD RunToEnd(HANDLE thread) {
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(Sync, ManualAndAutoResetEvents) {
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Auto-reset and created set, so the first zero-time wait at 295 succeeds and clears it.
  Handle automatic(CreateEventW(nullptr, FALSE, TRUE, L"ignored name"));
  ASSERT_NE(manual.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0) << "stays set";
  ASSERT_TRUE(ResetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0) << "initially set";
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT) << "one wait clears it";
}

TEST(Sync, SetEventWakesAWaitingThread) {
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The request lives on this stack and the worker reads it until it returns, so the thread must
  // end before the test does, which RunToEnd below ensures.
  WaitRequest request{stop.get(), INFINITE};
  DWORD reportedId = 0;
  Handle worker(CreateThread(nullptr, 0, WaitAndReport, &request, 0, &reportedId));
  ASSERT_NE(worker.get(), nullptr);
  // The worker waits without limit on an unset event, so it cannot have ended here however the
  // threads are scheduled.
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(worker.get(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(SetEvent(stop.get()));
  EXPECT_EQ(RunToEnd(worker.get()), WAIT_OBJECT_0);
  EXPECT_EQ(reportedId, request.threadId.load());
  EXPECT_NE(reportedId, GetCurrentThreadId());
}

TEST(Sync, RealTimeTimeoutExpires) {
  Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const auto start = std::chrono::steady_clock::now();
  // Only a lower bound is checked on the real elapsed time, so a loaded machine cannot fail it.
  EXPECT_EQ(WaitForSingleObject(never.get(), 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

constexpr std::int64_t k2026 = 1767225600;

// Time-outs count in the driven clock: 3600000 ms is 3600 s; a step to +2400 s is 40 minutes,
// still short, and +9600 s passes the deadline even if the wait began at +2400 (2400 + 3600 =
// 6000).
TEST(Sync, TimeoutCountsInTheDrivenClock) {
  testsupport::TempRoot root;
  testsupport::DrivenClock clock(root);
  clock.Set(k2026);
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const auto realStart = std::chrono::steady_clock::now();

  // The worker's pause, an hour of the service's clock: far more real time
  // than the test may take, however loaded the machine.
  WaitRequest pause{stop.get(), 3600000};
  Handle timesOut(CreateThread(nullptr, 0, WaitAndReport, &pause, 0, nullptr));
  clock.Set(k2026 + 2400);
  // A check that something does not happen needs a little real time.
  EXPECT_EQ(WaitForSingleObject(timesOut.get(), 0), WAIT_TIMEOUT);
  // Gives the worker real time in which it would wrongly time out if it misread the clock step.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(WaitForSingleObject(timesOut.get(), 0), WAIT_TIMEOUT) << "40 of 60 minutes have passed";
  // Far enough even if the wait only began after the first step.
  clock.Set(k2026 + 9600);
  EXPECT_EQ(RunToEnd(timesOut.get()), WAIT_TIMEOUT);

  // The same pause ends at once when the stop event is set.
  WaitRequest stopped{stop.get(), 3600000};
  Handle wakes(CreateThread(nullptr, 0, WaitAndReport, &stopped, 0, nullptr));
  ASSERT_TRUE(SetEvent(stop.get()));
  EXPECT_EQ(RunToEnd(wakes.get()), WAIT_OBJECT_0);
  // Neither hour-long wait may have lasted its hour in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, testsupport::kPatience);
}

TEST(Sync, MutexIsRecursiveOwnedAndAbandoned) {
  // Created owned by this thread, so the zero-time wait below is a second, recursive acquisition:
  // two releases are needed.
  Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(mutex.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0) << "the owner takes it again";
  WaitRequest other{mutex.get(), 0};
  Handle refused(CreateThread(nullptr, 0, WaitAndReport, &other, 0, nullptr));
  // The zero-time wait from another thread is refused while this thread owns the mutex.
  EXPECT_EQ(RunToEnd(refused.get()), WAIT_TIMEOUT);

  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  Handle stillOwned(CreateThread(nullptr, 0, WaitAndReport, &other, 0, nullptr));
  EXPECT_EQ(RunToEnd(stillOwned.get()), WAIT_TIMEOUT) << "taken twice, released once";
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  // The count is already down to zero, so a third release fails with ERROR_NOT_OWNER.
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends while owning the mutex abandons it.
  Handle abandons(CreateThread(nullptr, 0, WaitAndReport, &other, 0, nullptr));
  // The mutex is free now, so this worker's zero-time wait takes it, and the worker ends without
  // releasing it, leaving it abandoned.
  EXPECT_EQ(RunToEnd(abandons.get()), WAIT_OBJECT_0);
  // The abandoning wait still hands ownership to this thread, which is why the release below
  // succeeds.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex.get())) << "the abandoned mutex now belongs to this thread";
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0) << "abandoned is reported once";
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(Sync, WaitForAnyAndAll) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE both[] = {a.get(), b.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(b.get());
  // Only b is set, so wait-all fails and must leave b set, as the next line checks (that wait also
  // clears b, being auto-reset).
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0) << "a failed wait-all takes nothing";
  SetEvent(a.get());
  SetEvent(b.get());
  // Both set: wait-any reports the lowest index and clears only a, so the next wait-any gets b at
  // index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "lowest index first";
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(a.get());
  SetEvent(b.get());
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT) << "wait-all cleared both";
}

DWORD WINAPI ReturnSeven(LPVOID parameter) {
  *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
  return 7;
}

TEST(Sync, SuspendedThreadStartsOnResume) {
  DWORD seenId = 0;
  DWORD reportedId = 0;
  // Created suspended, so the zero-time wait times out; ResumeThread returns the previous suspend
  // count, 1 here and 0 once the thread has ended.
  Handle thread(CreateThread(nullptr, 0, ReturnSeven, &seenId, CREATE_SUSPENDED, &reportedId));
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(thread.get()), 1u);
  EXPECT_EQ(RunToEnd(thread.get()), 7u);
  EXPECT_EQ(seenId, reportedId);
  EXPECT_EQ(ResumeThread(thread.get()), 0u);
  // Process ids are the POSIX ones.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Sync, BadHandlesAndArgumentsFail) {
  testsupport::TempRoot root;
  const std::wstring path = (root.path() / "f").wstring();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Cleared so that ERROR_INVALID_HANDLE below is known to come from the wait on the file.
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED) << "a file is not waitable";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(file));
  CloseHandle(file);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  // The event is set, yet one null entry fails the whole wait.
  const HANDLE withBad[] = {event.get(), nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A thread with no start routine is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An event given where a mutex is due counts as an invalid handle.
  EXPECT_FALSE(ReleaseMutex(event.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
