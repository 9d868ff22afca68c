// What tells a file from any other that takes its name later, and the calls
// that put what was written on the disk before something else depends on
// it.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/process.h"

namespace platform::files {

namespace {

// Only a privileged process reads or writes the trusted namespace: a user
// who writes into a rule's folder cannot copy a claim's tag onto a file.
const char* const kTagName = "trusted.qelmservice.claim";

// The tag matters only where no birth time tells files apart: it is
// written there alone, and read there alone.
// A time as nanoseconds since 1970 (wrapped for one before).
std::uint64_t Nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1000000000ULL + time.tv_nsec;
}

void FillIdentity(const struct statx& sx, platform::FileIdentity& out) {
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.index = sx.stx_ino;
  out.size = sx.stx_size;
  out.modified = Nanoseconds(sx.stx_mtime);
  out.birth = 0;
  out.tag = 0;
  if ((sx.stx_mask & STATX_BTIME) != 0)
    out.birth = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec + 1;
}

}  // namespace

bool DescriptorIdentity(int fd, platform::FileIdentity& out) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  FillIdentity(sx, out);
  std::uint64_t tag = 0;
  if (out.birth == 0 && S_ISREG(sx.stx_mode) &&
      fgetxattr(fd, kTagName, &tag, sizeof tag) == static_cast<ssize_t>(sizeof tag))
    out.tag = tag;
  return true;
}

bool FreshStatAt(int at, const char* name, int flags, struct stat& out) {
  struct statx sx {};
  if (statx(at, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return false;
  out = {};
  out.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.st_ino = sx.stx_ino;
  out.st_mode = sx.stx_mode;
  out.st_nlink = sx.stx_nlink;
  out.st_uid = sx.stx_uid;
  out.st_gid = sx.stx_gid;
  out.st_size = static_cast<off_t>(sx.stx_size);
  out.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  return true;
}

bool DescriptorModified(int fd, std::uint64_t& out) {
  // A FUSE mount answers from its attribute cache unless told to ask.
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &sx) != 0) return false;
  if ((sx.stx_mask & STATX_MTIME) == 0) {
    errno = ENODATA;
    return false;
  }
  out = Nanoseconds(sx.stx_mtime);
  return true;
}

bool SetDescriptorTag(int fd, std::uint64_t tag) { return fsetxattr(fd, kTagName, &tag, sizeof tag, 0) == 0; }

bool DescriptorTakesTags(int fd) {
  // Asked by a read, so that nothing is written on a file not yet won.
  return fgetxattr(fd, kTagName, nullptr, 0) >= 0 || errno == ENODATA;
}

namespace {

// The claim tag of the regular file `name` in the folder `at`: opened as a
// path only (no open of the file reaches the file system), and the
// attribute read through that descriptor's own entry. The bytes read, -1
// with errno set.
ssize_t ReadPathTag(int at, const char* name, std::uint64_t& tag) {
  const Descriptor file(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return -1;
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(file.get());
  return getxattr(through.c_str(), kTagName, &tag, sizeof tag);
}

}  // namespace

bool PathHasClaimTag(int at, const char* name) {
  std::uint64_t tag = 0;
  return ReadPathTag(at, name, tag) == static_cast<ssize_t>(sizeof tag) && tag != 0;
}

bool PathTakesClaimTags(int at, const char* name) {
  std::uint64_t tag = 0;
  return ReadPathTag(at, name, tag) >= 0 || errno != EOPNOTSUPP;
}

bool DescriptorFileSystemId(int fd, std::uint64_t& out) {
  struct statfs sf {};
  if (fstatfs(fd, &sf) != 0) return false;
  std::uint32_t halves[2] = {};
  static_assert(sizeof halves == sizeof sf.f_fsid);
  std::memcpy(halves, &sf.f_fsid, sizeof halves);
  out = static_cast<std::uint64_t>(halves[0]) << 32 | halves[1];
  return true;
}

}  // namespace platform::files

using namespace platform::files;

