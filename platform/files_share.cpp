// Share modes between handles, with Windows rules.
//
// Inside one process a table keyed by (device, inode) holds the access and
// share bits of every open handle; a new open is checked against all of them.
//
// Between our processes each process keeps one descriptor per open file on
// the file's companion (the "lock descriptor", files_share_locks.cpp: a file
// only our processes can open, so that no other user's lock stands for a
// share mode; the description its claims on the file use too) and announces
// the union of its handles with open-file-description read locks on single
// bytes of it, let go when its last handle closes:
//
//   kLockBase + 0, 1, 2   some handle here has read, write, delete access
//   kLockBase + 3, 4, 5   some handle here denies read, write, delete sharing
//
// A new open first adds its own bytes, then asks (F_OFD_GETLK with a write
// lock) whether any other open file description holds the bytes it conflicts
// with. Because each side announces before it looks, two processes racing for
// conflicting opens cannot both succeed (both may fail; the caller retries as
// on any sharing violation). Read locks never conflict with one another, so
// announcing never blocks, and lock descriptors of one process never see
// their own bytes.
//
// An exclusive open (share 0 with data access) must also fail while any other
// program holds the file open. It takes a write lease for a moment: the kernel
// grants one only when no other descriptor on the machine has the file open
// for reading or writing. A file this process has claimed is different: it is
// held back only for a program that may still be writing it, never for one
// that only reads it (any user who may read a file could otherwise hold back
// the work on it for as long as it liked). Its claim's read-only descriptor
// takes a read lease for a moment, which the kernel grants only when no
// descriptor on the machine has the file open for writing (a write lock needs
// such a descriptor too; a lease another program holds refuses the claim's own
// open). Leases are granted to the file's owner and to root; for other files
// the open falls back to looking through /proc/<pid>/fd of the processes we
// may inspect. A lease break during that moment would send a signal; the
// descriptor's signal is set to SIGURG, which is ignored by default, so a
// racing opener cannot kill us.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/kill_points.h"

