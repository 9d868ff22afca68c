#pragma once
// Records of the claims this service makes, so that a claim left by a
// process that was killed is known for one of ours whatever the rule's
// masks, and a user's own file that merely ends in ".stp" (a CAD model, a
// file copied from another machine) is never taken for one.
//
// Before an input is renamed to its claimed name, the claim is written down
// in a record in the service's state folder (the common application-data
// folder's TORVAK/qelmservice/Claims: the users who write into the rules'
// folders write nothing there, so a record cannot be forged): the claimed
// name, and the device and index numbers of the file,
// which a file that takes the name later does not share. A device number
// lasts only until a boot finds the disks in another order, a restore puts
// them on another disk or a remount numbers them anew: the record also
// names the file system by what stays (its own identifier, and whether the
// claimed file lay on the records' own file system), so that a claim made
// before is still known for ours. The records of claims taken together (a
// folder's next names) share one file, each record an entry of it, so that
// one sync puts a group of them on disk, and every later one all that the
// group noted since; an entry's end is written when its claim is over, and
// the file goes with the last. The process holds a claim
// (platform::ClaimFile) on the file for as long as any of its inputs is
// claimed, and a kill ends that claim with the process: a file whose claim
// can be taken belongs to a process that is gone, and a take-back has every
// record in it that is not over. A file is claimed as soon as it is
// created, so that a file being made is never taken for a stale one (one
// left empty by a kill is only deleted), and a record is on disk before its
// claim's rename. Records of earlier versions, a file each, are still read.
//
// A claimed file is told from a stranger's that takes its name or its
// recycled index number later by its birth time where the file system keeps
// one; where it keeps none, by a random tag the claim writes on the file in
// the trusted namespace (which only a privileged process writes); where
// neither is available (no birth time, a process without the privilege or
// a file system without those attributes), by the device and index numbers
// alone, as before. Where the claim's rename gave the file another index
// number (a link and an unlink on a file system that numbers names, sshfs),
// the record notes the file as the claimed name holds it. Where such a file
// system also keeps no tag or birth time and numbers every file anew at a
// remount (sshfs), that note carries the file's modification time, and the
// record notes (on disk) when the file is about to leave its claimed name:
// a take-back there knows the file by its claimed name, size and time, but
// only while the record says the file never left that name and nothing it
// published needs the old numbers to be found. A take-back that finds
// another number and nothing else to tell by keeps the record and the file
// claimed, and says so.
//
// Before anything is published for the claimed file (its outputs, its copy
// in the error folder, MOVE's copy to "Path Out 2", the PACK archive that
// holds it), the record says what:
// each file with its identity and size and the name it is about to be
// given, written before the rename. A take-back that finds everything the
// record names whole under its name (the same file, the same size) finishes
// the file: what it found is put on disk (data, then folders), then the
// claimed input is deleted and nothing is done twice. When only part of it
// is there, or a file of ours cut short (a power loss kept its name, not
// its data), what is there of ours is withdrawn and the file is given back
// to be done again. A claimed file gone from its claimed name whose set,
// its own move included, lies whole was moved before its journal record: it
// is recorded as finished. Nothing a record stands for is forgotten before
// it is on disk: a record goes once the name given back is.
//
// When the claimed file itself goes to the output unchanged, last of its
// set (a data file and its signature, after their report), the record says
// so too: a take-back that finds everything else whole, or the other file
// of the pair already moved, finishes the move, so that a kill between the
// two files of a pair never leaves one in the output and the other given
// back. A file that goes to the output unchanged is noted as an input: it
// is the user's own, and a take-back never deletes it.
//
// The record goes with the claim once the claimed file is gone from its
// claimed name (done, moved to the error folder, given back). A claimed file
// that stays under its claimed name (attributes unreadable, the mover could
// not move it) keeps its record, and the next run takes it back (once the
// rest of its group is over).
// Worker thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/files.h"
#include "service/core/held_claim.h"
#include "service/core/journal_since.h"
#include "platform/windows_types.h"

// The suffix of a claimed input file.
inline constexpr const wchar_t* kClaimedExtension = L"stp";

// The folder of the records, made when missing (0700: the records name the
// users' files); empty when it cannot be made (claims are then taken without
// records, as a crash-free run needs none).
CString ClaimRecordFolder();
// Takes the folder and the records made by an earlier version (0755 and
// 0644 under the process's mask) to root alone. The service calls it when it
// starts.
void TightenClaimRecords();
// The records this process wrote since they were last put on disk (their
// notes, or a record written without onDisk), and their folder where a
// record's name is new since: what a sync of the records covers.
struct UnsyncedClaimRecords {
  std::vector<CString> records;
  CString folder;  // empty: no new name
};
UnsyncedClaimRecords ClaimRecordsToSync();
// Those records are on disk: none is synced again until written again.
void ClaimRecordsSynced(const UnsyncedClaimRecords& synced);
// Puts every record written so far on disk (ClaimRecordsToSync: their data,
// then their folder), for records written without onDisk: FALSE with the
// last error set when that is not known to have worked, and the claims they
// announce must not be taken. TRUE without a folder.
bool ClaimRecordsOnDisk();

