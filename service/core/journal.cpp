#include "service/core/journal.h"

#include <memory>
#include <string>
#include <vector>

#include "common/error_description.h"
#include "common/report_text.h"
#include "platform/cfile.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "service/core/event_log_report.h"
#include "service/core/find_files.h"
#include "service/core/path_names.h"

namespace {

// The folder of a profile's journals, how large a file there grows, and the
// event log that hears of the names passed over there.
struct JournalFolder {
  const CString& path;
  ULONGLONG sizeLimit;
  const EventSource* eventLog;  // null: a source made for each report
};

// The code a journal name is passed over with when it holds anything but the
// service's own regular file (see JournalFileHandle::Open), or 0 when the
// name holds no file or the service's own: 1921 for a link, 5 for the rest.
DWORD RefusalOf(const CString& path) {
  HANDLE probe = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return 0;
  const bool ours = platform::IsOwnRegularFile(probe);
  CloseHandle(probe);
  if (ours) return 0;
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
             ? ERROR_CANT_RESOLVE_FILENAME
             : ERROR_ACCESS_DENIED;
}

// A journal file's failure as its code: the file exception's cause, but a
// full disk, which is the system's own code for it (ERROR_DISK_FULL) with
// its own text rather than the cause's 13, which reads as another failure.
DWORD FailureCode(const CFileException& e) {
  return e.m_cause == CFileException::diskFull ? ERROR_DISK_FULL : static_cast<DWORD>(e.m_cause);
}

// One journal file, open for size checks and appends: created when
// missing, never truncated, shared for reading only so that no other writer
// can interleave. Failures give FailureCode.
class JournalFileHandle {
 public:
  bool IsOpen() const { return file_.m_hFile != CFile::hFileNull; }
  HANDLE Handle() const { return file_.m_hFile; }
  // The sync state stays: what was appended before still wants its sync.
  void Close() {
    if (IsOpen()) file_.Abort();
    endKnown_ = false;
  }
  // Opens path, or gives the cause of a failed open. The journal folder may
  // be one that users can write to: a name that holds anything but the
  // service's own regular file (a link, a pipe, a folder, another user's
  // file, a second name of a file kept elsewhere) is never written through;
  // refusal then gives its code (RefusalOf), nothing stays open and 0 is
  // returned. refusal is 0 otherwise.
  DWORD Open(const CString& path, DWORD& refusal) {
    Close();
    refusal = 0;
    closedBy_ = 0;
    CFileException error;
    if (!file_.Open(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite |
                              CFile::shareDenyWrite | CFile::osNoFollow,
                    &error)) {
      refusal = RefusalOf(path);
      return refusal != 0 ? 0 : FailureCode(error);
    }
    if (!platform::IsOwnRegularFile(file_.m_hFile)) {
      Close();
      refusal = RefusalOf(path);
      if (refusal == 0) refusal = ERROR_ACCESS_DENIED;
    }
    return 0;
  }
  DWORD Length(ULONGLONG& length) {
    try {
      length = file_.GetLength();
      return 0;
    } catch (CFileException* e) {
      const DWORD cause = FailureCode(*e);
      e->Delete();
      return cause;
    }
  }
  // The file's size as just seen under its name: when it is where this
  // handle's last append left it, the next append needs no look at the end.
  void Seen(ULONGLONG size) { seen_ = size; }
  // Appends bytes in one write; the file stays open. They begin a line of
  // their own: after bytes that end no line (a record cut off by a crash) a
  // line ending comes first. Whole or not at all: a write that fails part
  // way (a full disk) is cut back to the old end, so that nothing torn is
  // left for the next record to be glued to, and the file is closed.
  DWORD Append(const CStringA& bytes) {
    ULONGLONG end = 0;
    bool begun = false;
    try {
      bool endsLine = endsLine_;
      if (endKnown_ && seen_ == end_) {
        end = end_;
      } else {
        end = file_.SeekToEnd();
        endsLine = end == 0 || EndsLine(end);
      }
      const CStringA text = endsLine ? bytes : CStringA("\r\n") + bytes;
      begun = true;
      file_.Write(text.GetString(), static_cast<UINT>(text.GetLength()));
      if (end == 0) madeSinceSync_ = true;
      writtenSinceSync_ = true;
      end_ = end + static_cast<ULONGLONG>(text.GetLength());
      if (text.GetLength() > 0) endsLine_ = text[text.GetLength() - 1] == '\n';
      endKnown_ = true;
      seen_ = end_;
      return 0;
    } catch (CFileException* e) {
      const DWORD cause = FailureCode(*e);
      e->Delete();
      if (begun) CutBack(end);
      // What was appended before is put on disk now, while it can still be
      // reached: the files it records are done, and their inputs may go.
      if (writtenSinceSync_ && platform::FlushOpenFileData(file_.m_hFile)) writtenSinceSync_ = false;
      closedBy_ = cause;
      Close();
      return cause;
    }
  }
  // Whether anything was appended, and whether the file was empty at an
  // append (made for it, or found so), since the last sync.
  bool WrittenSinceSync() const { return writtenSinceSync_; }
  bool MadeSinceSync() const { return madeSinceSync_; }
  // The data appended through this handle put on disk: 0 or the code.
  DWORD SyncData() {
    if (!writtenSinceSync_) return 0;
    if (!IsOpen()) {
      // Closed by a failed append whose sync of what came before failed
      // too: it can no longer be reached. Told once, with the append's own
      // cause (a full disk), which is what went wrong.
      writtenSinceSync_ = false;
      return closedBy_ != 0 ? closedBy_ : ERROR_INVALID_HANDLE;
    }
    if (!platform::FlushOpenFileData(file_.m_hFile)) return GetLastError();
    writtenSinceSync_ = false;
    return 0;
  }
  void FolderSynced() { madeSinceSync_ = false; }