namespace platform::files {
namespace {

constexpr off_t kLockBase = static_cast<off_t>(1) << 62;

struct OpenRecord {
  std::uint64_t id;
  unsigned access;
  unsigned share;
};

struct InodeEntry {
  std::vector<OpenRecord> opens;
  int lockFd = -1;
  unsigned held = 0;  // lock bytes held through lockFd, bit i = kLockBase + i
};

std::mutex& TableLock() {
  static std::mutex* lock = new std::mutex;  // lives as long as the process
  return *lock;
}

// The process's share-mode registry: its handles by file, and the
// companions that announce them and its claims to our other processes.
struct ShareRegistry {
  std::map<FileKey, InodeEntry> table;  // under TableLock
  ShareCompanions companions;           // under a lock of its own
};

ShareRegistry& Registry() {
  static auto* registry = new ShareRegistry;  // lives as long as the process
  return *registry;
}

std::map<FileKey, InodeEntry>& InodeTable() { return Registry().table; }
ShareCompanions& Companions() { return Registry().companions; }

std::atomic<std::uint64_t> g_nextOpenId{1};

// The byte of a claim lock: past the share-mode bytes, so that a claim and
// the share modes never meet.
constexpr off_t kClaimByte = kLockBase + 8;

// Descriptors of the claims this process holds, by file (under TableLock).
std::map<FileKey, std::vector<int>>& ClaimDescriptors() {
  static auto* claims = new std::map<FileKey, std::vector<int>>;
  return *claims;
}

int ClaimDescriptorOf(const FileKey& key) {
  auto& claims = ClaimDescriptors();
  auto it = claims.find(key);
  return it == claims.end() || it->second.empty() ? -1 : it->second.front();
}

unsigned AnnouncedBytes(unsigned access, unsigned share) {
  if (access == 0) return 0;
  return access | ((~share & 7u) << 3);
}

// Lets go of every share-mode byte of the entry, on a companion that other
// handles or a claim of this process may keep open.
void DropHeld(InodeEntry& entry) {
  if (entry.lockFd >= 0 && entry.held != 0) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase;
    fl.l_len = 6;
    fcntl(entry.lockFd, F_OFD_SETLK, &fl);
  }
  entry.held = 0;
}

bool SetLockByte(int fd, int index, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + index;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open file description holds a lock on some byte from
// kLockBase + first to kLockBase + last.
bool RangeHeldElsewhere(int fd, int first, int last) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + first;
  fl.l_len = last - first + 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool ByteHeldElsewhere(int fd, int index) { return RangeHeldElsewhere(fd, index, index); }

// A description of a file's companion to ask about the locks of our other
// processes: the process's own while a handle or claim keeps it (which
// never meets the process's own locks, all of them in the table), else one
// opened for the look alone.
class CompanionLook {
 public:
  explicit CompanionLook(const FileKey& key);
  ~CompanionLook();
  CompanionLook(const CompanionLook&) = delete;
  CompanionLook& operator=(const CompanionLook&) = delete;
  int get() const { return held_ >= 0 ? held_ : own_.get(); }

 private:
  FileKey key_;
  int held_;
  Descriptor own_;
};

CompanionLook::CompanionLook(const FileKey& key)
    : key_(key), held_(Companions().OpenIfHeld(key)), own_(held_ < 0 ? Companions().Peek(key) : -1) {}

CompanionLook::~CompanionLook() { Companions().Close(key_, held_); }

// Brings the lock bytes of an entry to `wanted`. Returns FALSE when a lock
// could not be taken (file system without locks): the entry then announces
// nothing, and only this process's table protects its handles.
bool ApplyHeld(InodeEntry& entry, unsigned wanted) {
  if (entry.lockFd < 0) return false;
  for (int i = 0; i < 6; ++i) {
    const unsigned bit = 1u << i;
    if ((wanted & bit) && !(entry.held & bit)) {
      if (!SetLockByte(entry.lockFd, i, F_RDLCK)) return false;
      entry.held |= bit;
    } else if (!(wanted & bit) && (entry.held & bit)) {
      SetLockByte(entry.lockFd, i, F_UNLCK);
      entry.held &= ~bit;
    }
  }
  return true;
}

unsigned UnionOfOpens(const InodeEntry& entry) {
  unsigned bytes = 0;
  for (const OpenRecord& open : entry.opens) bytes |= AnnouncedBytes(open.access, open.share);
  return bytes;
}

bool ConflictsInProcess(const InodeEntry& entry, unsigned access, unsigned share) {
  if (access == 0) return false;
  for (const OpenRecord& open : entry.opens) {
    if (open.access == 0) continue;
    if ((access & ~open.share) || (open.access & ~share)) return true;
  }
  return false;
}

bool ConflictsAcrossProcesses(int lockFd, unsigned access, unsigned share) {
  unsigned asked = 0;  // bit i: kLockBase + i held elsewhere conflicts
  for (int b = 0; b < 3; ++b) {
    if (access & (1u << b)) asked |= 1u << (3 + b);
    if (!(share & (1u << b))) asked |= 1u << b;
  }
  if (asked == 0) return false;
  // One question over the bytes' span answers the usual case, where none of
  // them is held; each byte is asked alone only when some byte there is.
  const int first = std::countr_zero(asked);
  const int last = std::bit_width(asked) - 1;
  if (!RangeHeldElsewhere(lockFd, first, last)) return false;
  for (int i = first; i <= last; ++i)
    if ((asked & (1u << i)) && ByteHeldElsewhere(lockFd, i)) return true;
  return false;
}

// Pipes and devices get no lock descriptor, as they never did.
int OpenLockDescriptor(mode_t mode, const FileKey& key) {
  if (!(S_ISREG(mode) || S_ISDIR(mode))) return -1;
  return Companions().Open(key);
}

#if defined(QELM_TEST_HOOKS)
// Test hook, only in the tests' build: QELM_TEST_NO_LEASE names a file. Every
// lease is then refused as to a user who may not take one (not the file's
// owner, not root), so the tests, which run as root, reach the look through
// /proc; each look appends a line to the named file, so a test can count them.
const char* NoLeaseHook() {
  const char* file = std::getenv("QELM_TEST_NO_LEASE");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

void CountLookForTests() {
  const char* file = NoLeaseHook();
  if (file == nullptr) return;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, "look\n", 5);
  close(fd);
}
#else
// A build to install has no hook: leases are asked for as they are.
constexpr const char* NoLeaseHook() { return nullptr; }
void CountLookForTests() {}
#endif

// A write lease on fd for a moment: granted only when no other descriptor
// on the machine has the file open. 1 granted, 0 refused for another opener,
// -1 refused for another reason (not the owner, no lease support).
int TryWriteLease(int fd) {
  if (NoLeaseHook() != nullptr) return -1;
  fcntl(fd, F_SETSIG, SIGURG);
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return 1;
  }
  return errno == EAGAIN || errno == EBUSY ? 0 : -1;
}

// Claimed files that a look through /proc found open for writing by nobody
// else, where no lease could answer (under TableLock): looked through once
// per claim, not once per check, since every process's descriptors cost a
// call each.
std::set<FileKey>& ScannedClaims() {
  static auto* scanned = new std::set<FileKey>;
  return *scanned;
}

// Claimed files whose bytes are held by a read lease (HoldClaimedBytes),
// under HeldBytesLock: a lock of its own, taken after TableLock where both
// are held (publishing asks under a DeleteCheck).
std::mutex& HeldBytesLock() {
  static std::mutex* lock = new std::mutex;  // lives as long as the process
  return *lock;
}
std::set<FileKey>& HeldBytes() {
  static auto* held = new std::set<FileKey>;
  return *held;
}

// A read lease on the claim's read-only descriptor claimFd for a moment:
// granted only when no descriptor on the machine has the file open for
// writing. 1 granted, 0 refused for a writer, -1 refused for another reason
// (not the owner, no lease support, a descriptor opened as a path only).
// The lease that holds the claimed bytes (HoldClaimedBytes) answers by
// itself, and is never let go here: a writer's open breaks it.
int TryClaimReadLease(int claimFd, const FileKey& key) {
  if (NoLeaseHook() != nullptr) return -1;
  {
    std::lock_guard guard(HeldBytesLock());
    if (HeldBytes().count(key) != 0) return fcntl(claimFd, F_GETLEASE) == F_RDLCK ? 1 : 0;
  }
  fcntl(claimFd, F_SETSIG, SIGURG);
  if (fcntl(claimFd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(claimFd, F_SETLEASE, F_UNLCK);
    return 1;
  }
  return errno == EAGAIN || errno == EBUSY ? 0 : -1;
}

// OpenedForWritingElsewhere for a claimed file, at most once while it is
// claimed unless it finds a writer.
bool WrittenElsewhereOncePerClaim(const FileKey& key, int ownFd, int otherOwnFd) {
  if (ScannedClaims().count(key) != 0) return false;
  if (OpenedForWritingElsewhere(key, ownFd, otherOwnFd)) return true;
  ScannedClaims().insert(key);
  return false;
}

// TRUE when some other descriptor anywhere has the regular file open, or,
// for a file this process has claimed, open for writing. A claim keeps a
// descriptor open, which a lease taken through fd cannot tell from another
// program's: the answer asked through the claim before fd was opened stands
// then, and where there is none the open descriptors are looked through
// (once per claim).
bool HeldOpenByAnyOther(int fd, const FileKey& key, const ClaimAnswer& asked) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int claimFd = ClaimDescriptorOf(key);
  if (claimFd < 0) {
    const int lease = TryWriteLease(fd);
    if (lease >= 0) return lease == 0;
    return OpenedElsewhere(key, fd);
  }
  if (asked.held >= 0 && !(asked.key < key) && !(key < asked.key)) return asked.held == 1;
  return WrittenElsewhereOncePerClaim(key, fd, claimFd);
}

// A claim is a read lock on the claim byte that no other open file
// description holds. A write lock would need a descriptor open for writing,
// which would make the claimed file look as if a producer were still writing
// it. Each side announces before it looks, so two racing claimers cannot
// both win (both may lose; the file is then claimed in a later cycle).
bool TakeClaimByte(int fd) {
  constexpr int kClaimIndex = static_cast<int>(kClaimByte - kLockBase);
  if (!SetLockByte(fd, kClaimIndex, F_RDLCK)) return false;
  // A look that fails counts as a lost claim, never as a won one.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kClaimByte;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK) return true;
  SetLockByte(fd, kClaimIndex, F_UNLCK);
  return false;
}

// The claim byte of fd let go (its open file description's lock).
void DropClaimByte(int fd) { SetLockByte(fd, static_cast<int>(kClaimByte - kLockBase), F_UNLCK); }

class ClaimObject;

// The claims of this process by their descriptors (under TableLock).
std::map<int, ClaimObject*>& ClaimObjects() {
  static auto* objects = new std::map<int, ClaimObject*>;
  return *objects;
}

class ClaimObject : public KernelObject {
 public:
  // companion: where the claim byte is held (the companion of key, taken
  // with ShareCompanions::Claim), or -1 when it is held on fd.
  ClaimObject(int fd, int companion, FileKey key)
      : fd_(fd), companion_(companion), companionKey_(key), key_(key) {
    std::lock_guard guard(TableLock());
    ClaimDescriptors()[key_].push_back(fd_);
    ClaimObjects()[fd_] = this;
  }
  ~ClaimObject() override {
    DropHeldNamesOf(fd_);
    {
      std::lock_guard guard(TableLock());
      ClaimObjects().erase(fd_);
      auto& claims = ClaimDescriptors();
      auto it = claims.find(key_);
      if (it != claims.end()) {
        std::erase(it->second, fd_);
        if (it->second.empty()) {
          claims.erase(it);
          ScannedClaims().erase(key_);
          std::lock_guard bytes(HeldBytesLock());
          HeldBytes().erase(key_);
        }
      }
    }
    // The claim's lock goes while the descriptor still keeps the file's
    // index number from being given to a new file: a file made in the
    // meantime under the same number would otherwise meet this lock on its
    // companion and be taken for claimed by another process. The companion
    // may stay open for the process's handles on the file: the byte is let
    // go by itself.
    if (companion_ >= 0) {
      DropClaimByte(companion_);
      Companions().EndClaim(companionKey_);
      Companions().Close(companionKey_, companion_);
    }
    close(fd_);
  }
  int fd() const { return fd_; }
  const FileKey& key() const { return key_; }
  // The claim's descriptor now holds the file known as key (under
  // TableLock).
  void Rekey(const FileKey& key) {
    auto& claims = ClaimDescriptors();
    if (auto it = claims.find(key_); it != claims.end()) {
      std::erase(it->second, fd_);
      if (it->second.empty()) claims.erase(it);
    }
    ScannedClaims().erase(key_);
    key_ = key;
    claims[key_].push_back(fd_);
  }

