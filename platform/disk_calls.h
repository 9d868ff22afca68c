#pragma once
// The file system calls that change what is on the disk (a new name, bytes
// written, a size cut, a rename, a link, a deletion, a folder made or
// removed) and the syncs that put it there. Every such call of the files
// layer (files, held folders, owned files, the event log's file) goes
// through these, with the system call's own arguments and results; the
// machine store's own files (the registry's databases with SQLite's I/O,
// the service database's status records, the lock files) do not.
//
// In a build to install each is the system call itself. In the tests'
// build (QELM_TEST_HOOKS) they can record every change and every sync, so
// that a test can play a power cut afterwards: forget all that no sync
// covered (tests/support/power_cut.h). The variables:
//   QELM_TEST_POWER_LOG=<file>  the record, one line a change or sync, kept
//       whole and in order across processes; a file about to be unlinked or
//       replaced gets a hard link first (in the record's folder, or in a
//       folder of QELM_TEST_POWER_KEEP (":"-separated) on its file system),
//       so that a forgotten deletion can bring the very file back. The
//       syncs themselves are recorded, not made: the record stands for the
//       disk.
//   QELM_TEST_POWER_CUT=<N>     the process kills itself with SIGKILL just
//       before the record's N-th line (1 is the first), as a power cut at
//       that moment would end it: that change or sync never happens.
//   QELM_TEST_POWER_EIO=<kind>[:<N>]  a sync of the kind fails with EIO
//       without syncing: every one, or only the N-th of the record. Kinds:
//       "file" (fsync or fdatasync of a file), "folder" (fsync of a
//       folder), "syncfs", "any", "together": every sync of a group
//       issued together (SyncGroup), or of the N-th group of the record,
//       or "alone": every sync made outside such a group.
// Not Windows calls; any thread.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::disk {

#if defined(QELM_TEST_HOOKS)
int Open(int dir, const char* path, int flags, mode_t mode = 0);
// A new file without a name in the folder dir (O_TMPFILE; flags add to it),
// recorded as made there, so that what is written to it counts as a new
// file's bytes once a link names it.
int OpenUnnamed(int dir, int flags, mode_t mode);
ssize_t Write(int fd, const void* data, size_t size);
int Truncate(int fd, off_t length);
int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags = 0);
int Link(int fromDir, const char* from, int toDir, const char* to, int flags = 0);
// A file's name (flags 0) or an empty folder (AT_REMOVEDIR).
int Unlink(int dir, const char* path, int flags = 0);
int MakeFolder(int dir, const char* path, mode_t mode);
int MakeSymlink(const char* target, int dir, const char* path);
int SyncFile(int fd);
int SyncData(int fd);
int SyncFileSystem(int fd);
// True while a power log is recorded: syncs meant to be issued side by side
// are then issued one after another in the order given, so that the record
// has the same lines in the same order at each run of a case.
bool SyncsInOrder();
// Starts writing out the file's dirty pages without waiting and without
// making anything lasting (sync_file_range): a hint, so that the block
// allocations of many files land in one commit of the file system before
// their syncs. Changes nothing a power cut would keep, so it is not
// recorded, and not made while a record stands for the disk.
void StartWriteback(int fd);
// The syncs made while one lives are a group issued together (FlushTogether).
class SyncGroup {
 public:
  SyncGroup();
  ~SyncGroup();
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;
};
#else
inline int Open(int dir, const char* path, int flags, mode_t mode = 0) { return ::openat(dir, path, flags, mode); }
inline int OpenUnnamed(int dir, int flags, mode_t mode) { return ::openat(dir, ".", flags | O_TMPFILE, mode); }
inline ssize_t Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
inline int Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }
inline int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags = 0) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}
inline int Link(int fromDir, const char* from, int toDir, const char* to, int flags = 0) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
inline int Unlink(int dir, const char* path, int flags = 0) { return ::unlinkat(dir, path, flags); }
inline int MakeFolder(int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); }
inline int MakeSymlink(const char* target, int dir, const char* path) { return ::symlinkat(target, dir, path); }
inline int SyncFile(int fd) { return ::fsync(fd); }
inline int SyncData(int fd) { return ::fdatasync(fd); }
inline int SyncFileSystem(int fd) { return ::syncfs(fd); }
inline bool SyncsInOrder() { return false; }
inline void StartWriteback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
class SyncGroup {};
#endif

}  // namespace platform::disk
