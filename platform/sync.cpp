/*
 * Emulates Win32 events, mutexes, threads and waits with the C++ standard library. The state of
 * every waitable object is read and changed only under the one process-wide lock from
 * Waitable::WaitLock(). Changes that can satisfy a waiter are followed by NotifyWaiters(), which
 * wakes every thread blocked on one shared condition variable so that each re-tests its own wait.
 * WaitOn loops under the lock: TrySatisfy checks the objects and claims them through
 * OnWaitSatisfied, and otherwise the thread sleeps until notified, a poll interval passes or its
 * timeout ends. Failures are reported through SetLastError.
 */
#include "platform/sync.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/datetime.h"
#include "platform/errors.h"

namespace platform {

// Allocated once and never deleted, so the lock can still be taken from code that runs at thread
// exit or during static destruction, such as the OwnedMutexes destructor.
std::mutex& Waitable::WaitLock() {
  static std::mutex* lock = new std::mutex;  // lives as long as the process
  return *lock;
}

namespace {

// One condition variable is shared by all waits, whatever they wait on, so a wake-up means only
// that something may have changed and every waiter must re-test its own objects.
std::condition_variable& WaitersChanged() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

// A polled object is looked at this often, in real milliseconds.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Sets the thread's last error and returns the given value, so a failure path is one expression,
// e.g. FailSyncCall(ERROR_NOT_OWNER, FALSE).
template <typename T>
T FailSyncCall(DWORD code, T value) {
  SetLastError(code);
  return value;
}

// ----- events

class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}
  bool IsSignaled(DWORD) override { return signaled_; }
  // An auto-reset event is consumed by the single wait it satisfies, so a second waiter stays
  // blocked; events are never abandoned, hence false.
  bool OnWaitSatisfied(DWORD) override {
    if (!manualReset_) signaled_ = false;
    return false;
  }
  // Only setting wakes waiters, since a reset event cannot satisfy anyone; the notification is
  // sent after the lock is released.
  void Set(bool signaled) {
    {
      std::lock_guard guard(WaitLock());
      signaled_ = signaled;
    }
    if (signaled) NotifyWaiters();
  }

 private:
  const bool manualReset_;
  bool signaled_;
};

// ----- mutexes

struct MutexState {
  // Zero stands for no owner; otherwise the thread id of the owner.
  DWORD owner = 0;
  // The number of unmatched acquisitions by the owner; two acquisitions need two releases before
  // the mutex is free.
  DWORD depth = 0;
  // Set when the owning thread ended while holding the mutex; reported once, to the next thread
  // that acquires it.
  bool abandoned = false;
};

// The mutexes a thread owns, released as abandoned when the thread ends.
class OwnedMutexes {
 public:
  // With WaitLock() held. Entries this thread no longer owns are dropped, so
  // the list never holds more than the mutexes owned now.
  void Add(const std::shared_ptr<MutexState>& state) {
    const DWORD self = GetCurrentThreadId();
    std::erase_if(owned_, [self](const std::weak_ptr<MutexState>& weak) {
      auto held = weak.lock();
      return !held || held->owner != self;
    });
    owned_.push_back(state);
  }
  // Runs when the thread ends, since the object is thread_local: every mutex still owned by the
  // thread is freed and marked abandoned, and waiters are woken so one of them can take it and see
  // WAIT_ABANDONED.
  ~OwnedMutexes() {
    bool any = false;
    {
      std::lock_guard guard(Waitable::WaitLock());
      const DWORD self = GetCurrentThreadId();
      for (const auto& weak : owned_) {
        if (auto state = weak.lock(); state && state->owner == self) {
          state->owner = 0;
          state->depth = 0;
          state->abandoned = true;
          any = true;
        }
      }
    }
    if (any) Waitable::NotifyWaiters();
  }

 private:
  // Weak references, so a mutex whose object has been destroyed is skipped here rather than kept
  // alive.
  std::vector<std::weak_ptr<MutexState>> owned_;
};

// Built in a thread the first time it acquires a mutex and destroyed when that thread ends, which
// is what triggers abandonment.
OwnedMutexes& ThreadOwnedMutexes() {
  thread_local OwnedMutexes owned;
  return owned;
}

