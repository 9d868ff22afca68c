#pragma once
// A claim (platform::ClaimFile) that this process holds on a file: on an
// input while it is worked on, on the reservation of an output being
// written, on a scratch file, on a record being taken back. Copies share one
// claim, which the last copy to go closes; an empty HeldClaim holds nothing.
// Worker thread only.

#include <memory>
#include <vector>

#include "platform/cstring.h"
#include "platform/files.h"
#include "platform/windows_types.h"

class ClaimRecordGroup;
struct JournalPoint;

// A written file about to be given its published name.
struct PublishedFile {
  PublishedFile(const CString& where, const CString& name) : file(where), final(name) {}

  CString file;   // where it lies now
  CString final;  // the name it is about to be given
  // Its identity and size when its writer took them (else they are read
  // from file).
  bool identified = false;
  platform::FileIdentity identity;
  // An input that goes to the output unchanged (a signature beside its data
  // file): the user's own file, not a copy made from it, so a take-back
  // never deletes it as a part of a result published in part.
  bool input = false;
  // Not 0: noted with its modification time too, as its name holds it on a
  // file system that numbers its files anew at every mount and keeps no
  // tag or birth time (sshfs), where its name, size and time are what
  // know it after a remount.
  ULONGLONG modified = 0;
};

class HeldClaim {
 public:
  HeldClaim() = default;
  // Holds claim; INVALID_HANDLE_VALUE holds nothing.
  explicit HeldClaim(HANDLE claim);
  // Holds the claim of an input that is about to be renamed to claimed,
  // written down first (ClaimRecord) so that it is known for ours after a
  // crash. When the last copy goes, the record goes first, then the claim.
  // With onDisk false the record is not put on disk here: the caller puts
  // the records of a group on disk at once (ClaimRecordsOnDisk) before any
  // of their renames.
  // With keepsName, the file keeps its own name, claimed (MOVE holds it so).
  // With a group, the record shares the group's file (NewClaimRecordGroup).
  static HeldClaim Recorded(HANDLE claim, const CString& claimed, bool onDisk = true, bool keepsName = false,
                            std::shared_ptr<ClaimRecordGroup> group = nullptr);
  // Holds the claim of a file that keeps its own name (MOVE holds it so):
  // its record is written only once its move (or a copy of it) is noted, as
  // only that needs one after a crash, and goes to disk with those notes
  // (NotesOnDisk).
  static HeldClaim Holding(HANDLE claim, const CString& path);

  // The claim record's notes of what is published for the claimed file
  // (ClaimRecord::BeginPublishing, NotePublishing, NotePublished,
  // NoteMovedLast); nothing
  // without a record. Copies share them. NotePublishing: FALSE with the last
  // error set when the note could not be written, and nothing of the set
  // may then be published.
  void BeginPublishing() const;
  bool NotePublishing(const std::vector<PublishedFile>& files) const;
  void NotePublished() const;
  // The claimed file's journal record about to be written, and where the
  // journal ended then (ClaimRecord::NoteJournalRecord); nothing without a
  // record.
  void NoteJournalRecord(const JournalPoint& journalEnd, const CString& text, bool published) const;
  // False when the record could not say so (with a record only).
  bool NoteMovedLast() const;
  // The notes written so far put on disk before the renames they announce
  // (ClaimRecord::OnDisk): FALSE with the last error set when that is not
  // known to have worked, and nothing they announce may be named. TRUE
  // without a record.
  bool NotesOnDisk() const;
  // TRUE when the record's own name is on disk in its folder (a record
  // put on disk when written, or with its group), or there is no record:
  // a sync of the records' data alone then puts its notes on disk. FALSE
  // for a held file's record written with its first notes and not yet put
  // on disk (NotesOnDisk does both).
  bool RecordNamedOnDisk() const;
  // The record stays when the claim ends, whatever became of the file: what
  // it stands for is not known to be on disk, and a take-back finishes it.
  void KeepRecord() const;
  // The claim's rename to its claimed name was made (the record's tag is
  // written on the file now), or was not: a record of a rename not made
  // ends at once, so that it never stands for the file of the claimant
  // that made it.
  void RenameWon() const;
  void RenameLost() const;
  // The claimed file is about to leave its claimed name (see
  // ClaimRecord::NoteLeaving): noted says whether its record wrote a note
  // that must be on disk before it goes.
  bool NoteLeaving(bool& noted) const;
  // Gives the claimed file at `claimed` its own name `source` back, never
  // replacing (a name taken meanwhile leaves it claimed, passed over
  // later), once its record says on disk that it leaves its claimed name.
  // The file is given back even when that note is not known to be on disk:
  // it is not lost, only kept claimed by a later take-back if another
  // claimant's file should take the claimed name. TRUE when renamed.
  bool GiveBack(const CString& claimed, const CString& source) const;

  explicit operator bool() const { return held_ != nullptr; }
  // 0, or why the claim's record could not be written or put on disk: the
  // claim must not go on (ClaimRecord::Error).
  DWORD RecordError() const;
  // The claim's handle, as the layer's calls on the claimed file want it;
  // null when nothing is held.
  HANDLE Handle() const;
  // Lets this copy go (the claim closes when it was the last).
  void Release() { held_.reset(); }

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};
