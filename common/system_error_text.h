#pragma once
// The descriptions of result codes that need nothing of the library: the
// system's message tables, and the monitor's form of a description. The
// library's own texts and error stack are ErrorDescription's
// (common/error_description.h, in common); these are in common_base, which
// the monitor links, and stay clear of the library.

#include "platform/cstring.h"
#include "platform/windows_types.h"

// The text used when no table has one.
inline constexpr const wchar_t* kNoDescriptionText = L"Описание ошибки не найдено";
// The text of the codes 0xFFFFFFF7..0xFFFFFFFF (-9..-1: the Base64 decoder's
// and other callers' argument errors).
inline constexpr const wchar_t* kInvalidParameterText = L"Неправильный параметр";

// The text of a system code as the tables give it (".\r\n" still at its end):
// the system message table, else the "wininet" module's table when that
// module is loaded, else kNoDescriptionText.
CString SystemErrorText(DWORD code);

namespace monitor {
// The monitor's form: every code goes through the system message table (then
// "wininet", then kNoDescriptionText), with the same trimming.
CString ErrorDescription(DWORD code);
}  // namespace monitor