class MutexObject : public Waitable {
 public:
  MutexObject() : state_(std::make_shared<MutexState>()) {}
  // Free, or already owned by the asking thread, which makes the mutex recursive.
  bool IsSignaled(DWORD threadId) override { return state_->owner == 0 || state_->owner == threadId; }
  // Returns and clears the abandoned flag, so only the first acquirer after abandonment is told;
  // ownership is registered only on the first acquisition, not on recursive ones.
  bool OnWaitSatisfied(DWORD threadId) override {
    const bool abandoned = state_->abandoned;
    state_->abandoned = false;
    if (state_->owner == 0) {
      state_->owner = threadId;
      ThreadOwnedMutexes().Add(state_);
    }
    ++state_->depth;
    return abandoned;
  }
  // With WaitLock() held.
  bool Release(DWORD threadId) {
    // A thread that does not own the mutex, including one whose ownership ended through
    // abandonment, cannot release it.
    if (state_->owner != threadId) return false;
    if (--state_->depth == 0) state_->owner = 0;
    return true;
  }

 private:
  // Shared so that OwnedMutexes can refer to the state weakly.
  std::shared_ptr<MutexState> state_;
};

// ----- threads

struct ThreadState {
  // Set by the new thread once its id is recorded; CreateThread waits for it.
  bool started = false;
  // False holds the new thread before it calls its routine, which is how CREATE_SUSPENDED works.
  bool resumed = true;
  bool finished = false;
  DWORD threadId = 0;
  // Stays STILL_ACTIVE until the routine returns.
  DWORD exitCode = STILL_ACTIVE;
};

class ThreadObject : public Waitable {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  bool IsSignaled(DWORD) override { return state_->finished; }
  ThreadState& state() { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
};

// The state is shared with the handle's ThreadObject, so it stays valid for the detached thread
// even after the handle is gone. The thread first announces its id, then blocks under the lock
// until resumed, and only then runs the routine.
void RunThread(std::shared_ptr<ThreadState> state, LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  {
    std::unique_lock lock(Waitable::WaitLock());
    state->threadId = GetCurrentThreadId();
    state->started = true;
    Waitable::NotifyWaiters();
    WaitersChanged().wait(lock, [&] { return state->resumed; });
  }
  const DWORD code = routine(parameter);
  {
    std::lock_guard guard(Waitable::WaitLock());
    state->exitCode = code;
    // The exit code is stored in the same locked step that marks the thread finished, so no one
    // sees finished with the old code.
    state->finished = true;
  }
  Waitable::NotifyWaiters();
}

// ----- waiting

Waitable* LookupWaitable(HANDLE handle) { return LookupHandleAs<Waitable>(handle); }

// The index of the satisfied wait, with the abandoned flag added, or
// WAIT_TIMEOUT when the objects are not (all) signalled.
DWORD TrySatisfy(const std::vector<Waitable*>& objects, bool waitAll, DWORD threadId) {
  if (waitAll) {
    for (Waitable* object : objects)
      if (!object->IsSignaled(threadId)) return WAIT_TIMEOUT;
    bool abandoned = false;
    for (Waitable* object : objects) abandoned |= object->OnWaitSatisfied(threadId);
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  }
  for (DWORD i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignaled(threadId))
      return (objects[i]->OnWaitSatisfied(threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
  }
  return WAIT_TIMEOUT;
}

// A zero timeout makes one attempt. With INFINITE the thread sleeps until notified. When
// DrivenClockConfigured() holds and the timeout is finite, the time is measured by an ElapsedClock
// started here and checked every kDrivenClockPollMilliseconds. Otherwise the steady_clock deadline
// applies. Objects that report NeedsPolling are re-tested at least every kPollInterval instead of
// only on notification.
DWORD WaitOn(const std::vector<Waitable*>& objects, bool waitAll, DWORD milliseconds) {
  const DWORD self = GetCurrentThreadId();
  bool polling = false;
  for (Waitable* object : objects) polling |= object->NeedsPolling();
  const bool driven = milliseconds != INFINITE && milliseconds != 0 && DrivenClockConfigured();
  std::unique_ptr<ElapsedClock> drivenClock = driven ? std::make_unique<ElapsedClock>() : nullptr;
  // Taken before the lock, so time spent waiting for the lock counts against the timeout; it is
  // unused for INFINITE and in driven mode.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

  std::unique_lock lock(Waitable::WaitLock());
  for (;;) {
    const DWORD result = TrySatisfy(objects, waitAll, self);
    if (result != WAIT_TIMEOUT || milliseconds == 0) return result;
    auto& changed = WaitersChanged();
    if (milliseconds == INFINITE) {
      if (polling)
        changed.wait_for(lock, kPollInterval);
      else
        changed.wait(lock);
    } else if (driven) {
      // The clock file is read without the lock, so setters never wait on I/O.
      lock.unlock();
      const bool expired = drivenClock->ElapsedMilliseconds() >= milliseconds;
      lock.lock();
      // After expiry one last attempt is made, so objects signalled just in time are still claimed
      // rather than reported as a timeout.
      if (expired) return TrySatisfy(objects, waitAll, self);
      changed.wait_for(lock, std::chrono::milliseconds(kDrivenClockPollMilliseconds));
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return TrySatisfy(objects, waitAll, self);
      changed.wait_until(lock, polling ? std::min(deadline, now + kPollInterval) : deadline);
    }
  }
}

}  // namespace

// notify_all rather than notify_one, because waiters wait for different objects and the one woken
// by notify_one might not be the one that can proceed.
void Waitable::NotifyWaiters() { WaitersChanged().notify_all(); }

}  // namespace platform

