#pragma once
// Names and paths kept compactly in a store: UTF-8 where every character is
// a Unicode scalar value (UTF-8 then gives them back exactly), else the wide
// characters' own bytes. A text's form follows from its characters alone,
// so two texts are equal exactly when their forms and bytes are; a suffix
// of a text is a suffix of its bytes in either form.

#include <string>
#include <string_view>

#include "platform/cstring.h"

// Whether text is kept as UTF-8.
bool KeptAsUtf8(std::wstring_view text);
// Appends text's kept bytes in the form given.
void AppendKeptName(std::wstring_view text, bool utf8, std::string& bytes);
// The text back from bytes that AppendKeptName wrote.
CString KeptName(std::string_view bytes, bool utf8);