 private:
  // Whether the byte before end (the file's last) ends a line; the position
  // is at end again afterwards.
  bool EndsLine(ULONGLONG end) {
    char last = 0;
    file_.Seek(static_cast<LONGLONG>(end - 1), CFile::begin);
    const UINT read = file_.Read(&last, 1);
    file_.Seek(static_cast<LONGLONG>(end), CFile::begin);
    return read == 1 && last == '\n';
  }
  void CutBack(ULONGLONG end) {
    try {
      file_.SetLength(end);
    } catch (CFileException* e) {
      e->Delete();
    }
  }

  CFile file_;
  // Where this handle's last append ended, whether that ended a line, and
  // the size last seen under the name.
  bool endKnown_ = false;
  ULONGLONG end_ = 0;
  bool endsLine_ = true;
  ULONGLONG seen_ = 0;
  bool writtenSinceSync_ = false;
  bool madeSinceSync_ = false;
  DWORD closedBy_ = 0;  // the cause of the failed append that closed the file
};

CStringA AnsiText(const CString& text) { return CStringA(text); }

// One event-log record for a journal name passed over (JournalFileHandle::Open).
void ReportPassedOver(const JournalFolder& folder, const CString& path, DWORD refusal) {
  const CStringA place = AnsiText(path);
  const FailureReport report{.code = refusal, .format = "Запись в журнал в директории %s", .args = {place.GetString()}};
  if (folder.eventLog != nullptr) {
    ReportFailure(kReportEventLog, report, folder.eventLog);
    return;
  }
  const EventSource source;
  ReportFailure(kReportEventLog, report, &source);
}

// Opens folder/name and tells whether it is past the size limit. The file
// stays open in file, for the record's line to go through the same handle.
// A name passed over (reported here) counts as full.
DWORD ProbeLength(const JournalFolder& folder, const CString& name, bool& full, JournalFileHandle& file) {
  const CString path = JoinPath(folder.path, name);
  DWORD refusal = 0;
  if (DWORD rc = file.Open(path, refusal)) return rc;
  if (refusal != 0) {
    ReportPassedOver(folder, path, refusal);
    full = true;
    return 0;
  }
  ULONGLONG length = 0;
  if (DWORD rc = file.Length(length)) return rc;
  full = length > folder.sizeLimit;
  return 0;
}

// From a full file's key, the first part of the same date that still has
// room (each part opened, and so created, on the way).
DWORD FirstPartWithRoom(const JournalFolder& folder, const JournalNameKey& key, const CString& suffix,
                        CString& name, JournalFileHandle& file) {
  for (int part = key.part + 1;; ++part) {
    CString candidate = JournalPartFileName(key.year, key.month, key.day, part, suffix);
    bool full = false;
    if (DWORD rc = ProbeLength(folder, candidate, full, file)) return rc;
    if (!full) {
      name = candidate;
      return 0;
    }
  }
}

bool IsToday(const JournalNameKey& key, const SYSTEMTIME& now) {
  return key.year == now.wYear && key.month == now.wMonth && key.day == now.wDay;
}

DWORD SelectIn(const JournalFolder& folder, const CString& suffix, CString& name);

// Step of WriteJournal that keeps one journal's current name: the stored
// name while it is of today and has room, the next part when it is full, a
// fresh choice when it is empty or of another date.
// The file probed stays open in file for the record's line (a fresh choice
// through SelectJournalFile leaves it closed).
DWORD ChooseJournalFile(const JournalFolder& folder, const CString& suffix, const SYSTEMTIME& now,
                        CString& name, JournalFileHandle& file) {
  JournalNameKey key;
  if (name.IsEmpty() || !ParseJournalName(name, suffix, key) || !IsToday(key, now))
    return SelectIn(folder, suffix, name);
  bool full = false;
  if (DWORD rc = ProbeLength(folder, name, full, file)) return rc;
  if (!full) return 0;
  return FirstPartWithRoom(folder, key, suffix, name, file);
}

// Opens the chosen file when the choice left it closed (a fresh choice). A
// name that holds another's file by now is passed over as a full one.
DWORD OpenChosen(const JournalFolder& folder, const CString& suffix, CString& name, JournalFileHandle& file) {
  if (file.IsOpen()) return 0;
  const CString path = JoinPath(folder.path, name);
  DWORD refusal = 0;
  if (DWORD rc = file.Open(path, refusal)) return rc;
  if (refusal == 0) return 0;
  ReportPassedOver(folder, path, refusal);
  JournalNameKey key;
  if (!ParseJournalName(name, suffix, key)) return ERROR_ACCESS_DENIED;
  return FirstPartWithRoom(folder, key, suffix, name, file);
}

}  // namespace

