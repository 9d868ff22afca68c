#pragma once
// Private helpers of the files area (files*.cpp); not for use outside platform/.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/windows_types.h"

namespace platform::files {

// A failing call: sets the last error and gives the call's failure value.
template <typename T>
T Fail(DWORD code, T value) {
  SetLastError(code);
  return value;
}

// Longest path the layer accepts, in wide characters (the Windows limit of
// extended-length paths); longer paths fail with 206.
inline constexpr std::size_t kMaxWidePath = 32767;

// Converts a wide path to the UTF-8 bytes of the file system. Returns 0, or
// 87 (null), 123 (a character that is no Unicode scalar value or a NUL-free
// empty path where one is required), 206 (too long). An empty path gives 0 and
// an empty string; callers decide what an empty path means.
DWORD WidePathToNative(LPCWSTR path, std::string& out);

struct WorkPath;

// The code for a path (from the folder descriptor `at`, or AT_FDCWD) that
// does not exist: 3 when its folder is missing too (or a parent is not a
// folder), else 2.
DWORD MissingPathCode(int at, const std::string& path);

// The Windows code for an errno of a call on `path` (ENOENT: MissingPathCode).
DWORD ErrnoToCode(int err, int at, const std::string& path);
DWORD ErrnoToCode(int err, const WorkPath& path);

// What the calls report about a file: statx at (dirfd, path, flags), with
// the birth time as creation time where the file system keeps one (else the
// earlier of the change and modification times). FALSE with errno set.
struct FileFacts {
  mode_t mode;
  std::uint64_t size;
  std::uint32_t nlink;
  dev_t dev;
  ino_t ino;
  FILETIME creation;
  FILETIME lastAccess;
  FILETIME lastWrite;
};
bool StatFacts(int dirfd, const char* path, int flags, FileFacts& out);

// Windows attribute bits for a file mode and the name's last component.
DWORD AttributesFromMode(mode_t mode, std::string_view lastComponent);

// The facts and attributes of a path as Windows describes it: a link by
// itself (0x400, with 0x10 when it points to a folder), never by its target.
// FALSE with errno set.
bool DescribeEntry(int dirfd, const char* path, FileFacts& facts, DWORD& attributes);

std::string_view LastComponent(std::string_view path);

// Copies wide text with its NUL into a caller's buffer of `length` characters.
// Returns the length without the NUL, or the size needed with the NUL when the
// buffer is too small (nothing written).
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD length);

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// --- Held folders and held names (files_held.cpp) ---
//
// What a path call works on: the caller's text, and where the system calls
// find it: a folder's descriptor and the rest of the path from it. Outside
// every held folder that is the current folder (AT_FDCWD) and the whole
// text; below a held folder it is the folder that holds the last name,
// opened one name at a time from the held folder's descriptor without
// following a link, and the last name alone ("." for the held folder
// itself). Every call takes the pair to the `*at` system calls, so that no
// name below a held folder is looked up by its text again (nor through
// /proc). The folder's descriptor is the path's own and closes with it.
struct WorkPath {
  WorkPath() = default;
  ~WorkPath();
  WorkPath(const WorkPath&) = delete;
  WorkPath& operator=(const WorkPath&) = delete;

