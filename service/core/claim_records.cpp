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

class ClaimRecordGroup {
 public:
  ClaimRecordGroup() = default;
  // The file goes once every record in it is over; its claim ends either
  // way, and a take-back may then have what is left.
  ~ClaimRecordGroup() {
    if (lock_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(writer_);
    if (over_ == entries_ && DeleteFileW(path_)) NoteOnDisk(path_);  // nothing of it is left to sync
    CloseHandle(lock_);
  }
  ClaimRecordGroup(const ClaimRecordGroup&) = delete;
  ClaimRecordGroup& operator=(const ClaimRecordGroup&) = delete;

  // Writes a record's header as the group's next entry, the file made and
  // claimed with the first (in the records' folder); with onDisk, puts it
  // on disk before it returns. 0, or why it could not be written: a record
  // that is not on disk when the claim is taken must not be used.
  DWORD Add(const CString& folder, const RecordContent& content, bool onDisk, std::uint32_t& entry) {
    // A number is never given twice, not even after a failure that left
    // the header in the file: the reading stops at a record headed twice.
    entry = next_++;
    const std::string header = GroupEntry(entry, EncodeHeader(content));
    if (lock_ == INVALID_HANDLE_VALUE) {
      if (DWORD error = Place(folder, std::string(kGroupTag, sizeof kGroupTag) + header, onDisk)) return error;
    } else {
      if (!Append(header, !onDisk)) return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      if (onDisk && !(DataOnDisk() && (namedOnDisk_ || platform::FlushFolder(folder))))
        return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    }
    namedOnDisk_ = namedOnDisk_ || onDisk;
    ++entries_;
    return 0;
  }

  // A record of the group's is over: its entry says so at once, so that a
  // kill from now on leaves nothing of it for a take-back.
  void Over(std::uint32_t entry) {
    ++over_;
    Append(GroupEntry(entry, std::string(1, kGone)), false);
  }

  // Appends entries to the file (AppendToRecord), through the handle its
  // first bytes were written through: a small write costs no open and
  // close of its own.
  bool Append(const std::string& bytes, bool unsynced) { return AppendThrough(writer_, path_, bytes, unsynced); }
  // Puts the file's data on disk (not its name).
  bool DataOnDisk() { return FlushFileBuffers(writer_) != FALSE; }

  const CString& Path() const { return path_; }

 private:
  // Makes and claims the file, and writes its first bytes. Another
  // instance's take-back may delete it between its creation and its claim:
  // it is then made again under another name. Any other failure (the write,
  // the sync) refuses the claim: a claimed file that no record on disk names
  // would never be given back.
  DWORD Place(const CString& folder, const std::string& bytes, bool onDisk) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      lock_ = PlaceRecord(folder, bytes, onDisk, path_, writer_);
      if (lock_ != INVALID_HANDLE_VALUE) return 0;
      error = GetLastError();
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_FILE_NOT_FOUND && error != ERROR_FILE_EXISTS) break;
    }
    path_.Empty();
    return error != 0 ? error : ERROR_WRITE_FAULT;
  }

  CString path_;
  HANDLE lock_ = INVALID_HANDLE_VALUE;
  HANDLE writer_ = INVALID_HANDLE_VALUE;  // open for writing while lock_ is held
  bool namedOnDisk_ = false;
  std::uint32_t next_ = 0;     // the next entry's number
  std::uint32_t entries_ = 0;  // records written
  std::uint32_t over_ = 0;     // records over
};

std::shared_ptr<ClaimRecordGroup> NewClaimRecordGroup() { return std::make_shared<ClaimRecordGroup>(); }

CString ClaimRecordFolder() {
  wchar_t common[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common) != S_OK) return CString();
  // Once the folder is there, a claim costs one look at it and nothing is
  // remembered between calls (the state root is read each time: tests run
  // with roots of their own).
  const CString claims = CString(common) + L"/TORVAK/qelmservice/Claims";
  if (PathFileExistsW(claims)) return claims;
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, common) != S_OK)
    return CString();
  // The records name the users' files: root's alone to read, whatever the
  // mask the process was started with (the levels above it every user's to
  // read); a level another user owns or may write is refused.
  if (platform::MakeServiceRootFolder(CString(common) + L"/TORVAK/qelmservice", 0755) != 0 ||
      platform::MakeServiceRootFolder(claims, 0700) != 0)
    return CString();
  return claims;
}

void TightenClaimRecords() {
  const CString folder = ClaimRecordFolder();
  if (folder.IsEmpty()) return;
  platform::SetFolderPermissions(folder, 0700);
  for (const wchar_t* suffix : {kRecordSuffix, kWritingSuffix}) {
    for (const CString& name : NamesEndingIn(folder, suffix)) {
      const CString record = JoinPath(folder, name);
      const DWORD permissions = platform::GetFilePermissions(record);
      if (permissions != 0xFFFFFFFF && (permissions & 077) != 0) platform::SetFilePermissions(record, permissions & 0700);
    }
  }
}

