#include "service/core/deletion_notes.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <set>
#include <string>

#include "platform/datetime.h"
#include "platform/sync.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/writer_identity.h"
#include "service/core/claim_records.h"
#include "service/core/path_names.h"

namespace {

constexpr const wchar_t* kNoteSuffix = L".dele";
// The first text of a note that names where the journal ended; a note
// without it (an earlier version's) begins with its input folder.
constexpr const wchar_t* kJournalPointTag = L"journal";
// Begin the marks a note gets after its deletions (a noted path never
// begins so): a deletion about to be made, and then made by this process,
// or not (the file was gone, or refused it), each followed by its index in
// the note; and, in the note's first write, the boot whose process writes
// its marks.
constexpr wchar_t kAttemptMark = L'\x1';
constexpr wchar_t kDeletedMark = L'\x2';
constexpr wchar_t kNotDeletedMark = L'\x3';
constexpr wchar_t kBootMark = L'\x4';

// A text as its length and its wide characters, exactly as held: a name's
// bytes that are no character come back as they went.
void PutNoteText(std::wstring& out, const CString& text) {
  out.push_back(static_cast<wchar_t>(text.GetLength()));
  out.append(text.GetString(), static_cast<std::size_t>(text.GetLength()));
}

bool TakeNoteText(const std::wstring& in, std::size_t& at, CString& text) {
  if (at >= in.size()) return false;
  const auto length = static_cast<std::size_t>(static_cast<std::uint32_t>(in[at]));
  if (in.size() - at - 1 < length) return false;  // cut short: never put on disk
  text = CString(in.substr(at + 1, length).c_str());
  at += 1 + length;
  return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// False when the note cannot be read. cut: its bytes end inside a
// character.
bool ReadNote(const CString& path, std::wstring& content, bool& cut) {
  platform::FileHandle file(
      CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  content.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  cut = bytes.size() % sizeof(wchar_t) != 0;
  return true;
}

// The deletions a note of inputFolder names, and where the journal ended
// when it was written (an earlier version's note names none: its folder
// empty, and every deletion found made is journaled); false when the note is cut short (a
// power loss took what no sync had put on disk: no deletion followed it).
// Another folder's note: true with ours false.
struct ParsedNote {
  bool ours = false;
  JournalPoint journalEnd;
  std::vector<NotedDeletion> deletions;
  // The index of the last deletion marked as about to be made; none:
  // a note without marks (an earlier version's, or killed before its
  // first deletion).
  std::optional<std::size_t> lastAttempted;
  // The deletions marked as made by the note's process, and those marked
  // with their outcome either way.
  std::set<std::size_t> deleted, settled;
  // The boot in which the note's process wrote its marks (0: unknown; an
  // earlier version's note names none).
  std::uint32_t boot = 0;
};
bool ParseNote(const std::wstring& content, bool cut, const CString& inputFolder, ParsedNote& note) {
  std::size_t at = 0;
  CString first;
  if (cut || !TakeNoteText(content, at, first)) return false;
  CString noted = first;
  if (first == kJournalPointTag) {
    CString size;
    if (!TakeNoteText(content, at, noted) || !TakeNoteText(content, at, note.journalEnd.folder) ||
        !TakeNoteText(content, at, note.journalEnd.suffix) || !TakeNoteText(content, at, note.journalEnd.file) ||
        !TakeNoteText(content, at, size))
      return false;
    note.journalEnd.size = std::wcstoull(size.GetString(), nullptr, 10);
  }
  note.ours = noted == inputFolder;
  while (at < content.size()) {
    NotedDeletion deletion;
    if (!TakeNoteText(content, at, deletion.path)) return false;
    const wchar_t mark = deletion.path.IsEmpty() ? L'\0' : deletion.path[0];
    if (mark == kBootMark) {
      note.boot = static_cast<std::uint32_t>(std::wcstoul(deletion.path.GetString() + 1, nullptr, 16));
      continue;
    }
    if (mark == kAttemptMark || mark == kDeletedMark || mark == kNotDeletedMark) {
      const auto index = static_cast<std::size_t>(std::wcstoull(deletion.path.GetString() + 1, nullptr, 10));
      if (mark == kAttemptMark) note.lastAttempted = std::max(note.lastAttempted.value_or(0), index);
      if (mark == kDeletedMark) note.deleted.insert(index);
      if (mark != kAttemptMark) note.settled.insert(index);
      continue;
    }
    if (!TakeNoteText(content, at, deletion.message)) return false;
    note.deletions.push_back(std::move(deletion));
  }
  return true;
}

std::vector<CString> NoteNames(const CString& folder) {
  std::vector<CString> names;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(JoinPath(folder, CString(L"*") + kNoteSuffix), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      names.emplace_back(entry.cFileName);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

}  // namespace

DeletionNote::~DeletionNote() { Done(); }

bool DeletionNote::Write(const CString& inputFolder, const JournalPoint& journalEnd,
                         const std::vector<NotedDeletion>& deletions) {
  const CString folder = ClaimRecordFolder();
  if (folder.IsEmpty()) return true;
  std::wstring content;
  PutNoteText(content, kJournalPointTag);
  PutNoteText(content, inputFolder);
  PutNoteText(content, journalEnd.folder);
  PutNoteText(content, journalEnd.suffix);
  PutNoteText(content, journalEnd.file);
  CString size;
  size.Format(L"%llu", static_cast<unsigned long long>(journalEnd.size));
  PutNoteText(content, size);
  CString boot;
  boot.Format(L"%c%08X", kBootMark, static_cast<unsigned>(platform::BootStamp()));
  PutNoteText(content, boot);
  for (const NotedDeletion& deletion : deletions) {
    PutNoteText(content, deletion.path);
    PutNoteText(content, deletion.message);
  }
  const auto first = static_cast<unsigned>(GetTickCount64());
  for (unsigned attempt = 0; attempt < 100 && path_.IsEmpty(); ++attempt) {
    CString name;
    name.Format(L"%lu-%08x%s", static_cast<unsigned long>(GetCurrentProcessId()), first + attempt, kNoteSuffix);
    const CString path = JoinPath(folder, name);
    file_ = std::make_unique<platform::FileHandle>(
        CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    platform::FileHandle& file = *file_;
    if (!file.valid()) {
      file_.reset();
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return false;
    }
    // Claimed at once: a note being written is never taken for a stale one.
    claim_ = HeldClaim(platform::ClaimFile(path));
    path_ = path;
    DWORD written = 0;
    const auto bytes = static_cast<DWORD>(content.size() * sizeof(wchar_t));
    if (!WriteFile(file.get(), content.data(), bytes, &written, nullptr) || written != bytes) {
      const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      file.Close();
      Done();
      SetLastError(error);
      return false;
    }
  }
  if (path_.IsEmpty()) return false;
  // The note and its name on disk before the first deletion it announces.
  if (platform::FlushTogether({path_}, {folder})) return true;
  const DWORD error = GetLastError();
  Done();
  SetLastError(error);
  return false;
}

void DeletionNote::Mark(wchar_t kind, std::size_t index) {
  if (!file_ || !file_->valid()) return;
  CString mark;
  mark.Format(L"%c%llu", kind, static_cast<unsigned long long>(index));
  std::wstring bytes;
  PutNoteText(bytes, mark);
  DWORD written = 0;
  // A mark that cannot be written leaves the note as it was: its deletion
  // is recorded at once all the same, and only a kill before that record
  // would leave it without one.
  WriteFile(file_->get(), bytes.data(), static_cast<DWORD>(bytes.size() * sizeof(wchar_t)), &written, nullptr);
}

void DeletionNote::Attempting(std::size_t index) { Mark(kAttemptMark, index); }

void DeletionNote::Attempted(std::size_t index, bool deleted) {
  Mark(deleted ? kDeletedMark : kNotDeletedMark, index);
}

void DeletionNote::Done() {
  file_.reset();
  if (path_.IsEmpty()) return;
  DeleteFileW(path_);
  path_ = CString();
  claim_.Release();
}

void DeletionNote::Keep() {
  file_.reset();
  path_ = CString();
  claim_.Release();
}

void TakeBackDeletionNotes(const CString& inputFolder, const std::function<bool(const NotedDeletion&)>& journal,
                           const std::function<bool()>& onDisk) {
  const CString folder = ClaimRecordFolder();
  if (folder.IsEmpty()) return;
  std::vector<CString> done;
  std::vector<HeldClaim> held;
  for (const CString& name : NoteNames(folder)) {
    const CString path = JoinPath(folder, name);
    HeldClaim claim(platform::ClaimFile(path));
    if (!claim) continue;  // a live process's, or gone meanwhile
    std::wstring content;
    bool cut = false;
    if (!ReadNote(path, content, cut)) continue;
    ParsedNote note;
    // A note cut short was never on disk whole, and no deletion was made
    // after it: it only goes.
    if (ParseNote(content, cut, inputFolder, note)) {
      if (!note.ours) continue;  // another rule's, for its own take-back
      std::vector<std::string> journaled;
      if (!note.journalEnd.folder.IsEmpty() && !OperationsMessagesSince(note.journalEnd, journaled)) continue;
      // Written in this boot, the note holds every mark its process wrote:
      // a kill loses none, only a power loss does. Then a deletion that
      // process made is marked made, and the last one it was about to make
      // may lack its outcome (the kill came at it); a noted file gone
      // otherwise was gone by another instance's deletion, before this
      // process came to it or at its own, and that one recorded it.
      // After a power loss, or without the boot (an earlier version's
      // note), the marks may be cut short: every noted file gone up to
      // the last mark is journaled.
      const bool marksWhole = note.boot != 0 && note.boot == platform::BootStamp();
      for (std::size_t i = 0; i < note.deletions.size(); ++i) {
        const NotedDeletion& deletion = note.deletions[i];
        // Never come to: gone by another instance's deletion, if gone.
        if (note.lastAttempted && i > *note.lastAttempted) break;
        const bool killedAtIt = i == note.lastAttempted && !note.settled.contains(i);
        if (marksWhole && !note.deleted.contains(i) && !killedAtIt) continue;
        if (PathFileExistsW(deletion.path)) continue;  // not deleted: the next cycle deletes it
        if (RecordReachedJournal(journaled, deletion.message)) continue;  // recorded once already
        if (!journal(deletion)) return;
      }
    }
    done.push_back(path);
    held.push_back(std::move(claim));
  }
  if (done.empty() || !onDisk()) return;
  for (const CString& path : done) DeleteFileW(path);
}
