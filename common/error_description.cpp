/*
 * Maps a result code to its description by range: codes from 0xFFFFFFF7 up get a fixed text,
 * library codes the library's text followed by the context's error-stack lines, and all others the
 * system text. Every result has its trailing dots and line breaks trimmed.
 */
#include "common/error_description.h"

#include "common/library_error_stack.h"
#include "platform/cfile.h"
#include "platform/errors.h"

namespace {

CString TrimEnd(CString text) {
  text.TrimRight(L".\r\n");
  return text;
}

CString LibraryDescription(DWORD code, LibraryContext context) {
  char buffer[1024] = {};
  CString text;
  if (ORLAX_GetErrorText(code, buffer, sizeof buffer) != nullptr) {
    buffer[sizeof buffer - 1] = '\0';  // whatever the library wrote, the text ends here
    text = CString(buffer);
  } else {
    text = kNoDescriptionText;
  }
  text.TrimRight(L".\r\n");
  LibraryErrorLines(context, text);
  return text;
}

bool IsLibraryCode(DWORD code) { return code == 0 || (code & 0x20000000u) != 0; }

}  // namespace

CString ErrorDescription(DWORD code, LibraryContext context) {
  // This range is checked first, so these codes never reach the library even though bit 0x20000000
  // is set in each of them.
  if (code >= 0xFFFFFFF7u) return CString(kInvalidParameterText);
  if (IsLibraryCode(code)) return TrimEnd(LibraryDescription(code, context));
  return TrimEnd(SystemErrorText(code));
}

CString FileExceptionDescription(DWORD cause) {
  if (cause == static_cast<DWORD>(CFileException::diskFull)) return ErrorDescription(ERROR_DISK_FULL, nullptr);
  return ErrorDescription(cause, nullptr);
}
