#include "platform/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/errors.h"

namespace platform {
namespace {

constexpr mode_t kLockMode = 0600;
constexpr int kReplaceTries = 8;
constexpr auto kPollStep = std::chrono::milliseconds(2);

// A lock file nobody but its owner, the caller, can open, and that is the
// only name of its file.
bool IsOwnersAlone(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == kLockMode && st.st_nlink == 1;
}

// Puts a fresh lock file (0600) in place of whatever has the name now.
DWORD ReplaceLockFile(const std::string& path) {
  const std::string fresh = path + ".new." + std::to_string(getpid());
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  if (fd < 0) return WinErrorFromErrno(errno);
  DWORD code = ERROR_SUCCESS;
  if (fchmod(fd, kLockMode) != 0 || rename(fresh.c_str(), path.c_str()) != 0) code = WinErrorFromErrno(errno);
  close(fd);
  if (code != ERROR_SUCCESS) unlink(fresh.c_str());
  return code;
}

// TRUE while the name still leads to the file the descriptor has open: a
// lock taken on a file replaced meanwhile guards nothing.
bool LockStillNamed(int fd, const std::string& path) {
  struct stat held{}, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

OwnerLock::OwnerLock(const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int replaced = 0;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLockMode);
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) == 0 && !IsOwnersAlone(st)) {
      close(fd);
      fd = -1;
      if (++replaced > kReplaceTries) {
        error_ = ERROR_BUSY;
        return;
      }
      if (DWORD code = ReplaceLockFile(path); code != ERROR_SUCCESS) {
        error_ = code;
        return;
      }
      continue;
    }
    if (fd < 0) {
      // A link or another kind of file under the name (O_NOFOLLOW, a FIFO's
      // open would not fail) is replaced as well.
      if ((errno == ELOOP || errno == ENXIO) && ++replaced <= kReplaceTries) {
        if (DWORD code = ReplaceLockFile(path); code != ERROR_SUCCESS) {
          error_ = code;
          return;
        }
        continue;
      }
      error_ = WinErrorFromErrno(errno);
      return;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = WinErrorFromErrno(errno);
        close(fd);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = ERROR_BUSY;
        close(fd);
        return;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (LockStillNamed(fd, path)) {
      fd_ = fd;
      error_ = ERROR_SUCCESS;
      return;
    }
    close(fd);  // replaced while we waited: take the file that has the name now
  }
}

OwnerLock::~OwnerLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

}  // namespace platform
