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
#include "service/core/conflict_names.h"
#include "service/core/held_claim.h"
#include "service/core/path_names.h"
#include "service/core/staged_outputs.h"

namespace {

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

RecordsWritten& Written() {
  static auto* written = new RecordsWritten;  // lives as long as the process
  return *written;
}

void NoteWritten(const CString& record, bool newName) {
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  written.records.insert(std::wstring(record.GetString()));
  written.newName = written.newName || newName;
}

void NoteOnDisk(const CString& record) {
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  written.records.erase(std::wstring(record.GetString()));
}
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

// The notes of the current set as they are read: a later note of the same
// file, or of the same final name, takes the place of an earlier one (found
// by hash: a set may hold an archive's hundreds of thousands of entries).
class NoteSet {
 public:
  void Add(Note note) {
    const std::wstring path(note.path.GetString());
    if (const auto it = byPath_.find(path); it != byPath_.end()) Drop(it->second);
    const std::pair<ULONGLONG, ULONGLONG> file{note.identity.device, note.identity.index};
    auto [first, last] = byFile_.equal_range(file);
    for (auto it = first; it != last; ++it) {
      if (notes_[it->second].identity.SameFile(note.identity)) {
        Drop(it->second);
        break;
      }
    }
    const std::size_t at = notes_.size();
    byPath_[path] = at;
    byFile_.emplace(file, at);
    notes_.push_back(std::move(note));
    live_.push_back(true);
  }
  void Clear() { *this = NoteSet(); }
  // The notes still in force, in the order written.
  std::vector<Note> Take() {
    std::vector<Note> kept;
    for (std::size_t i = 0; i < notes_.size(); ++i) {
      if (live_[i]) kept.push_back(std::move(notes_[i]));
    }
    Clear();
    return kept;
  }

 private:
  void Drop(std::size_t at) {
    if (!live_[at]) return;
    live_[at] = false;
    byPath_.erase(std::wstring(notes_[at].path.GetString()));
    auto [first, last] = byFile_.equal_range({notes_[at].identity.device, notes_[at].identity.index});
    for (auto it = first; it != last; ++it) {
      if (it->second == at) {
        byFile_.erase(it);
        break;
      }
    }
  }

