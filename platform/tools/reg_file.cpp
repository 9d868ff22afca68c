#include "platform/tools/reg_file.h"

#include <cwctype>
#include <istream>

#include "platform/utf16.h"

namespace regtool {
namespace {

constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";
constexpr std::size_t kLineWidth = 76;  // where the registry editor wraps hex lists

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return platform::UpcaseText(a) == platform::UpcaseText(b);
}

std::wstring EscapeQuoted(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

std::wstring ValueNamePart(const RegValue& v) { return v.name.empty() ? L"@" : EscapeQuoted(v.name); }

// TRUE when the quoted form reads back as exactly these bytes.
bool FitsQuotedForm(const RegValue& v, std::wstring& text) {
  if (v.type != REG_SZ || v.data.size() < 2 || !platform::IsWellFormedUtf16Le(v.data)) return false;
  std::wstring wide = platform::Utf16LeToWide(v.data);
  if (wide.back() != L'\0') return false;
  wide.pop_back();
  for (wchar_t c : wide)
    if (c == L'\0' || c == L'\r' || c == L'\n') return false;
  text = std::move(wide);
  return true;
}

void AppendHexList(std::wstring& out, std::wstring_view prefix, const std::string& data) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  out += prefix;
  std::size_t lineLength = prefix.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    lineLength += 2;
    if (i + 1 < data.size()) {
      out += L',';
      ++lineLength;
      if (lineLength >= kLineWidth) {
        out += L"\\\r\n  ";
        lineLength = 2;
      }
    }
  }
}

std::wstring FormatValue(const RegValue& v) {
  std::wstring line = ValueNamePart(v) + L"=";
  std::wstring text;
  if (FitsQuotedForm(v, text)) return line + EscapeQuoted(text);
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]);
    wchar_t buf[16];
    swprintf(buf, 16, L"dword:%08x", n);
    return line + buf;
  }
  wchar_t prefix[24];
  if (v.type == REG_BINARY)
    swprintf(prefix, 24, L"hex:");
  else
    swprintf(prefix, 24, L"hex(%x):", v.type);
  std::wstring out;
  AppendHexList(out, line + prefix, v.data);
  return out;
}

// --- parsing ----------------------------------------------------------------

struct Cursor {
  std::wstring_view s;
  std::size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  wchar_t Peek() const { return AtEnd() ? L'\0' : s[i]; }
  void SkipBlanks() {
    while (!AtEnd() && (s[i] == L' ' || s[i] == L'\t')) ++i;
  }
  bool Take(std::wstring_view word) {
    if (s.substr(i, word.size()) == word) {
      i += word.size();
      return true;
    }
    return false;
  }
};

