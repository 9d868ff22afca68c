#pragma once
// An exclusive lock that only the file's owner can hold.
//
// flock(LOCK_EX) is granted on a descriptor opened for reading alone, so a
// lock file that others may open is a lock that others may hold for ever.
// The lock file here is the caller's alone (0600, whatever the umask); one
// found open to others, owned by another user, linked twice or not a plain
// file is first replaced by a fresh one under the same name (a descriptor
// opened on the old file then locks nothing anyone waits on). The wait for
// the lock is bounded: a lock not had within the patience given reports
// ERROR_BUSY, and the caller fails its command with its own busy code.

#include <chrono>
#include <string>

#include "platform/windows_types.h"

namespace platform {

class OwnerLock {
 public:
  OwnerLock(const std::string& path, std::chrono::milliseconds patience);
  ~OwnerLock();
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // ERROR_SUCCESS while held; ERROR_BUSY when not had in time; otherwise the
  // code of the failed open or replacement (5 for a file the caller may not
  // open, as an ordinary user meets root's lock).
  DWORD Error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

}  // namespace platform