  std::string given;  // the caller's native text
  int at = AT_FDCWD;  // or the descriptor of the folder that holds name
  // When `at` is a held folder's own descriptor: kept open with this call
  // (else `at`, when a descriptor, is the call's own and closes with it).
  std::shared_ptr<const Descriptor> heldAt;
  std::string name;   // the path from `at`; empty for an empty path
  // The last name lies in a held folder (or below one), which other users
  // may write: an open never follows it when it is a link.
  bool lastNameHeld = false;
  // The path is a held name of a claim: only heldFile may be found there.
  bool heldName = false;
  FileKey heldFile{};
  int heldFd = -1;  // the claim's descriptor
  bool empty() const { return name.empty(); }
  const char* c_str() const { return name.c_str(); }
};
// Fills `out` for a native path: 0, or 3 when a folder between the held
// folder and the last name is missing or no folder, 1921 when it is a link.
DWORD ResolveHeld(const std::string& given, WorkPath& out);
// Makes the folder and every missing parent one name at a time: below a
// held folder from its descriptor and never through a link, elsewhere from
// "/" (or the current folder) following a link only where only root could
// have made it (as HeldFolders::Hold does). 0 (made), 183 (it was there),
// 80 (a file of that name), 3 (a file on the way), 1921 (a link in the way
// that may not be followed), 161 (empty), or the code of the failed call.
DWORD MakeFolderPath(const std::string& path);
// WidePathToNative, then ResolveHeld.
DWORD WidePathToWork(LPCWSTR path, WorkPath& out);
// 0, or 1006 (ERROR_FILE_INVALID) when the path is a held name and the file
// found there (dev, ino) is not the claimed one.
DWORD HeldNameCheck(const WorkPath& path, dev_t dev, ino_t ino);
// The names of claims: taken with the claim, moved by MoveFileW, gone with
// DeleteFileW or the claim.
void HoldName(const std::string& given, const FileKey& file, int claimFd);
void FollowHeldName(const std::string& from, const std::string& to);
void DropHeldName(const std::string& given);
void DropHeldNamesOf(int claimFd);
// Gives every held name of the claim claimFd the file key `file` (the claim
// moved to another description of its file: MoveClaimToName).
void RekeyHeldNamesOf(int claimFd, const FileKey& file);
// For a claim whose bytes are held (HoldClaimedBytes): 0 while its lease is
// unbroken and the file has `names` names, else 32; 0 for a claim whose
// bytes are not held. A FUSE file system that counts one name of a file
// given more (it keeps no count) passes on a mount no other user of this
// host may reach, and fails with 50 (ERROR_NOT_SUPPORTED) elsewhere.
DWORD ClaimedBytesIntact(const FileKey& file, int claimFd, nlink_t names);
// For a claim whose bytes are held: gives the file to this process's user
// (root) and takes away the write bits of everyone else and the set-ID bits,
// so that no descriptor a user opened before (one opened as a path only, or
// for reading, which a lease lets be) can be opened again for writing once
// the file is published. 0 (also for a claim whose bytes are not held), or
// the code of the failed change.
DWORD GiveClaimedBytesToRoot(const FileKey& file, int claimFd);
// The key that removes the name `linked`, just linked in from the claim
// claimFd of the file `claimed`, as the claim's own file (RemoveOwnFile): the
// claimed key, or on a FUSE file system that numbered the new name anew
// (sshfs) the new name's own when it shows the claimed file's size, times,
// mode and owner.
FileKey LinkedClaimKey(int claimFd, const WorkPath& linked, const FileKey& claimed);
// Lets the lease of held bytes go (the file is published).
void ReleaseClaimedBytes(const FileKey& file, int claimFd);

// --- Identity and durability (files_durable.cpp) ---

// The identity (platform::FileIdentity) of the file behind fd, and the claim
// tag written on it. False with errno set.
bool DescriptorIdentity(int fd, platform::FileIdentity& out);
bool SetDescriptorTag(int fd, std::uint64_t tag);
// fstatat's answer (its device, index and link numbers, mode, owner, size
// and modification time; the rest zero) asked past any attribute cache: a
// FUSE mount asks its file system afresh, where its cache would still show
// the file a name held before another host put another there. False with
// errno set.
bool FreshStatAt(int at, const char* name, int flags, struct stat& out);
// The modification time of fd's file in nanoseconds since 1970 (wrapped
// for a time before), asked past any attribute cache. False with errno set.
bool DescriptorModified(int fd, std::uint64_t& out);
// Whether the file system of fd keeps a claim tag (read, never written).
bool DescriptorTakesTags(int fd);
// Whether the file `name` in the folder `at` (a link never followed, the
// file never opened for reading) carries a claim tag.
bool PathHasClaimTag(int at, const char* name);
// Whether the file system of that file keeps claim tags (read, never
// written): false only where it refuses the attributes themselves.
bool PathTakesClaimTags(int at, const char* name);
// The identifier the file system behind fd keeps of itself (statfs's
// f_fsid), 0 where it gives none. False with errno set.
bool DescriptorFileSystemId(int fd, std::uint64_t& out);

// --- Where share modes and claims are announced (files_share_locks.cpp) ---
//
// The companion of a file: a file of its own in a folder only this process's
// user may open ($QELM_ROOT/share-locks), on which the layer's processes take
// the lock bytes of the file's share modes and claims, so that no other user's
// lock can stand for one. The process's share-mode registry keeps one
// ShareCompanions, which holds one description of each companion for all the
// process's handles and claims on its file, and the folder's descriptor.
class ShareCompanions {
 public:
  ShareCompanions();
  ~ShareCompanions();
  ShareCompanions(const ShareCompanions&) = delete;
  ShareCompanions& operator=(const ShareCompanions&) = delete;

  // The companion's descriptor (made when missing), in use until Close with
  // the same key; every Open of a key gives the one description while any
  // user keeps it. -1 with errno EACCES when there is none to have (the
  // folder is not this user's own), else with the failed call's.
  int Open(const FileKey& key);
  // The same while some user of this process keeps it open, without making
  // it: -1 when none does.
  int OpenIfHeld(const FileKey& key);
  // Lets one user of the companion go; the last one closes it and removes
  // it when no other process uses it. Lock bytes a user took on it are its
  // own to let go before, except the last one's, which go with it.
  void Close(const FileKey& key, int fd);
  // A description of its own, read-only, to look at the locks on the
  // companion (the process's own among them), without making it or keeping
  // it (-1 when missing: nothing is announced). The caller closes it.
  int Peek(const FileKey& key);
  // The open companion's claim byte is this process's to take: false while
  // a claim of this process holds it (a lock of one description never
  // meets another of the same description). EndClaim gives it back.
  bool Claim(const FileKey& key);
  void EndClaim(const FileKey& key);

