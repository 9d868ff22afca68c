/*
 * Builds shared pieces of journal record text: the rule prefix with an optional quoted
 * description, the text of a failed publishing step, a rule's number and file sizes read through a
 * handle that shares read and delete.
 */
#include "service/core/record_texts.h"

#include "platform/files.h"

CString MakeRulePrefix(int ruleNumber, const CString& description) {
  CString described;
  if (!description.IsEmpty()) described = CString(L" ('") + description + L"')";
  CString prefix;
  prefix.Format(L"Правило %d%s. ", ruleNumber, described.GetString());
  return prefix;
}

CString PublishingFailureText(DWORD code, const CString& taken, bool renameConflicts) {
  CString text;
  text.Format(kCreatingFileText, taken.GetString());
  // The conflict-counter ending goes on only when the code is ERROR_FILE_EXISTS and
  // renameConflicts is set.
  if (code == ERROR_FILE_EXISTS && renameConflicts) text += kConflictCounterText;
  if (code == ERROR_FILE_NOT_FOUND) text += kRemovedBeforeNamedText;
  return text;
}

// A rule loaded without a positive number takes its run-order position: index 2 gives 3.
int RuleNumber(const RuleRecord& rule, int index) { return rule.number > 0 ? rule.number : index + 1; }

ULONGLONG FileSizeOf(const CString& path) {
  // Sharing delete: sizing a file for a record must not make another
  // instance's claim of it, or its giving a claim back, fail.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that cannot be opened counts as size 0, as does a failed size query below.
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  BOOL ok = GetFileSizeEx(file, &size);
  CloseHandle(file);
  return ok ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

CString FileSizeText(const CString& path) {
  CString text;
  // An unopenable file prints as "0", the same text as an empty file.
  text.Format(L"%lld", static_cast<long long>(FileSizeOf(path)));
  return text;
}