using platform::FailSyncCall;

// The security attributes and name are ignored; only allocation failure is caught.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  try {
    HANDLE handle = platform::RegisterHandle(std::make_unique<platform::EventObject>(manualReset, initialState));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    return FailSyncCall<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
}

BOOL SetEvent(HANDLE event) {
  auto* object = platform::LookupHandleAs<platform::EventObject>(event);
  if (object == nullptr) return FALSE;
  object->Set(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto* object = platform::LookupHandleAs<platform::EventObject>(event);
  if (object == nullptr) return FALSE;
  object->Set(false);
  return TRUE;
}

// Initial ownership goes through the same path as a satisfied wait, so depth becomes 1 and the
// thread's owned list records the mutex; the lock is held because that path expects WaitLock() to
// be held.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR) {
  try {
    auto mutex = std::make_unique<platform::MutexObject>();
    if (initialOwner) {
      std::lock_guard guard(platform::Waitable::WaitLock());
      mutex->OnWaitSatisfied(GetCurrentThreadId());
    }
    HANDLE handle = platform::RegisterHandle(std::move(mutex));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    return FailSyncCall<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto* object = platform::LookupHandleAs<platform::MutexObject>(mutex);
  if (object == nullptr) return FALSE;
  {
    std::lock_guard guard(platform::Waitable::WaitLock());
    if (!object->Release(GetCurrentThreadId())) return FailSyncCall(ERROR_NOT_OWNER, FALSE);
  }
  platform::Waitable::NotifyWaiters();
  return TRUE;
}

// The security attributes and stack size are ignored, and CREATE_SUSPENDED is the only creation
// flag looked at. The resumed flag is set before the thread starts, so the new thread reads its
// final value.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (routine == nullptr) return FailSyncCall<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  auto state = std::make_shared<platform::ThreadState>();
  state->resumed = !(creationFlags & CREATE_SUSPENDED);
  try {
    // std::thread reports failure to start by throwing, which is caught here as std::exception.
    std::thread(platform::RunThread, state, routine, parameter).detach();
  } catch (const std::exception&) {
    return FailSyncCall<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  {
    std::unique_lock lock(platform::Waitable::WaitLock());
    // Waits until the new thread has recorded its id, so the id written back is never the initial
    // zero.
    platform::WaitersChanged().wait(lock, [&] { return state->started; });
    if (threadId != nullptr) *threadId = state->threadId;
  }
  // The handle is registered after the thread has started, so the thread may already have finished
  // by the time the caller gets it.
  return platform::RegisterHandle(std::make_unique<platform::ThreadObject>(state));
}

// Only one level of suspension is kept: the first resume of a suspended thread returns 1, any
// later one returns 0; an unknown handle gives 0xFFFFFFFF.
DWORD ResumeThread(HANDLE thread) {
  auto* object = platform::LookupHandleAs<platform::ThreadObject>(thread);
  if (object == nullptr) return 0xFFFFFFFF;
  DWORD previous;
  {
    std::lock_guard guard(platform::Waitable::WaitLock());
    previous = object->state().resumed ? 0 : 1;
    object->state().resumed = true;
  }
  platform::Waitable::NotifyWaiters();
  return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto* object = platform::LookupHandleAs<platform::ThreadObject>(thread);
  if (object == nullptr) return FALSE;
  if (exitCode == nullptr) return FailSyncCall(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(platform::Waitable::WaitLock());
  *exitCode = object->state().finished ? object->state().exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  platform::Waitable* object = platform::LookupWaitable(handle);
  if (object == nullptr) return WAIT_FAILED;
  return platform::WaitOn({object}, false, milliseconds);
}

// Every handle is looked up before waiting, so one unknown handle fails the whole call without
// claiming anything.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return FailSyncCall(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::vector<platform::Waitable*> objects;
  for (DWORD i = 0; i < count; ++i) {
    platform::Waitable* object = platform::LookupWaitable(handles[i]);
    if (object == nullptr) return WAIT_FAILED;
    objects.push_back(object);
  }
  return platform::WaitOn(objects, waitAll != FALSE, milliseconds);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// The kernel thread id, which is what the mutexes record as owner.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
