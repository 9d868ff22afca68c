#include "service/core/conflict_names.h"


#include "platform/errors.h"
#include "platform/random_number.h"

CString MakeConflictNameWith(const CString& name, DWORD number) {
  int dot = name.Find(L'.');
  CString stem = dot < 0 ? name : name.Left(dot);
  CString rest = dot < 0 ? CString() : name.Mid(dot);
  CString mark;
  mark.Format(L"~%x", static_cast<unsigned>(number));
  return stem + mark + rest;
}

CString MakeConflictName(const CString& name) {
  // The mark comes from the system's random source: nothing is kept
  // between calls.
  return MakeConflictNameWith(name, static_cast<DWORD>(platform::RandomNumber()));
}

bool IsNameTakenError(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }
