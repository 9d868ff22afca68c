/*
 * Finds where a profile's operations journal ends, then reads back the messages of the records
 * written past that point; it never writes. OperationsJournalEnd saves a JournalPoint: a file and
 * its size. OperationsMessagesSince lists the journal's files again in key order. It reads the
 * point's file from the saved size and each later file whole, and parses them into records.
 * RecordReachedJournal then looks among those messages for one record's escaped text.
 */
#include "service/core/journal_since.h"

#include <algorithm>
#include <utility>

#include "common/journal_format.h"
#include "common/journal_reader.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "service/core/journal.h"
#include "service/core/path_names.h"

namespace {

// The files of the journal in folder, oldest first, by their keys.
std::vector<std::pair<JournalNameKey, CString>> JournalFilesOf(const CString& folder, const CString& suffix) {
  std::vector<std::pair<JournalNameKey, CString>> found;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(JoinPath(folder, JournalFilePattern(suffix)), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    JournalNameKey key;
    // Folders and reparse points (links) are skipped, and so are names ParseJournalName rejects
    // for this suffix; the key parsed from the name sets the order, not the listing order.
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        ParseJournalName(entry.cFileName, suffix, key))
      found.emplace_back(key, CString(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

constexpr DWORD kJournalShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Shared with everything: the writer holds the file open while it writes.
bool SizeOf(const CString& path, ULONGLONG& size) {
  platform::FileHandle file(
      CreateFileW(path, GENERIC_READ, kJournalShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER length{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &length)) return false;
  size = static_cast<ULONGLONG>(length.QuadPart);
  return true;
}

// The bytes of a journal file from offset on.
bool ReadFrom(const CString& path, ULONGLONG offset, std::string& bytes) {
  platform::FileHandle file(
      CreateFileW(path, GENERIC_READ, kJournalShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return false;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  return true;
}

}  // namespace

JournalPoint OperationsJournalEnd(const CString& folder, const JournalFiles& files) {
  JournalPoint point;
  point.folder = folder;
  point.suffix = OperationsJournalSuffix(files.settings.profileName);
  JournalNameKey key;
  // The writer's current file is used only when its name parses for this suffix and its size can
  // be read; otherwise the newest listed file stands in.
  if (!files.operationsFile.IsEmpty() && ParseJournalName(files.operationsFile, point.suffix, key) &&
      SizeOf(JoinPath(folder, files.operationsFile), point.size)) {
    point.file = files.operationsFile;
    return point;
  }
  const auto all = JournalFilesOf(folder, point.suffix);
  if (!all.empty() && SizeOf(JoinPath(folder, all.back().second), point.size)) point.file = all.back().second;
  else point.size = 0;
  return point;
}

bool OperationsMessagesSince(const JournalPoint& point, std::vector<std::string>& messages) {
  JournalNameKey from;
  const bool known = !point.file.IsEmpty() && ParseJournalName(point.file, point.suffix, from);
  for (const auto& [key, name] : JournalFilesOf(point.folder, point.suffix)) {
    // Files older than the point's file hold only earlier records and are skipped; an unknown
    // point skips none.
    if (known && key < from) continue;
    // The point's own file is read past its size then; a later one whole.
    const ULONGLONG offset = known && key == from ? point.size : 0;
    std::string bytes;
    if (!ReadFrom(JoinPath(point.folder, name), offset, bytes)) return false;
    const JournalRecords records = ReadJournalText(JournalKind::Operations, bytes);
    // Column 2 of each parsed operations record is its message, kept as the file holds it
    // (escaped, ANSI).
    for (int i = 0; i < records.size(); ++i) messages.emplace_back(records.Column(i, 2));
  }
  return true;
}

bool RecordReachedJournal(const std::vector<std::string>& messages, const CString& message) {
  const CStringA written(EscapeJournalText(message));
  const std::string_view text(written.GetString(), static_cast<std::size_t>(written.GetLength()));
  return std::any_of(messages.begin(), messages.end(), [text](const std::string& found) {
    // The message is escaped and narrowed first so it compares with the file's bytes. A failure
    // adds ". " and more after it, so "Deleted a.txt" matches "Deleted a.txt. Access denied" but
    // not "Deleted a.txt2".
    return found == text || (found.size() > text.size() + 1 && found.compare(0, text.size(), text) == 0 &&
                             found.compare(text.size(), 2, ". ") == 0);
  });
}
