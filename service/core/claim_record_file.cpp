/*
 * Writes and reads claim records: a record is either a whole file (in an older tagged layout, or a
 * header followed by checked entries) or one numbered record among many in a group's shared file.
 * Each entry is its length, a payload that opens with a kind byte, and an FNV-1a checksum, so a
 * reading stops at the first entry cut short or unrecognized and counts what follows as never
 * written. PlaceRecord creates a record file, AppendToRecord adds entries at its end, Forget ends
 * a record, and ReadRecord rebuilds what a file's live records say. Records written but not yet
 * synced sit in a process-wide set, under a lock, until NoteOnDisk.
 */
#include "service/core/claim_record_file.h"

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

namespace claim_record_file {

// Allocated once and never freed, so it stays usable even during static destruction; every access
// below takes its lock.
RecordsWritten& Written() {
  static auto* written = new RecordsWritten;  // lives as long as the process
  return *written;
}

// Adds the record to the set written and not yet synced; here newName is only ever ORed in, so one
// record under a new name marks the whole set.
void NoteWritten(const CString& record, bool newName) {
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  written.records.insert(std::wstring(record.GetString()));
  written.newName = written.newName || newName;
}

// Once a record's bytes are on disk it leaves the set; erasing a name not in it does nothing.
void NoteOnDisk(const CString& record) {
  RecordsWritten& written = Written();
  std::lock_guard guard(written.lock);
  written.records.erase(std::wstring(record.GetString()));
}

// The notes of the current set as they are read: a later note of the same
// file, or of the same final name, takes the place of an earlier one (found
// by hash: a set may hold an archive's hundreds of thousands of entries).
class NoteSet {
 public:
  // A later note first drops the earlier one with the same path, then at most one earlier note of
  // the same file (same device and index, confirmed by SameFile). Example: note A at p, then note
  // B of A's file at q, leaves only B live.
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
    // Dropped notes stay in notes_ with live_ false, so the indexes the maps hold never shift.
    const std::size_t at = notes_.size();
    byPath_[path] = at;
    byFile_.emplace(file, at);
    notes_.push_back(std::move(note));
    live_.push_back(true);
  }
  void Clear() { *this = NoteSet(); }
  // The notes still in force, in the order written.
  std::vector<Note> Take() {
    // Moves out the live notes in the order they were added, then resets the set, so a second Take
    // returns nothing.
    std::vector<Note> kept;
    for (std::size_t i = 0; i < notes_.size(); ++i) {
      if (live_[i]) kept.push_back(std::move(notes_[i]));
    }
    Clear();
    return kept;
  }

