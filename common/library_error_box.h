#pragma once
// The configuration program's error reporter, ReportErrorBox: its text
// carries the description of the library's error stack, so it lives in
// common (which links the library), apart from the presenter and the
// monitor's reporter (common/error_box.h, common_base).

#include "common/error_box.h"
#include "common/qelm_api.h"
#include "common/registry_values.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

// Report flags of ReportErrorBox: bit 0 shows the box; any non-zero value
// composes the texts.
inline constexpr DWORD kErrorBoxShow = 0x1;

// The configuration program's reporter. flags 0: does nothing, text stays
// untouched. Otherwise composes
//   message = format (a literal, up to four "%s") with argument (ANSI, null:
//             empty) in its first "%s" and empty texts in the others,
//   code text (ResultCodeText) and description ErrorDescription(code,
//   context), which drains context's error stack;
// with bit 0 it shows message ".\r\n" code text " - " description "." and,
// directly after, the extra sentence that text holds on entry, passed through
// the ANSI code page; when text is given it then receives message ".\r\n"
// code text " - " description "." (without the extra sentence). Returns code;
// never fails.
DWORD ReportErrorBox(const ErrorBoxOwner& owner, LibraryContext context, DWORD flags, DWORD code,
                     const char* format, CString* text, const char* argument);

// The configuration program's reporter of registry failures
// (common/registry_values.h): ReportErrorBox through presenter, with flags 3
// for the list functions.
RegistryReporter ConfigRegistryReporter(ErrorBoxPresenter* presenter);
