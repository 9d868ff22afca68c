// Where the layer's processes announce their share modes and claims to one
// another.
//
// A lock byte on the file itself can be taken by every user who may read the
// file (a read lock needs only a read-only descriptor): a user's lock on a
// journal would then refuse the service's own write to it, and one on an
// input file its claim. The bytes lie instead on a companion file per file,
// named by the file's device and inode, in a folder of the service root that
// only the process's own user may open ($QELM_ROOT/share-locks, 0700, its
// companions 0600): only that user's processes can lock them. A process that
// cannot open the folder (another user's program) announces nothing and sees
// nothing there; its handles are guarded by its own table only, as on a file
// system without locks.
//
// A companion lives while some handle or claim uses it: each holds a read lock
// on byte 0 of it. The last one to leave is granted a write lock on that byte
// (granted only while no other holds it) and removes the name while holding
// it; an opener that found the name just before is granted its own read lock
// only after that, finds the name no longer leads to what it opened, and opens
// again. A companion left by a killed process holds no lock any more (locks go
// with their process): it is taken up as it is, or removed by its next user.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/service_root.h"

namespace platform::files {
namespace {

constexpr off_t kInUseByte = 0;
// An opener meets a removal in progress at most once per other user leaving;
// past this many it announces nothing rather than wait.
constexpr int kOpenTries = 32;

std::string CompanionName(const FileKey& key) {
  char name[48];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(key.dev),
                static_cast<unsigned long long>(key.ino));
  return name;
}

std::string CompanionFolderPath() { return std::string(QelmRoot()) + "/share-locks"; }

// The folder, when it is this user's own and closed to everyone else (never
// through a link); -1 with errno EACCES when it is not this user's to have,
// else with the failed call's.
int OpenCompanionFolder(bool make) {
  const std::string path = CompanionFolderPath();
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make) {
    if (const DWORD code = MakeServiceRootFolder(path, 0700)) {
      errno = code == ERROR_ACCESS_DENIED ? EACCES : EIO;
      return -1;
    }
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == EPERM) errno = EACCES;
    return -1;
  }
  struct stat st {};
  const bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
  if (!own) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool LockInUse(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kInUseByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool Named(int folder, const std::string& name, const struct stat& opened) {
  struct stat named {};
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

}  // namespace

int OpenShareCompanion(const FileKey& key) {
  const Descriptor folder(OpenCompanionFolder(true));
  if (folder.get() < 0) return -1;
  const std::string name = CompanionName(key);
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    const int fd = openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != geteuid()) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    if (LockInUse(fd, F_RDLCK) && Named(folder.get(), name, opened)) return fd;
    close(fd);  // being removed, or removed already: open the name again
  }
  errno = EAGAIN;
  return -1;
}

int PeekShareCompanion(const FileKey& key) {
  const Descriptor folder(OpenCompanionFolder(false));
  if (folder.get() < 0) return -1;
  return openat(folder.get(), CompanionName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void CloseShareCompanion(const FileKey& key, int fd) {
  if (fd < 0) return;
  struct stat opened {};
  if (LockInUse(fd, F_WRLCK) && fstat(fd, &opened) == 0) {
    // No other user: the name goes while the write lock keeps new users out.
    const Descriptor folder(OpenCompanionFolder(false));
    const std::string name = CompanionName(key);
    if (folder.get() >= 0 && Named(folder.get(), name, opened)) unlinkat(folder.get(), name.c_str(), 0);
  }
  close(fd);  // drops every lock byte at once
}

}  // namespace platform::files