 private:
  // Dropping twice does nothing. Only the byFile_ entry pointing at this very index is erased,
  // since several notes may share a device and index.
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

// Appends the value's raw bytes in the host's byte order, with no length or marker; Take reads
// them back the same way.
template <typename T>
void Put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads a T at at, moving on; false past the end.
template <typename T>
bool Take(std::string_view bytes, std::size_t& at, T& value) {
  // Fails when fewer than sizeof value bytes remain after at, or when at is already past the end;
  // at moves only on success.
  if (bytes.size() - at < sizeof value || at > bytes.size()) return false;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

// Five fields in a fixed order that TakeIdentity reads back; every layout holding an identity
// depends on this order.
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

// A name takes up the rest of its payload, so it must come last; an empty name, malformed UTF-8 or
// an embedded NUL makes the entry unreadable.
bool TakeName(std::string_view bytes, CString& name) {
  if (bytes.empty() || !platform::IsWellFormedUtf8(bytes) || bytes.find('\0') != std::string_view::npos) return false;
  name = CString(platform::Utf8ToWide(bytes).c_str());
  return true;
}

// Each byte is XORed in and the hash multiplied by the FNV prime; an empty payload yields the
// starting value 2166136261.
std::uint32_t Checksum(std::string_view bytes) {  // FNV-1a
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// One checked entry: its length, the payload, the payload's checksum.
std::string Entry(const std::string& payload) {
  // Length (4 bytes), payload, checksum (4 bytes): a 10-byte payload takes 18 bytes.
  std::string bytes;
  Put(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes += payload;
  Put(bytes, Checksum(payload));
  return bytes;
}

// Kind, identity, volume, record device, '1' or '0' for held, then the claimed name to the
// payload's end: the order DecodeHeader reads.
std::string EncodeHeader(const RecordContent& content) {
  std::string payload(1, kHeader);
  PutIdentity(payload, content.identity);
  Put(payload, content.volume);
  Put(payload, content.recordDevice);
  payload += content.held ? '1' : '0';
  payload += platform::WideToUtf8(content.claimed.str());
  return payload;
}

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

// The modification time sits between identity and path; kind tells a timed note from a timed input
// note, as ReadPublishingEntry expects.
std::string EncodeTimedNote(const platform::FileIdentity& identity, ULONGLONG modified, const CString& path,
                            char kind) {
  std::string payload(1, kind);
  PutIdentity(payload, identity);
  Put(payload, modified);
  payload += platform::WideToUtf8(path.str());
  return payload;
}

// Only an identity: when read back it replaces the record's identity.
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

// Names the folder that later kNoteInFolder entries of the same set are joined to, so each such
// note stores only a bare name.
std::string EncodeFolder(const CString& folder) { return std::string(1, kFolder) + platform::WideToUtf8(folder.str()); }

std::string EncodeNoteInFolder(const platform::FileIdentity& identity, const CString& name) {
  std::string payload(1, kNoteInFolder);
  PutIdentity(payload, identity);
  payload += platform::WideToUtf8(name.str());
  return payload;
}

// Unlike a name at a payload's end, this text carries a 4-byte length, so several texts can follow
// one another.
void PutText(std::string& bytes, const CString& text) {
  const std::string utf8 = platform::WideToUtf8(text.str());
  Put(bytes, static_cast<std::uint32_t>(utf8.size()));
  bytes += utf8;
}

bool TakeText(std::string_view bytes, std::size_t& at, CString& text) {
  std::uint32_t length = 0;
  // The length must fit in what remains and the bytes must be well-formed UTF-8; unlike TakeName,
  // empty text is accepted.
  if (!Take(bytes, at, length) || bytes.size() - at < length) return false;
  const std::string_view utf8 = bytes.substr(at, length);
  if (!platform::IsWellFormedUtf8(utf8)) return false;
  text = CString(platform::Utf8ToWide(utf8).c_str());
  at += length;
  return true;
}

std::string EncodeJournalRecord(const JournalPoint& journalEnd, const CString& text) {
  std::string payload(1, kJournalRecord);
  Put(payload, static_cast<ULONGLONG>(journalEnd.size));
  PutText(payload, journalEnd.folder);
  PutText(payload, journalEnd.suffix);
  PutText(payload, journalEnd.file);
  PutText(payload, text);
  return payload;
}

// Starts past the kind byte and requires the payload to be used exactly, so any trailing byte
// makes the entry not ours.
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

// The record's 4-byte number, then the payload, both under one length and checksum: a 5-byte
// payload becomes a 4 + 9 + 4 = 17-byte entry.
std::string GroupEntry(std::uint32_t entry, const std::string& payload) {
  std::string marked;
  Put(marked, entry);
  return Entry(marked + payload);
}

// The next checked entry's payload; false at the end or at one cut short.
bool NextEntry(std::string_view bytes, std::size_t& at, std::string_view& payload) {
  // A short length, a missing checksum or a mismatch all return false; at still moves past
  // whatever was taken.
  std::uint32_t length = 0, check = 0;
  if (!Take(bytes, at, length) || bytes.size() - at < length) return false;
  payload = bytes.substr(at, length);
  at += length;
  return Take(bytes, at, check) && check == Checksum(payload);
}

// Tag, device and index, then the claimed name from kFirstHeaderSize on; the file must be longer
// than that header, or the name would be empty.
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
    // Moves the surviving notes into content; the reading is spent afterwards.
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
  // kBeginSet discards what earlier sets said, so only the latest set's notes, folder, flags and
  // journal text count.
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
    // Must hold exactly one identity, which replaces the record's.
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
    // kDeleting has no body: any extra byte ends the reading.
    case kDeleting:
      content.deleting = true;
      return payload.size() == 1;
    default:
      break;
  }
  std::size_t field = 1;
  Note note;
  // Timed notes: identity, modification time, then the path to the end.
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
  // An unknown kind, or a folder note before any folder entry in its set, ends the reading.
  if ((payload[0] != kNote && !inFolder && !note.input) || (inFolder && reading.folder.IsEmpty()) ||
      !TakeIdentity(payload, field, note.identity) || !TakeName(payload.substr(field), note.path))
    return false;
  if (inFolder) note.path = JoinPath(reading.folder, note.path);
  reading.notes.Add(std::move(note));
  return true;
}

bool Decode(const std::string& bytes, RecordContent& content) {
  // Three whole-file layouts told apart by leading tag: the first; the second, with no volume or
  // record device after the identity; and the current one. Any other tag is not ours.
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
  // Entries after the header are read up to the first bad, cut-short or unknown one; the record
  // still counts as read with what came before it.
  for (std::string_view payload; NextEntry(all, at, payload);) {
    if (!ReadPublishingEntry(payload, reading)) break;
  }
  content = reading.Done();
  return true;
}

// At least one byte must follow the record device for the held flag, and a non-empty name must
// follow that.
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
    // Each group entry opens with its record's number. A second header for an open or ended
    // number, an entry for a number never opened, or a bad body stops the reading.
    std::size_t field = 0;
    std::uint32_t entry = 0;
    if (!claim_record_file::Take(payload, field, entry) || field >= payload.size()) return false;
    const std::string_view body = payload.substr(field);
    if (body[0] == kHeader) {
      RecordReading reading;
      if (readings_.contains(entry) || over_.contains(entry) || !DecodeHeader(body, reading.content)) return false;
      readings_.emplace(entry, std::move(reading));
      return true;
    }
    const auto reading = readings_.find(entry);
    if (reading == readings_.end()) return false;
    // kGone ends the record: its notes are freed and its number can never open again in this
    // reading.
    if (body[0] == kGone) {
      readings_.erase(reading);
      over_.insert(entry);
      return true;
    }
    return ReadPublishingEntry(body, reading->second);
  }