// When a new record goes to disk: at once, its data and then the folder's
// entry, before the claim's rename (kNow); with its group, which the caller
// puts on disk at once (ClaimRecordsOnDisk) before any of their renames,
// and drops when that fails (kWithGroup); or with its first notes (OnDisk),
// for a held file's record, needed only once its move is noted
// (kWithNotes).
enum class RecordOnDisk { kNow, kWithGroup, kWithNotes };

// The records of claims taken together (a folder's next names), which share
// one file in the records' folder, so that one sync puts them all on disk,
// and each later sync every note the group wrote since: a file of records
// each would cost a sync per file for each of its writes. The file is made
// with its first record and claimed for as long as any record of the group
// lives; it goes once all of them are gone. Worker thread only.
class ClaimRecordGroup;
std::shared_ptr<ClaimRecordGroup> NewClaimRecordGroup();

// Where a claim's record lies: a file of its own (a record of an earlier
// version), or one entry of the file its group shares.
struct ClaimRecordPlace {
  static constexpr std::uint32_t kWholeFile = 0xFFFFFFFF;
  CString file;
  std::uint32_t entry = kWholeFile;
  bool IsEmpty() const { return file.IsEmpty(); }
};

// The record of one claim, from the moment before the rename on.
class ClaimRecord {
 public:
  // Writes the record of the file that fileClaim holds (a claim of
  // platform::ClaimFile), which is about to be renamed to claimed, readable
  // by root alone, and puts it on disk as `when` says. held:
  // the file keeps its own name (MOVE holds it there), nothing is renamed
  // back at a take-back, and the record goes with the claim whatever
  // becomes of the file. Without a state folder there is none and the claim
  // goes on all the same; a record that could not be written or put on disk
  // sets Error(), and the claim must not go on.
  // With a group, the record is written in the file the group shares;
  // without one, in a file of its own.
  ClaimRecord(HANDLE fileClaim, const CString& claimed, bool held = false, RecordOnDisk when = RecordOnDisk::kNow,
              std::shared_ptr<ClaimRecordGroup> group = nullptr);
  // Ends the record (its entry says so) unless the claimed file still lies
  // under its claimed name, or may (its file system fails). The file goes,
  // and its claim ends, with its group's last record.
  ~ClaimRecord();
  ClaimRecord(const ClaimRecord&) = delete;
  ClaimRecord& operator=(const ClaimRecord&) = delete;

  bool Written() const { return !path_.IsEmpty(); }
  // 0, or why the record could not be written: the notes below then fail
  // with it.
  DWORD Error() const { return error_; }
  // A new set of files is about to be published for the claimed one: what
  // an earlier set named (outputs withdrawn after a failed publishing) no
  // longer counts.
  void BeginPublishing();
  // Written down before each file (written whole) is given its final name:
  // its identity and size, in one note per call (a set may come in several
  // calls, all before the first of its files is published). A later note of
  // the same file, or of the same final name, takes the place of an
  // earlier one. A file that is not there (never written) is left out.
  // FALSE with the last error set when the note could not be written (what
  // was written of it is cut off again), or the record itself could not be
  // (Error()): nothing of the set may then be published, since a take-back
  // that finds every note written so far whole would take the set for
  // complete. TRUE without a state folder.
  bool NotePublishing(const std::vector<PublishedFile>& files);
  // Written once every file noted is published: from then on the claimed
  // file is done, whatever becomes of its outputs (a user may take them
  // away before its input is deleted), and a take-back only deletes it.
  void NotePublished();
  // Written just before the claimed file's journal record: its text, and
  // where the operations journal ended then (with published, NotePublished
  // in the same write). A take-back that finishes the file journals that
  // very record, unless it reached the journal past that point already: a
  // file finished gets its operation's record once.
  void NoteJournalRecord(const JournalPoint& journalEnd, const CString& text, bool published);
  // Written with a set (before its first file is published) in which the
  // claimed file itself, unchanged, is noted and given its name after
  // everything else the set names: a take-back that finds all the rest
  // published whole, or another input of the set already moved (its
  // outputs were published before), gives the claimed file that name too,
  // in place of withdrawing the rest. Not for a held file. False when it
  // could not be written: the moves must not begin.
  bool NoteMovedLast();
  // Puts the notes written so far on disk (the record's data, and its
  // folder's entry for a record written kWithNotes), before the
  // renames they announce: a power loss may keep a rename and lose the
  // note, and the take-back would not know the file it finds for ours.
  // FALSE with the last error set when that is not known to have worked
  // (an EIO, after which even a later sync that works proves nothing of
  // what was written before): nothing the notes announce may then be
  // named. TRUE without a state folder.
  bool OnDisk();
  // The record's name is on disk in its folder, or there is no record
  // (HeldClaim::RecordNamedOnDisk).
  bool NamedOnDisk() const { return path_.IsEmpty() || entryOnDisk_; }
  // The record stays when this goes, whatever became of the claimed file.
  void Keep() { keep_ = true; }
  // The claim's rename was made: the claimed file takes the record's tag
  // now, through the claim (fileClaim) that won it.
  void Won(HANDLE fileClaim);
  // The claim's rename was not made (another claimant took the file, or it
  // failed): the record ends at once, whatever the claimed name holds.
  void Lost();
  // The claimed file is about to leave its claimed name (deleted, its work
  // done, or given its own name back). Only a record that knows its file by
  // name, size and time alone (a file system that numbers its files anew at
  // every mount and keeps no tag, sshfs) says so, with noted set: the note
  // must be on disk (ClaimRecordsOnDisk) before the file goes, or a kill or
  // a power loss after that would leave a record that knows the next
  // claimant's file of that name, size and time for ours. FALSE with the
  // last error set when the note could not be written: the file must not
  // be deleted then.
  bool NoteLeaving(bool& noted);