 private:
  int fd_;
  int companion_;
  FileKey companionKey_;  // the file the claim was taken on, whatever it is known as later
  FileKey key_;
};

// The names of the file behind fd as the file system counts them now: a
// FUSE or network file system is asked afresh, never answered from the
// attributes it cached (a link made under another name, or by another
// host, leaves them stale for as long as the mount keeps them). False with
// errno set.
bool FreshLinkCount(int fd, nlink_t& out) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &sx) != 0) return false;
  out = sx.stx_nlink;
  return true;
}

constexpr long kFuseMagic = 0x65735546;
constexpr long kNfsMagic = 0x6969;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool IsFuse(int fd) {
  struct statfs sf {};
  return fstatfs(fd, &sf) == 0 && static_cast<long>(sf.f_type) == kFuseMagic;
}

// Whether the FUSE mount of the file behind fd lets in no user of this host
// but the one who mounted it (this process's: it reached the file): the
// kernel refuses every other user's process unless the mount allows other
// users, which it shows among the file system's options in the mount table.
bool FuseMountPrivate(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const std::unique_ptr<FILE, int (*)(FILE*)> table(fopen("/proc/self/mountinfo", "re"), fclose);
  if (!table) return false;
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  bool found = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  // A line: id, parent, major:minor, root, mount point, options, optional
  // fields, "-", type, source, the file system's options (every field's
  // spaces escaped).
  while (getline(&line, &capacity, table.get()) > 0) {
    const std::string text(line);
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    const std::size_t third = second == std::string::npos ? second : text.find(' ', second + 1);
    if (third == std::string::npos || text.compare(second + 1, third - second - 1, device) != 0) continue;
    const std::size_t dash = text.find(" - ");
    const std::size_t source = dash == std::string::npos ? dash : text.find(' ', dash + 3);
    const std::size_t options = source == std::string::npos ? source : text.find(' ', source + 1);
    if (options == std::string::npos) return false;
    const std::size_t end = text.find_first_of(" \n", options + 1);
    const std::string fields = "," + text.substr(options + 1, end - options - 1) + ",";
    if (fields.find(",allow_other,") != std::string::npos) {
      found = false;
      break;
    }
    found = true;
  }
  free(line);
  return found;
}