 private:
  struct Folder;
  struct Companion;
  std::shared_ptr<const Folder> CurrentFolder(bool make);

  std::mutex lock_;  // taken after the share table's lock where both are held
  std::shared_ptr<const Folder> folder_;
  std::map<FileKey, std::unique_ptr<Companion>> companions_;
};

// --- Share modes between handles (files_share.cpp) ---
//
// Access and share are both reduced to three bits: 1 read, 2 write, 4 delete
// (the FILE_SHARE_* values). Opens without data access (attributes only)
// neither restrict nor are restricted, as on Windows.
inline constexpr unsigned kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
unsigned AccessBits(DWORD desiredAccess);


// What the kernel said, before an exclusive open, about other openers of a
// file this process holds a claim on: asked through the claim's descriptor
// (a write lease for a moment, granted only when no other descriptor on the
// machine has the file open) before the open adds a descriptor of its own,
// which no lease could tell from another program's. held: 1 another has it
// open, 0 none has, -1 not asked (no claim here, or no lease for this user).
struct ClaimAnswer {
  FileKey key{};
  int held = -1;
};
ClaimAnswer AskThroughClaim(const WorkPath& path, bool followLast);

// Whether the file system of fd keeps a file deleted while a descriptor
// has it open under a hidden name in its folder (FUSE's ".fuse_hidden",
// an NFS client's ".nfs"), which another host would list.
bool HidesDeletedOpenFiles(int fd);

// Moves the claim of the held name `from` (its descriptor from.heldFd) to
// the file linked in at `to` a moment ago, before the name `from` goes: the
// file is opened by its new name, checked for the claimed file, locked, and
// put in the claim's descriptor's place, so that no descriptor of this
// process holds it by its old name any more and a file system that hides
// the names of deleted open files needs no hidden name for it. The same file
// has the same device and index numbers; where a FUSE file system numbers
// names rather than files (sshfs gives a new name a new number), and only
// there, it is the same file when the old name still holds the number the
// claim was taken with (or is gone since the link) and the new name has
// the size, times, mode and owner of the claimed file. 0, 1006 when `to`
// holds another file, or the code of the failed call (2 when the file is
// asked for by its old name, gone since); the claim is as it was then.
// Called under a
// DeleteCheck, whose lock guards the table of claims.
DWORD MoveClaimToName(const WorkPath& from, const WorkPath& to);
// Before the held name `path` of a claim is deleted on a file system that
// hides the names of deleted open files: the claim's descriptor is made one
// that holds the file as a path only (no open file), so that the deletion
// is one and leaves no hidden name behind. The claim's lock goes with it.
// Called under a DeleteCheck.
void LetGoOfClaimedOpen(const WorkPath& path);

// Registers an open of the file behind fd, whose fstat mode is `mode`.
// Checks the open handles of this process, then those of our other
// processes (through lock bytes far past the end of the file), then, for an
// exclusive open (share 0 with data access), that no program at all holds
// the file open. Returns 0 (registered) or 32.
// `openId` identifies the registration for UnregisterOpen.
// An exclusive open of a claimed file takes its answer from asked (the same
// file) where there is one.
DWORD RegisterOpen(int fd, mode_t mode, const FileKey& key, unsigned access, unsigned share, std::uint64_t& openId,
                   const ClaimAnswer& asked = {});
void UnregisterOpen(const FileKey& key, std::uint64_t openId);

// For DeleteFileW and MoveFileW: 32 when an open handle of our processes does
// not share delete, or another program has the regular file open for writing
// (a producer still writing it); else 0. The table stays locked while the
// returned guard lives, so no handle of this process opens the file between
// the check and the rename or deletion.
class DeleteCheck {
 public:
  DeleteCheck();
  ~DeleteCheck();
  DeleteCheck(const DeleteCheck&) = delete;
  DeleteCheck& operator=(const DeleteCheck&) = delete;
  DWORD Check(const WorkPath& path);
};

// TRUE when a process other than this one, or a descriptor of this process
// other than `ownFd`, has the file open (read from /proc/<pid>/fd; descriptors
// opened only as paths do not count). Only processes whose /proc entries we
// may read are seen. Used when a lease cannot be taken. (The tests' build
// can refuse every lease and count these looks: QELM_TEST_NO_LEASE, in
// files_share.cpp.)
bool OpenedElsewhere(const FileKey& key, int ownFd, int otherOwnFd = -1);
// The same for descriptors open for writing alone: a reader is never seen.
bool OpenedForWritingElsewhere(const FileKey& key, int ownFd, int otherOwnFd = -1);

}  // namespace platform::files