namespace {

// Opens path for the calls below, through held folders as every path call
// of the layer (a link never followed): the descriptor, or -1 with the last
// error set.
int OpenWork(LPCWSTR path, int flags) {
  WorkPath work;
  if (DWORD code = WidePathToWork(path, work)) {
    SetLastError(code);
    return -1;
  }
  if (work.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  const int fd = openat(work.at, work.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) SetLastError(ErrnoToCode(errno, work));
  return fd;
}

// statx of path (a link never followed, with the further flags given) into
// sx, work keeping the path as the layer reaches it. False with the last
// error set.
bool StatxAt(LPCWSTR path, int flags, unsigned mask, WorkPath& work, struct statx& sx) {
  if (DWORD code = WidePathToWork(path, work)) {
    SetLastError(code);
    return false;
  }
  if (work.empty() || statx(work.at, work.c_str(), AT_SYMLINK_NOFOLLOW | flags, mask, &sx) != 0) {
    SetLastError(work.empty() ? ERROR_PATH_NOT_FOUND : ErrnoToCode(errno, work));
    return false;
  }
  return true;
}

BOOL Done(int fd, bool ok) {
  const int error = errno;
  close(fd);
  if (ok) return TRUE;
  SetLastError(WinErrorFromErrno(error));
  return FALSE;
}

}  // namespace

BOOL platform::GetFileModifiedAt(LPCWSTR path, ULONGLONG* modified) {
  // Past a FUSE mount's attribute cache, as DescriptorModified asks.
  WorkPath work;
  struct statx sx {};
  if (!StatxAt(path, AT_STATX_FORCE_SYNC, STATX_MTIME, work, sx)) return FALSE;
  *modified = Nanoseconds(sx.stx_mtime);
  return TRUE;
}

BOOL platform::GetFileIdentityAt(LPCWSTR path, FileIdentity* identity) {
  WorkPath work;
  struct statx sx {};
  if (!StatxAt(path, 0, STATX_BASIC_STATS | STATX_BTIME, work, sx)) return FALSE;
  FillIdentity(sx, *identity);
  if (identity->birth != 0 || !S_ISREG(sx.stx_mode)) return TRUE;
  // The tag is read from the file opened without following a link, and
  // counts only when the file opened is the one described.
  const int fd = openat(work.at, work.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return TRUE;
  struct stat st {};
  std::uint64_t tag = 0;
  if (fstat(fd, &st) == 0 && st.st_dev == static_cast<dev_t>(identity->device) && st.st_ino == sx.stx_ino &&
      fgetxattr(fd, kTagName, &tag, sizeof tag) == static_cast<ssize_t>(sizeof tag))
    identity->tag = tag;
  close(fd);
  return TRUE;
}

void platform::RemoveFileTag(LPCWSTR path) {
  const int fd = OpenWork(path, O_RDONLY);
  if (fd < 0) return;
  fremovexattr(fd, kTagName);
  close(fd);
}

BOOL platform::FlushFileData(LPCWSTR path) {
  const int fd = OpenWork(path, O_RDONLY);
  if (fd < 0) return FALSE;
  return Done(fd, disk::SyncData(fd) == 0);
}

BOOL platform::FlushFolder(LPCWSTR folder) {
  const int fd = OpenWork(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return FALSE;
  return Done(fd, disk::SyncFile(fd) == 0);
}

namespace {

// Descriptors open at a time for `wanted` syncs side by side: a whole
// batch's where the process may open that many (each group of them costs a
// commit of its own), never more than a quarter of what it may open, so
// that a batch of an archive's thousands of entries cannot run it out of
// descriptors, and never more than half of those still free, so that the
// files at work and the journals keep theirs. The descriptors open are
// counted only where that can change the answer: a listing of thousands of
// them for every sync cost more than the sync.
std::size_t SyncsAtOnce(std::size_t wanted) {
  constexpr std::size_t kFewest = 64, kMost = 1024, kFewestFree = 8;
  if (wanted <= kFewestFree) return kFewestFree;  // never fewer than these
  const std::size_t limit = platform::OpenFilesLimit();
  const std::size_t most = std::clamp<std::size_t>(limit / 4, kFewest, kMost);
  // Fewer open than the table has slots: where even that leaves room for
  // twice the most, the count cannot lower it.
  const std::size_t slots = platform::DescriptorSlots();
  if (slots != 0 && limit > slots && (limit - slots) / 2 >= most) return most;
  const std::size_t open = platform::OpenDescriptorCount();
  const std::size_t free = limit > open ? limit - open : 0;
  return std::min(most, std::max(free / 2, kFewestFree));
}
// Threads a group of syncs is issued from: enough for the file system to
// take the group's syncs in one or two commits.
constexpr std::size_t kSyncThreads = 16;

bool Gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

int SyncDataOf(int fd) { return platform::disk::SyncData(fd); }
int SyncFolderOf(int fd) { return platform::disk::SyncFile(fd); }

// The threads that groups of syncs are issued from, beside the calling
// one: started with the first group and kept for the process's life, as
// the kernel keeps its own writeback threads, so that a batch's few groups
// of syncs cost no thread's start and end each. Any number of callers at
// once; each call's steps are taken by its caller and by the threads free.
class SyncThreads {
 public:
  static SyncThreads& Get() {
    static SyncThreads* const threads = Start();
    return *threads;
  }

  // Runs step(0) ... step(count - 1), each once, from up to kSyncThreads
  // threads, the calling one among them (it does all where no thread could
  // be started, and where syncs go in order); returns once all are done.
  void Run(std::size_t count, const std::function<void(std::size_t)>& step) {
    if (count == 0) return;
    Call call(count, step);
    if (!platform::disk::SyncsInOrder() && !forked_) {
      std::unique_lock guard(lock_);
      StartThreads();
      // Every thread started is waiting for work before this call goes
      // on: one still starting may hold a lock of the allocator, and a
      // child forked meanwhile (a test's) would wait on it for ever where
      // the allocator keeps no fork handlers (the address sanitizer's).
      waiting_.wait(guard, [this] { return ready_ == started_; });
      call.wanted = std::min({count, kSyncThreads, started_ + 1}) - 1;
      if (call.wanted > 0) calls_.push_back(&call);
    }
    for (std::size_t i = 0; i < call.wanted; ++i) wake_.notify_one();
    const std::size_t mine = Take(call);
    std::unique_lock guard(lock_);
    std::erase(calls_, &call);  // no thread joins it any more
    call.finished += mine;
    call.done.wait(guard, [&call] { return call.finished == call.count && call.helpers == 0; });
  }

 private:
  struct Call {
    Call(std::size_t steps, const std::function<void(std::size_t)>& what) : count(steps), step(&what) {}
    std::size_t count;
    const std::function<void(std::size_t)>* step;
    std::atomic<std::size_t> next{0};
    std::size_t wanted = 0;    // threads still to join it
    std::size_t helpers = 0;   // threads on it now
    std::size_t finished = 0;  // steps done
    std::condition_variable done;
  };

  SyncThreads() = default;

  // Never ends: its threads wait for work until the process does. A child
  // forked from the process (a test's) has none of them and a copy of their
  // state that may be mid-change: its calls do all their steps themselves,
  // and the lock is held across the fork so that the copy is whole.
  static SyncThreads* Start() {
    static SyncThreads* threads = nullptr;
    threads = new SyncThreads;
    pthread_atfork([] { threads->lock_.lock(); }, [] { threads->lock_.unlock(); },
                   [] {
                     threads->forked_ = true;
                     threads->lock_.unlock();
                   });
    return threads;
  }

  // Lock held.
  void StartThreads() {
    try {
      while (started_ + 1 < kSyncThreads) {
        std::thread(&SyncThreads::Serve, this).detach();
        ++started_;
      }
    } catch (const std::system_error&) {
      // Those started and each caller do it all.
    }
  }

  static std::size_t Take(Call& call) {
    std::size_t taken = 0;
    for (std::size_t at = call.next++; at < call.count; at = call.next++) {
      (*call.step)(at);
      ++taken;
    }
    return taken;
  }

  void Serve() {
    std::unique_lock guard(lock_);
    ++ready_;
    waiting_.notify_all();
    for (;;) {
      wake_.wait(guard, [this] { return !calls_.empty(); });
      Call& call = *calls_.front();
      if (--call.wanted == 0) calls_.pop_front();
      ++call.helpers;
      guard.unlock();
      const std::size_t taken = Take(call);
      guard.lock();
      call.finished += taken;
      --call.helpers;
      if (call.finished == call.count && call.helpers == 0) call.done.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Call*> calls_;  // calls that want more threads
  std::size_t started_ = 0;
  std::size_t ready_ = 0;  // threads started that have begun to serve
  std::condition_variable waiting_;  // another thread has begun to serve
  bool forked_ = false;  // in a forked child
};

// Runs sync on each descriptor and beside (may be null) once, side by side
// (SyncThreads). The code of the first failure in the order given,
// beside's last; 0 when all worked.
DWORD SyncSideBySide(const std::vector<int>& fds, int (*sync)(int), const std::function<DWORD()>& beside) {
  SyncThreads& threads = SyncThreads::Get();
  // Every file's writing begun first: their blocks are then allocated in
  // one commit, which the syncs below find made, in place of one commit
  // each.
  if (sync == &SyncDataOf) threads.Run(fds.size(), [&fds](std::size_t at) { platform::disk::StartWriteback(fds[at]); });
  const std::size_t count = fds.size() + (beside ? 1 : 0);
  std::vector<DWORD> codes(count, 0);
  threads.Run(count, [&](std::size_t at) {
    if (at == fds.size()) {
      codes[at] = beside();
    } else if (sync(fds[at]) != 0) {
      codes[at] = WinErrorFromErrno(errno);
    }
  });
  const auto failed = std::find_if(codes.begin(), codes.end(), [](DWORD code) { return code != 0; });
  return failed == codes.end() ? 0 : *failed;
}

// Opens each path (flags added), SyncsAtOnce() at a time, and syncs them
// side by side, beside with the first group: the first failure's code, or 0.
DWORD SyncPaths(const std::vector<CString>& paths, int flags, int (*sync)(int), std::function<DWORD()> beside) {
  const std::size_t atOnce = SyncsAtOnce(paths.size());
  DWORD first = 0;
  std::size_t at = 0;
  do {
    std::vector<int> fds;
    for (; at < paths.size() && fds.size() < atOnce; ++at) {
      const int fd = OpenWork(paths[at], O_RDONLY | flags);
      if (fd >= 0) {
        fds.push_back(fd);
      } else if (!Gone(GetLastError()) && first == 0) {
        first = GetLastError();
      }
    }
    const DWORD code = SyncSideBySide(fds, sync, beside);
    if (first == 0) first = code;
    beside = nullptr;
    for (const int fd : fds) close(fd);
  } while (at < paths.size());
  return first;
}


}  // namespace

BOOL platform::FlushTogether(const std::vector<CString>& files, const std::vector<CString>& folders,
                             const std::function<DWORD()>& beside, const std::vector<CString>& thenFolders,
                             const PathPieces& moreFiles, const PathPieces& moreFolders) {
  [[maybe_unused]] const disk::SyncGroup group;
  DWORD first = SyncPaths(files, 0, &SyncDataOf, beside);
  const auto syncPieces = [&first](const PathPieces& pieces, int flags, int (*sync)(int)) {
    if (!pieces) return;
    std::vector<CString> piece;
    for (bool more = true; more;) {
      piece.clear();
      more = pieces(piece);
      if (piece.empty()) continue;
      const DWORD code = SyncPaths(piece, flags, sync, nullptr);
      if (first == 0) first = code;
    }
  };
  syncPieces(moreFiles, 0, &SyncDataOf);
  // The names after the data they name.
  const DWORD named = SyncPaths(folders, O_DIRECTORY, &SyncFolderOf, nullptr);
  if (first == 0) first = named;
  syncPieces(moreFolders, O_DIRECTORY, &SyncFolderOf);
  if (first == 0 && !thenFolders.empty()) first = SyncPaths(thenFolders, O_DIRECTORY, &SyncFolderOf, nullptr);
  if (first == 0) return TRUE;
  SetLastError(first);
  return FALSE;
}

BOOL platform::FlushFileSystemOf(LPCWSTR folder) {
  const int fd = OpenWork(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return FALSE;
  return Done(fd, disk::SyncFileSystem(fd) == 0);
}