// Whether `now` (the file at the new name, open as newFd) is the claimed
// file `was` (the claim's descriptor), as MoveClaimToName describes: 0 or
// 1006. The mount is asked through the new name: a FUSE file system is
// asked about an open file by the name it was opened under, which another
// host or a cleaner may have removed meanwhile. An old name gone since the
// link leaves the new name known by its size, times, mode and owner alone;
// the removal that follows finds it gone and settles the move.
DWORD ClaimedFileAt(const WorkPath& from, int newFd, const struct stat& was, const struct stat& now) {
  if (was.st_dev == now.st_dev && was.st_ino == now.st_ino) return ERROR_SUCCESS;
  struct statfs sf {};
  if (was.st_dev != now.st_dev || fstatfs(newFd, &sf) != 0 || static_cast<long>(sf.f_type) != kFuseMagic)
    return ERROR_FILE_INVALID;
  struct stat old {};
  if (FreshStatAt(from.at, from.c_str(), AT_SYMLINK_NOFOLLOW, old) ? old.st_ino != was.st_ino : errno != ENOENT)
    return ERROR_FILE_INVALID;
  return S_ISREG(now.st_mode) && now.st_mode == was.st_mode && now.st_uid == was.st_uid &&
                 now.st_gid == was.st_gid && now.st_size == was.st_size && SameTime(now.st_mtim, was.st_mtim)
             ? ERROR_SUCCESS
             : ERROR_FILE_INVALID;
}

}  // namespace

bool HidesDeletedOpenFiles(int fd) {
  struct statfs sf {};
  if (fstatfs(fd, &sf) != 0) return false;
  const long type = static_cast<long>(sf.f_type);
  return type == kFuseMagic || type == kNfsMagic;
}

DWORD MoveClaimToName(const WorkPath& from, const WorkPath& to) {
  const int claimFd = from.heldFd;
  const Descriptor fresh(openat(to.at, to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fresh.get() < 0) return ErrnoToCode(errno, to);
  // Asked past the attribute cache: a FUSE mount that has not yet seen
  // another host put a file of its own under the name would still answer
  // with the claimed file's attributes for it.
  struct stat was {}, now {};
  if (!FreshStatAt(claimFd, "", AT_EMPTY_PATH, was) || !FreshStatAt(fresh.get(), "", AT_EMPTY_PATH, now))
    return WinErrorFromErrno(errno);
  // (A test stands here to make another host's move of the same file.)
  platform::PausePoint("held-name-described");
  if (DWORD code = ClaimedFileAt(from, fresh.get(), was, now)) return code;
  const auto object = ClaimObjects().find(claimFd);
  if (object == ClaimObjects().end()) return ERROR_INVALID_HANDLE;
  // Two read locks of one process's descriptions would each find the
  // other: the old one goes first, and comes back if the new one fails.
  DropClaimByte(claimFd);
  if (!TakeClaimByte(fresh.get())) {
    TakeClaimByte(claimFd);
    return ERROR_LOCK_VIOLATION;
  }
  // In the claim's own number at once: the old description (the file open
  // by its old name) closes with it.
  if (dup3(fresh.get(), claimFd, O_CLOEXEC) < 0) {
    const int err = errno;
    DropClaimByte(fresh.get());
    TakeClaimByte(claimFd);
    return WinErrorFromErrno(err);
  }
  const FileKey key{now.st_dev, now.st_ino};
  object->second->Rekey(key);
  RekeyHeldNamesOf(claimFd, key);
  return ERROR_SUCCESS;
}

void LetGoOfClaimedOpen(const WorkPath& path) {
  if (!path.heldName || path.heldFd < 0 || !HidesDeletedOpenFiles(path.heldFd)) return;
  const std::string through = "/proc/self/fd/" + std::to_string(path.heldFd);
  const Descriptor asPath(open(through.c_str(), O_PATH | O_CLOEXEC));
  if (asPath.get() < 0) return;
  dup3(asPath.get(), path.heldFd, O_CLOEXEC);
}

namespace {

// Which descriptors a look through /proc counts: every one that holds the
// file open, or only those open for writing.
enum class Openers { kAny, kWriters };

// The open flags of a descriptor, from /proc/<pid>/fdinfo/<n>; -1 when they
// cannot be read.
long DescriptorFlags(const std::string& fdinfo) {
  FILE* f = std::fopen(fdinfo.c_str(), "r");
  if (f == nullptr) return -1;
  char line[128];
  long flags = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "flags:", 6) == 0) {
      flags = static_cast<long>(std::strtoul(line + 6, nullptr, 8));
      break;
    }
  }
  std::fclose(f);
  return flags;
}