// What a writer keeps open between the records of a cycle.
struct OpenJournals {
  CString folderPath;
  std::unique_ptr<platform::HeldFolders> folder;  // held while the files are
  std::unique_ptr<JournalFileHandle> operations;
  std::unique_ptr<JournalFileHandle> errors;
  // What the files let go of since the last sync leave to it: a file made
  // (the folder's sync), and the first failure of their own syncs.
  bool folderToSync = false;
  DWORD retiredFailure = 0;
};

void OpenJournalsDeleter::operator()(OpenJournals* open) const { delete open; }

namespace {

// A file no longer current (a change of part or date, a replaced name) is
// synced as it is let go of, and closed: no handle of the writer's own is
// left to refuse it the file's next opening, and such changes are rare.
void Retire(OpenJournals& open, std::unique_ptr<JournalFileHandle>& file) {
  if (!file) return;
  const DWORD rc = file->SyncData();
  if (open.retiredFailure == 0) open.retiredFailure = rc;
  open.folderToSync = open.folderToSync || file->MadeSinceSync();
  file.reset();
}

// Whether a file of key's date is still the one for a record of now: of
// today, or of a later date (the clock set back: the newest file stays in
// use, as a fresh choice would find).
bool DateStillCurrent(const JournalNameKey& key, const SYSTEMTIME& now) {
  return !(JournalNameKey{key.year, key.month, key.day, 0} < JournalNameKey{now.wYear, now.wMonth, now.wDay, 0});
}

// Step of WriteJournal that makes one journal's current file ready for the
// record's line: the file held open while its name still holds it, its date
// is current and it has room; else the choice as for a first record
// (ChooseJournalFile), opened.
DWORD AcquireJournalFile(const JournalFolder& folder, OpenJournals& open, const CString& suffix,
                         const SYSTEMTIME& now, CString& name, std::unique_ptr<JournalFileHandle>& held) {
  JournalNameKey key;
  ULONGLONG size = 0;
  const bool same = held && held->IsOpen() && ParseJournalName(name, suffix, key) && DateStillCurrent(key, now) &&
                    platform::IsOpenFileAt(held->Handle(), JoinPath(folder.path, name), &size);
  if (same && size <= folder.sizeLimit) {
    held->Seen(size);
    return 0;
  }
  Retire(open, held);
  auto file = std::make_unique<JournalFileHandle>();
  CString chosen = name;
  if (same) {
    // Full: the next part, without opening again the file just let go of.
    if (DWORD rc = FirstPartWithRoom(folder, key, suffix, chosen, *file)) return rc;
  } else {
    if (DWORD rc = ChooseJournalFile(folder, suffix, now, chosen, *file)) return rc;
    if (DWORD rc = OpenChosen(folder, suffix, chosen, *file)) return rc;
  }
  name = chosen;
  held = std::move(file);
  return 0;
}

// Holds the journal folder for the records to come (see WriteJournal): 0 or
// the hold's code, nothing held then.
DWORD HoldJournalFolder(OpenJournals& open, const CString& path) {
  // As a rule's folders are held: a link on the way to it is followed only
  // where only root could have made it.
  auto held = std::make_unique<platform::HeldFolders>();
  if (DWORD hold = held->Hold(path)) return hold;
  open.folder = std::move(held);
  open.folderPath = path;
  return 0;
}

// The journals a record goes to.
struct RecordJournals {
  bool operations = false;
  bool errors = false;
};

DWORD AcquireRecordFiles(const JournalFolder& folder, JournalFiles& files, const SYSTEMTIME& now,
                         const RecordJournals& to) {
  OpenJournals& open = *files.open;
  const CString& owner = files.settings.profileName;
  if (to.operations) {
    if (DWORD rc =
            AcquireJournalFile(folder, open, OperationsJournalSuffix(owner), now, files.operationsFile, open.operations))
      return rc;
  }
  if (to.errors) return AcquireJournalFile(folder, open, ErrorsJournalSuffix(owner), now, files.errorsFile, open.errors);
  return 0;
}

// Appends one line in one write through the journal's current file.
// writeFailed tells a failed write, which is reported to the console as well.
DWORD AppendLine(JournalFileHandle& file, const CString& line, bool& writeFailed) {
  DWORD rc = file.Append(CStringA(line));
  writeFailed = rc != 0;
  return rc;
}

// Reports a journal failure: first to the console alone, then with the
// record as extra text to the event log (and the console when asked).
// code is a journal file's FailureCode or the system error of the folder's
// hold or listing; these never give 13, so the causes' description fits
// both.
void ReportJournalFailure(const JournalFolder& folder, DWORD code, const CString& where, const CString& record,
                          bool consoleToo) {
  const char* format = "Запись в журнал в директории %s";
  CStringA place = AnsiText(where);
  const std::string described = platform::WideToUtf8(FileExceptionDescription(code).GetString());
  ReportFailure(kReportConsole,
                {.code = code, .format = format, .args = {place.GetString()}, .description = described.c_str()});
  const FailureReport report{.code = code,
                             .format = format,
                             .args = {place.GetString()},
                             .description = described.c_str(),
                             .extra = record.GetString()};
  const DWORD flags = consoleToo ? kReportConsole | kReportEventLog : kReportEventLog;
  if (folder.eventLog != nullptr) {
    ReportFailure(flags, report, folder.eventLog);
    return;
  }
  const EventSource source;
  ReportFailure(flags, report, &source);
}

DWORD SelectIn(const JournalFolder& folder, const CString& suffix, CString& name) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  CStringArray listed;
  if (DWORD rc = FindFiles(folder.path, listed, {JournalFilePattern(suffix)})) return rc;