// A quoted text with \\ and \" escapes; the cursor stands on the opening quote.
bool ParseQuoted(Cursor& c, std::wstring& out) {
  if (!c.Take(L"\"")) return false;
  out.clear();
  while (!c.AtEnd()) {
    wchar_t ch = c.s[c.i++];
    if (ch == L'"') return true;
    if (ch == L'\\' && !c.AtEnd() && (c.Peek() == L'\\' || c.Peek() == L'"')) ch = c.s[c.i++];
    out += ch;
  }
  return false;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool ParseHexList(Cursor& c, std::string& out) {
  out.clear();
  c.SkipBlanks();
  if (c.AtEnd()) return true;
  while (true) {
    c.SkipBlanks();
    int hi = HexDigit(c.Peek());
    if (hi < 0) return false;
    ++c.i;
    int lo = HexDigit(c.Peek());
    int byte = hi;
    if (lo >= 0) {
      ++c.i;
      byte = hi * 16 + lo;
    }
    out += static_cast<char>(byte);
    c.SkipBlanks();
    if (c.AtEnd()) return true;
    if (!c.Take(L",")) return false;
  }
}

bool ParseHexNumber(std::wstring_view digits, std::uint64_t limit, std::uint64_t& value) {
  if (digits.empty() || digits.size() > 16) return false;
  value = 0;
  for (wchar_t ch : digits) {
    int d = HexDigit(ch);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return value <= limit;
}

bool ParseValueData(Cursor& c, RegValue& v) {
  c.SkipBlanks();
  if (c.Take(L"-")) {
    v.remove = true;
  } else if (c.Peek() == L'"') {
    std::wstring text;
    if (!ParseQuoted(c, text)) return false;
    v.type = REG_SZ;
    v.data = platform::WideToUtf16Le(text + L'\0');
  } else if (c.Take(L"dword:")) {
    std::wstring_view rest = c.s.substr(c.i);
    while (!rest.empty() && (rest.back() == L' ' || rest.back() == L'\t')) rest.remove_suffix(1);
    std::uint64_t n = 0;
    if (rest.size() > 8 || !ParseHexNumber(rest, 0xFFFFFFFFu, n)) return false;
    v.type = REG_DWORD;
    for (int i = 0; i < 4; ++i) v.data += static_cast<char>((n >> (8 * i)) & 0xFF);
    c.i = c.s.size();
  } else if (c.Take(L"hex:")) {
    v.type = REG_BINARY;
    if (!ParseHexList(c, v.data)) return false;
  } else if (c.Take(L"hex(")) {
    std::size_t close = c.s.find(L')', c.i);
    if (close == std::wstring_view::npos) return false;
    std::uint64_t type = 0;
    if (!ParseHexNumber(c.s.substr(c.i, close - c.i), 0xFFFFFFFFu, type)) return false;
    v.type = static_cast<DWORD>(type);
    c.i = close + 1;
    if (!c.Take(L":") || !ParseHexList(c, v.data)) return false;
  } else {
    return false;
  }
  c.SkipBlanks();
  return c.AtEnd();
}

// A value line's name ("@" for the default value) and its "=": FALSE when
// the line does not begin so.
bool ParseValueName(Cursor& c, RegValue& v) {
  if (c.Take(L"@")) {
    v.name.clear();
  } else if (!ParseQuoted(c, v.name) || v.name.empty()) {
    return false;
  }
  c.SkipBlanks();
  return c.Take(L"=");
}

bool ParseValueLine(std::wstring_view line, RegValue& v) {
  Cursor c{line};
  return ParseValueName(c, v) && ParseValueData(c, v);
}

// A value line whose data is a hex list may go on over the next lines.
bool ContinuesOnNextLine(std::wstring_view line) {
  if (line.empty() || line.back() != L'\\') return false;
  Cursor c{line};
  std::wstring name;
  if (!c.Take(L"@") && !ParseQuoted(c, name)) return false;
  c.SkipBlanks();
  if (!c.Take(L"=")) return false;
  c.SkipBlanks();
  return c.Take(L"hex");
}

std::wstring_view TrimRight(std::wstring_view s) {
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t' || s.back() == L'\r')) s.remove_suffix(1);
  return s;
}

std::wstring_view TrimLeft(std::wstring_view s) {
  while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::wstring_view> SplitLines(std::wstring_view text) {
  std::vector<std::wstring_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find(L'\n');
    lines.push_back(TrimRight(text.substr(0, nl)));
    if (nl == std::wstring_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::wstring LineError(std::size_t number, std::wstring_view what) {
  return L"строка " + std::to_wstring(number) + L": " + std::wstring(what);
}

enum class LineKind { kNothing, kSection, kValue };

// One logical line (continuations joined) after the header: a section, a
// value of the current section, or nothing (blank, comment). current is the
// section the line falls in (null before the first); FALSE with error set
// for a malformed line.
bool ParseLogicalLine(const std::wstring& line, std::size_t number, const RegSection* current, LineKind& kind,
                      RegSection& section, RegValue& value, std::wstring& error) {
  kind = LineKind::kNothing;
  if (line.empty() || line[0] == L';') return true;
  if (line[0] == L'[') {
    if (line.back() != L']') {
      error = LineError(number, L"раздел без закрывающей скобки");
      return false;
    }
    section = RegSection{};
    std::wstring_view key = std::wstring_view(line).substr(1, line.size() - 2);
    if (!key.empty() && key[0] == L'-') {
      section.remove = true;
      key.remove_prefix(1);
    }
    KeyPath path;
    if (!ParseKeyPath(key, path)) {
      error = LineError(number, L"неверный раздел реестра \"" + std::wstring(key) + L"\"");
      return false;
    }
    if (section.remove && path.subKey.empty()) {
      error = LineError(number, L"корневой раздел удалить нельзя");
      return false;
    }
    section.key = path.Full();
    kind = LineKind::kSection;
    return true;
  }
  if (current == nullptr || current->remove) {
    error = LineError(number, L"параметр вне раздела");
    return false;
  }
  value = RegValue{};
  if (!ParseValueLine(line, value)) {
    error = LineError(number, L"неверная запись параметра");
    return false;
  }
  kind = LineKind::kValue;
  return true;
}

// The head of a value line whose hex list goes on over the next lines: its
// name and type; listStart is where the list begins. FALSE when the line is
// no such value.
bool ParseHexHead(std::wstring_view line, RegValue& v, std::size_t& listStart) {
  Cursor c{line};
  if (!ParseValueName(c, v)) return false;
  c.SkipBlanks();
  if (c.Take(L"hex:")) {
    v.type = REG_BINARY;
  } else if (c.Take(L"hex(")) {
    const std::size_t close = c.s.find(L')', c.i);
    std::uint64_t type = 0;
    if (close == std::wstring_view::npos || !ParseHexNumber(c.s.substr(c.i, close - c.i), 0xFFFFFFFFu, type))
      return false;
    v.type = static_cast<DWORD>(type);
    c.i = close + 1;
    if (!c.Take(L":")) return false;
  } else {
    return false;
  }
  listStart = c.i;
  return true;
}

// A hex list taken a piece at a time (the pieces joined as ParseHexList
// would read them whole), so that a long value stands in memory as its
// bytes alone, never as its text: only an item cut by a line end waits for
// the next piece.
class HexListReader {
 public:
  explicit HexListReader(std::string& out) : out_(out) { out_.clear(); }

  // Takes every item the text completes. FALSE for a malformed one.
  bool Feed(std::wstring_view text) {
    pending_ += text;
    std::size_t start = 0;
    for (std::size_t comma; (comma = pending_.find(L',', start)) != std::wstring::npos; start = comma + 1) {
      if (!TakeItem(std::wstring_view(pending_).substr(start, comma - start))) return false;
    }
    pending_.erase(0, start);
    return true;
  }
  // The end of the list: what is left is its last item, or nothing in an
  // empty list.
  bool Finish() {
    if (!items_ && TrimLeft(pending_).empty()) return true;
    return TakeItem(pending_);
  }

 private:
  // One item: blanks, one or two hex digits, blanks.
  bool TakeItem(std::wstring_view item) {
    Cursor c{item};
    c.SkipBlanks();
    const int hi = HexDigit(c.Peek());
    if (hi < 0) return false;
    ++c.i;
    int byte = hi;
    if (const int lo = HexDigit(c.Peek()); lo >= 0) {
      ++c.i;
      byte = hi * 16 + lo;
    }
    c.SkipBlanks();
    if (!c.AtEnd()) return false;
    out_ += static_cast<char>(byte);
    items_ = true;
    return true;
  }

  std::string& out_;
  std::wstring pending_;
  bool items_ = false;
};

constexpr std::string_view kUtf16Mark("\xFF\xFE", 2);
constexpr std::string_view kUtf8Mark("\xEF\xBB\xBF", 3);

}  // namespace

bool ParseKeyPath(std::wstring_view text, KeyPath& path) {
  std::size_t cut = text.find(L'\\');
  std::wstring_view root = text.substr(0, cut);
  if (EqualsNoCase(root, L"HKLM") || EqualsNoCase(root, L"HKEY_LOCAL_MACHINE")) {
    path.root = HKEY_LOCAL_MACHINE;
    path.rootName = L"HKEY_LOCAL_MACHINE";
  } else if (EqualsNoCase(root, L"HKCU") || EqualsNoCase(root, L"HKEY_CURRENT_USER")) {
    path.root = HKEY_CURRENT_USER;
    path.rootName = L"HKEY_CURRENT_USER";
  } else {
    return false;
  }
  std::wstring_view rest = cut == std::wstring_view::npos ? std::wstring_view() : text.substr(cut + 1);
  if (!rest.empty() && rest.back() == L'\\') rest.remove_suffix(1);
  path.subKey = std::wstring(rest);
  if (rest.empty()) return cut == std::wstring_view::npos || text.size() == cut + 1;
  for (std::size_t start = 0;;) {
    std::size_t next = rest.find(L'\\', start);
    std::size_t length = (next == std::wstring_view::npos ? rest.size() : next) - start;
    if (length == 0 || length > 255) return false;
    if (next == std::wstring_view::npos) break;
    start = next + 1;
  }
  return true;
}

std::wstring FormatRegHeader() { return std::wstring(kHeader) + L"\r\n\r\n"; }

std::wstring FormatRegSectionStart(std::wstring_view key) { return L"[" + std::wstring(key) + L"]\r\n"; }

std::wstring FormatRegValueLine(const RegValue& value) { return FormatValue(value) + L"\r\n"; }

std::wstring FormatRegSectionEnd() { return L"\r\n"; }

std::wstring FormatRegSection(const RegSection& section) {
  std::wstring out = FormatRegSectionStart(section.key);
  for (const RegValue& v : section.values) out += FormatRegValueLine(v);
  return out + FormatRegSectionEnd();
}

std::wstring FormatRegFile(const std::vector<RegSection>& sections) {
  std::wstring out = FormatRegHeader();
  for (const RegSection& section : sections) out += FormatRegSection(section);
  return out;
}

std::string EncodeRegFile(std::wstring_view text) { return std::string(kUtf16Mark) + EncodeRegText(text); }

std::string EncodeRegText(std::wstring_view text) { return platform::WideToUtf16Le(text); }

bool DecodeRegFile(const std::string& bytes, std::wstring& text) {
  std::string_view view(bytes);
  if (view.substr(0, 2) == kUtf16Mark) {
    view.remove_prefix(2);
    if (!platform::IsWellFormedUtf16Le(view)) return false;
    text = platform::Utf16LeToWide(view);
    return true;
  }
  if (view.substr(0, 3) == kUtf8Mark) view.remove_prefix(3);
  if (!platform::IsWellFormedUtf8(view)) return false;
  text = platform::Utf8ToWide(view);
  return true;
}

bool ParseRegFile(std::wstring_view text, std::vector<RegSection>& sections, std::wstring& error) {
  sections.clear();
  std::vector<std::wstring_view> lines = SplitLines(text);
  std::size_t n = 0;
  while (n < lines.size() && lines[n].empty()) ++n;
  if (n == lines.size() || lines[n] != kHeader) {
    error = L"нет заголовка \"" + std::wstring(kHeader) + L"\"";
    return false;
  }
  for (++n; n < lines.size(); ++n) {
    std::size_t number = n + 1;
    std::wstring line(TrimLeft(lines[n]));
    while (ContinuesOnNextLine(line) && n + 1 < lines.size()) {
      line.pop_back();
      line += TrimLeft(lines[++n]);
    }
    LineKind kind = LineKind::kNothing;
    RegSection section;
    RegValue value;
    if (!ParseLogicalLine(line, number, sections.empty() ? nullptr : &sections.back(), kind, section, value, error))
      return false;
    if (kind == LineKind::kSection) sections.push_back(std::move(section));
    if (kind == LineKind::kValue) sections.back().values.push_back(std::move(value));
  }
  return true;
}

// --- reading a file a line at a time ----------------------------------------------

RegFileReader::RegFileReader(std::istream& in) : in_(in) {}

bool RegFileReader::Fail(Item failure, std::wstring text) {
  failure_ = failure;
  error_ = std::move(text);
  return false;
}

// Takes the byte-order mark off the start. A first byte that begins no mark
// stays as the first line's (the bytes of a mark are no UTF-8 of their own,
// so the line then fails its decoding, as it should).
void RegFileReader::ReadMark(std::string& bytes) {
  const auto next = [this](char c) { return in_.peek() == static_cast<unsigned char>(c); };
  if (next(kUtf16Mark[0])) {
    bytes += static_cast<char>(in_.get());
    if (next(kUtf16Mark[1])) {
      in_.get();
      bytes.clear();
      utf16_ = true;
    }
  } else if (next(kUtf8Mark[0])) {
    bytes += static_cast<char>(in_.get());
    if (next(kUtf8Mark[1])) {
      bytes += static_cast<char>(in_.get());
      if (next(kUtf8Mark[2])) {
        in_.get();
        bytes.clear();
      }
    }
  }
}

// The next physical line's bytes, its line end taken off; FALSE at the end
// of the file.
bool RegFileReader::ReadPhysical(std::string& bytes) {
  bytes.clear();
  if (!started_) {
    started_ = true;
    ReadMark(bytes);
  }
  std::string piece;
  bool any = !bytes.empty();
  while (std::getline(in_, piece, '\n')) {
    any = true;
    bytes += piece;
    if (in_.eof()) break;  // the last line, without a line end
    // In UTF-16 a line ends at the unit 0A 00 only: a 0A byte at an odd
    // offset, or not followed by 00, belongs to another character.
    if (!utf16_) return true;
    if (bytes.size() % 2 == 0 && in_.peek() == 0) {
      in_.get();
      return true;
    }
    bytes += '\n';
  }
  return any;
}

bool RegFileReader::DecodeLine(const std::string& bytes, std::wstring& line) const {
  if (utf16_) {
    if (!platform::IsWellFormedUtf16Le(bytes)) return false;
    line = platform::Utf16LeToWide(bytes);
  } else {
    if (!platform::IsWellFormedUtf8(bytes)) return false;
    line = platform::Utf8ToWide(bytes);
  }
  line.resize(TrimRight(line).size());
  return true;
}

bool RegFileReader::NextPhysical(std::wstring& line, bool& got) {
  got = false;
  std::string bytes;
  if (!ReadPhysical(bytes)) return in_.bad() ? Fail(Item::kReadFailure, L"") : true;
  ++physical_;
  if (!DecodeLine(bytes, line)) return Fail(Item::kBadEncoding, L"");
  got = true;
  return true;
}

RegFileReader::Item RegFileReader::Next(RegSection& section, RegValue& value) {
  std::wstring line;
  bool got = false;
  if (!headerSeen_) {
    do {
      if (!NextPhysical(line, got)) return failure_;
    } while (got && line.empty());
    if (!got || line != kHeader) {
      Fail(Item::kMalformed, L"нет заголовка \"" + std::wstring(kHeader) + L"\"");
      return failure_;
    }
    headerSeen_ = true;
  }
  while (true) {
    if (!NextPhysical(line, got)) return failure_;
    if (!got) return Item::kEnd;
    const std::size_t number = physical_;
    line = std::wstring(TrimLeft(line));
    if (ContinuesOnNextLine(line)) return ReadContinuedHexValue(line, number, value) ? Item::kValue : failure_;
    LineKind kind = LineKind::kNothing;
    std::wstring error;
    if (!ParseLogicalLine(line, number, inSection_ ? &current_ : nullptr, kind, section, value, error)) {
      Fail(Item::kMalformed, std::move(error));
      return failure_;
    }
    if (kind == LineKind::kSection) {
      current_.remove = section.remove;
      inSection_ = true;
      return Item::kSection;
    }
    if (kind == LineKind::kValue) return Item::kValue;
  }
}

}  // namespace regtool

namespace regtool {

// A value whose hex list goes on over the lines after `line` (its first,
// the line number `number`): read a line at a time into the value's bytes,
// with the rules ParseLogicalLine applies to the lines joined.
bool RegFileReader::ReadContinuedHexValue(std::wstring& line, std::size_t number, RegValue& value) {
  if (!inSection_ || current_.remove) return Fail(Item::kMalformed, LineError(number, L"параметр вне раздела"));
  value = RegValue{};
  std::size_t listStart = 0;
  if (!ParseHexHead(line, value, listStart))
    return Fail(Item::kMalformed, LineError(number, L"неверная запись параметра"));
  HexListReader list(value.data);
  std::wstring_view text = std::wstring_view(line).substr(listStart);
  bool fed = true;
  while (fed && !text.empty() && text.back() == L'\\') {
    text.remove_suffix(1);
    fed = list.Feed(text);
    bool got = false;
    if (fed && !NextPhysical(line, got)) return false;
    // A file that ends on a continued line leaves its backslash in the list.
    fed = fed && got;
    if (fed) text = TrimLeft(line);
  }
  if (!fed || !list.Feed(text) || !list.Finish())
    return Fail(Item::kMalformed, LineError(number, L"неверная запись параметра"));
  return true;
}

}  // namespace regtool
