#pragma once
// Kill points: a test hook that exists only in a build with
// QELM_TEST_HOOKS (the tests' build; never one to install). When the
// environment variable QELM_TEST_KILL names a step ("name" or "name:N"),
// the process kills itself with SIGKILL the first (or the N-th) time it
// reaches KillPoint(name), as a kill from outside would end it at that
// moment: no destructor, no clean-up. Elsewhere KillPoint does nothing.
//
// Fail points, in the same builds only: when QELM_TEST_FAIL_STEP names a
// step and a code ("name=code", the code in decimal or 0x hex), FailPoint
// (name) returns that code, which the caller takes as its step's failure
// (a step no test can otherwise make fail, as a rename between two that
// succeed; "registry-commit", a commit of the registry store that makes
// a change); elsewhere 0.
// Pause points, in the same builds only: when QELM_TEST_PAUSE names a step
// and a path ("name=path", or "name,other=path" for several steps),
// PausePoint(name) stands still there until the test lets it go, so that
// the test can change what the step meets (a user swapping a folder or a
// file at that very moment). It opens the FIFO
// path.here for writing and writes one byte (the test, reading it, knows the
// step is reached), then opens the FIFO path.go for reading and reads it to
// its end (the test opens and closes it once done). Elsewhere nothing.
// Allocation fail points, in the same builds only: when
// QELM_TEST_FAIL_ALLOC names a step, AllocationFailPoint(name) throws
// std::bad_alloc each time it is reached there, as an allocation that
// fails at that moment would; elsewhere nothing.
// (Not Windows calls.) Any thread.

namespace platform {
void KillPoint(const char* step);
unsigned long FailPoint(const char* step);
void PausePoint(const char* step);
void AllocationFailPoint(const char* step);
}