  bool found = false;
  JournalNameKey newest;
  CString newestName;
  for (const CString& candidate : listed) {
    JournalNameKey key;
    if (!ParseJournalName(candidate, suffix, key)) continue;
    if (!found || key > newest) {
      found = true;
      newest = key;
      newestName = candidate;
    }
  }
  JournalNameKey today{now.wYear, now.wMonth, now.wDay, 0};
  auto date = [](const JournalNameKey& k) { return JournalNameKey{k.year, k.month, k.day, 0}; };
  if (!found || date(newest) < today) {
    name = JournalFileName(now.wYear, now.wMonth, now.wDay, suffix);
    return 0;
  }
  bool full = false;
  JournalFileHandle file;
  if (DWORD rc = ProbeLength(folder, newestName, full, file)) return rc;
  if (!full) {
    name = newestName;
    return 0;
  }
  return FirstPartWithRoom(folder, newest, suffix, name, file);
}

}  // namespace

JournalSettings MakeJournalSettings(const CString& profileName, DWORD logFileSizeKb) {
  return {.profileName = profileName, .sizeLimit = static_cast<ULONGLONG>(logFileSizeKb) * 1000ull};
}

DWORD SelectJournalFile(const CString& folder, const CString& suffix, ULONGLONG sizeLimit, CString& name) {
  platform::HeldFolders held;
  if (DWORD rc = held.Hold(folder)) return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  return SelectIn({folder, sizeLimit, nullptr}, suffix, name);
}

