#include "service/core/claim_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/kill_points.h"
#include "platform/random_number.h"
#include "platform/service_root.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "service/core/claim_record_file.h"
#include "service/core/conflict_names.h"
#include "service/core/held_claim.h"
#include "service/core/path_names.h"
#include "service/core/staged_outputs.h"

using namespace claim_record_file;

namespace {

// The file systems of a take-back as they are numbered now.
struct FileSystemsNow {
  ULONGLONG claimed = 0;        // the identifier of the claimed file's (0: none)
  ULONGLONG recordDevice = 0;   // the device number of the record's (0: not known)
};

// True when the file under the claimed name is the one the record names:
// the same index number, birth time and tag, on the same file system. A
// device number names that file system only until the disks are found in
// another order at a boot (LVM and RAID devices too), restored onto another
// disk or remounted (a btrfs subvolume): then the file system is known by
// what stays, its own identifier, or, where the claimed file lay on the
// record's own file system, by lying on it still. Records of the earlier
// layouts know it by its device number alone.
bool SameClaimedFile(const RecordContent& content, const platform::FileIdentity& now, const FileSystemsNow& systems) {
  if (content.firstLayout) return now.device == content.identity.device && now.index == content.identity.index;
  platform::FileIdentity renumbered = content.identity;
  renumbered.device = now.device;
  if (!now.SameFile(renumbered)) return false;
  if (now.device == content.identity.device) return true;
  // The tag this claim drew at random, in an attribute no other user may
  // set, on the same index number: the file itself, whatever number its
  // file system was given at its last mount (a FUSE mount gets a new one
  // every time, and keeps no identifier of its own).
  if (content.identity.tag != 0) return true;
  if (content.volume != 0 && content.volume == systems.claimed) return true;
  return content.recordDevice != 0 && content.recordDevice == content.identity.device &&
         systems.recordDevice == now.device;
}

// Whether a file that SameClaimedFile did not find the record's may still
// be it: its file system has another device number now and nothing ties it
// to the one the record names, and the record has nothing that would tell
// another file from it (no birth time, no tag: the index number of a file
// system that numbers its files itself, sshfs's, changes at a remount), or
// the file has the record's index number, birth time and tag. Such a record
// is kept, never forgotten: its file would stay claimed for good.
bool UndecidedClaimedFile(const RecordContent& content, const platform::FileIdentity& now) {
  if (content.firstLayout || now.device == content.identity.device) return false;
  platform::FileIdentity renumbered = content.identity;
  renumbered.device = now.device;
  return (content.identity.birth == 0 && content.identity.tag == 0) || now.SameFile(renumbered);
}

// Whether the file under the claimed name, which SameClaimedFile did not
// find the record's, is surely another on a file system that numbers names
// rather than files (FUSE: sshfs gives the claimed name a new index number
// at the claim's rename, and a record whose note of it a power loss took
// names the one before): only another claim's tag, or another birth time,
// tells. Anything less keeps the record.
bool SurelyAnotherFile(const RecordContent& content, const platform::FileIdentity& now) {
  const platform::FileIdentity& was = content.identity;
  return (was.tag != 0 && now.tag != 0 && now.tag != was.tag) ||
         (was.birth != 0 && now.birth != 0 && now.birth != was.birth);
}

// Whether the file under the claimed name, on a file system that numbers
// its files anew at every mount and keeps no tag or birth time (sshfs), is
// the one whose claim the record won: the record noted, once the claim's
// rename was made, the file's size and modification time under that name,
// and the file there has both. Only a claim won notes them: a record whose
// claimant lost the race, or was killed before its rename, names a file
// that another claimant may hold under that very name, size and time.
bool KnownByNameSizeAndTime(const RecordContent& content, const platform::FileIdentity& now, HANDLE claim) {
  const platform::FileIdentity& was = content.identity;
  ULONGLONG modified = 0;
  return content.wonWithTime && was.tag == 0 && was.birth == 0 && now.tag == 0 && now.birth == 0 &&
         now.size == was.size && platform::GetClaimedFileModified(claim, &modified) &&
         modified == content.wonModified;
}

// Whether a record that knows its claimed file by name, size and time alone
// may be acted on: the file cannot have left its claimed name since (no
// deletion begun, no move of the file itself noted: after either, the name
// may hold another claimant's file of the same name, size and time), and
// what it published needs no look at its outputs' numbers, which the
// remount changed too (the set noted published, or each output on that
// file system noted with its time once named, or its name still free).
// Anything else keeps the record.
bool ActsByNameSizeAndTime(const RecordContent& content) {
  if (content.deleting || content.held) return false;
  for (const Note& note : content.notes) {
    if (note.input) return false;
    // An output noted before its name, on the same file system, and that
    // name taken: nothing tells whose file it holds.
    if (!content.published && note.modified == 0 && note.identity.device == content.identity.device &&
        PathFileExistsW(note.path))
      return false;
  }
  return true;
}

// Notes in a record that knows its claimed file by name, size and time
// alone that the file is about to leave its claimed name (finished, or
// given its own name back), and puts the note on disk first: a kill or a
// power loss after that step must not leave a record that takes the next
// claimant's file of that name for ours. False with the last error set.
bool NoteLeavingOnDisk(const ClaimRecordPlace& record) {
  if (record.entry == ClaimRecordPlace::kWholeFile) return true;  // an earlier version's: never known so
  return AppendToRecord(record.file, GroupEntry(record.entry, std::string(1, kDeleting)), false) &&
         platform::FlushFileData(record.file);
}

// The claimed file's file system found again under another device number:
// the notes of files on it, and the record's own identity, take the new
// number, so that what was published there is known for ours.
void Renumber(RecordContent& content, ULONGLONG now) {
  const ULONGLONG was = content.identity.device;
  if (was == now) return;
  for (Note& note : content.notes) {
    if (note.identity.device == was) note.identity.device = now;
  }
  content.identity.device = now;
}

// What lies under a noted name: the noted file whole (the same file, the
// same size), the noted file cut short (a power loss that kept its name but
// not all of its data), or nothing of ours. A file cut short is known for
// ours only by its birth time or tag; where the file system keeps neither,
// only the same size says it is ours.
enum class NoteFound { kWhole, kCut, kNone };

NoteFound FoundAt(const Note& note) {
  platform::FileIdentity now;
  if (!platform::GetFileIdentityAt(note.path, &now)) return NoteFound::kNone;
  // A file noted with its time, where its numbers change at every mount:
  // known by its name, size and time, and only whole.
  if (!now.SameFile(note.identity))
    return note.modified != 0 && now.tag == 0 && now.birth == 0 && now.size == note.identity.size &&
                   now.modified == note.modified
               ? NoteFound::kWhole
               : NoteFound::kNone;
  if (now.size == note.identity.size) return NoteFound::kWhole;
  return note.identity.birth != 0 || note.identity.tag != 0 ? NoteFound::kCut : NoteFound::kNone;
}

bool WholeAt(const Note& note) { return FoundAt(note) == NoteFound::kWhole; }

// An input noted moved to another file system, where its move makes a copy:
// the copy takes its name only once it is whole on disk, so a regular file
// of the input's size under that name is the copy (and of its modification
// time, which a copy keeps, where the note has it: another number there is
// also what a remount gives the file moved, known then by its time too).
bool CopiedWhole(const Note& note) {
  if (!note.input) return false;
  platform::FileIdentity now;
  const DWORD attributes = GetFileAttributesW(note.path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
         platform::GetFileIdentityAt(note.path, &now) && now.device != note.identity.device &&
         now.size == note.identity.size && (note.modified == 0 || now.modified == note.modified);
}

// Puts files on disk, their data and then the folders that name them (and
// the further folders given), before anything that stands for them goes: a
// take-back deletes an input, or forgets a record, only for what a power
// loss cannot take away. False with the last error set.
bool PutOnDisk(const std::vector<CString>& files, const std::vector<CString>& folders = {}) {
  std::set<std::wstring> seen;
  std::vector<CString> all = folders;
  for (const CString& file : files) {
    if (!platform::FlushFileData(file)) return false;
    all.push_back(FolderOf(file));
  }
  for (const CString& folder : all) {
    if (!folder.IsEmpty() && seen.insert(std::wstring(folder.GetString())).second && !platform::FlushFolder(folder))
      return false;
  }
  return true;
}

// Whether two regular files (never through a link) hold the same bytes.
bool SameBytes(const CString& a, const CString& b) {
  for (const CString* path : {&a, &b}) {
    const DWORD attributes = GetFileAttributesW(*path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
      return false;
  }
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  platform::FileHandle first(CreateFileW(a, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  platform::FileHandle second(CreateFileW(b, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!first.valid() || !second.valid()) return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  for (;;) {
    DWORD readLeft = 0, readRight = 0;
    if (!ReadFile(first.get(), left.data(), static_cast<DWORD>(left.size()), &readLeft, nullptr) ||
        !ReadFile(second.get(), right.data(), static_cast<DWORD>(right.size()), &readRight, nullptr) ||
        readLeft != readRight || std::memcmp(left.data(), right.data(), readLeft) != 0)
      return false;
    if (readLeft == 0) return true;
  }
}

// What of the record's notes lies whole under its name.
std::vector<CString> PublishedWhole(const RecordContent& content) {
  std::vector<CString> whole;
  for (const Note& note : content.notes) {
    if (WholeAt(note) || CopiedWhole(note)) whole.push_back(note.path);
  }
  return whole;
}

// False when the claimed file (now) is noted moved to another file system
// and what lies under that name does not hold its bytes: only a copy of the
// very bytes lets the claimed file go.
bool OwnCopyHoldsItsBytes(const RecordContent& content, const platform::FileIdentity& now) {
  for (const Note& note : content.notes) {
    if (note.input && note.identity.SameFile(now) && !WholeAt(note)) return SameBytes(content.claimed, note.path);
  }
  return true;
}

// True when a note names a file of ours cut short: the set is not
// published, whatever the record says.
bool AnyCut(const RecordContent& content) {
  for (const Note& note : content.notes) {
    if (FoundAt(note) == NoteFound::kCut) return true;
  }
  return false;
}

// The note of the claimed file itself (now: as it lies under its claimed
// name) when its set moves it last and only its own move is left: every
// other input of the set lies moved whole, and either one of them does (the
// moves began once everything else was published: what is missing of that
// now was taken away from the output since) or, with no other input, every
// other note does. Null otherwise.
const Note* OwnMoveLeft(const RecordContent& content, const platform::FileIdentity& now) {
  if (!content.movedLast || content.held) return nullptr;
  const Note* own = nullptr;
  bool inputMoved = false;
  bool outputMissing = false;
  for (const Note& note : content.notes) {
    if (own == nullptr && note.identity.SameFile(now) && note.identity.size == now.size) {
      own = &note;
      continue;
    }
    const bool whole = WholeAt(note) || CopiedWhole(note);
    if (note.input && !whole) return nullptr;  // the moves had not begun
    inputMoved = inputMoved || note.input;
    outputMissing = outputMissing || !whole;
  }
  if (own == nullptr || WholeAt(*own) || (outputMissing && !inputMoved)) return nullptr;
  return own;
}

// The note of an input that is the claimed file itself (now) and lies whole
// under the note's name (or its copy does, on another file system): its
// move made the new name and was cut off before the claimed one went. Null
// otherwise.
const Note* LinkedAtOwnNote(const RecordContent& content, const platform::FileIdentity& now) {
  if (content.held) return nullptr;
  for (const Note& note : content.notes) {
    if (!note.input || !note.identity.SameFile(now) || note.identity.size != now.size) continue;
    // Or, on another file system, a copy of its very bytes.
    if (WholeAt(note) || (CopiedWhole(note) && SameBytes(content.claimed, note.path))) return &note;
  }
  return nullptr;
}

// The note of a held file's move (MOVE's: the file under its own name, now)
// whose target holds that very file: the move linked it in there (where a
// rename that never replaces is missing) and was cut off before the file's
// own name went, a share lost between the two. Known by its number where
// the numbers tell; where the file system numbers every name anew and keeps
// no tag or birth time (sshfs, whose numbers change again at a remount), by
// what the target shares with the file: its size, modification time and
// bytes, never by its name alone. Null otherwise.
const Note* HeldLinkedAt(const RecordContent& content, const platform::FileIdentity& now) {
  if (!content.held) return nullptr;
  for (const Note& note : content.notes) {
    platform::FileIdentity there;
    if (!note.input || note.identity.size != now.size || !platform::GetFileIdentityAt(note.path, &there) ||
        there.size != now.size)
      continue;
    if (there.SameFile(now)) return &note;
    const bool untold = now.tag == 0 && now.birth == 0 && there.tag == 0 && there.birth == 0;
    const DWORD attributes = GetFileAttributesW(note.path);
    if (untold && now.modified != 0 && there.modified == now.modified && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
        SameBytes(content.claimed, note.path))
      return &note;
  }
  return nullptr;
}

// The claimed file's move to another file system made its copy, whole
// under the note's name, and was cut off before the claimed file went:
// the copy holds the claimed file's bytes (whoever made it, nothing is
// lost), and the claimed file goes once the copy is on disk.
bool MovedByCopy(const CString& claimed, const CString& target) {
  const DWORD error = GetLastError();
  if (!IsNameTakenError(error) || !SameBytes(claimed, target)) {
    SetLastError(error);
    return false;
  }
  return PutOnDisk({target}) && DeleteInputFile(claimed);
}

// Ends a file whose set is published but for its own move: what the set
// published is put on disk, then the claimed file is given the name its
// note gives it (never replacing), and that is put on disk before its
// record goes. False with the error in taken when it cannot.
bool FinishMove(const RecordContent& content, const Note& own, TakenBackClaim& taken) {
  taken.finished = true;
  taken.movedTo = own.path;
  for (const Note& note : content.notes) {
    if (&note != &own && (WholeAt(note) || CopiedWhole(note))) taken.published.push_back(note.path);
  }
  if (PutOnDisk(taken.published) &&
      (MoveFileW(content.claimed, own.path) || MovedByCopy(content.claimed, own.path)) &&
      PutOnDisk({}, {FolderOf(own.path), FolderOf(content.claimed)}))
    return true;
  taken.error = GetLastError();
  return false;
}

// Ends a file whose record's notes are all published whole: they are put on
// disk, then the claimed file goes (read-only or not, as a rename would
// take it) in place of being done again. False with the error in taken when
// it cannot.
bool Finish(const RecordContent& content, const std::vector<CString>& whole, TakenBackClaim& taken) {
  taken.finished = true;
  taken.published = whole;
  std::vector<CString> present;
  for (const CString& path : whole) {
    if (PathFileExistsW(path)) present.push_back(path);
  }
  if (PutOnDisk(present) && DeleteInputFile(content.claimed)) return true;
  taken.error = GetLastError();
  return false;
}

// A claimed file gone from its claimed name whose record notes it moved,
// whole, with everything else of its set (HASH's input beside its hash
// file, CHCK's and DCHK's inputs beside their report, MOVE's file and its
// copy): the process was killed between that move and the file's journal
// record. Once the set is on disk, the take-back records the file as
// finished. False when the record names no such move.
bool FinishedElsewhere(const RecordContent& content, TakenBackClaim& taken) {
  if (content.firstLayout || content.notes.empty()) return false;
  const Note* own = nullptr;
  const Note* copied = nullptr;  // the file itself, copied to another file system
  int inputs = 0;
  std::vector<CString> all;
  for (const Note& note : content.notes) {
    if (!WholeAt(note) && !CopiedWhole(note)) return false;
    if (own == nullptr && note.identity.SameFile(content.identity)) own = &note;
    if (note.input && ++inputs == 1 && note.identity.device != content.identity.device) copied = &note;
    all.push_back(note.path);
  }
  if (own == nullptr && inputs == 1) own = copied;
  if (own == nullptr) return false;
  taken.claimed = content.claimed;
  taken.original = content.claimed;
  taken.restored = content.claimed;
  taken.held = content.held;
  taken.finished = true;
  taken.movedTo = own->path;
  for (const Note& note : content.notes) {
    if (&note != own) taken.published.push_back(note.path);
  }
  if (taken.published.empty()) taken.published.push_back(own->path);
  if (!PutOnDisk(all)) taken.error = GetLastError();
  return true;
}

// A claimed file gone whose record's outputs all lie whole (or that the
// record says were published, and none cut short): a take-back finished it
// and a power loss took the journal record it wrote before the record went.
// It is journaled as finished again. False when the record says otherwise.
bool FinishedBefore(const RecordContent& content, TakenBackClaim& taken) {
  if (content.firstLayout || content.notes.empty() || content.held || AnyCut(content)) return false;
  const std::vector<CString> whole = PublishedWhole(content);
  if (!content.published && whole.size() != content.notes.size()) return false;
  taken.claimed = content.claimed;
  taken.original = content.claimed.Left(content.claimed.GetLength() - CString(kClaimedExtension).GetLength() - 1);
  taken.restored = taken.original;
  taken.finished = true;
  taken.published = whole;
  if (!PutOnDisk(whole)) taken.error = GetLastError();
  return true;
}

// Withdraws what the record names of ours, whole or cut short (an input
// moved to the output stays: it is the user's own file, not a copy), and
// puts the withdrawal on disk, so that a file done again never finds an
// output of its first try in its way. The names withdrawn; unsynced gets
// the sync's error when the withdrawal is not known to be on disk (a power
// loss could bring those outputs back), else 0.
std::vector<CString> Withdraw(const RecordContent& content, DWORD& unsynced) {
  std::vector<CString> withdrawn;
  std::vector<CString> folders;
  for (const Note& note : content.notes) {
    if (note.input || FoundAt(note) == NoteFound::kNone || !DeleteInputFile(note.path)) continue;
    withdrawn.push_back(note.path);
    folders.push_back(FolderOf(note.path));
  }
  unsynced = PutOnDisk({}, folders) ? 0 : (GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
  return withdrawn;
}

// A record whose claimed file cannot be claimed (error: why). The record
// goes only when no claimed file of ours is there any more: gone, or
// something else (a link, a folder, a device) in its place. Held (somebody
// works on the file under that name) or a passing failure (no descriptors
// left, an I/O error): a later run sees it again. True when the file was
// found finished, for the record.
bool TakeBackGone(const ClaimRecordPlace& record, RecordContent& content, DWORD error, TakenBackClaim& taken) {
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_CANT_RESOLVE_FILENAME &&
      error != ERROR_ACCESS_DENIED)
    return false;
  const bool moved =
      error != ERROR_ACCESS_DENIED && (FinishedElsewhere(content, taken) || FinishedBefore(content, taken));
  if (moved && taken.error == 0)
    taken.record = record;
  else if (!moved)
    Forget(record);
  return moved;
}

// The claimed file already has the name its move gives it (a move made by
// a new name, its claimed name not yet gone): the move is done, and only
// the claimed name is left to go. Given back, the one file would stay in
// the input folder too.
void FinishLinked(const ClaimRecordPlace& record, const RecordContent& content, const Note& own, TakenBackClaim& taken) {
  taken.finished = true;
  taken.movedTo = own.path;
  for (const Note& note : content.notes) {
    if (&note != &own && (WholeAt(note) || CopiedWhole(note))) taken.published.push_back(note.path);
  }
  if (taken.published.empty()) taken.published.push_back(own.path);
  if (PutOnDisk({own.path}) && DeleteFileW(content.claimed) && PutOnDisk({}, {FolderOf(content.claimed)}))
    taken.record = record;
  else
    taken.error = GetLastError();
}

// Finishes a claimed file (now) whose set was published, or is published
// but for its own move. False when it was not: it is given back.
bool FinishPublished(const ClaimRecordPlace& record, const RecordContent& content, const platform::FileIdentity& now,
                     TakenBackClaim& taken) {
  // A file of ours cut short under a noted name (a power loss kept its name
  // but not its data) says the set never reached the disk whole, whatever
  // the record says: it is done again.
  const bool cut = AnyCut(content);
  if (content.published && !cut) {
    // Published and recorded as such: done, even when its outputs have
    // been taken away since.
    std::vector<CString> published;
    for (const Note& note : content.notes) published.push_back(note.path);
    if (Finish(content, published, taken)) taken.record = record;
    return true;
  }
  if (!content.notes.empty() && !cut) {
    const std::vector<CString> whole = PublishedWhole(content);
    if (whole.size() == content.notes.size() && OwnCopyHoldsItsBytes(content, now)) {
      if (Finish(content, whole, taken)) taken.record = record;
      return true;
    }
  }
  if (const Note* own = content.notes.empty() ? nullptr : OwnMoveLeft(content, now)) {
    if (FinishMove(content, *own, taken)) taken.record = record;
    return true;
  }
  return false;
}

// Gives the claimed file its own name back, or a conflict-free one beside
// it when that is taken. The tag goes only once the file has its name back:
// a file that keeps its claimed name keeps what tells it for ours at the
// next run. The record goes once the name given back is on disk: a power
// loss must not leave a claimed file that no record names (a name not known
// to be on disk keeps the record, and the failure is the take-back's error).
void GiveBackName(const ClaimRecordPlace& record, const RecordContent& content, TakenBackClaim& taken) {
  const CString& claimed = content.claimed;
  const CString folder = FolderOf(claimed);
  const bool tagged = content.identity.tag != 0;
  const auto givenBack = [&](const CString& name) {
    platform::KillPoint("claim-given-back");
    if (tagged) platform::RemoveFileTag(name);
    if (PutOnDisk({}, {folder}))
      Forget(record);
    else
      taken.error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  };
  if (MoveFileW(claimed, taken.restored)) return givenBack(taken.restored);
  DWORD error = GetLastError();
  const CString own = BareName(taken.original);
  for (int attempt = 0; IsNameTakenError(error) && attempt < kConflictNameAttempts; ++attempt) {
    const CString other = JoinPath(folder, MakeConflictName(own));
    if (MoveFileW(claimed, other)) {
      taken.restored = other;
      taken.renamed = true;
      return givenBack(other);
    }
    error = GetLastError();
  }
  taken.error = error;
}

// Finishes a claimed file found by its record when everything the record
// names was published whole; otherwise withdraws what was published of it
// and gives it its own name back, or a conflict-free one when that is
// taken. Nothing when the record only goes (the claim ended); the record is
// deleted unless the deletion or the rename failed, and only once what
// replaces it is on disk.
bool GiveBack(const ClaimRecordPlace& record, RecordContent& content, const FileSystemsNow& systems, TakenBackClaim& taken) {
  const CString& claimed = content.claimed;
  HANDLE claim = platform::ClaimFile(claimed);
  if (claim == INVALID_HANDLE_VALUE) return TakeBackGone(record, content, GetLastError(), taken);
  const HeldClaim held(claim);
  platform::FileIdentity now;
  FileSystemsNow claimedNow = systems;
  if (!platform::GetClaimedFileSystemId(claim, &claimedNow.claimed)) claimedNow.claimed = 0;
  // A file that cannot be described now (an I/O error) keeps its record
  // for a later run: nothing says it is not ours.
  if (!platform::GetClaimedFileIdentity(claim, &now)) return false;
  // Left claimed, its record with it, for a later run: after an error (the
  // run that tries again says so), or, undecided, said so once a run: an
  // administrator who knows the file for the one claimed gives it back its
  // name, and the record then goes as a claim whose file is gone.
  const auto keep = [&](DWORD error) {
    taken.claimed = claimed;
    taken.original =
        content.held ? claimed : claimed.Left(claimed.GetLength() - CString(kClaimedExtension).GetLength() - 1);
    taken.restored = taken.original;
    taken.held = content.held;
    taken.undecided = error == ERROR_FILE_INVALID;
    taken.error = error;
    return true;
  };
  const auto keepUndecided = [&] { return keep(ERROR_FILE_INVALID); };
  if (!SameClaimedFile(content, now, claimedNow)) {
    const bool numbersNames = platform::ClaimedFileNumbersNames(claim);
    if (content.held) {
      // A held file kept its own name: whatever file that name holds now
      // is the user's, moved again as any, and never kept claimed. Only
      // where the record's move linked it in at its target already is the
      // move finished.
      if (HeldLinkedAt(content, now) == nullptr) {
        Forget(record);
        return false;
      }
    } else if (numbersNames && KnownByNameSizeAndTime(content, now, claim)) {
      if (!ActsByNameSizeAndTime(content)) return keepUndecided();
      content.identity.index = now.index;
    } else {
      if (UndecidedClaimedFile(content, now) || (numbersNames && !SurelyAnotherFile(content, now)))
        return keepUndecided();
      Forget(record);  // another file took the claimed name: not ours
      return false;
    }
  }
  // A record that would know its file by name, size and time alone after a
  // remount says first that the file leaves its claimed name (finished or
  // given back), whichever way it was known now.
  if (content.wonWithTime && !NoteLeavingOnDisk(record))
    return keep(GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
  Renumber(content, now.device);
  taken.claimed = claimed;
  taken.held = content.held;
  taken.original = content.held ? claimed : claimed.Left(claimed.GetLength() - CString(kClaimedExtension).GetLength() - 1);
  taken.restored = taken.original;
  if (const Note* own = content.held ? HeldLinkedAt(content, now) : LinkedAtOwnNote(content, now)) {
    FinishLinked(record, content, *own, taken);
    return true;
  }
  if (FinishPublished(record, content, now, taken)) return true;
  // Published in part (a kill between the outputs of one file), or cut
  // short: what is there of ours goes, and the file is done again as a
  // whole.
  DWORD unsynced = 0;
  taken.withdrawn = Withdraw(content, unsynced);
  if (unsynced != 0) {
    // Not given back while what was withdrawn could come back: the file
    // keeps its claim and its record, and a later run tries again.
    taken.error = unsynced;
    return true;
  }
  if (content.held) {
    Forget(record);  // the file has its own name
    return !taken.withdrawn.empty();
  }
  GiveBackName(record, content, taken);
  return true;
}

}  // namespace

std::vector<TakenBackClaim> TakeBackAbandonedClaims(const CString& folder, bool ownOnly) {
  std::vector<TakenBackClaim> takenBack;
  const CString records = ClaimRecordFolder();
  if (records.IsEmpty() || folder.IsEmpty()) return takenBack;
  // A record's name begins with the number of the process that made it
  // (PlaceRecord).
  CString own;
  own.Format(L"%08X", static_cast<unsigned>(GetCurrentProcessId()));
  // Records that an earlier version of the service, killed, was still
  // writing under a name of their own: no claim followed them.
  for (const CString& name : ownOnly ? std::vector<CString>() : NamesEndingIn(records, kWritingSuffix)) {
    HANDLE lock = platform::ClaimFile(JoinPath(records, name));
    if (lock == INVALID_HANDLE_VALUE) continue;
    DeleteFileW(JoinPath(records, name));
    CloseHandle(lock);
  }
  for (const CString& name : NamesEndingIn(records, kRecordSuffix)) {
    if (ownOnly && name.Left(own.GetLength()) != own) continue;
    const CString record = JoinPath(records, name);
    HANDLE lock = platform::ClaimFile(record);
    if (lock == INVALID_HANDLE_VALUE) continue;  // its process is at work
    const HeldClaim held(lock);
    // A record of a huge set (an archive of millions of entries) may not
    // fit in memory: it stays as it is, for a run with more to spare, and
    // the service goes on with the other records.
    try {
      RecordsRead contents;
      const RecordRead read = ReadRecord(record, contents);
      // A record that cannot be read now (no descriptors left, an I/O
      // error) stays for a later run: its claimed file has no other way
      // back.
      if (read == RecordRead::kUnreadable) continue;
      if (read == RecordRead::kNotOurs) {
        DeleteFileW(record);
        continue;
      }
      FileSystemsNow systems;
      platform::FileIdentity recordNow;
      if (platform::GetFileIdentityAt(record, &recordNow)) systems.recordDevice = recordNow.device;
      const bool grouped = !contents.contains(ClaimRecordPlace::kWholeFile);
      for (auto& [entry, content] : contents) {
        if (JoinPath(folder, BareName(content.claimed)) != content.claimed) continue;  // another folder's
        TakenBackClaim taken;
        if (!GiveBack({record, entry}, content, systems, taken)) continue;
        if (taken.finished) {
          taken.journalText = content.journalText;
          taken.journalEnd = content.journalEnd;
        }
        takenBack.push_back(std::move(taken));
      }
      if (grouped) RemoveIfAllOver(record);
    } catch (const std::bad_alloc&) {
      continue;
    }
  }
  return takenBack;
}

void NoteTakenBackRecord(const ClaimRecordPlace& record, const JournalPoint& journalEnd, const CString& text) {
  if (record.IsEmpty() || record.entry == ClaimRecordPlace::kWholeFile) return;
  // Written under the file's claim, as every entry of a group's is.
  HANDLE lock = platform::ClaimFile(record.file);
  if (lock == INVALID_HANDLE_VALUE) return;
  const HeldClaim held(lock);
  AppendToRecord(record.file, GroupEntry(record.entry, EncodeJournalRecord(journalEnd, text)), false);
}

void ForgetClaimRecord(const ClaimRecordPlace& record) {
  if (record.IsEmpty()) return;
  if (record.entry == ClaimRecordPlace::kWholeFile) {
    DeleteFileW(record.file);
    return;
  }
  // A group's file is written under its claim alone; one that somebody
  // holds now keeps the entry, and a later take-back finds it finished.
  HANDLE lock = platform::ClaimFile(record.file);
  if (lock == INVALID_HANDLE_VALUE) return;
  const HeldClaim held(lock);
  Forget(record);
  try {
    RemoveIfAllOver(record.file);
  } catch (const std::bad_alloc&) {
    // It stays, for a take-back with more to spare.
  }
}