// A descriptor opened only as a path holds nothing; one whose flags cannot
// be read counts, which is the safe answer.
bool Counts(long flags, Openers which) {
  if (flags < 0) return true;
  if (flags & O_PATH) return false;
  return which == Openers::kAny || (flags & O_ACCMODE) != O_RDONLY;
}

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// TRUE when a descriptor of the processes we may inspect holds the file as
// `which` asks. In this process, ownFd and otherOwnFd are left out, or every
// descriptor when ownFd is -1 (its writers are in the table).
bool LookThroughProc(const FileKey& key, Openers which, int ownFd, int otherOwnFd) {
  CountLookForTests();
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!IsNumber(process->d_name)) continue;
    const bool isSelf = std::atol(process->d_name) == self;
    if (isSelf && ownFd < 0) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    const int listingFd = dirfd(fds);
    while (struct dirent* entry = readdir(fds)) {
      if (!IsNumber(entry->d_name)) continue;
      const int number = std::atoi(entry->d_name);
      if (isSelf && (number == ownFd || number == otherOwnFd || number == listingFd)) continue;
      struct stat st {};
      if (fstatat(listingFd, entry->d_name, &st, 0) != 0) continue;
      if (st.st_dev != key.dev || st.st_ino != key.ino) continue;
      if (!Counts(DescriptorFlags(base + "/fdinfo/" + entry->d_name), which)) continue;
      found = true;
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// TRUE when a descriptor of another process has the regular file open for
// writing. Needs a read-only descriptor. Where no lease answers (not the
// file's owner), the processes we may inspect are looked through.
bool OpenForWritingAnywhere(int readOnlyFd, const FileKey& key) {
  if (NoLeaseHook() == nullptr) {
    fcntl(readOnlyFd, F_SETSIG, SIGURG);
    if (fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) == 0) {
      fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
  }
  return LookThroughProc(key, Openers::kWriters, -1, -1);
}

}  // namespace

unsigned AccessBits(DWORD desiredAccess) {
  unsigned bits = 0;
  if (desiredAccess & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) bits |= kShareRead;
  if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kShareWrite;
  if (desiredAccess & (GENERIC_ALL | DELETE)) bits |= kShareDelete;
  return bits;
}

bool OpenedElsewhere(const FileKey& key, int ownFd, int otherOwnFd) {
  return LookThroughProc(key, Openers::kAny, ownFd, otherOwnFd);
}

bool OpenedForWritingElsewhere(const FileKey& key, int ownFd, int otherOwnFd) {
  return LookThroughProc(key, Openers::kWriters, ownFd, otherOwnFd);
}