namespace {

// The lines of one record, as each journal it goes to takes them.
struct RecordLines {
  CString message;     // escaped
  CString detail;      // escaped
  CString operations;  // the operations journal's line
  CString failure;     // the failure's text (code, description, step), for a failure
  CString errors;      // the errors journal's line of a failure
  CString move;        // the line of a move record
  CString startStop;   // the errors journal's line of a start or stop
  CString whole;       // the whole record, which the event log holds when it cannot be journaled
};

RecordLines MakeRecordLines(const JournalRecord& record, const CString& profile, const SYSTEMTIME& now) {
  const DWORD code = record.code;
  RecordLines lines;
  // Names may hold any character: a record stays one record (one line in
  // the operations journal) whatever they hold.
  lines.message = EscapeJournalText(record.message);
  // In the errors journal no name may end the record's text at a separator
  // of its own nor begin a line that reads as a record.
  const CString description = EscapeErrorsJournalText(record.description, true);
  const CString step = EscapeErrorsJournalText(record.step, true);
  lines.detail = EscapeErrorsJournalText(record.detail, true);
  const CString time = JournalTimeText(now);
  lines.operations = OperationsJournalLine(time, profile, code == 0, lines.message);
  JournalFailureText failure;
  if (code != 0) {
    failure.code = ResultCodeText(code);
    failure.description = description.IsEmpty() ? ErrorDescription(code, nullptr) : description;
    failure.step = step;
    lines.failure = JournalFailureLineText(failure);
    lines.errors = ErrorsJournalLine(time, lines.failure);
  }
  if (record.kind == JournalRecordKind::kMove)
    lines.move = MoveJournalLine(time, EscapeErrorsJournalText(record.message), code != 0 ? &failure : nullptr);
  if (code == 0 && record.kind == JournalRecordKind::kStartStop)
    lines.startStop = ErrorsJournalLine(time, EscapeErrorsJournalText(record.message));
  lines.whole = record.kind == JournalRecordKind::kMove ? lines.move
                : code != 0                             ? lines.operations + lines.errors + lines.detail
                                                        : lines.operations + lines.startStop;
  return lines;
}

// Holds the journal folder and makes ready each journal the record goes to,
// before anything is written, so that a record that cannot reach one
// reaches none. 0, or the failure's code once reported (0 too when a user's
// link in the folder's place got the record sent to the event log: a user
// who may write there must not stop the instance).
DWORD ReadyRecordJournals(const CString& journalFolder, JournalFiles& files, const JournalFolder& folder,
                          const SYSTEMTIME& now, const JournalRecord& record, const CString& wholeRecord) {
  if (files.open && files.open->folderPath != journalFolder) CloseJournals(files);
  if (!files.open) files.open.reset(new OpenJournals{});
  OpenJournals& open = *files.open;
  const auto folderFailure = [&](DWORD hold) -> DWORD {
    if (hold == ERROR_CANT_RESOLVE_FILENAME) {
      ReportJournalFailure(folder, hold, journalFolder, wholeRecord, false);
      return 0;
    }
    const DWORD rc = hold == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : hold;
    ReportJournalFailure(folder, rc, journalFolder, wholeRecord, true);
    return rc;
  };
  const bool heldBefore = open.folder != nullptr;
  if (!heldBefore) {
    if (DWORD hold = HoldJournalFolder(open, journalFolder)) return folderFailure(hold);
  }
  const RecordJournals to{.operations = record.kind != JournalRecordKind::kMove,
                          .errors = record.kind != JournalRecordKind::kOrdinary || record.code != 0};
  DWORD rc = AcquireRecordFiles(folder, files, now, to);
  if (rc != 0 && heldBefore) {
    // The folder held since an earlier record may be gone (removed, or made
    // anew under its name): it is taken up again by its path, as for a
    // first record, before the failure counts.
    Retire(open, open.operations);
    Retire(open, open.errors);
    open.folder.reset();
    if (DWORD hold = HoldJournalFolder(open, journalFolder)) return folderFailure(hold);
    rc = AcquireRecordFiles(folder, files, now, to);
  }
  if (rc != 0) ReportJournalFailure(folder, rc, journalFolder, wholeRecord, true);
  return rc;
}

// Appends the record's lines to the journals made ready for it: 0, or the
// failure's code once reported.
DWORD AppendRecord(const CString& journalFolder, JournalFiles& files, const JournalFolder& folder,
                   const JournalRecord& record, const RecordLines& lines) {
  OpenJournals& open = *files.open;
  const CString reportedFile = JoinPath(journalFolder, files.operationsFile);
  bool writeFailed = false;
  DWORD rc = 0;
  if (record.kind == JournalRecordKind::kMove) {
    if ((rc = AppendLine(*open.errors, lines.move, writeFailed)) != 0)
      ReportJournalFailure(folder, rc, reportedFile, lines.move, true);
    return rc;
  }
  if ((rc = AppendLine(*open.operations, lines.operations, writeFailed)) != 0) {
    CString reported = lines.operations;
    if (record.code != 0) reported += lines.failure + L"\r\n" + lines.detail;
    ReportJournalFailure(folder, rc, reportedFile, reported, writeFailed);
    return rc;
  }
  if (record.code == 0 && record.kind == JournalRecordKind::kStartStop) {
    if ((rc = AppendLine(*open.errors, lines.startStop, writeFailed)) != 0)
      ReportJournalFailure(folder, rc, reportedFile, lines.startStop, writeFailed);
  } else if (record.code != 0) {
    if ((rc = AppendLine(*open.errors, lines.errors + lines.detail, writeFailed)) != 0)
      ReportJournalFailure(folder, rc, reportedFile, lines.message + L".\r\n" + lines.errors, writeFailed);
  }
  return rc;
}

}  // namespace

