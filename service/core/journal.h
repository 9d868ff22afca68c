#pragma once
// The service's journals: per profile an operations journal (one line per
// handled file or event) and an errors journal (every failure with its code,
// description and detail, and the records of the error-folder movers). The
// file names and line layouts are in common/journal_format.h: the monitor
// reads the journals through the same code. The files a writer chose stay
// open across the records of a cycle, shared for reading, so the monitor may
// read them at any time; the worker closes them at the end of each cycle
// (CloseJournals), so that nothing is held while it sleeps.
//
// Only the worker thread writes journals; nothing here is locked.

#include <memory>
#include <string>

#include "common/config_records.h"
#include "common/journal_format.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

class EventSource;

// Whose journals a writer writes and how large a file of them grows:
//  - profileName: the service's own profile name; journal file names always
//    carry it, whatever profile text a record shows.
//  - sizeLimit: a file stays current while it is at most this many bytes
//    ("Log filesize" * 1000, see MakeJournalSettings).
// The configuration load makes them (ServiceConfiguration); the worker keeps
// them with its journal files.
struct JournalSettings {
  CString profileName{};
  ULONGLONG sizeLimit = 400ull * 1000ull;
};

// The settings of profileName with a "Log filesize" of logFileSizeKb (the
// limit computed in 64 bits, so large settings do not wrap).
JournalSettings MakeJournalSettings(const CString& profileName, DWORD logFileSizeKb);

// A profile's journals as one writer keeps them: their settings and the
// names of the current files, empty until the first record. The journal
// writer chooses and rotates the names; the worker keeps them for its run
// (WorkerState).
// eventLog, when set, is the event source that hears of the journals'
// failures, made by the one who keeps the files for as long as they are
// kept: a source made ahead of a failure still writes when the process has
// run out of descriptors (null: one is made for each report).
// open holds what the writer keeps open between the records of a cycle (the
// journal folder and the current files), empty until the first record and
// after CloseJournals; it goes with the JournalFiles, which can be moved but
// not copied.
struct OpenJournals;
struct OpenJournalsDeleter {
  void operator()(OpenJournals* open) const;
};
struct JournalFiles {
  JournalSettings settings{};
  CString operationsFile{};
  CString errorsFile{};
  const EventSource* eventLog = nullptr;
  std::unique_ptr<OpenJournals, OpenJournalsDeleter> open{};
};

// The worker's start and stop messages (records of kind kStartStop).
inline constexpr const wchar_t* kServiceStartMessage = L"Запуск АК СКЗИ Квелла: сервис";
inline constexpr const wchar_t* kServiceStopMessage = L"Остановка АК СКЗИ Квелла: сервис";

// Chooses the current file of one journal in folder: the newest journal file
// of the suffix when it is of today or later (clock set back), passing on to
// the next parts of its date while they are full (more than sizeLimit bytes;
// each one opened, and so created) or hold anything but the service's own
// regular file (a link, a pipe, a folder, another user's file, a file with a
// second name), which is never written through; else today's first file,
// which is neither created nor opened. The folder is held while it chooses
// (platform::HeldFolders).
// Returns 0 and sets name (bare), or leaves name unchanged and returns the
// hold's or the listing's system error or the file-exception cause of a
// failed open. Reports to the event log only each name passed over.
DWORD SelectJournalFile(const CString& folder, const CString& suffix, ULONGLONG sizeLimit, CString& name);

// Where a record goes.
enum class JournalRecordKind {
  // A handled file or event: the operations journal, and the errors journal
  // as well when code is not 0.
  kOrdinary,
  // A record of the error-folder movers: the errors journal only, as one
  // line holding the message and, when code is not 0, the failure.
  kMove,
  // The worker's start or stop (code 0): the operations journal, with the
  // message repeated in the errors journal.
  kStartStop,
};

// One journal record.
//  - message: finished text, written as it stands. Callers fill their formats
//    first (FormatText), so nothing a file name holds is ever read as a format.
//  - description: the failure's text; empty gives the code's ErrorDescription.
//  - step: the failing step's text, after the description in the errors line.
//  - detail: lines written after the errors line (the library's error stack).
// description, step and detail are written only when code is not 0.
struct JournalRecord {
  JournalRecordKind kind{JournalRecordKind::kOrdinary};
  DWORD code{0};
  CString message{};
  CString description{};
  CString step{};
  CString detail{};
};

// Writes one record where its kind sends it; returns 0, or the code of the
// failure (the listing's system error, or the file-exception cause of an
// open or write: 5 access denied, 11 sharing violation, 13 disk full ...),
// which the caller treats as fatal. The failure has already been reported to
// the console and the event log, with the record, when this returns.
// The journal folder is held for the record (platform::HeldFolders). A
// journal name that holds anything but the service's own regular file is
// passed over as a full part is, with one event-log record. When the folder
// itself is a link another user could have made, nothing is written through
// it: the record goes to the event log and 0 is returned, so that such a
// user cannot stop the instance. Each line is written whole or not at all,
// and begins a line of its own.
//
// profile is the profile text the operations line shows. files gives the
// journals' settings and holds the bare names of the current files, which are
// updated for the journals the record goes to (each of them chosen before
// anything is written, so that a record that cannot reach one reaches none).
//
// Kept open across records: the journal folder is held from the first record
// after CloseJournals (a link put in its place is noticed at the next
// cycle's first record), and each file once chosen. Before each record the
// current file's name is looked at again: when it no longer holds that very
// file as the service's own regular file with one name (deleted, renamed,
// replaced by a link, a pipe or another user's file, given a second name,
// made read-only), the name is taken up again as at a first choice; a file
// past the size limit or of another date than the record's passes to the
// next part or date as above.
DWORD WriteJournal(const CString& journalFolder, JournalFiles& files, const CString& profile,
                   const JournalRecord& record);

// Puts on disk the journals written since the last call: the data of each
// current journal file written since (fdatasync), then, when a journal file
// was made (or found empty) since, the journal folder (fsync). A file let go
// of since (a change of part or date, a replaced name) had its data synced
// as it was let go of; a failure of that sync is returned by this call, and
// its folder is synced here. Returns 0, or the code of the first failure
// (all are still tried); what failed is tried again by the next call.
// Writes no record and reports nothing: the caller decides what a failure
// means. Nothing written since: 0, and no call is made. Records written
// before a CloseJournals are not covered. Only the worker thread, as
// WriteJournal.
DWORD SyncJournals(JournalFiles& files);

// Lets go of the journal files and folder held open (end of a cycle, stop).
// Records written since the last SyncJournals are not synced by it: they
// reach the disk in the system's own time. The names stay for the next
// record.
void CloseJournals(JournalFiles& files);