UnsyncedClaimRecords ClaimRecordsToSync() {
  UnsyncedClaimRecords unsynced;
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  for (const std::wstring& record : written.records) unsynced.records.emplace_back(record.c_str());
  if (written.newName) unsynced.folder = ClaimRecordFolder();
  return unsynced;
}

void ClaimRecordsSynced(const UnsyncedClaimRecords& synced) {
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  for (const CString& record : synced.records) written.records.erase(std::wstring(record.GetString()));
  if (!synced.folder.IsEmpty()) written.newName = false;
}

bool ClaimRecordsOnDisk() {
  const UnsyncedClaimRecords unsynced = ClaimRecordsToSync();
  std::vector<CString> folders;
  if (!unsynced.folder.IsEmpty()) folders.push_back(unsynced.folder);
  if (!platform::FlushTogether(unsynced.records, folders)) return false;
  ClaimRecordsSynced(unsynced);
  return true;
}

ClaimRecord::ClaimRecord(HANDLE fileClaim, const CString& claimed, bool held, RecordOnDisk when,
                         std::shared_ptr<ClaimRecordGroup> group)
    : held_(held) {
  const bool onDisk = when == RecordOnDisk::kNow;
  RecordContent content;
  content.claimed = claimed;
  content.held = held;
  if (!platform::GetClaimedFileIdentity(fileClaim, &content.identity)) {
    error_ = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE;
    return;
  }
  if (content.identity.birth == 0 && content.identity.tag == 0 && !held) {
    // No birth time tells this file from a later one that is given its
    // index number: a tag of its own does, where it can be written. (A held
    // file is never renamed back, and goes on to the output as it came.)
    // It is written on the file only once the claim's rename is won (Won):
    // a claimant that loses the race on a shared folder never writes it on
    // the winner's file, so its record names a tag no file carries.
    if (platform::ClaimedFileTakesTags(fileClaim)) content.identity.tag = platform::RandomNumber() | 1;
  }
  const CString folder = ClaimRecordFolder();
  if (folder.IsEmpty()) return;
  // What knows the claimed file's file system again once its device number
  // changed (either may be unknown: 0).
  if (!platform::GetClaimedFileSystemId(fileClaim, &content.volume)) content.volume = 0;
  platform::FileIdentity records;
  if (platform::GetFileIdentityAt(folder, &records)) content.recordDevice = records.device;
  if (!group) group = NewClaimRecordGroup();
  if (DWORD error = group->Add(folder, content, onDisk, entry_)) {
    error_ = error;
    return;
  }
  group_ = std::move(group);
  path_ = group_->Path();
  claimed_ = claimed;
  identity_ = content.identity;
  // A group's record is on disk before it is used, or dropped.
  entryOnDisk_ = when != RecordOnDisk::kWithNotes;
}

void ClaimRecord::Won(HANDLE fileClaim) {
  if (path_.IsEmpty()) return;
  // The record on disk names the tag: a file that could not take it is
  // never found for ours again (kept, never another's).
  if (identity_.tag != 0 && !platform::TagClaimedFile(fileClaim, identity_.tag)) identity_.tag = 0;
  NoteRenamedAs(fileClaim);
}

void ClaimRecord::NoteRenamedAs(HANDLE fileClaim) {
  // A file system without a rename that never replaces makes it a link and
  // an unlink, and one that numbers names (sshfs) gives the claimed name an
  // index number of its own: the claim holds the file under that name now,
  // and the record says so, so that a take-back on the same mount knows the
  // file. The note goes to disk with the group's next sync; a power loss
  // that takes it leaves the take-back an index number it cannot tell, and
  // the record is kept then, never forgotten.
  // Elsewhere a rename keeps the file's numbers: nothing to look at.
  platform::FileIdentity now;
  if (!platform::ClaimedFileNumbersNames(fileClaim) || !platform::GetClaimedFileIdentity(fileClaim, &now)) return;
  now.tag = identity_.tag;
  // Where nothing surer tells the file (no tag, no birth time), its
  // modification time goes with the note: a remount numbers every file
  // anew, and the file's name, size and time are then all that knows it.
  ULONGLONG modified = 0;
  const bool byTime = now.tag == 0 && now.birth == 0 && platform::GetClaimedFileModified(fileClaim, &modified);
  if (now.SameFile(identity_) && !byTime) return;
  Append(EntryOf(byTime ? EncodeWonAs(now, modified) : EncodeRenamedAs(now)));
  knownByTime_ = byTime;
  // Whatever became of the note: the file under the claimed name is this
  // one, and the record stays with it (~ClaimRecord).
  identity_ = now;
}

