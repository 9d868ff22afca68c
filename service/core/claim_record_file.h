#pragma once
// The claim records' own file format and files, for claim_records.cpp (the
// records a live claim writes) and claim_take_back.cpp (what a take-back
// reads and finishes): tags, notes and entries, how they are encoded and
// read back, appended to a record, and placed as a group's new file. No
// other file reads or writes a claim record.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/files.h"
#include "platform/windows_types.h"
#include "service/core/claim_records.h"
#include "service/core/journal_since.h"

namespace claim_record_file {

const wchar_t* const kRecordSuffix = L".claim";
const wchar_t* const kWritingSuffix = L".new";

// The records written since they were last put on disk: a batch's sync puts
// exactly these on disk (their data, and their folder when a name is new),
// in place of the whole file system they lie on, whose other writers' pages
// would be written out with them.
struct RecordsWritten {
  std::mutex lock;
  std::set<std::wstring> records;
  bool newName = false;
};

// The process's one set of them; NoteWritten adds a record (newName: under
// a name new since, so that its folder goes to disk too), NoteOnDisk takes
// one off.
RecordsWritten& Written();
void NoteWritten(const CString& record, bool newName);
void NoteOnDisk(const CString& record);

// The record: this tag, the claimed file's identity, the identifier of its
// file system and the device number of the record's own (both 0 when not
// known), whether it was held under its own name, the claimed name in
// UTF-8 (a name that is not, the layer never opens), then the notes of what
// is published for it, each checked on its own so that a note cut short (a
// kill or a power loss while it was written) counts as never written. A
// note names its file by the path, or (most notes: an archive's entries
// share a few folders) by the bare name in the folder of the last folder
// entry before it. Records of the earlier layouts are still read: the
// second without the two file-system fields, the first with the device and
// index numbers and then the name alone.
constexpr char kGroupTag[4] = {'Q', 'C', 'G', '1'};
constexpr char kTag[4] = {'Q', 'C', 'L', '3'};
constexpr char kSecondTag[4] = {'Q', 'C', 'L', '2'};
constexpr char kFirstTag[4] = {'Q', 'C', 'L', '1'};
constexpr DWORD kFirstHeaderSize = sizeof kTag + 2 * sizeof(ULONGLONG);
// A record of its own holds a few million notes at most: anything longer
// was never ours.
constexpr ULONGLONG kLargestRecord = 1ull << 30;
constexpr char kBeginSet = 'S';
constexpr char kNote = 'N';
constexpr char kFolder = 'F';
constexpr char kNoteInFolder = 'R';
constexpr char kPublished = 'P';
constexpr char kMovedLast = 'M';
// The file's journal record about to be written, and where the journal
// ended then.
constexpr char kJournalRecord = 'J';
// A note, by its path, of an input that goes to the output unchanged.
constexpr char kInputNote = 'I';
// A note, by its path, of an output as its name holds it, with its
// modification time, on a file system that numbers its files anew at every
// mount and keeps no tag or birth time (sshfs).
constexpr char kTimedNote = 'T';
// A note, by its path, of an input that goes to the output unchanged, with
// its modification time, on a file system that numbers its files anew at
// every mount and keeps no tag or birth time (sshfs): a move keeps the
// time, by which (with its name and size) the moved file is known after a
// remount.
constexpr char kTimedInputNote = 'U';
// The claimed file's identity under its claimed name, where the claim's
// rename gave it another (a link and an unlink on a file system that
// numbers names): it takes the header's place.
constexpr char kRenamedAs = 'A';
// As kRenamedAs, with the file's modification time, on a file system that
// numbers its files anew at every mount and keeps no tag or birth time
// (sshfs): written once the claim's rename was made, it is what knows the
// file again after a remount, by its name, size and time.
constexpr char kWonAs = 'W';
// The claimed file of such a record is about to be deleted, its work done:
// from then on its claimed name may hold another claimant's file of the
// same name, size and time.
constexpr char kDeleting = 'D';
// In a group's file, where every payload begins with the number of its
// record's entry: the record's header, and its end (the claim is over).
constexpr char kHeader = 'H';
constexpr char kGone = 'G';

struct Note {
  platform::FileIdentity identity;
  CString path;
  bool input = false;  // the user's own file, moved: never withdrawn
  // Not 0: noted with its modification time (kTimedNote), by which its
  // name and size know it when its numbers changed at a remount.
  ULONGLONG modified = 0;
};

struct RecordContent {
  platform::FileIdentity identity;
  bool firstLayout = false;  // device and index numbers only
  // The claimed file's file system by what outlives its device number: its
  // own identifier, and the device number the record's file system had
  // when the claimed file lay on that one too. 0: not known (the earlier
  // layouts, a file system that gives none).
  ULONGLONG volume = 0;
  ULONGLONG recordDevice = 0;
  bool held = false;
  CString claimed;
  std::vector<Note> notes;  // the current set, in the order written
  bool published = false;   // every note of the set was published
  bool movedLast = false;   // the claimed file goes last, to the name of its own note
  CString journalText;      // the file's journal record, noted before it was written
  JournalPoint journalEnd;  // where the journal ended then
  // Noted once the claim's rename was made (kWonAs): the claimed file's
  // modification time under its claimed name.
  bool wonWithTime = false;
  ULONGLONG wonModified = 0;
  bool deleting = false;  // its deletion began (kDeleting)
};

// A record's header in its group's file: the claimed file's identity, its
// file system's identifier and the records' device number, whether it was
// held under its own name, the claimed name.
std::string EncodeHeader(const RecordContent& content);

// The payloads of a record's notes (each made an entry of its record's).
std::string EncodeNote(const platform::FileIdentity& identity, const CString& path);

std::string EncodeInputNote(const platform::FileIdentity& identity, const CString& path);

std::string EncodeTimedNote(const platform::FileIdentity& identity, ULONGLONG modified, const CString& path,
                            char kind = kTimedNote);

std::string EncodeRenamedAs(const platform::FileIdentity& identity);

std::string EncodeWonAs(const platform::FileIdentity& identity, ULONGLONG modified);

std::string EncodeFolder(const CString& folder);
// A note of a file in the folder of the last folder entry, by its bare name.
std::string EncodeNoteInFolder(const platform::FileIdentity& identity, const CString& name);

// The file's journal record: where the journal ended, then the record's
// text.
std::string EncodeJournalRecord(const JournalPoint& journalEnd, const CString& text);

// A payload made one entry of the record numbered `entry` in its group's file.
std::string GroupEntry(std::uint32_t entry, const std::string& payload);

// Appends bytes to a record's file, path, through file, a handle open for
// writing on it (only this process writes the file while it holds the
// file's claim), noting the file written when `unsynced` says so.
// What was written of bytes that could not all be is cut off again, so that
// the entries written after them are read (the reading stops at an entry
// cut short). A file that no name leads to any more (removed meanwhile) is
// no record a take-back would read: nothing is written to it, and the
// append fails with ERROR_FILE_NOT_FOUND, as an open of its name would.
// FALSE with the last error set.
bool AppendThrough(HANDLE file, const CString& path, const std::string& bytes, bool unsynced);

// The same through a handle of its own, opened by path for the call (a
// record of a process that is gone, which a take-back writes).
bool AppendToRecord(const CString& path, const std::string& bytes, bool unsynced);

// The record goes: its own file, or its entry in its group's file, marked
// over (the file itself goes once no entry in it is left:
// RemoveIfAllOver). Not put on disk, as a deletion is not: a power loss
// that takes it back leaves a record whose claimed file is gone, or is
// another's, and the next take-back only forgets it again. The caller holds
// the file's claim.
void Forget(const ClaimRecordPlace& record);

// What reading a record found: the record, no record of ours (empty, cut
// short in its header, another layout, larger than ours ever are), or
// nothing known yet (the open or a read failed: no descriptors left, an I/O
// error), when the record stays for a later run.
enum class RecordRead { kRead, kNotOurs, kUnreadable };

// The records a file holds whose claims are not over, by entry (a record
// of its own under ClaimRecordPlace::kWholeFile).
using RecordsRead = std::map<std::uint32_t, RecordContent>;

// Reads the records of the file at path (a group's or one of its own).
RecordRead ReadRecord(const CString& path, RecordsRead& records);

// A file of records in which none is left goes (the caller holds its
// claim); one that cannot be read now stays for a later take-back.
void RemoveIfAllOver(const CString& path);

// The bare names in folder that end in suffix (regular files only).
std::vector<CString> NamesEndingIn(const CString& folder, const CString& suffix);

// Creates a group's file of records under its own name (readable by root
// alone, never through a link), claims it at once and writes bytes (its tag
// and its first record); with onDisk, puts it on
// disk (its data, and the folder entry that names it) before the claim's
// rename. Its claim, with path set, or INVALID_HANDLE_VALUE with the last
// error set. Another instance's take-back that claims it first, empty,
// deletes it: the claim then fails with 33 and the caller writes it again
// under another name. writer receives the handle the bytes were written
// through, kept for the group's later entries.
HANDLE PlaceRecord(const CString& folder, const std::string& bytes, bool onDisk, CString& path, HANDLE& writer);

}  // namespace claim_record_file
