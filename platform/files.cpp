// File handles, reading and writing, moving, copying and deleting, with the
// Windows rules the system was written for (see files.h).

#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/descriptor.h"
#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/files_internal.h"
#include "platform/kill_points.h"

namespace platform::files {
namespace {

bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// A write past the process's file size limit must fail with EFBIG (223), not
// kill the process with SIGXFSZ. Left alone when the program installed its
// own handler.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

class FileObject : public KernelObject {
 public:
  FileObject(int fd, FileKey key, unsigned access, bool seekable, std::string path)
      : fd_(fd), key_(key), access_(access), seekable_(seekable), path_(std::move(path)) {}
  ~FileObject() override {
    if (deleteOnClose_) {
      // Looked up again: a folder held at the open may have been let go.
      WorkPath path;
      struct stat st {};
      if (ResolveHeld(path_, path) == ERROR_SUCCESS && !path.empty() &&
          fstatat(path.at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == key_.dev && st.st_ino == key_.ino)
        disk::Unlink(path.at, path.c_str(), 0);
    }
    if (registered_) UnregisterOpen(key_, openId_);
    close(fd_);
  }

  int fd() const { return fd_; }
  const FileKey& key() const { return key_; }
  unsigned access() const { return access_; }
  bool seekable() const { return seekable_; }
  const std::string& path() const { return path_; }
  void SetRegistered(std::uint64_t id) {
    registered_ = true;
    openId_ = id;
  }
  void SetDeleteOnClose() { deleteOnClose_ = true; }

 private:
  int fd_;
  FileKey key_;
  unsigned access_;
  bool seekable_;
  std::string path_;
  bool registered_ = false;
  std::uint64_t openId_ = 0;
  bool deleteOnClose_ = false;
};

FileObject* LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

struct OpenResult {
  std::unique_ptr<FileObject> file;
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
};

int OpenFlagsFor(DWORD desiredAccess, unsigned access, DWORD disposition) {
  int flags = O_CLOEXEC | O_NOCTTY;
  const bool read = access & kShareRead;
  const bool write = access & kShareWrite;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else if (read || disposition != OPEN_EXISTING)
    flags |= O_RDONLY;
  else
    flags |= O_PATH;  // attributes only: an open that holds nothing
  if (write && !(desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) flags |= O_APPEND;
  return flags;
}

// Opens the file by its disposition; `existed` tells whether it was there.
int OpenByDisposition(const WorkPath& path, int flags, DWORD disposition, mode_t mode, bool& existed,
                      DWORD& error) {
  existed = true;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      fd = disk::Open(path.at, path.c_str(), flags | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno == EEXIST) {
        error = ERROR_FILE_EXISTS;
        return -1;
      }
      existed = false;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Exclusive creation first, so that "it existed" is known for certain;
      // the retries cover a file deleted or created between the two opens.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = disk::Open(path.at, path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
          existed = false;
          break;
        }
        if (errno != EEXIST) break;
        fd = disk::Open(path.at, path.c_str(), flags);
        if (fd < 0 && errno != ENOENT) break;
      }
      break;
    default:
      fd = disk::Open(path.at, path.c_str(), flags);
      break;
  }
  if (fd < 0) error = ErrnoToCode(errno, path);
  return fd;
}

OpenResult OpenFile(const WorkPath& work, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                    DWORD flagsAndAttributes) {
  OpenResult result;
  if (work.empty()) {
    result.error = ERROR_PATH_NOT_FOUND;
    return result;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (shareMode & ~7u) != 0) {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  unsigned access = AccessBits(desiredAccess);
  if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) access |= kShareDelete;
  if (disposition == TRUNCATE_EXISTING && !(access & kShareWrite)) {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  if (access & kShareWrite) IgnoreFileSizeSignal();

  // Non-blocking only for the open itself: a named pipe without a writer
  // must not hold the caller for ever (the flag is cleared again below).
  int flags = OpenFlagsFor(desiredAccess, access, disposition) | O_NONBLOCK;
  if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) && (access & kShareWrite)) flags |= O_DSYNC;
  if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) || work.lastNameHeld || work.heldName) flags |= O_NOFOLLOW;
  mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (flagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) mode &= 0600;
  // An exclusive open of a file this process has claimed asks the kernel
  // through the claim, before the open adds a descriptor of its own.
  const ClaimAnswer asked = access != 0 && shareMode == 0 && disposition != CREATE_NEW
                                ? AskThroughClaim(work, (flags & O_NOFOLLOW) == 0)
                                : ClaimAnswer{};
  int fd = OpenByDisposition(work, flags, disposition, mode, result.existed, result.error);
  if (fd < 0) return result;

  auto failWith = [&](DWORD code) {
    close(fd);
    result.error = code;
    return std::move(result);
  };
  // F_SETFL changes only the status flags (append, non-blocking and the
  // like), so the flags of the open itself, less O_NONBLOCK, are the ones
  // to give it.
  if (!(flags & O_PATH) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failWith(WinErrorFromErrno(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) return failWith(WinErrorFromErrno(errno));
  if (DWORD code = HeldNameCheck(work, st.st_dev, st.st_ino)) return failWith(code);
  if (S_ISDIR(st.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
    return failWith(ERROR_ACCESS_DENIED);
  // The read-only attribute holds for every user, root included: no writing,
  // and no deleting on close.
  if (result.existed && S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode) &&
      ((access & kShareWrite) || (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE)))
    return failWith(ERROR_ACCESS_DENIED);

  const FileKey key{st.st_dev, st.st_ino};
  std::uint64_t openId = 0;
  if (DWORD code = RegisterOpen(fd, st.st_mode, key, access, shareMode, openId, asked)) return failWith(code);
  result.file = std::make_unique<FileObject>(fd, key, access, S_ISREG(st.st_mode) || S_ISBLK(st.st_mode), work.given);
  result.file->SetRegistered(openId);
  if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) result.file->SetDeleteOnClose();

  if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Truncation waits until the share check has passed, so a file that
  // another handle protects is never emptied by a refused open.
  const bool truncate = (disposition == CREATE_ALWAYS && result.existed) || disposition == TRUNCATE_EXISTING;
  if (truncate && S_ISREG(st.st_mode) && disk::Truncate(fd, 0) != 0) {
    result.error = WinErrorFromErrno(errno);
    result.file.reset();
  }
  return result;
}

// Full writes, retried after signals; a short count only with an error.
bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const std::size_t chunk = std::min<std::size_t>(size - written, 1u << 30);
    const ssize_t n = disk::Write(fd, data + written, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

DWORD CopyBetween(int from, int to) {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WinErrorFromErrno(errno);
    }
    if (n == 0) return ERROR_SUCCESS;
    std::size_t written;
    if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(n), written)) return WinErrorFromErrno(errno);
  }
}