  std::vector<Note> notes_;
  std::vector<bool> live_;
  std::unordered_map<std::wstring, std::size_t> byPath_;
  std::multimap<std::pair<ULONGLONG, ULONGLONG>, std::size_t> byFile_;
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

template <typename T>
void Put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads a T at at, moving on; false past the end.
template <typename T>
bool Take(std::string_view bytes, std::size_t& at, T& value) {
  if (bytes.size() - at < sizeof value || at > bytes.size()) return false;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

void PutIdentity(std::string& bytes, const platform::FileIdentity& identity) {
  Put(bytes, identity.device);
  Put(bytes, identity.index);
  Put(bytes, identity.birth);
  Put(bytes, identity.tag);
  Put(bytes, identity.size);
}

bool TakeIdentity(std::string_view bytes, std::size_t& at, platform::FileIdentity& identity) {
  return Take(bytes, at, identity.device) && Take(bytes, at, identity.index) && Take(bytes, at, identity.birth) &&
         Take(bytes, at, identity.tag) && Take(bytes, at, identity.size);
}

bool TakeName(std::string_view bytes, CString& name) {
  if (bytes.empty() || !platform::IsWellFormedUtf8(bytes) || bytes.find('\0') != std::string_view::npos) return false;
  name = CString(platform::Utf8ToWide(bytes).c_str());
  return true;
}

std::uint32_t Checksum(std::string_view bytes) {  // FNV-1a
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// One checked entry: its length, the payload, the payload's checksum.
std::string Entry(const std::string& payload) {
  std::string bytes;
  Put(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes += payload;
  Put(bytes, Checksum(payload));
  return bytes;
}

// A record's header in its group's file: the claimed file's identity, its
// file system's identifier and the records' device number, whether it was
// held under its own name, the claimed name.
std::string EncodeHeader(const RecordContent& content) {
  std::string payload(1, kHeader);
  PutIdentity(payload, content.identity);
  Put(payload, content.volume);
  Put(payload, content.recordDevice);
  payload += content.held ? '1' : '0';
  payload += platform::WideToUtf8(content.claimed.str());
  return payload;
}

// The payloads of a record's notes (each made an entry of its record's).
std::string EncodeNote(const platform::FileIdentity& identity, const CString& path) {
  std::string payload(1, kNote);
  PutIdentity(payload, identity);
  payload += platform::WideToUtf8(path.str());
  return payload;
}

std::string EncodeInputNote(const platform::FileIdentity& identity, const CString& path) {
  std::string payload(1, kInputNote);
  PutIdentity(payload, identity);
  payload += platform::WideToUtf8(path.str());
  return payload;
}

std::string EncodeTimedNote(const platform::FileIdentity& identity, ULONGLONG modified, const CString& path,
                            char kind = kTimedNote) {
  std::string payload(1, kind);
  PutIdentity(payload, identity);
  Put(payload, modified);
  payload += platform::WideToUtf8(path.str());
  return payload;
}

std::string EncodeRenamedAs(const platform::FileIdentity& identity) {
  std::string payload(1, kRenamedAs);
  PutIdentity(payload, identity);
  return payload;
}

std::string EncodeWonAs(const platform::FileIdentity& identity, ULONGLONG modified) {
  std::string payload(1, kWonAs);
  PutIdentity(payload, identity);
  Put(payload, modified);
  return payload;
}

std::string EncodeFolder(const CString& folder) { return std::string(1, kFolder) + platform::WideToUtf8(folder.str()); }

// A note of a file in the folder of the last folder entry, by its bare name.
std::string EncodeNoteInFolder(const platform::FileIdentity& identity, const CString& name) {
  std::string payload(1, kNoteInFolder);
  PutIdentity(payload, identity);
  payload += platform::WideToUtf8(name.str());
  return payload;
}

void PutText(std::string& bytes, const CString& text) {
  const std::string utf8 = platform::WideToUtf8(text.str());
  Put(bytes, static_cast<std::uint32_t>(utf8.size()));
  bytes += utf8;
}

bool TakeText(std::string_view bytes, std::size_t& at, CString& text) {
  std::uint32_t length = 0;
  if (!Take(bytes, at, length) || bytes.size() - at < length) return false;
  const std::string_view utf8 = bytes.substr(at, length);
  if (!platform::IsWellFormedUtf8(utf8)) return false;
  text = CString(platform::Utf8ToWide(utf8).c_str());
  at += length;
  return true;
}

// The file's journal record: where the journal ended, then the record's
// text.
std::string EncodeJournalRecord(const JournalPoint& journalEnd, const CString& text) {
  std::string payload(1, kJournalRecord);
  Put(payload, static_cast<ULONGLONG>(journalEnd.size));
  PutText(payload, journalEnd.folder);
  PutText(payload, journalEnd.suffix);
  PutText(payload, journalEnd.file);
  PutText(payload, text);
  return payload;
}

bool DecodeJournalRecord(std::string_view payload, RecordContent& content) {
  std::size_t at = 1;
  ULONGLONG size = 0;
  JournalPoint journalEnd;
  CString text;
  if (!Take(payload, at, size) || !TakeText(payload, at, journalEnd.folder) ||
      !TakeText(payload, at, journalEnd.suffix) || !TakeText(payload, at, journalEnd.file) ||
      !TakeText(payload, at, text) || at != payload.size())
    return false;
  journalEnd.size = size;
  content.journalEnd = journalEnd;
  content.journalText = text;
  return true;
}

// A payload made one entry of the record numbered `entry` in its group's file.
std::string GroupEntry(std::uint32_t entry, const std::string& payload) {
  std::string marked;
  Put(marked, entry);
  return Entry(marked + payload);
}

// The next checked entry's payload; false at the end or at one cut short.
bool NextEntry(std::string_view bytes, std::size_t& at, std::string_view& payload) {
  std::uint32_t length = 0, check = 0;
  if (!Take(bytes, at, length) || bytes.size() - at < length) return false;
  payload = bytes.substr(at, length);
  at += length;
  return Take(bytes, at, check) && check == Checksum(payload);
}

bool DecodeFirstLayout(const std::string& bytes, RecordContent& content) {
  if (bytes.size() <= kFirstHeaderSize) return false;
  std::size_t at = sizeof kFirstTag;
  Take(std::string_view(bytes), at, content.identity.device);
  Take(std::string_view(bytes), at, content.identity.index);
  content.firstLayout = true;
  return TakeName(std::string_view(bytes).substr(kFirstHeaderSize), content.claimed);
}

// A record as its entries are read: what they said so far, the notes of
// its current set, the folder of the last folder entry in the set.
struct RecordReading {
  RecordContent content;
  NoteSet notes;
  CString folder;

  // The record as read to the end.
  RecordContent Done() {
    content.notes = notes.Take();
    return std::move(content);
  }
};

// Reads one entry of what is published (a new set, a note, a folder, the
// set published or moved last): false for one that is not ours, where the
// reading stops.
bool ReadPublishingEntry(std::string_view payload, RecordReading& reading) {
  RecordContent& content = reading.content;
  if (payload.empty()) return false;
  switch (payload[0]) {
    case kBeginSet:
      reading.notes.Clear();
      reading.folder.Empty();
      content.published = false;
      content.movedLast = false;
      content.journalText.Empty();
      return true;
    case kJournalRecord:
      return DecodeJournalRecord(payload, content);
    case kMovedLast:
      content.movedLast = true;
      return true;
    case kPublished:
      content.published = true;
      return true;
    case kFolder:
      return TakeName(payload.substr(1), reading.folder);
    case kRenamedAs: {
      std::size_t at = 1;
      platform::FileIdentity renamed;
      if (!TakeIdentity(payload, at, renamed) || at != payload.size()) return false;
      content.identity = renamed;
      return true;
    }
    case kWonAs: {
      std::size_t at = 1;
      platform::FileIdentity renamed;
      ULONGLONG modified = 0;
      if (!TakeIdentity(payload, at, renamed) || !Take(payload, at, modified) || at != payload.size()) return false;
      content.identity = renamed;
      content.wonWithTime = true;
      content.wonModified = modified;
      return true;
    }
    case kDeleting:
      content.deleting = true;
      return payload.size() == 1;
    default:
      break;
  }
  std::size_t field = 1;
  Note note;
  if (payload[0] == kTimedNote || payload[0] == kTimedInputNote) {
    note.input = payload[0] == kTimedInputNote;
    if (!TakeIdentity(payload, field, note.identity) || !Take(payload, field, note.modified) ||
        !TakeName(payload.substr(field), note.path))
      return false;
    reading.notes.Add(std::move(note));
    return true;
  }
  const bool inFolder = payload[0] == kNoteInFolder;
  note.input = payload[0] == kInputNote;
  if ((payload[0] != kNote && !inFolder && !note.input) || (inFolder && reading.folder.IsEmpty()) ||
      !TakeIdentity(payload, field, note.identity) || !TakeName(payload.substr(field), note.path))
    return false;
  if (inFolder) note.path = JoinPath(reading.folder, note.path);
  reading.notes.Add(std::move(note));
  return true;
}

bool Decode(const std::string& bytes, RecordContent& content) {
  if (bytes.compare(0, sizeof kFirstTag, kFirstTag, sizeof kFirstTag) == 0) return DecodeFirstLayout(bytes, content);
  const bool second = bytes.compare(0, sizeof kSecondTag, kSecondTag, sizeof kSecondTag) == 0;
  if (!second && bytes.compare(0, sizeof kTag, kTag, sizeof kTag) != 0) return false;
  const std::string_view all(bytes);
  std::size_t at = sizeof kTag;
  std::string_view header;
  RecordReading reading;
  if (!TakeIdentity(all, at, reading.content.identity) ||
      (!second && !(Take(all, at, reading.content.volume) && Take(all, at, reading.content.recordDevice))) ||
      !NextEntry(all, at, header) || header.empty() || !TakeName(header.substr(1), reading.content.claimed))
    return false;
  reading.content.held = header[0] == '1';
  for (std::string_view payload; NextEntry(all, at, payload);) {
    if (!ReadPublishingEntry(payload, reading)) break;
  }
  content = reading.Done();
  return true;
}

bool DecodeHeader(std::string_view payload, RecordContent& content) {
  std::size_t at = 1;
  if (!TakeIdentity(payload, at, content.identity) || !Take(payload, at, content.volume) ||
      !Take(payload, at, content.recordDevice) || at >= payload.size())
    return false;
  content.held = payload[at] == '1';
  return TakeName(payload.substr(at + 1), content.claimed);
}

// The records of a group's file as its entries are read, in order: those
// whose claims are not over, by entry. The reading stops at an entry not
// ours; the notes of a record are let go once it is over, so that what a
// reading holds is what the records left need.
class GroupReading {
 public:
  // False: the entry is not ours, and the reading stops there.
  bool Take(std::string_view payload) {
    std::size_t field = 0;
    std::uint32_t entry = 0;
    if (!::Take(payload, field, entry) || field >= payload.size()) return false;
    const std::string_view body = payload.substr(field);
    if (body[0] == kHeader) {
      RecordReading reading;
      if (readings_.contains(entry) || over_.contains(entry) || !DecodeHeader(body, reading.content)) return false;
      readings_.emplace(entry, std::move(reading));
      return true;
    }
    const auto reading = readings_.find(entry);
    if (reading == readings_.end()) return false;
    if (body[0] == kGone) {
      readings_.erase(reading);
      over_.insert(entry);
      return true;
    }
    return ReadPublishingEntry(body, reading->second);
  }

  void Done(std::map<std::uint32_t, RecordContent>& records) {
    for (auto& [entry, reading] : readings_) records.emplace(entry, reading.Done());
    readings_.clear();
  }

 private:
  std::map<std::uint32_t, RecordReading> readings_;
  std::set<std::uint32_t> over_;
};

// An entry longer than this was never ours (a note names one file).
constexpr std::uint32_t kLargestEntry = 1u << 20;

// Reads a group's file (its tag read already) to its end as it stands now,
// a piece at a time: the file holds every note its records wrote, an
// archive's entries for each archive of the group included, and may be far
// larger than what its records left need. The reading stops at an entry cut
// short (a kill or a power loss while it was written) or not ours: what
// comes after it counts as never written. False when a read failed.
bool ReadGroup(HANDLE file, std::map<std::uint32_t, RecordContent>& records) {
  GroupReading reading;
  std::string pending;
  std::vector<char> piece(1 << 20);
  for (bool stopped = false; !stopped;) {
    DWORD read = 0;
    if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr)) return false;
    if (read == 0) break;
    pending.append(piece.data(), read);
    std::size_t at = 0;
    while (!stopped) {
      std::uint32_t length = 0;
      std::size_t field = at;
      if (!Take(std::string_view(pending), field, length)) break;  // more to read
      if (length > kLargestEntry) {
        stopped = true;
        break;
      }
      if (pending.size() - at < sizeof length + length + sizeof(std::uint32_t)) break;  // more to read
      std::string_view payload;
      stopped = !NextEntry(pending, at, payload) || !reading.Take(payload);
    }
    pending.erase(0, at);
  }
  reading.Done(records);
  return true;
}

// Appends bytes to a record's file, path, through file, a handle open for
// writing on it (only this process writes the file while it holds the
// file's claim), noting the file written when `unsynced` says so.
// What was written of bytes that could not all be is cut off again, so that
// the entries written after them are read (the reading stops at an entry
// cut short). A file that no name leads to any more (removed meanwhile) is
// no record a take-back would read: nothing is written to it, and the
// append fails with ERROR_FILE_NOT_FOUND, as an open of its name would.
// FALSE with the last error set.
bool AppendThrough(HANDLE file, const CString& path, const std::string& bytes, bool unsynced) {
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(file, &facts)) return false;
  if (facts.nNumberOfLinks == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  DWORD written = 0;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow);
  const bool positioned = SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
  if (positioned && unsynced) NoteWritten(path, false);
  bool whole = positioned && WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD error = whole ? 0 : GetLastError();
  if (whole && written != bytes.size()) {
    whole = false;
    error = ERROR_DISK_FULL;  // a short write: the disk took no more
  }
  if (!whole && positioned) {
    SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
  }
  if (!whole) SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
  return whole;
}

// The same through a handle of its own, opened by path for the call (a
// record of a process that is gone, which a take-back writes).
bool AppendToRecord(const CString& path, const std::string& bytes, bool unsynced) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool whole = AppendThrough(file, path, bytes, unsynced);
  const DWORD error = GetLastError();
  if (!CloseHandle(file) && whole) return false;
  SetLastError(error);
  return whole;
}

// The record goes: its own file, or its entry in its group's file, marked
// over (the file itself goes once no entry in it is left:
// RemoveIfAllOver). Not put on disk, as a deletion is not: a power loss
// that takes it back leaves a record whose claimed file is gone, or is
// another's, and the next take-back only forgets it again. The caller holds
// the file's claim.
void Forget(const ClaimRecordPlace& record) {
  if (record.entry == ClaimRecordPlace::kWholeFile) {
    DeleteFileW(record.file);
    return;
  }
  AppendToRecord(record.file, GroupEntry(record.entry, std::string(1, kGone)), false);
}

// What reading a record found: the record, no record of ours (empty, cut
// short in its header, another layout, larger than ours ever are), or
// nothing known yet (the open or a read failed: no descriptors left, an I/O
// error), when the record stays for a later run.
enum class RecordRead { kRead, kNotOurs, kUnreadable };

// The records a file holds whose claims are not over, by entry (a record
// of its own under ClaimRecordPlace::kWholeFile).
using RecordsRead = std::map<std::uint32_t, RecordContent>;

RecordRead ReadRecord(const CString& path, RecordsRead& records) {
  if (platform::FailPoint("claim-record-read") != 0) return RecordRead::kUnreadable;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return RecordRead::kUnreadable;
  char tag[sizeof kGroupTag] = {};
  DWORD tagRead = 0;
  if (!ReadFile(file, tag, sizeof tag, &tagRead, nullptr)) {
    CloseHandle(file);
    return RecordRead::kUnreadable;
  }
  if (tagRead == sizeof tag && std::memcmp(tag, kGroupTag, sizeof tag) == 0) {
    const bool read = ReadGroup(file, records);
    CloseHandle(file);
    return read ? RecordRead::kRead : RecordRead::kUnreadable;
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    CloseHandle(file);
    return RecordRead::kUnreadable;
  }
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return RecordRead::kUnreadable;
  }
  if (static_cast<ULONGLONG>(size.QuadPart) > kLargestRecord) {
    CloseHandle(file);
    return RecordRead::kNotOurs;
  }
  // Read to its end, however it stands now (a record is only appended to).
  std::string bytes(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
  std::size_t total = 0;
  bool failed = false;
  for (DWORD read = 0; total < bytes.size(); total += read) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 30));
    if (!ReadFile(file, bytes.data() + total, wanted, &read, nullptr)) {
      failed = true;
      break;
    }
    if (read == 0) break;
  }
  CloseHandle(file);
  if (failed) return RecordRead::kUnreadable;
  bytes.resize(total);
  if (total > kLargestRecord) return RecordRead::kNotOurs;
  RecordContent content;
  if (!Decode(bytes, content)) return RecordRead::kNotOurs;
  records.emplace(ClaimRecordPlace::kWholeFile, std::move(content));
  return RecordRead::kRead;
}

