/*
 * Converts names between wide text and a store's compact bytes, choosing UTF-8 or the raw wide
 * bytes from the characters alone.
 */
#include "service/core/kept_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/utf16.h"

bool KeptAsUtf8(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    // Any surrogate unit, even one half of a valid pair, sends the whole text to the raw form, so
    // the UTF-8 path encodes each unit on its own.
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  });
}

void AppendKeptName(std::wstring_view text, bool utf8, std::string& bytes) {
  if (!utf8) {
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return;
  }
  for (const wchar_t ch : text) platform::AppendUtf8(bytes, static_cast<char32_t>(ch));
}

CString KeptName(std::string_view bytes, bool utf8) {
  CString name;
  std::wstring& text = name.str();
  if (utf8) {
    text = platform::Utf8ToWide(bytes);
    return name;
  }
  // A trailing odd byte is dropped by the division.
  text.resize(bytes.size() / sizeof(wchar_t));
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  return name;
}
