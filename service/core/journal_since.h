#pragma once
// What a profile's operations journal holds past a point: a step that must
// know whether its own record reached the journal (a deletion a kill cut
// off between its record and the note that it was made) looks there rather
// than at a mark of its own, which a kill or a power loss could part from
// the record. The journal is only read. Worker thread only.

#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"

struct JournalFiles;

// A point in the operations journal: its newest file at that moment (bare,
// empty: there was none) and that file's size then. Records written later
// lie past the size in that file, or in a file of the journal after it.
struct JournalPoint {
  CString folder;
  CString suffix;  // OperationsJournalSuffix of the writer's profile
  CString file;
  ULONGLONG size = 0;
};

// Where the operations journal of files ends now: the writer's current file
// when it has one, else the newest file of the journal in folder.
JournalPoint OperationsJournalEnd(const CString& folder, const JournalFiles& files);

// The messages of the operations records past point, as the journal holds
// them (escaped, in the ANSI code page); a line cut short by a power loss
// holds only part of its message. False when a file of the journal past the
// point could not be read: nothing is then known of what reached it.
bool OperationsMessagesSince(const JournalPoint& point, std::vector<std::string>& messages);

// Whether one of messages is the record of message: that very text (a
// success), or that text and what a failure adds after it (". ...").
bool RecordReachedJournal(const std::vector<std::string>& messages, const CString& message);