DWORD WriteJournal(const CString& journalFolder, JournalFiles& files, const CString& profile,
                   const JournalRecord& record) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const RecordLines lines = MakeRecordLines(record, profile, now);
  const JournalFolder folder{journalFolder, files.settings.sizeLimit, files.eventLog};
  if (DWORD rc = ReadyRecordJournals(journalFolder, files, folder, now, record, lines.whole)) return rc;
  // No folder held: a user's link in its place, and the record went to the
  // event log; the work goes on.
  if (!files.open->folder) return 0;
  return AppendRecord(journalFolder, files, folder, record, lines);
}

DWORD SyncJournals(JournalFiles& files) {
  if (!files.open) return 0;
  OpenJournals& open = *files.open;
  DWORD first = open.retiredFailure;
  open.retiredFailure = 0;
  bool made = open.folderToSync;
  for (JournalFileHandle* file : {open.operations.get(), open.errors.get()}) {
    if (file == nullptr) continue;
    made = made || file->MadeSinceSync();
    const DWORD rc = file->SyncData();
    if (first == 0) first = rc;
  }
  // A new name is on disk once its folder is.
  if (made) {
    if (platform::FlushFolder(open.folderPath)) {
      open.folderToSync = false;
      for (JournalFileHandle* file : {open.operations.get(), open.errors.get()})
        if (file != nullptr) file->FolderSynced();
    } else {
      open.folderToSync = true;
      if (first == 0) first = GetLastError();
    }
  }
  return first;
}

void CloseJournals(JournalFiles& files) { files.open.reset(); }