 private:
  bool Append(const std::string& bytes);
  // Whether the claimed name may still hold the claimed file: it does, or
  // the file system cannot say.
  bool ClaimedFileMayStay() const;
  // Notes the claimed file's identity under its claimed name when the
  // rename gave it another.
  void NoteRenamedAs(HANDLE fileClaim);
  // TRUE without a record because there is no state folder; FALSE with
  // Error() as the last error when the record failed.
  bool Unrecorded() const;

  // A payload of this record's entries, checked and marked as its own.
  std::string EntryOf(const std::string& payload) const;

  std::shared_ptr<ClaimRecordGroup> group_;
  std::uint32_t entry_ = 0;  // the record's entry in its group's file
  CString path_;  // the group's file
  CString claimed_;
  platform::FileIdentity identity_;
  bool held_ = false;
  bool beginPending_ = false;
  bool entryOnDisk_ = false;  // the record's name is on disk in its folder
  CString noteFolder_;  // the folder the notes written last are in
  DWORD error_ = 0;
  bool keep_ = false;
  bool knownByTime_ = false;  // the record knows its file by name, size and time alone
};

// The take-back of the claims a gone process left (claim_take_back.cpp).

// A claim taken back from a process that is gone.
struct TakenBackClaim {
  CString claimed;   // the claimed file found
  CString original;  // its own name: claimed without the claim suffix
  CString restored;  // the name it was given, or the one it could not be given
  bool renamed = false;  // its own name was taken meanwhile: restored is a conflict-free name beside it
  // 0: given back; else the rename's error, or the sync's when what was
  // withdrawn or the name given back is not known to be on disk (the
  // record stays for the next run)
  DWORD error = 0;
  // Everything the record named was found published whole: the claimed
  // file was deleted (finished) in place of being given back, or could not
  // be (error set; the record stays).
  bool finished = false;
  std::vector<CString> published;  // what was found published, for the record
  std::vector<CString> withdrawn;  // published in part: what was deleted before the give-back
  // finished by the claimed file's own move (NoteMovedLast): the name it
  // was given, or the one it could not be given (error set; the record
  // stays).
  CString movedTo;
  bool held = false;               // the file kept its own name (MOVE): nothing to give back
  // The claimed file's file system was mounted again under another number
  // and nothing tells whether the file there is the one claimed: left
  // claimed (error ERROR_FILE_INVALID; the record stays).
  bool undecided = false;
  // Finished: the journal record its operation was about to write, as its
  // claim record noted it, with where the journal ended then (empty: none
  // noted, the process ended before it).
  CString journalText;
  JournalPoint journalEnd;
  // Finished: its claim record, which stays until the take-back's journal
  // record is on disk (the caller forgets it then: ForgetClaimRecord), so
  // that a power loss before that record finds the file finished again and
  // journals it.
  ClaimRecordPlace record;
};

// The record of a claim taken back goes: its file, or its entry in its
// group's file (the file goes with the last of them).
void ForgetClaimRecord(const ClaimRecordPlace& record);

// Notes in the record of a claim the take-back finished the journal record
// it is about to write and where the journal ends (as NoteJournalRecord):
// a take-back after a kill before the record goes finds the record in the
// journal and writes it no second time. Nothing for a record of its own
// file (an earlier version's).
void NoteTakenBackRecord(const ClaimRecordPlace& record, const JournalPoint& journalEnd, const CString& text);

// Takes back the claims of folder (the claimed files in it, whatever their
// names) whose process is gone: a claimed file that is still the file that
// was claimed is finished when everything its record names was published
// whole, else gets its own name back, or, when a new file has taken that
// name meanwhile, a conflict-free name made from it, so that neither blocks
// the other. A record whose claimed file is gone or is another file now
// (replaced, a link) is only deleted. Records of live processes, this one's
// included, and of other folders are left alone. Returns what was renamed
// or could not be.
// With ownOnly, only the records this process made are looked at: a claim of
// its own that no work holds any longer (a failed file that neither "Path
// Out" nor "Path Error" took stays claimed) is given back in its next
// cycle, not at the next start.
std::vector<TakenBackClaim> TakeBackAbandonedClaims(const CString& folder, bool ownOnly = false);