ClaimAnswer AskThroughClaim(const WorkPath& path, bool followLast) {
  struct stat st {};
  if (fstatat(path.at, path.c_str(), &st, followLast ? 0 : AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return {};
  ClaimAnswer answer{FileKey{st.st_dev, st.st_ino}, -1};
  std::lock_guard guard(TableLock());
  // Asked through the file's one claim here (two are looked through).
  const auto& claims = ClaimDescriptors();
  const auto it = claims.find(answer.key);
  if (it == claims.end() || it->second.size() != 1) return answer;
  const int lease = TryClaimReadLease(it->second.front(), answer.key);
  if (lease >= 0) answer.held = lease == 0 ? 1 : 0;
  return answer;
}

DWORD RegisterOpen(int fd, mode_t mode, const FileKey& key, unsigned access, unsigned share, std::uint64_t& openId,
                   const ClaimAnswer& asked) {
  std::lock_guard guard(TableLock());
  auto& table = InodeTable();
  // Not a structured binding: the lambda below captures the iterator, which
  // clang refuses for a binding.
  auto emplaced = table.try_emplace(key);
  auto it = emplaced.first;
  InodeEntry& entry = it->second;
  auto fail = [&]() -> DWORD {
    if (entry.opens.empty()) {
      DropHeld(entry);
      Companions().Close(key, entry.lockFd);
      table.erase(it);
    }
    return ERROR_SHARING_VIOLATION;
  };

  if (ConflictsInProcess(entry, access, share)) return fail();
  if (access != 0 && share == 0 && HeldOpenByAnyOther(fd, key, asked)) return fail();

  if (access != 0) {
    if (entry.lockFd < 0) {
      entry.lockFd = OpenLockDescriptor(mode, key);
      entry.held = 0;
    }
    const unsigned before = entry.held;
    if (ApplyHeld(entry, before | AnnouncedBytes(access, share))) {
      if (ConflictsAcrossProcesses(entry.lockFd, access, share)) {
        ApplyHeld(entry, before);
        return fail();
      }
    }
  }
  openId = g_nextOpenId.fetch_add(1);
  entry.opens.push_back(OpenRecord{openId, access, share});
  return ERROR_SUCCESS;
}

void UnregisterOpen(const FileKey& key, std::uint64_t openId) {
  std::lock_guard guard(TableLock());
  auto& table = InodeTable();
  auto it = table.find(key);
  if (it == table.end()) return;
  InodeEntry& entry = it->second;
  std::erase_if(entry.opens, [openId](const OpenRecord& open) { return open.id == openId; });
  const unsigned remaining = UnionOfOpens(entry);
  if (remaining == 0) {
    DropHeld(entry);
    Companions().Close(key, entry.lockFd);
    entry.lockFd = -1;
  } else {
    ApplyHeld(entry, remaining);
  }
  if (entry.opens.empty()) table.erase(it);
}

DeleteCheck::DeleteCheck() { TableLock().lock(); }
DeleteCheck::~DeleteCheck() { TableLock().unlock(); }

DWORD DeleteCheck::Check(const WorkPath& path) {
  struct stat st {};
  if (fstatat(path.at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ERROR_SUCCESS;  // the operation itself reports it
  const FileKey key{st.st_dev, st.st_ino};
  auto& table = InodeTable();
  auto it = table.find(key);
  bool writerHere = false;
  if (it != table.end()) {
    for (const OpenRecord& open : it->second.opens) {
      if (open.access != 0 && !(open.share & kShareDelete)) return ERROR_SHARING_VIOLATION;
      if (open.access & kShareWrite) writerHere = true;
    }
  }
  if (!S_ISREG(st.st_mode)) return ERROR_SUCCESS;

  int fd = openat(path.at, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ERROR_SUCCESS;
  const CompanionLook companion(key);
  DWORD result = ERROR_SUCCESS;
  if (companion.get() >= 0 && ByteHeldElsewhere(companion.get(), 3 + 2)) {
    result = ERROR_SHARING_VIOLATION;  // one of our processes denies delete
  } else if (!writerHere && !(companion.get() >= 0 && ByteHeldElsewhere(companion.get(), 1)) &&
             OpenForWritingAnywhere(fd, key)) {
    // Open for writing by a program outside the layer: a producer still
    // writing the file, which on Windows would hold it without delete sharing.
    result = ERROR_SHARING_VIOLATION;
  }
  close(fd);
  return result;
}

DWORD ClaimedBytesIntact(const FileKey& file, int claimFd, nlink_t names) {
  {
    std::lock_guard guard(HeldBytesLock());
    if (HeldBytes().count(file) == 0) return ERROR_SUCCESS;
  }
  // A break in progress reads as F_UNLCK already: the opener waits for the
  // lease, and what it would write is never published.
  if (fcntl(claimFd, F_GETLEASE) != F_RDLCK) return ERROR_SHARING_VIOLATION;
  nlink_t now = 0;
  if (!FreshLinkCount(claimFd, now)) return WinErrorFromErrno(errno);
  if (now == names) return ERROR_SUCCESS;
  // One name counted for a file just linked in under a second one: the file
  // system keeps no count of names (sshfs answers 1 for every file), and a
  // name made elsewhere cannot be seen. Where no other user of this host can
  // reach the mount at all, the only names left are on other hosts or
  // mounts, which no lease guards either; elsewhere the check cannot be
  // made.
  if (names > 1 && now == 1 && IsFuse(claimFd)) return FuseMountPrivate(claimFd) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  return ERROR_SHARING_VIOLATION;
}

FileKey LinkedClaimKey(int claimFd, const WorkPath& linked, const FileKey& claimed) {
  struct stat was {}, now {};
  if (fstat(claimFd, &was) != 0 || fstatat(linked.at, linked.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != claimed.dev || now.st_ino == claimed.ino || !IsFuse(claimFd))
    return claimed;
  const bool same = S_ISREG(now.st_mode) && now.st_mode == was.st_mode && now.st_uid == was.st_uid &&
                    now.st_gid == was.st_gid && now.st_size == was.st_size && SameTime(now.st_mtim, was.st_mtim);
  return same ? FileKey{now.st_dev, now.st_ino} : claimed;
}

DWORD GiveClaimedBytesToRoot(const FileKey& file, int claimFd) {
  {
    std::lock_guard guard(HeldBytesLock());
    if (HeldBytes().count(file) == 0) return ERROR_SUCCESS;
  }
  struct stat st {};
  if (fstat(claimFd, &st) != 0) return WinErrorFromErrno(errno);
  // The owner first: a change of owner may drop the set-ID bits, never add
  // write bits; then the mode, which no longer lets anyone else write.
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(claimFd, geteuid(), getegid()) != 0)
    return WinErrorFromErrno(errno);
  const mode_t kept = st.st_mode & 0755;
  if ((st.st_mode & 07777) != kept && fchmod(claimFd, kept) != 0) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

void ReleaseClaimedBytes(const FileKey& file, int claimFd) {
  std::lock_guard guard(HeldBytesLock());
  if (HeldBytes().erase(file) != 0) fcntl(claimFd, F_SETLEASE, F_UNLCK);
}

}  // namespace platform::files

using namespace platform::files;

namespace {

// The claim is taken on what the open found; the process that held it
// before may have moved or deleted the file since (it releases its claim
// only when done). A claim on a file that the path no longer names would let
// two processes work on one name: ERROR_FILE_NOT_FOUND when nothing is there
// now, ERROR_LOCK_VIOLATION when another file has taken the name.
DWORD StillNamedBy(const WorkPath& path, const struct stat& opened) {
  struct stat now {};
  if (fstatat(path.at, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToCode(errno, path);
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) return ERROR_LOCK_VIOLATION;
  return ERROR_SUCCESS;
}

// Takes the claim byte of the regular file st (open as fd, named by work) on
// its companion, held in `companion` until the claim ends. On the file itself
// only where no companion is this user's to have (another user's program,
// whose claims no process of ours meets); a companion that could not be had
// for now (no descriptor left) fails the claim, which a process of ours
// holding one would not see. The companion's description is the one the
// process's handles on the file use, whose locks never meet one another: a
// claim of this process already on it is told by the companions. 0, or the
// code that refuses the claim, with no claim byte left held.
DWORD TakeClaim(const WorkPath& work, int fd, const struct stat& st, int& companion) {
  const FileKey key{st.st_dev, st.st_ino};
  companion = Companions().Open(key);
  if (companion < 0) {
    if (errno != EACCES) return WinErrorFromErrno(errno);
    return TakeClaimByte(fd) ? StillNamedBy(work, st) : ERROR_LOCK_VIOLATION;
  }
  if (!Companions().Claim(key)) return ERROR_LOCK_VIOLATION;
  DWORD code = TakeClaimByte(companion) ? StillNamedBy(work, st) : ERROR_LOCK_VIOLATION;
  if (code != ERROR_SUCCESS) {
    DropClaimByte(companion);
    Companions().EndClaim(key);
  }
  return code;
}

}  // namespace

HANDLE platform::ClaimFile(LPCWSTR path) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  if (work.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = openat(work.at, work.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrnoToCode(errno, work));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  DWORD code = ERROR_SUCCESS;
  int companion = -1;
  if (fstat(fd, &st) != 0) {
    code = WinErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    code = ERROR_ACCESS_DENIED;
  } else {
    code = TakeClaim(work, fd, st, companion);
  }
  const FileKey key{st.st_dev, st.st_ino};
  if (code != ERROR_SUCCESS) {
    Companions().Close(key, companion);  // before the file, as a claim lets go
    close(fd);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  HoldName(work.given, key, fd);
  return RegisterHandle(std::make_unique<ClaimObject>(fd, companion, key));
}

BOOL platform::ClaimedFileOpenForWriting(HANDLE claim) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  if (object == nullptr) return FALSE;
  std::lock_guard guard(TableLock());
  const int lease = TryClaimReadLease(object->fd(), object->key());
  if (lease >= 0) return lease == 0;
  // Looked through afresh, and a free answer not kept: a program may open
  // the file for writing between this probe and the work's own exclusive
  // open, which must then see it. A writer found ends the answer kept for
  // the claim, so that the exclusive opens after this look again.
  if (!OpenedForWritingElsewhere(object->key(), object->fd())) return FALSE;
  ScannedClaims().erase(object->key());
  return TRUE;
}

DWORD platform::HoldClaimedBytes(HANDLE claim) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  if (NoLeaseHook() != nullptr) return ERROR_NOT_SUPPORTED;
  const int fd = object->fd();
  std::lock_guard guard(HeldBytesLock());
  // A broken lease is told by asking, never by its signal, which is left
  // to do nothing.
  fcntl(fd, F_SETSIG, SIGURG);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN || errno == EBUSY) return ERROR_SHARING_VIOLATION;
    return errno == EINVAL || errno == ENOSYS ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(errno);
  }
  // A second name made before the lease could be opened for writing without
  // the claimed name: the file must have none once the lease is held.
  nlink_t names = 0;
  const DWORD code = !FreshLinkCount(fd, names) ? WinErrorFromErrno(errno)
                     : names != 1              ? ERROR_SHARING_VIOLATION
                                               : ERROR_SUCCESS;
  if (code != ERROR_SUCCESS) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return code;
  }
  HeldBytes().insert(object->key());
  return ERROR_SUCCESS;
}

DWORD platform::GiveHeldBytesToRoot(HANDLE claim) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  return GiveClaimedBytesToRoot(object->key(), object->fd());
}

BOOL platform::GetClaimedFileIdentity(HANDLE claim, FileIdentity* identity) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  if (object == nullptr) return FALSE;
  if (DescriptorIdentity(object->fd(), *identity)) return TRUE;
  SetLastError(WinErrorFromErrno(errno));
  return FALSE;
}