  // Only records still open at the end are handed back, keyed by number; ended ones leave nothing.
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
    // End of file: a partial trailing entry is left unread, as never written.
    if (read == 0) break;
    pending.append(piece.data(), read);
    std::size_t at = 0;
    while (!stopped) {
      std::uint32_t length = 0;
      std::size_t field = at;
      if (!Take(std::string_view(pending), field, length)) break;  // more to read
      // The declared length is checked before waiting for more bytes, so a garbage length cannot
      // make the reading buffer beyond the 1 MiB cap.
      if (length > kLargestEntry) {
        stopped = true;
        break;
      }
      // A whole entry needs 4 + length + 4 bytes from at; a length of 100 needs 108 pending bytes,
      // or the next piece is read first.
      if (pending.size() - at < sizeof length + length + sizeof(std::uint32_t)) break;  // more to read
      std::string_view payload;
      stopped = !NextEntry(pending, at, payload) || !reading.Take(payload);
    }
    // Consumed bytes are dropped; an incomplete entry stays at the front to join the next piece.
    pending.erase(0, at);
  }
  // A stop is no failure: the records read up to it are still returned.
  reading.Done(records);
  return true;
}

// Appends at the file's current size rather than its pointer; a file with no links left has been
// deleted and takes nothing.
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
  // Noted before writing, so even a write that fails partway leaves the record among those still
  // to be synced.
  if (positioned && unsynced) NoteWritten(path, false);
  bool whole = positioned && WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD error = whole ? 0 : GetLastError();
  if (whole && written != bytes.size()) {
    whole = false;
    error = ERROR_DISK_FULL;  // a short write: the disk took no more
  }
  // Cuts the file back to its old end, so a failed or short write leaves no partial entry for a
  // reader to stop at.
  if (!whole && positioned) {
    SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
  }
  if (!whole) SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
  return whole;
}

// Opens the record afresh for each append. A failed CloseHandle fails an append that had
// succeeded; otherwise the append's own error is kept for the caller.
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

// A whole-file record ends by deleting its file; a group record by appending kGone for its number,
// not noted as unsynced, so the group file stays until RemoveIfAllOver finds no record open.
void Forget(const ClaimRecordPlace& record) {
  if (record.entry == ClaimRecordPlace::kWholeFile) {
    DeleteFileW(record.file);
    return;
  }
  AppendToRecord(record.file, GroupEntry(record.entry, std::string(1, kGone)), false);
}

// kUnreadable when the file cannot be opened or read, kNotOurs when its size or content rules it
// out, kRead otherwise.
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
  // A file shorter than the group tag, or with another tag, is read as a whole-file record from
  // its start.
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
  // The buffer is one byte larger than the size taken, so a file grown past kLargestRecord since
  // then is still caught; each read asks at most 1 GiB to fit a DWORD.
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
  // A whole file holds one record, stored under kWholeFile.
  records.emplace(ClaimRecordPlace::kWholeFile, std::move(content));
  return RecordRead::kRead;
}

// Only a group file can read as empty (a whole-file read always yields one record), so this
// deletes a group file whose records are all over and drops it from the unsynced set.
void RemoveIfAllOver(const CString& path) {
  RecordsRead records;
  if (ReadRecord(path, records) == RecordRead::kRead && records.empty() && DeleteFileW(path)) NoteOnDisk(path);
}

// Directories, reparse points and devices are skipped; the suffix is checked again on the long
// name, since the search pattern can also match by a file's short name.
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

// Creates a record file under a new random name and writes bytes. With onDisk the file and its
// folder are flushed; otherwise the record is noted as written under a new name, for a later sync.
// On success returns the ClaimFile lock and sets writer; both handles then belong to the caller.
HANDLE PlaceRecord(const CString& folder, const std::string& bytes, bool onDisk, CString& path, HANDLE& writer) {
  // The process number tells instances apart, the random bits the claims of
  // one process.
  const std::uint64_t random = platform::RandomNumber();
  CString base;
  // 24 hex digits: 8 from the process id, then 16 from the random number; process 0x1A4 gives a
  // name starting 000001A4.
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
  // Any failure removes the half-made file and releases both handles, keeping the first error, or
  // ERROR_WRITE_FAULT when none was set.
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

}  // namespace claim_record_file
