#pragma once
// The description of a result code: the text that follows the code in every
// report (journal records, event-log records, console lines, error boxes).

#include "common/qelm_api.h"
#include "common/system_error_text.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

// The description of code, never ending in ".", "\r" or "\n" (callers add
// their own punctuation). Never fails.
//  - 0xFFFFFFF7..0xFFFFFFFF: kInvalidParameterText.
//  - 0, or bit 0x20000000 set (the library's codes and the system's own): the
//    library's text of the code, else kNoDescriptionText; when context is
//    given, followed by "\r\n" and that context's error-stack lines
//    (LibraryErrorLines), which drains the stack.
//  - any other code: the system message table, else the "wininet" module's
//    table when that module is loaded (it is never loaded for this), else
//    kNoDescriptionText.
CString ErrorDescription(DWORD code, LibraryContext context);

// The description of a failure a file object reports by its exception's
// cause (CFileException::m_cause), which is the code such a failure carries.
// The causes are numbered apart from the system codes, so the system table
// can describe a cause as something else: cause 13, a full disk, is there
// ERROR_INVALID_DATA. A full disk is therefore described as the system
// describes ERROR_DISK_FULL; every other cause as ErrorDescription gives it.
// A system code 13 (a value of the wrong type) keeps ErrorDescription.
CString FileExceptionDescription(DWORD cause);