// A file of records in which none is left goes (the caller holds its
// claim); one that cannot be read now stays for a later take-back.
void RemoveIfAllOver(const CString& path) {
  RecordsRead records;
  if (ReadRecord(path, records) == RecordRead::kRead && records.empty() && DeleteFileW(path)) NoteOnDisk(path);
}

// The bare names in folder that end in suffix (regular files only).
std::vector<CString> NamesEndingIn(const CString& folder, const CString& suffix) {
  std::vector<CString> names;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(JoinPath(folder, L"*" + suffix), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const CString name(entry.cFileName);
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                   FILE_ATTRIBUTE_DEVICE)) == 0 &&
        name.GetLength() > suffix.GetLength() && name.Right(suffix.GetLength()) == suffix)
      names.push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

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

// Creates a group's file of records under its own name (readable by root
// alone, never through a link), claims it at once and writes bytes (its tag
// and its first record); with onDisk, puts it on
// disk (its data, and the folder entry that names it) before the claim's
// rename. Its claim, with path set, or INVALID_HANDLE_VALUE with the last
// error set. Another instance's take-back that claims it first, empty,
// deletes it: the claim then fails with 33 and the caller writes it again
// under another name. writer receives the handle the bytes were written
// through, kept for the group's later entries.
HANDLE PlaceRecord(const CString& folder, const std::string& bytes, bool onDisk, CString& path, HANDLE& writer) {
  // The process number tells instances apart, the random bits the claims of
  // one process.
  const std::uint64_t random = platform::RandomNumber();
  CString base;
  base.Format(L"%08X%08X%08X", static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(random >> 32),
              static_cast<unsigned>(random));
  path = JoinPath(folder, base + kRecordSuffix);
  HANDLE file = platform::CreatePrivateFile(path);
  if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE lock = platform::ClaimFile(path);
  if (lock == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  DWORD written = 0;
  bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD error = whole ? 0 : GetLastError();
  if (whole && written != bytes.size()) {
    whole = false;
    error = ERROR_DISK_FULL;
  }
  if (whole && onDisk && !FlushFileBuffers(file)) {
    whole = false;
    error = GetLastError();
  }
  if (whole && onDisk && !platform::FlushFolder(folder)) {
    whole = false;
    error = GetLastError();
  }
  if (!whole) {
    CloseHandle(file);
    DeleteFileW(path);
    CloseHandle(lock);
    SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
    return INVALID_HANDLE_VALUE;
  }
  if (!onDisk) NoteWritten(path, true);
  writer = file;
  return lock;
}

}  // namespace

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
  if (path_.IsEmpty()) return;
  platform::FileIdentity now;
  const bool stays = keep_ || (!held_ && platform::GetFileIdentityAt(claimed_, &now) && now.SameFile(identity_));
  if (!stays) group_->Over(entry_);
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
