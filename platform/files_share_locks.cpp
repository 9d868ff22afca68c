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
//
// A process keeps one description of a companion for all its handles and
// claims on the file (ShareCompanions): the first of them opens it, the
// last lets it go, and those between cost no system call. The folder is
// opened and checked once and its descriptor kept; every companion made
// after looks first that the folder's name still leads to that folder,
// owned and closed as it was, so that a folder put in its place (which only
// root can do) is the one used from then on, as every other process of ours
// uses it, and a kept descriptor never stands for a name that went
// elsewhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// Whether st describes a folder of this user's own that no one else may open.
bool OwnClosedFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The folder, when it is this user's own and closed to everyone else (never
// through a link); -1 with errno EACCES when it is not this user's to have,
// else with the failed call's.
int OpenCompanionFolder(const std::string& path, bool make, struct stat& st) {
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
  if (fstat(fd, &st) != 0 || !OwnClosedFolder(st)) {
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

bool Named(int folder, const std::string& name, dev_t dev, ino_t ino) {
  struct stat named {};
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == dev &&
         named.st_ino == ino;
}

}  // namespace

struct ShareCompanions::Folder {
  Folder(std::string at, int descriptor, const struct stat& st)
      : path(std::move(at)), fd(descriptor), dev(st.st_dev), ino(st.st_ino), owner(st.st_uid) {}
  const std::string path;
  const Descriptor fd;
  const dev_t dev;
  const ino_t ino;
  const uid_t owner;
};

struct ShareCompanions::Companion {
  Companion(int descriptor, std::shared_ptr<const Folder> in) : fd(descriptor), folder(std::move(in)) {}
  const Descriptor fd;
  const std::shared_ptr<const Folder> folder;  // where its name lies
  dev_t dev = 0;                              // the companion's own numbers
  ino_t ino = 0;
  int users = 1;
  bool claimed = false;  // a claim of this process holds the claim byte
};

ShareCompanions::ShareCompanions() = default;
ShareCompanions::~ShareCompanions() = default;

std::shared_ptr<const ShareCompanions::Folder> ShareCompanions::CurrentFolder(bool make) {
  const std::string path = CompanionFolderPath();
  struct stat st {};
  if (folder_ && folder_->path == path && fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == folder_->dev && st.st_ino == folder_->ino && S_ISDIR(st.st_mode) &&
      st.st_uid == folder_->owner && (st.st_mode & 077) == 0)
    return folder_;
  const int fd = OpenCompanionFolder(path, make, st);
  if (fd < 0) return nullptr;
  folder_ = std::make_shared<const Folder>(path, fd, st);
  return folder_;
}

int ShareCompanions::Open(const FileKey& key) {
  std::lock_guard guard(lock_);
  if (const auto it = companions_.find(key); it != companions_.end()) {
    ++it->second->users;
    return it->second->fd.get();
  }
  std::shared_ptr<const Folder> folder = CurrentFolder(true);
  if (!folder) return -1;
  const std::string name = CompanionName(key);
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    const int fd = openat(folder->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    auto companion = std::make_unique<Companion>(fd, folder);
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != folder->owner) {
      errno = EACCES;
      return -1;
    }
    companion->dev = opened.st_dev;
    companion->ino = opened.st_ino;
    if (!LockInUse(fd, F_RDLCK) || !Named(folder->fd.get(), name, opened.st_dev, opened.st_ino))
      continue;  // being removed, or removed already: open the name again
    companions_[key] = std::move(companion);
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

int ShareCompanions::OpenIfHeld(const FileKey& key) {
  std::lock_guard guard(lock_);
  const auto it = companions_.find(key);
  if (it == companions_.end()) return -1;
  ++it->second->users;
  return it->second->fd.get();
}

int ShareCompanions::Peek(const FileKey& key) {
  std::lock_guard guard(lock_);
  const std::shared_ptr<const Folder> folder = CurrentFolder(false);
  if (!folder) return -1;
  return openat(folder->fd.get(), CompanionName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool ShareCompanions::Claim(const FileKey& key) {
  std::lock_guard guard(lock_);
  const auto it = companions_.find(key);
  if (it == companions_.end() || it->second->claimed) return false;
  it->second->claimed = true;
  return true;
}

void ShareCompanions::EndClaim(const FileKey& key) {
  std::lock_guard guard(lock_);
  if (const auto it = companions_.find(key); it != companions_.end()) it->second->claimed = false;
}

void ShareCompanions::Close(const FileKey& key, int fd) {
  if (fd < 0) return;
  std::lock_guard guard(lock_);
  const auto it = companions_.find(key);
  if (it == companions_.end() || it->second->fd.get() != fd || --it->second->users > 0) return;
  const Companion& companion = *it->second;
  // No other user: the name goes while the write lock keeps new users out.
  const std::string name = CompanionName(key);
  const int folder = companion.folder->fd.get();
  if (LockInUse(fd, F_WRLCK) && Named(folder, name, companion.dev, companion.ino)) unlinkat(folder, name.c_str(), 0);
  companions_.erase(it);  // closes it, which drops every lock byte at once
}

}  // namespace platform::files