bool IsDevice(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

// Removes the regular file (or link) that `made` describes, and only that: never a
// device written to (/dev/full) or a file that took the name meanwhile.
void RemoveOwnFile(const WorkPath& path, const struct stat& made) {
  struct stat now {};
  if ((S_ISREG(made.st_mode) || S_ISLNK(made.st_mode)) &&
      fstatat(path.at, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    disk::Unlink(path.at, path.c_str(), 0);
}

// The bits of a copy of a file of `mode`: never a set-ID or sticky bit; and
// a copy that could not be given the source's owner (it stays the caller's)
// is written by no one else, whatever the source let others do.
mode_t CopyMode(mode_t mode, bool ownerGiven) { return mode & (ownerGiven ? 0777 : 0755); }

// Copies a file's bytes, permission bits and times. With failIfExists the
// target must not exist (80). A new target is readable by its owner only
// until it is complete and takes the source's bits. On failure a target this
// call made or emptied is removed again. `made` (may be null) describes the
// target on success.
// Root's copy is given the source's owner and group, as mv and cp -p give
// them when root runs them, and never the set-user-ID, set-group-ID or sticky
// bit: a user's set-ID program copied by root must not come out as one that
// runs as root (or as any owner but the user). An owner the file system
// cannot take leaves the copy root's, and root's is written by root alone.
DWORD CopyFileNative(const WorkPath& source, const WorkPath& target, bool failIfExists,
                     struct stat* made = nullptr) {
  OpenResult in = OpenFile(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (!in.file) return in.error;
  OpenResult out = OpenFile(target, GENERIC_WRITE, FILE_SHARE_READ, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY);
  if (!out.file) return out.error;
  DWORD code = CopyBetween(in.file->fd(), out.file->fd());
  struct stat st {};
  if (code == ERROR_SUCCESS && fstat(in.file->fd(), &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out.file->fd(), times);
    const bool given = geteuid() == 0 ? fchown(out.file->fd(), st.st_uid, st.st_gid) == 0 : st.st_uid == geteuid();
    if (fchmod(out.file->fd(), CopyMode(st.st_mode, given)) != 0) code = WinErrorFromErrno(errno);
  }
  struct stat written {};
  if (fstat(out.file->fd(), &written) != 0) written.st_mode = 0;
  out.file.reset();
  if (code != ERROR_SUCCESS) RemoveOwnFile(target, written);
  if (made != nullptr) *made = written;
  return code;
}

// Makes the link at source again at target (a link is never moved as the
// file it points to, which may be one nobody may read).
DWORD CopyLinkNative(const WorkPath& source, const WorkPath& target, bool replace, struct stat* made) {
  std::string pointsTo(PATH_MAX, '\0');
  const ssize_t length = readlinkat(source.at, source.c_str(), pointsTo.data(), pointsTo.size());
  if (length < 0) return ErrnoToCode(errno, source);
  pointsTo.resize(static_cast<std::size_t>(length));
  if (replace) {
    struct stat existing {};
    if (fstatat(target.at, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(existing.st_mode))
      disk::Unlink(target.at, target.c_str(), 0);
  }
  if (disk::MakeSymlink(pointsTo.c_str(), target.at, target.c_str()) != 0)
    return errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToCode(errno, target);
  if (fstatat(target.at, target.c_str(), made, AT_SYMLINK_NOFOLLOW) != 0) made->st_mode = 0;
  return ERROR_SUCCESS;
}

DWORD DeleteNative(const WorkPath& work) {
  struct stat st {};
  if (fstatat(work.at, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToCode(errno, work);
  if (DWORD code = HeldNameCheck(work, st.st_dev, st.st_ino)) return code;
  // Neither a folder nor a device is a file to delete (as root, unlink would
  // remove /dev/full itself).
  if (S_ISDIR(st.st_mode) || IsDevice(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)) return ERROR_ACCESS_DENIED;
  DeleteCheck guard;
  if (DWORD code = guard.Check(work)) return code;
  LetGoOfClaimedOpen(work);
  if (disk::Unlink(work.at, work.c_str(), 0) != 0) return ErrnoToCode(errno, work);
  DropHeldName(work.given);
  return ERROR_SUCCESS;
}

// The old name of a move made as a link and an unlink was gone when the
// unlink came, and the new name (linked, which `described` says was looked
// at) holds the claimed file: the code of the move. Another host on a
// shared folder may have moved the same file at the same moment under a
// name of its own (its own output folder) and removed the old name first.
// That move is the file's: the name this one gave it goes again, so that
// the file is never in two places, and the move fails as one whose source
// is gone (2). Where the file system numbers files, only while the file
// keeps a name besides it, counted afresh (a mount may still count the old
// name). Where it numbers names instead (sshfs: the link has a number of
// its own) it counts one name for every file and cannot tell: there the
// link goes for a source other hosts move from too (`shared`), as the move
// of a file whose old name went first, by another host's move or by a
// deletion, would have found it gone. A link that stays is the file's only
// name, and the move is done (0): a file whose old name a user or a cleaner
// removed keeps the one this move gave it, and nothing is lost.
DWORD SettleMoveWhoseSourceWentFirst(const WorkPath& from, const WorkPath& to, const struct stat& linked,
                                     bool described, bool shared) {
  if (!described) return ERROR_SUCCESS;  // the claim stands on the new name
  struct stat now {};
  if (fstatat(to.at, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != linked.st_dev ||
      now.st_ino != linked.st_ino)
    return ERROR_FILE_NOT_FOUND;  // nothing of this move's under the new name
  const bool numbersFiles = linked.st_dev == from.heldFile.dev && linked.st_ino == from.heldFile.ino;
  struct statx sx {};
  const bool anotherName = numbersFiles
                               ? statx(from.heldFd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &sx) == 0 &&
                                     sx.stx_nlink >= 2
                               : shared;
  if (anotherName && disk::Unlink(to.at, to.c_str(), 0) == 0) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

// The rename of a claim's held name that never replaces, where the file
// system has no such rename (FUSE, NFS): a link under the new name, the
// claim moved to the file by that name (MoveClaimToName), then the old name
// removed, which no descriptor of this process holds open any more. 0 with
// the file renamed; else -1 with errno set by the link (EXDEV across file
// systems, EEXIST when the name is taken) and nothing done, or the code of
// the claim's move (1006: the new name held another file; 2: the old name
// was gone when the claim was asked for by it), the new name removed
// again. `shared`: MOVEFILE_SOURCE_SHARED.
int RenameHeldByLink(const WorkPath& from, const WorkPath& to, bool shared, DWORD& code) {
  code = ERROR_SUCCESS;
  if (disk::Link(from.at, from.c_str(), to.at, to.c_str()) != 0) return -1;
  struct stat linked {};
  const bool described = fstatat(to.at, to.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0;
  // (A test stands here to put another file under the new name before the
  // claim opens it.)
  platform::PausePoint("held-name-link-made");
  if ((code = MoveClaimToName(from, to)) != ERROR_SUCCESS) {
    // Only the name's own link goes: another file put there since stays.
    struct stat now {};
    if (described && FreshStatAt(to.at, to.c_str(), AT_SYMLINK_NOFOLLOW, now) && now.st_dev == linked.st_dev &&
        now.st_ino == linked.st_ino)
      disk::Unlink(to.at, to.c_str(), 0);
    return -1;
  }
  // (A test stands here to make another host's move of the same file.)
  platform::PausePoint("held-name-linked");
  if (disk::Unlink(from.at, from.c_str(), 0) != 0) {
    const int err = errno;
    code = err == ENOENT ? SettleMoveWhoseSourceWentFirst(from, to, linked, described, shared) : ErrnoToCode(err, from);
  }
  return code == ERROR_SUCCESS ? 0 : -1;
}

// Rename that never replaces. File systems without RENAME_NOREPLACE get a
// hard link and unlink for files (still never replacing), or a checked rename.
// With onlyRename, a file system without it fails with ENOTSUP and nothing
// done (the caller links itself).
int RenameNoReplace(const WorkPath& from, const WorkPath& to, bool onlyRename = false) {
  if (disk::Rename(from.at, from.c_str(), to.at, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (onlyRename) {
    errno = ENOTSUP;
    return -1;
  }
  struct stat st {};
  if (fstatat(from.at, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode) && disk::Link(from.at, from.c_str(), to.at, to.c_str()) == 0)
    return disk::Unlink(from.at, from.c_str(), 0);
  if (errno == EEXIST) return -1;
  if (fstatat(to.at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return disk::Rename(from.at, from.c_str(), to.at, to.c_str());
}

// Whether the name holds the file `file` (a link never followed).
bool Holds(const WorkPath& where, const FileKey& file) {
  struct stat st {};
  return fstatat(where.at, where.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.dev &&
         st.st_ino == file.ino;
}

// A copy made for a move to another file system, put on disk (its data,
// then the name in its folder) before the source may go: a power loss after
// the source's deletion must find the copy whole. 0 or the sync's code.
DWORD CopyOnDisk(const WorkPath& copy) {
  const int file = openat(copy.at, copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return ErrnoToCode(errno, copy);
  const bool dataSynced = disk::SyncData(file) == 0;
  const int err = errno;
  close(file);
  if (!dataSynced) return WinErrorFromErrno(err);
  const std::size_t slash = copy.name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : copy.name.substr(0, slash);
  const int folder = openat(copy.at, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return WinErrorFromErrno(errno);
  const bool named = disk::SyncFile(folder) == 0;
  const int folderErr = errno;
  close(folder);
  return named ? ERROR_SUCCESS : WinErrorFromErrno(folderErr);
}

// A copy for a move to another file system, made so that a power loss at
// any moment leaves no copy or a whole one under the target's name, never
// one cut short: made unnamed in the target's folder (O_TMPFILE), written,
// its data put on disk, then linked in under the target's name (never
// replacing) and that name put on disk, all before the source may go.
// Where the file system makes no unnamed files, the copy is made under its
// name and put on disk the same way (a cut then may leave it short, and
// the take-back finds it so). 0, 80 when the name is taken, or the code.
// judge, when given, looks at the copy once it is whole and on disk, before
// its name is given where it is made unnamed: a code other than 0 is
// returned, and the copy is left unnamed or its name removed.
DWORD CopyForMove(const WorkPath& source, const WorkPath& target, struct stat* made,
                  const std::function<DWORD()>& judge = {}) {
  const std::size_t slash = target.name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.name.substr(0, slash);
  const std::string base = slash == std::string::npos ? target.name : target.name.substr(slash + 1);
  const Descriptor folder(openat(target.at, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return ErrnoToCode(errno, target);
  const Descriptor copy(disk::OpenUnnamed(folder.get(), O_WRONLY | O_CLOEXEC, 0600));
  if (copy.get() < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return WinErrorFromErrno(errno);
    DWORD code = CopyFileNative(source, target, true, made);
    if (code != ERROR_SUCCESS) return code;
    if ((code = CopyOnDisk(target)) == ERROR_SUCCESS && judge) code = judge();
    if (code != ERROR_SUCCESS) RemoveOwnFile(target, *made);
    return code;
  }
  OpenResult in = OpenFile(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (!in.file) return in.error;
  if (DWORD code = CopyBetween(in.file->fd(), copy.get())) return code;
  struct stat st {};
  if (fstat(in.file->fd(), &st) != 0) return WinErrorFromErrno(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(copy.get(), times);
  const bool given = geteuid() == 0 ? fchown(copy.get(), st.st_uid, st.st_gid) == 0 : st.st_uid == geteuid();
  if (fchmod(copy.get(), CopyMode(st.st_mode, given)) != 0 || disk::SyncData(copy.get()) != 0)
    return WinErrorFromErrno(errno);
  if (judge) {
    if (DWORD code = judge()) return code;
  }
  if (disk::Link(copy.get(), "", folder.get(), base.c_str(), AT_EMPTY_PATH) != 0) {
    int err = errno;
    if (err == ENOENT || err == EPERM || err == EINVAL) {
      // Without the privilege to link from a descriptor: through /proc.
      const std::string through = "/proc/self/fd/" + std::to_string(copy.get());
      err = disk::Link(AT_FDCWD, through.c_str(), folder.get(), base.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    if (err != 0) return WinErrorFromErrno(err);
  }
  if (fstat(copy.get(), made) != 0) made->st_mode = S_IFREG;
  if (disk::SyncFile(folder.get()) == 0) return ERROR_SUCCESS;
  const DWORD code = WinErrorFromErrno(errno);
  RemoveOwnFile(target, *made);
  return code;
}

// Removes the source of a move that copied or linked it, unless it names
// another file by now (a held name given to another file since it was
// checked: that file is not ours to remove).
DWORD RemoveMovedSource(DeleteCheck& guard, const WorkPath& from) {
  if (from.heldName && !Holds(from, from.heldFile)) return ERROR_SUCCESS;
  if (DWORD code = guard.Check(from)) return code;
  if (disk::Unlink(from.at, from.c_str(), 0) != 0) return ErrnoToCode(errno, from);
  return ERROR_SUCCESS;
}

DWORD MoveFiles(const WorkPath& from, const WorkPath& to, DWORD flags) {
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  struct stat sourceStat {};
  {
    DeleteCheck guard;
    if (fstatat(from.at, from.c_str(), &sourceStat, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToCode(errno, from);
    // Both ends of a move are held names like any other: only the claimed
    // file moves from one, and only the claimed file is replaced at one.
    if (DWORD code = HeldNameCheck(from, sourceStat.st_dev, sourceStat.st_ino)) return code;
    if (IsDevice(sourceStat.st_mode)) return ERROR_ACCESS_DENIED;
    if (DWORD code = guard.Check(from)) return code;
    struct stat targetStat {};
    if (replace && fstatat(to.at, to.c_str(), &targetStat, AT_SYMLINK_NOFOLLOW) == 0) {
      if (DWORD code = HeldNameCheck(to, targetStat.st_dev, targetStat.st_ino)) return code;
      // Windows replaces only files, and not read-only ones.
      if (S_ISDIR(targetStat.st_mode) || (S_ISREG(targetStat.st_mode) && IsReadOnlyMode(targetStat.st_mode)))
        return ERROR_ACCESS_DENIED;
      if (DWORD code = guard.Check(to)) return code;
    }
    // A claim's own file moves with its claim where the file system has no
    // rename that never replaces (RenameHeldByLink).
    const bool byLink = !replace && from.heldName && S_ISREG(sourceStat.st_mode);
    int rc = replace ? disk::Rename(from.at, from.c_str(), to.at, to.c_str()) : RenameNoReplace(from, to, byLink);
    if (byLink && rc != 0 && errno == ENOTSUP) {
      DWORD code = ERROR_SUCCESS;
      if (RenameHeldByLink(from, to, (flags & MOVEFILE_SOURCE_SHARED) != 0, code) == 0) return ERROR_SUCCESS;
      if (code != ERROR_SUCCESS) return code;
    }
    if (rc == 0) {
      // A held name given to another file between the check and the rename
      // moved that file: it goes back where it came from, never staying
      // under the target's name.
      if (!from.heldName || Holds(to, from.heldFile)) return ERROR_SUCCESS;
      RenameNoReplace(to, from);
      return ERROR_FILE_INVALID;
    }
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return replace ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;
    if (err == ENOENT) return ERROR_PATH_NOT_FOUND;  // the source exists: the target's folder does not
    if (err != EXDEV) return WinErrorFromErrno(err);
  }
  // Another file system: copy, then delete the source. When the source cannot
  // be deleted the copy is removed again, so the file is never in two places.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sourceStat.st_mode)) return ERROR_NOT_SAME_DEVICE;
  struct stat copy {};
  DWORD code = S_ISLNK(sourceStat.st_mode) ? CopyLinkNative(from, to, replace, &copy)
               : replace                    ? CopyFileNative(from, to, false, &copy)
                                            : CopyForMove(from, to, &copy);
  if (code == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  if (code != ERROR_SUCCESS) return code;
  if (replace && S_ISREG(copy.st_mode)) code = CopyOnDisk(to);
  if (code == ERROR_SUCCESS) {
    DeleteCheck guard;
    code = RemoveMovedSource(guard, from);
  }
  if (code != ERROR_SUCCESS) RemoveOwnFile(to, copy);
  return code;
}

// Links the claimed file in at target from the claim's descriptor (never
// replacing): the file published is the one the claim holds, whatever the
// held name holds by now. 0, 183 when target is taken, 17 across file
// systems, or the code of the failed link; 50 (ERROR_NOT_SUPPORTED) when
// the file cannot be linked from its descriptor here (neither the
// privilege to link a descriptor nor /proc to link it through).
DWORD LinkClaimedFile(int claimFd, const WorkPath& to) {
  if (disk::Link(claimFd, "", to.at, to.c_str(), AT_EMPTY_PATH) == 0) return ERROR_SUCCESS;
  int err = errno;
  if (err == ENOENT || err == EPERM || err == EINVAL) {
    // Without the privilege to link from a descriptor: through its /proc path.
    const std::string through = "/proc/self/fd/" + std::to_string(claimFd);
    if (disk::Link(AT_FDCWD, through.c_str(), to.at, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return ERROR_SUCCESS;
    err = errno;
    if (err == ENOENT || err == EPERM || err == EINVAL) return ERROR_NOT_SUPPORTED;
  }
  if (err == EEXIST) return ERROR_ALREADY_EXISTS;
  if (err == EXDEV) return ERROR_NOT_SAME_DEVICE;
  return WinErrorFromErrno(err);
}

// Publishes the claimed file of a held name at target: linked in from the
// claim's descriptor, then its held name removed only while it still holds
// the claimed file. Across file systems it is copied from what the held
// name opens as the claimed file. Where no descriptor can be linked, and
// for a name that is no held name, it moves as MoveFileW moves it (a held
// name renamed, then checked, and what is not the claimed file moved back).
DWORD PublishClaimed(const WorkPath& from, const WorkPath& to, bool& copied) {
  if (!from.heldName) return MoveFiles(from, to, MOVEFILE_COPY_ALLOWED);
  // Held bytes (HoldClaimedBytes) go out only as they were checked: a
  // writer who opened the file meanwhile waits for the lease, and its file
  // is not published.
  // A file not published for it is failed: its lease goes, so that it
  // can go to the error folder.
  const auto broken = [&](DWORD code) {
    ReleaseClaimedBytes(from.heldFile, from.heldFd);
    return code;
  };
  if (DWORD code = ClaimedBytesIntact(from.heldFile, from.heldFd, 1)) return broken(code);
  // While the lease still holds: what goes out is root's to write alone,
  // linked in or copied (a copy keeps its source's owner and mode).
  if (DWORD code = GiveClaimedBytesToRoot(from.heldFile, from.heldFd)) return broken(code);
  DWORD linked = ERROR_SUCCESS;
  {
    DeleteCheck guard;
    struct stat st {};
    if (fstatat(from.at, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToCode(errno, from);
    if (DWORD code = HeldNameCheck(from, st.st_dev, st.st_ino)) return code;
    if (DWORD code = guard.Check(from)) return code;
    linked = LinkClaimedFile(from.heldFd, to);
    if (linked == ERROR_SUCCESS) {
      struct stat made {};
      made.st_mode = S_IFREG;
      const FileKey linkedKey = LinkedClaimKey(from.heldFd, to, from.heldFile);
      made.st_dev = linkedKey.dev;
      made.st_ino = linkedKey.ino;
      // Checked above under the same guard; a name that cannot go takes
      // the new one back, so that the file is never in two places. Held
      // bytes are checked once more with the file linked in (its claimed
      // name and the new one): until the lease goes, nobody has written it.
      const bool named = Holds(from, from.heldFile);
      if (DWORD code = ClaimedBytesIntact(from.heldFile, from.heldFd, named ? 2 : 1)) {
        RemoveOwnFile(to, made);
        return broken(code);
      }
      if (!named || disk::Unlink(from.at, from.c_str()) == 0) {
        ReleaseClaimedBytes(from.heldFile, from.heldFd);
        return ERROR_SUCCESS;
      }
      const DWORD code = ErrnoToCode(errno, from);
      RemoveOwnFile(to, made);
      return code;
    }
  }
  if (linked == ERROR_NOT_SUPPORTED) {
    const DWORD code = MoveFiles(from, to, MOVEFILE_COPY_ALLOWED);
    if (code == ERROR_SUCCESS) ReleaseClaimedBytes(from.heldFile, from.heldFd);
    return code;
  }
  if (linked != ERROR_NOT_SAME_DEVICE) return linked == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : linked;
  // A copy that outlasted the lease (a writer's wait ends with the lease's
  // time) may hold what the writer wrote: it never gets the target's name,
  // where a user could take it or a power loss keep it.
  const auto intact = [&] {
    platform::PausePoint("claimed-copy-made");
    return ClaimedBytesIntact(from.heldFile, from.heldFd, 1);
  };
  struct stat copy {};
  DWORD code = CopyForMove(from, to, &copy, intact);
  if (code == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  if (code != ERROR_SUCCESS) return broken(code);
  {
    DeleteCheck guard;
    code = RemoveMovedSource(guard, from);
  }
  if (code != ERROR_SUCCESS) {
    RemoveOwnFile(to, copy);
  } else {
    ReleaseClaimedBytes(from.heldFile, from.heldFd);
    copied = true;
  }
  return code;
}

// The move, with the claim's held name handed on to the target.
DWORD MoveNative(const WorkPath& from, const WorkPath& to, DWORD flags) {
  const DWORD code = MoveFiles(from, to, flags);
  if (code == ERROR_SUCCESS) FollowHeldName(from.given, to.given);
  return code;
}

bool SeekTo(FileObject* file, LONGLONG distance, DWORD method, LONGLONG& position) {
  if (!file->seekable()) return Fail(ERROR_SEEK, false);
  LONGLONG base = 0;
  if (method == FILE_CURRENT) {
    const off_t current = lseek(file->fd(), 0, SEEK_CUR);
    if (current < 0) return Fail(WinErrorFromErrno(errno), false);
    base = current;
  } else if (method == FILE_END) {
    struct stat st {};
    if (fstat(file->fd(), &st) != 0) return Fail(WinErrorFromErrno(errno), false);
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    return Fail(ERROR_INVALID_PARAMETER, false);
  }
  LONGLONG target;
  if (__builtin_add_overflow(base, distance, &target)) return Fail(ERROR_INVALID_PARAMETER, false);
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, false);
  if (lseek(file->fd(), target, SEEK_SET) < 0) return Fail(WinErrorFromErrno(errno), false);
  position = target;
  return true;
}

// The file of a ReadFile or WriteFile call (access: kShareRead or
// kShareWrite), with *done cleared, once the call's arguments hold; null with
// the last error set when they do not.
FileObject* TransferFile(HANDLE file, const void* buffer, DWORD count, LPDWORD done, const void* overlapped,
                         unsigned access) {
  if (done != nullptr) *done = 0;
  FileObject* object = LookupFile(file);
  if (object == nullptr) return nullptr;
  if (overlapped != nullptr || (buffer == nullptr && count != 0)) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  if (!(object->access() & access)) return Fail(ERROR_ACCESS_DENIED, nullptr);
  return object;
}

}  // namespace
}  // namespace platform::files

using namespace platform::files;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  WorkPath path;
  if (DWORD code = WidePathToWork(fileName, path)) return Fail(code, INVALID_HANDLE_VALUE);
  OpenResult result = OpenFile(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
  if (!result.file) return Fail(result.error, INVALID_HANDLE_VALUE);
  HANDLE handle = platform::RegisterHandle(std::move(result.file));
  if (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
    SetLastError(result.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
  FileObject* object = TransferFile(file, buffer, toRead, read, overlapped, kShareRead);
  if (object == nullptr) return FALSE;
  char* bytes = static_cast<char*>(buffer);
  DWORD total = 0;
  while (total < toRead) {
    const ssize_t n = ::read(object->fd(), bytes + total, std::min<DWORD>(toRead - total, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read != nullptr) *read = total;
      return Fail(WinErrorFromErrno(errno), FALSE);
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
    if (!object->seekable()) break;  // a pipe delivers what it has, as on Windows
  }
  if (read != nullptr) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
  FileObject* object = TransferFile(file, buffer, toWrite, written, overlapped, kShareWrite);
  if (object == nullptr) return FALSE;
  std::size_t done = 0;
  const bool ok = WriteAll(object->fd(), static_cast<const char*>(buffer), toWrite, done);
  if (written != nullptr) *written = static_cast<DWORD>(done);
  if (!ok) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  if (!(object->access() & kShareWrite)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (platform::disk::SyncFile(object->fd()) != 0 && errno != EINVAL) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  if (!(object->access() & kShareWrite)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  const off_t position = lseek(object->fd(), 0, SEEK_CUR);
  if (position < 0 || platform::disk::Truncate(object->fd(), position) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return INVALID_SET_FILE_POINTER;
  const LONGLONG move = distanceHigh != nullptr
                            ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                    static_cast<DWORD>(distance))
                            : static_cast<LONGLONG>(distance);
  if (distanceHigh == nullptr) {
    // A position that a 32-bit result cannot carry fails before moving.
    LONGLONG probe = 0;
    const off_t current = lseek(object->fd(), 0, SEEK_CUR);
    struct stat st {};
    if (method == FILE_CURRENT && current >= 0) probe = current + move;
    if (method == FILE_END && fstat(object->fd(), &st) == 0) probe = st.st_size + move;
    if (method == FILE_BEGIN) probe = move;
    if (probe >= static_cast<LONGLONG>(INVALID_SET_FILE_POINTER))
      return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  LONGLONG position = 0;
  if (!SeekTo(object, move, method, position)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(position) >> 32);
  const DWORD low = static_cast<DWORD>(position & 0xFFFFFFFF);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  LONGLONG position = 0;
  if (!SeekTo(object, distance.QuadPart, method, position)) return FALSE;
  if (newPosition != nullptr) newPosition->QuadPart = position;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  const auto value = static_cast<ULONGLONG>(size.QuadPart);
  if (sizeHigh == nullptr) {
    // Windows would return the low 32 bits and let callers read a 5 GiB file
    // as 1 GiB; a size that does not fit is reported as a failure instead.
    if (value >= INVALID_FILE_SIZE) return Fail(ERROR_ARITHMETIC_OVERFLOW, INVALID_FILE_SIZE);
    return static_cast<DWORD>(value);
  }
  *sizeHigh = static_cast<DWORD>(value >> 32);
  const DWORD low = static_cast<DWORD>(value & 0xFFFFFFFF);
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  struct stat st {};
  if (fstat(object->fd(), &st) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_INVALID_FUNCTION, FALSE);
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  FileFacts facts;
  if (!StatFacts(object->fd(), "", AT_EMPTY_PATH, facts)) return Fail(WinErrorFromErrno(errno), FALSE);
  if (creation != nullptr) *creation = facts.creation;
  if (lastAccess != nullptr) *lastAccess = facts.lastAccess;
  if (lastWrite != nullptr) *lastWrite = facts.lastWrite;
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  (void)creation;  // Linux keeps no settable creation time
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  // A null time, a zero time and 0xFFFFFFFF:0xFFFFFFFF leave the time as it is.
  auto toTimespec = [](const FILETIME* time) {
    if (time == nullptr || platform::FileTimeTicks(*time) == 0 || platform::FileTimeTicks(*time) == ~0ULL) {
      struct timespec omit {0, UTIME_OMIT};
      return omit;
    }
    return platform::TimespecFromFileTime(*time);
  };
  const struct timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
  if (futimens(object->fd(), times) != 0) {
    // A handle opened for attributes only holds a path descriptor.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", object->fd());
    if (errno != EBADF || utimensat(AT_FDCWD, path, times, 0) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  }
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  FileFacts facts;
  if (!StatFacts(object->fd(), "", AT_EMPTY_PATH, facts)) return Fail(WinErrorFromErrno(errno), FALSE);
  info->dwFileAttributes = AttributesFromMode(facts.mode, LastComponent(object->path()));
  info->ftCreationTime = facts.creation;
  info->ftLastAccessTime = facts.lastAccess;
  info->ftLastWriteTime = facts.lastWrite;
  info->dwVolumeSerialNumber = static_cast<DWORD>(facts.dev);
  info->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFF);
  info->nNumberOfLinks = facts.nlink;
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<std::uint64_t>(facts.ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(facts.ino & 0xFFFFFFFF);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  WorkPath from, to;
  if (DWORD code = WidePathToWork(existing, from)) return Fail(code, FALSE);
  if (DWORD code = WidePathToWork(target, to)) return Fail(code, FALSE);
  if (from.empty() || to.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (DWORD code = MoveNative(from, to, flags)) return Fail(code, FALSE);
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) { return MoveFileExW(existing, target, MOVEFILE_COPY_ALLOWED); }

BOOL platform::PublishClaimedFile(LPCWSTR claimedName, LPCWSTR target) {
  WorkPath from, to;
  if (DWORD code = WidePathToWork(claimedName, from)) return Fail(code, FALSE);
  if (DWORD code = WidePathToWork(target, to)) return Fail(code, FALSE);
  if (from.empty() || to.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  bool copied = false;
  if (DWORD code = PublishClaimed(from, to, copied)) return Fail(code, FALSE);
  // A copy is not the claimed file: the held name ends with the file it
  // named, and the copy's name is an ordinary one.
  if (copied)
    DropHeldName(from.given);
  else
    FollowHeldName(from.given, to.given);
  return TRUE;
}

BOOL platform::LinkClaimedFileAt(LPCWSTR claimedName, LPCWSTR target) {
  WorkPath from, to;
  if (DWORD code = WidePathToWork(claimedName, from)) return Fail(code, FALSE);
  if (DWORD code = WidePathToWork(target, to)) return Fail(code, FALSE);
  if (from.empty() || to.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (!from.heldName) return Fail(ERROR_INVALID_HANDLE, FALSE);
  DWORD code = LinkClaimedFile(from.heldFd, to);
  if (code == ERROR_NOT_SUPPORTED) {
    // No descriptor can be linked here: by the held name, while it still
    // holds the claimed file.
    struct stat st {};
    if (fstatat(from.at, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoToCode(errno, from), FALSE);
    if ((code = HeldNameCheck(from, st.st_dev, st.st_ino)) != ERROR_SUCCESS) return Fail(code, FALSE);
    code = disk::Link(from.at, from.c_str(), to.at, to.c_str()) == 0 ? ERROR_SUCCESS
           : errno == EEXIST                                     ? ERROR_ALREADY_EXISTS
                                                                 : ErrnoToCode(errno, to);
  }
  if (code != ERROR_SUCCESS) return Fail(code, FALSE);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  WorkPath from, to;
  if (DWORD code = WidePathToWork(existing, from)) return Fail(code, FALSE);
  if (DWORD code = WidePathToWork(target, to)) return Fail(code, FALSE);
  if (DWORD code = CopyFileNative(from, to, failIfExists != FALSE)) return Fail(code, FALSE);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  WorkPath path;
  if (DWORD code = WidePathToWork(fileName, path)) return Fail(code, FALSE);
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (DWORD code = DeleteNative(path)) return Fail(code, FALSE);
  return TRUE;
}

HANDLE platform::CreatePrivateFile(LPCWSTR path) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) return Fail(code, INVALID_HANDLE_VALUE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  IgnoreFileSizeSignal();
  const int fd = disk::Open(work.at, work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToCode(errno, work), INVALID_HANDLE_VALUE);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const DWORD code = WinErrorFromErrno(errno);
    close(fd);
    disk::Unlink(work.at, work.c_str(), 0);
    return Fail(code, INVALID_HANDLE_VALUE);
  }
  return platform::RegisterHandle(
      std::make_unique<FileObject>(fd, FileKey{st.st_dev, st.st_ino}, kShareWrite, true, work.given));
}

BOOL platform::SetOpenFilePermissions(HANDLE file, DWORD permissions) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((permissions & ~07777u) != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (fchmod(object->fd(), static_cast<mode_t>(permissions)) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

BOOL platform::GetOpenFileIdentity(HANDLE file, FileIdentity* identity) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!DescriptorIdentity(object->fd(), *identity)) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

BOOL platform::IsOwnRegularFile(HANDLE file) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
  struct stat st {};
  if (fstat(object->fd(), &st) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

BOOL platform::IsOpenFileAt(HANDLE file, LPCWSTR path, ULONGLONG* size) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  struct stat st {};
  if (fstatat(work.at, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoToCode(errno, work), FALSE);
  // While the handle is open its file's index number cannot be given to
  // another file, so the device and index numbers name it alone.
  const bool same = st.st_dev == object->key().dev && st.st_ino == object->key().ino;
  const bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
  const bool writable = !IsReadOnlyMode(st.st_mode);
  if (!same || !ours || !writable) return Fail(ERROR_SUCCESS, FALSE);
  if (size != nullptr) *size = static_cast<ULONGLONG>(st.st_size);
  return TRUE;
}

BOOL platform::FlushOpenFileData(HANDLE file) {
  FileObject* object = LookupFile(file);
  if (object == nullptr) return FALSE;
  if (!(object->access() & kShareWrite)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (platform::disk::SyncData(object->fd()) != 0) return Fail(WinErrorFromErrno(errno), FALSE);
  return TRUE;
}

BOOL platform::RenamePrivateFile(LPCWSTR existing, LPCWSTR target, const FileIdentity* expected) {
  WorkPath from, to;
  if (DWORD code = WidePathToWork(existing, from)) return Fail(code, FALSE);
  if (DWORD code = WidePathToWork(target, to)) return Fail(code, FALSE);
  if (from.empty() || to.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  // The source is looked at first, as MoveFileW looks at it: a source that
  // is gone is 2 or 3 by its own folder, and a rename that then finds no
  // path is the target's folder gone (3).
  FileIdentity now;
  if (!GetFileIdentityAt(existing, &now)) return FALSE;
  if (expected != nullptr && !now.SameFile(*expected)) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
  if (RenameNoReplace(from, to) == 0) return TRUE;
  const int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS, FALSE);
  if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE, FALSE);
  if (err == ENOENT) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  return Fail(WinErrorFromErrno(err), FALSE);
}

DWORD platform::GetFilePermissions(LPCWSTR path) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) return Fail(code, 0xFFFFFFFFu);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, 0xFFFFFFFFu);
  struct stat st {};
  // A claim's name: the claimed file's own bits, whatever the name holds now.
  if (work.heldName ? fstat(work.heldFd, &st) != 0 : fstatat(work.at, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(ErrnoToCode(errno, work), 0xFFFFFFFFu);
  return static_cast<DWORD>(st.st_mode & 07777);
}

BOOL platform::SetFilePermissions(LPCWSTR path, DWORD permissions) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if ((permissions & ~07777u) != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const int fd = openat(work.at, work.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoToCode(errno, work), FALSE);
  struct stat st {};
  DWORD code = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0)
    code = WinErrorFromErrno(errno);
  else if (!S_ISREG(st.st_mode))
    code = ERROR_ACCESS_DENIED;
  else if (fchmod(fd, static_cast<mode_t>(permissions)) != 0)
    code = WinErrorFromErrno(errno);
  close(fd);
  if (code != ERROR_SUCCESS) return Fail(code, FALSE);
  return TRUE;
}

BOOL platform::SetFolderPermissions(LPCWSTR path, DWORD permissions) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if ((permissions & ~07777u) != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const int fd = openat(work.at, work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOTDIR ? ERROR_DIRECTORY : ErrnoToCode(errno, work), FALSE);
  const DWORD code = fchmod(fd, static_cast<mode_t>(permissions)) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  close(fd);
  if (code != ERROR_SUCCESS) return Fail(code, FALSE);
  return TRUE;
}

std::FILE* platform::CreateNewFileStream(const char* nativePath) {
  if (nativePath == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  IgnoreFileSizeSignal();
  WorkPath path;
  if (DWORD code = ResolveHeld(nativePath, path)) {
    errno = code == ERROR_CANT_RESOLVE_FILENAME ? ELOOP : ENOENT;
    return nullptr;
  }
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const int fd = disk::Open(path.at, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int err = errno;
    close(fd);
    disk::Unlink(path.at, path.c_str(), 0);
    errno = err;
  }
  return stream;
}

DWORD platform::DefaultFilePermissions() {
  // Read rather than set and restored: umask() would change the mask for
  // every thread while it is being read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::fopen("/proc/self/status", "re"), &std::fclose);
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status.get()) != nullptr) {
    unsigned mask = 0;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) return 0666u & ~mask;
  }
  return 0600;  // unknown: never more than the owner
}

long long platform::ReadStreamAt(std::FILE* stream, void* to, std::size_t size, std::uint64_t at) {
  auto* out = static_cast<char*>(to);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fileno(stream), out + done, size - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

long long platform::WriteStreamAt(std::FILE* stream, const void* from, std::size_t size, std::uint64_t at) {
  const auto* in = static_cast<const char*>(from);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = pwrite(fileno(stream), in + done, size - done, static_cast<off_t>(at + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<long long>(done);
}

std::FILE* platform::CreateTemporaryFileStream() {
  std::vector<wchar_t> folder(GetTempPathW(0, nullptr) + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  std::string native;
  if (length == 0 || length >= folder.size() || WidePathToNative(folder.data(), native) != ERROR_SUCCESS) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  IgnoreFileSizeSignal();
  int fd = open(native.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a unique name, gone at once.
    std::string name = native + "qelm-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}
