#pragma once
// The registry editor's text format (".reg" files, version 5.00) as the reg
// tool writes and reads it:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\TORVAK]
//   "name"="text"             REG_SZ ending in its one NUL; \\ and \" escaped
//   @="text"                  the default value
//   "n"=dword:0000002a        REG_DWORD of exactly 4 bytes
//   "b"=hex:01,02             REG_BINARY
//   "m"=hex(7):61,00,00,00,\  any other type as hex(<type in hex>), with
//     00,00                   line continuation after a comma
//   "gone"=-                  (import) deletes the value
//   [-HKEY_CURRENT_USER\X]    (import) deletes the key and its subtree
//
// Export picks the quoted form only when reading it back gives the same bytes;
// any other REG_SZ (odd length, embedded or missing NUL, unpaired surrogate,
// a line break) is written as hex(1), so that export followed by import
// reproduces every value byte for byte.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace regtool {

struct RegValue {
  std::wstring name;  // "" is the default value
  DWORD type = REG_SZ;
  std::string data;   // raw bytes as stored
  bool remove = false;
};

struct RegSection {
  std::wstring key;  // full path as written in the file, root name included
  bool remove = false;
  std::vector<RegValue> values;
};

// A key path split into its root and the path below it. Roots: HKLM,
// HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER (any letter case). FALSE for
// another root or an empty component.
struct KeyPath {
  HKEY root = nullptr;
  std::wstring rootName;  // the long form, e.g. HKEY_LOCAL_MACHINE
  std::wstring subKey;    // "" for the root itself
  std::wstring Full() const { return subKey.empty() ? rootName : rootName + L"\\" + subKey; }
};
bool ParseKeyPath(std::wstring_view text, KeyPath& path);

// The whole file text (CR LF line ends), ready for EncodeRegFile.
std::wstring FormatRegFile(const std::vector<RegSection>& sections);
// The same a piece at a time: the header, then each section, or each
// section's start, its value lines one by one and its end.
std::wstring FormatRegHeader();
std::wstring FormatRegSection(const RegSection& section);
std::wstring FormatRegSectionStart(std::wstring_view key);
std::wstring FormatRegValueLine(const RegValue& value);
std::wstring FormatRegSectionEnd();

// UTF-16LE with a byte-order mark, as the registry editor writes.
std::string EncodeRegFile(std::wstring_view text);
// Text that follows the start of such a file: UTF-16LE without the mark.
std::string EncodeRegText(std::wstring_view text);

// File bytes to text: UTF-16LE with its mark, or UTF-8 with or without one.
// FALSE for malformed UTF-8 or UTF-16.
bool DecodeRegFile(const std::string& bytes, std::wstring& text);

// Parses a whole file. FALSE with a message naming the line on the first
// fault; then sections is incomplete and must not be applied.
bool ParseRegFile(std::wstring_view text, std::vector<RegSection>& sections, std::wstring& error);

// Reads a file of this format a line at a time, so that a caller applies
// it as it goes and never holds the whole file, nor a long value's text
// (a hex list over many lines is read into its bytes as it comes; memory is
// the value's bytes and one line): each call gives the next
// section (its key and whether it is removed, no values) or the next value
// of the current one. The rules are those of DecodeRegFile and ParseRegFile;
// a caller that must write nothing from a malformed file undoes what it
// applied when a failure comes.
class RegFileReader {
 public:
  enum class Item { kSection, kValue, kEnd, kMalformed, kBadEncoding, kReadFailure };
  explicit RegFileReader(std::istream& in);
  Item Next(RegSection& section, RegValue& value);
  // kMalformed's message, naming the line.
  const std::wstring& Error() const { return error_; }

 private:
  void ReadMark(std::string& bytes);
  bool ReadPhysical(std::string& bytes);
  bool DecodeLine(const std::string& bytes, std::wstring& line) const;
  bool NextPhysical(std::wstring& line, bool& got);
  bool ReadContinuedHexValue(std::wstring& line, std::size_t number, RegValue& value);
  bool Fail(Item failure, std::wstring text);

  std::istream& in_;
  bool started_ = false;
  bool utf16_ = false;
  bool headerSeen_ = false;
  bool inSection_ = false;
  RegSection current_;  // the current section's removal flag
  std::size_t physical_ = 0;
  Item failure_ = Item::kMalformed;
  std::wstring error_;
};

}  // namespace regtool