namespace {

// One number asked of the file a claim holds, through its descriptor.
BOOL AskClaimedFile(HANDLE claim, ULONGLONG* answer, bool (*ask)(int fd, std::uint64_t& out)) {
  auto* object = platform::LookupHandleAs<platform::files::ClaimObject>(claim);
  if (object == nullptr) return FALSE;
  std::uint64_t found = 0;
  if (!ask(object->fd(), found)) {
    SetLastError(WinErrorFromErrno(errno));
    return FALSE;
  }
  *answer = found;
  return TRUE;
}

}  // namespace

BOOL platform::GetClaimedFileModified(HANDLE claim, ULONGLONG* modified) {
  return AskClaimedFile(claim, modified, DescriptorModified);
}

BOOL platform::GetClaimedFileSystemId(HANDLE claim, ULONGLONG* id) {
  return AskClaimedFile(claim, id, DescriptorFileSystemId);
}

BOOL platform::FileHeldByAClaim(LPCWSTR path) {
  WorkPath work;
  if (WidePathToWork(path, work) != ERROR_SUCCESS || work.empty()) return FALSE;
  struct stat st {};
  if (fstatat(work.at, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return FALSE;
  if (PathHasClaimTag(work.at, work.c_str())) return TRUE;
  // The layer's processes lock the claim byte on the file's companion, never
  // on the file, where any user who may read it could take that byte and have
  // the file passed over. A description just opened holds no lock of its
  // own, so a lock met on the claim byte is another's: a claim. Asked of the
  // kernel for that one byte, never read out of the machine's whole list of
  // locks, which changes under a reader while claims come and go and may
  // skip the one line asked for.
  const Descriptor companion(Companions().Peek(FileKey{st.st_dev, st.st_ino}));
  return companion.get() >= 0 && ByteHeldElsewhere(companion.get(), static_cast<int>(kClaimByte - kLockBase));
}

BOOL platform::FileSystemShowsClaims(LPCWSTR path) {
  WorkPath work;
  if (WidePathToWork(path, work) != ERROR_SUCCESS || work.empty()) return TRUE;
  return PathTakesClaimTags(work.at, work.c_str()) ? TRUE : FALSE;
}

BOOL platform::FolderOtherHostsReach(LPCWSTR folder) {
  WorkPath work;
  if (WidePathToWork(folder, work) != ERROR_SUCCESS || work.empty()) return FALSE;
  const Descriptor held(openat(work.at, work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs sf {};
  if (held.get() < 0 || fstatfs(held.get(), &sf) != 0) return FALSE;
  // The clients of network file systems, and FUSE, where such clients
  // (sshfs, and bindfs over one) live.
  constexpr long kSmbMagic = 0x517B, kCifsMagic = 0xFF534D42, kSmb2Magic = 0xFE534D42, kCephMagic = 0x00C36400,
                 k9pMagic = 0x01021997, kAfsMagic = 0x5346414F, kGfs2Magic = 0x01161970, kOcfs2Magic = 0x7461636F;
  switch (static_cast<long>(sf.f_type) & 0xFFFFFFFFL) {
    case kFuseMagic:
    case kNfsMagic:
    case kSmbMagic:
    case kCifsMagic:
    case kSmb2Magic:
    case kCephMagic:
    case k9pMagic:
    case kAfsMagic:
    case kGfs2Magic:
    case kOcfs2Magic:
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL platform::NamesHoldOneFile(LPCWSTR first, LPCWSTR second) {
  WorkPath a, b;
  if (WidePathToWork(first, a) != ERROR_SUCCESS || WidePathToWork(second, b) != ERROR_SUCCESS || a.empty() ||
      b.empty())
    return FALSE;
  struct stat one {}, other {};
  if (fstatat(a.at, a.c_str(), &one, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(b.at, b.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(one.st_mode) || one.st_dev != other.st_dev)
    return FALSE;
  if (one.st_ino == other.st_ino) return TRUE;
  // Either name may be gone by now (the other instance's link and unlink):
  // the file system is asked through whichever still opens.
  const auto fileSystem = [](const WorkPath& path, struct statfs& out) {
    const Descriptor file(openat(path.at, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return file.get() >= 0 && fstatfs(file.get(), &out) == 0;
  };
  struct statfs sf {};
  return (fileSystem(b, sf) || fileSystem(a, sf)) && static_cast<long>(sf.f_type) == kFuseMagic &&
         one.st_mode == other.st_mode && one.st_uid == other.st_uid && one.st_gid == other.st_gid &&
         one.st_size == other.st_size && SameTime(one.st_mtim, other.st_mtim);
}

BOOL platform::ClaimedFileTakesTags(HANDLE claim) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  return object != nullptr && DescriptorTakesTags(object->fd()) ? TRUE : FALSE;
}

BOOL platform::ClaimedFileNumbersNames(HANDLE claim) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  return object != nullptr && IsFuse(object->fd()) ? TRUE : FALSE;
}

BOOL platform::TagClaimedFile(HANDLE claim, ULONGLONG tag) {
  auto* object = LookupHandleAs<ClaimObject>(claim);
  if (object == nullptr) return FALSE;
  if (SetDescriptorTag(object->fd(), tag)) return TRUE;
  SetLastError(WinErrorFromErrno(errno));
  return FALSE;
}