bool ClaimRecord::NoteLeaving(bool& noted) {
  noted = false;
  if (path_.IsEmpty() || !knownByTime_) return true;
  noted = true;
  return Append(EntryOf(std::string(1, kDeleting)));
}

void ClaimRecord::Lost() {
  // The rename was never made: whatever lies under the claimed name now
  // is another claimant's file, which this record must never match.
  if (path_.IsEmpty()) return;
  group_->Over(entry_);
  path_.Empty();
}

ClaimRecord::~ClaimRecord() {
  if (path_.IsEmpty() || keep_) return;
  if (held_ || !ClaimedFileMayStay()) group_->Over(entry_);
}

bool ClaimRecord::ClaimedFileMayStay() const {
  platform::FileIdentity now;
  if (platform::GetFileIdentityAt(claimed_, &now)) return now.SameFile(identity_);
  // Gone from a folder that is still there: nothing is left to give back.
  // A share that fails (every call on it, or its folder's name leading
  // nowhere once it is gone) tells nothing: the file may lie under its
  // claimed name still, and the record is what gives it back once the
  // share answers again.
  const DWORD error = GetLastError();
  return (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || !PathFileExistsW(FolderOf(claimed_));
}

std::string ClaimRecord::EntryOf(const std::string& payload) const { return GroupEntry(entry_, payload); }

void ClaimRecord::BeginPublishing() { beginPending_ = !path_.IsEmpty(); }

bool ClaimRecord::NotePublishing(const std::vector<PublishedFile>& files) {
  if (path_.IsEmpty()) return Unrecorded();
  std::string bytes = beginPending_ ? EntryOf(std::string(1, kBeginSet)) : std::string();
  // A new set starts without a folder.
  CString folder = beginPending_ ? CString() : noteFolder_;
  for (const PublishedFile& published : files) {
    platform::FileIdentity identity = published.identity;
    if (!published.identified && !platform::GetFileIdentityAt(published.file, &identity)) continue;
    const CString finalFolder = FolderOf(published.final);
    if (published.input) {  // by its path, as the few inputs of a set are
      bytes += EntryOf(published.modified != 0
                           ? EncodeTimedNote(identity, published.modified, published.final, kTimedInputNote)
                           : EncodeInputNote(identity, published.final));
      continue;
    }
    if (published.modified != 0) {
      bytes += EntryOf(EncodeTimedNote(identity, published.modified, published.final));
      continue;
    }
    if (finalFolder.IsEmpty()) {  // in the root folder: by its path
      bytes += EntryOf(EncodeNote(identity, published.final));
      continue;
    }
    if (finalFolder != folder) {
      folder = finalFolder;
      bytes += EntryOf(EncodeFolder(folder));
    }
    bytes += EntryOf(EncodeNoteInFolder(identity, BareName(published.final)));
  }
  if (bytes.empty()) return true;
  if (!Append(bytes)) return false;
  beginPending_ = false;
  noteFolder_ = folder;
  return true;
}

void ClaimRecord::NotePublished() {
  if (!path_.IsEmpty()) Append(EntryOf(std::string(1, kPublished)));
}

void ClaimRecord::NoteJournalRecord(const JournalPoint& journalEnd, const CString& text, bool published) {
  if (path_.IsEmpty()) return;
  std::string bytes = published ? EntryOf(std::string(1, kPublished)) : std::string();
  bytes += EntryOf(EncodeJournalRecord(journalEnd, text));
  Append(bytes);
}

bool ClaimRecord::NoteMovedLast() {
  if (path_.IsEmpty()) return Unrecorded();
  if (const DWORD refused = platform::FailPoint("moved-last-note")) {
    SetLastError(refused);
    return false;
  }
  std::string bytes = beginPending_ ? EntryOf(std::string(1, kBeginSet)) : std::string();
  bytes += EntryOf(std::string(1, kMovedLast));
  if (!Append(bytes)) return false;
  if (!beginPending_) return true;
  beginPending_ = false;
  noteFolder_.Empty();  // a new set starts without a folder
  return true;
}

bool ClaimRecord::OnDisk() {
  if (path_.IsEmpty()) return Unrecorded();
  if (!group_->DataOnDisk()) return false;
  if (!entryOnDisk_ && !platform::FlushFolder(FolderOf(path_))) return false;
  entryOnDisk_ = true;
  NoteOnDisk(path_);
  return true;
}

bool ClaimRecord::Unrecorded() const {
  if (error_ == 0) return true;
  SetLastError(error_);
  return false;
}

bool ClaimRecord::Append(const std::string& bytes) {
  // Written before the renames it announces, which a kill cannot undo; it
  // goes to disk with the batch's sync before the inputs are deleted (a
  // sync of its own per file would double what a claim costs). A power loss
  // before that may leave outputs the record does not name: their file is
  // then done again, never lost.
  return group_->Append(bytes, true);
}
