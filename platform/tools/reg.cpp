// reg: queries, adds, deletes, exports and imports values of the registry
// store from the command line, in the manner of the Windows tool.
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEP] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//   reg import FILE
//
// Arguments are UTF-8; output is UTF-8. Exit status 0 on success, 1 on any
// failure with a message on standard error. Without /f (add over an existing
// value, delete) or /y (export over an existing file) the tool asks on
// standard input and gives up unless the answer is yes. Import applies the
// file as it reads it, one transaction for each store it names, and writes
// nothing when any line is malformed. Query and export read the store at one
// moment (one transaction).

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/tools/reg_file.h"
#include "platform/tools/reg_import.h"
#include "platform/utf16.h"

namespace {

using regtool::KeyPath;
using regtool::RegSection;
using regtool::RegValue;

// Thrown by Fail and caught only in main, which prints the message and exits with status 1; the
// unwinding runs destructors on the way, such as the export's temporary-file cleanup.
struct Failure {
  std::wstring message;
};

void Print(std::wstring_view text) { std::cout << platform::WideToUtf8(text); }

// The numeric code is always included; when FormatMessageW finds a description, trailing line
// breaks and periods are trimmed so it reads well inside the parentheses Check puts around it.
std::wstring CodeText(LSTATUS code) {
  std::wstring text = L"код " + std::to_wstring(code);
  LPWSTR description = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                reinterpret_cast<LPWSTR>(&description), 0, nullptr);
  if (length > 0 && description != nullptr) {
    std::wstring d(description, length);
    while (!d.empty() && (d.back() == L'\n' || d.back() == L'\r' || d.back() == L'.')) d.pop_back();
    text += L": " + d;
  }
  // Frees the buffer that FORMAT_MESSAGE_ALLOCATE_BUFFER had FormatMessageW allocate.
  LocalFree(description);
  return text;
}

[[noreturn]] void Fail(std::wstring message) { throw Failure{std::move(message)}; }

// The message is the description of the step followed by the code text in parentheses.
void Check(LSTATUS code, const std::wstring& what) {
  if (code != ERROR_SUCCESS) Fail(what + L" (" + CodeText(code) + L")");
}

using Key = regtool::KeyHandle;

// --- command line -------------------------------------------------------------

struct Options {
  std::vector<std::wstring> positional;
  // Keys are stored upper-cased with a leading slash, e.g. "-ve" becomes "/VE"; a flag maps to
  // nullopt.
  std::map<std::wstring, std::optional<std::wstring>> switches;  // "/v" → "name"

  bool Has(const std::wstring& name) const { return switches.count(name) != 0; }
  // Returns nullopt both for an absent switch and for a flag, so Has must be used to tell them
  // apart.
  std::optional<std::wstring> Get(const std::wstring& name) const {
    auto it = switches.find(name);
    return it == switches.end() ? std::nullopt : it->second;
  }
};

// Switch names are matched case-insensitively and may start with '/' or '-'. A lone "/" or "-" is
// positional. A switch that takes a value consumes the next argument whatever it looks like, so
// "/d /x" gives the data "/x".
Options ParseOptions(const std::vector<std::wstring>& args, const std::vector<std::wstring>& withValue,
                     const std::vector<std::wstring>& flags) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (a.size() >= 2 && (a[0] == L'/' || a[0] == L'-')) {
      std::wstring name = L"/" + platform::UpcaseText(a.substr(1));
      bool takes = false, known = false;
      for (const std::wstring& w : withValue) takes = takes || platform::UpcaseText(w) == name;
      for (const std::wstring& f : flags) known = known || platform::UpcaseText(f) == name;
      if (!takes && !known) {
        // Not a switch of this command: an absolute path such as /tmp/x.reg.
        o.positional.push_back(a);
        continue;
      }
      // Checked against the normalised name, so "/v" and "-V" count as the same switch.
      if (o.Has(name)) Fail(L"ключ " + a + L" указан дважды");
      if (takes) {
        if (i + 1 >= args.size()) Fail(L"после ключа " + a + L" нужно значение");
        o.switches[name] = args[++i];
      } else {
        o.switches[name] = std::nullopt;
      }
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

KeyPath ParseKeyOrFail(const std::wstring& text) {
  KeyPath path;
  if (!regtool::ParseKeyPath(text, path))
    Fail(L"неверный раздел реестра \"" + text + L"\" (допустимы HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER)");
  return path;
}

// The key named first on a command line of `count` positional arguments.
KeyPath KeyArgument(const Options& o, std::size_t count) {
  if (o.positional.size() != count) Fail(L"неверное число аргументов");
  return ParseKeyOrFail(o.positional[0]);
}

// The value a command names: /v NAME, /ve (the default value) or none.
std::optional<std::wstring> ValueArgument(const Options& o) {
  // An empty name stands for the key's default value; nullopt means that no value was named, so
  // the command works on the whole key.
  if (o.Has(L"/V") && o.Has(L"/VE")) Fail(L"ключи /v и /ve несовместимы");
  if (o.Has(L"/V")) return o.Get(L"/V").value();
  if (o.Has(L"/VE")) return std::wstring();
  return std::nullopt;
}

// The question and its answer use standard error and standard input, so standard output carries
// only the command's results. End of input counts as no. The answer is upper-cased before
// comparison, so the accepted yes words match in any letter case.
bool Confirm(const std::wstring& question) {
  std::cerr << platform::WideToUtf8(question) << " (Yes/No) " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  std::wstring a = platform::UpcaseText(platform::Utf8ToWide(answer));
  return a == L"Y" || a == L"YES" || a == L"Д" || a == L"ДА";
}

// --- reading the store ----------------------------------------------------------

// Calls each with the key's values in order, one at a time, in one pass
// over the key: only the value at hand is held.
void ForEachValue(HKEY key, const std::function<void(const RegValue&)>& each) {
  std::vector<wchar_t> name(16384);
  RegValue v;
  v.data.resize(256);
  for (DWORD i = 0;;) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0, size = static_cast<DWORD>(v.data.capacity());
    v.data.resize(size);
    LSTATUS st = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                               reinterpret_cast<BYTE*>(v.data.data()), &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st == ERROR_MORE_DATA && size > v.data.size()) {
      v.data.resize(size);
      continue;  // the same value again, with room for its data
    }
    Check(st, L"не удалось перечислить параметры");
    v.name.assign(name.data(), nameLength);
    v.type = type;
    v.data.resize(size);
    each(v);
    ++i;
  }
}

// Collects every value before the caller acts, so that deleting them (delete /va) does not disturb
// an enumeration by index still in progress.
std::vector<RegValue> ReadValues(HKEY key) {
  std::vector<RegValue> values;
  ForEachValue(key, [&values](const RegValue& v) { values.push_back(v); });
  return values;
}

void OpenExisting(const KeyPath& path, Key& key, REGSAM access = KEY_READ) {
  // An empty subkey opens the root itself.
  LSTATUS st = RegOpenKeyExW(path.root, path.subKey.empty() ? nullptr : path.subKey.c_str(), 0, access, key.out());
  if (st == ERROR_FILE_NOT_FOUND) Fail(L"раздел реестра \"" + path.Full() + L"\" не найден");
  Check(st, L"не удалось открыть раздел \"" + path.Full() + L"\"");
}

// The subkey at index, or false past the last.
bool SubkeyAt(HKEY key, DWORD index, std::wstring& name) {
  wchar_t buffer[256];
  DWORD length = 256;
  LSTATUS st = RegEnumKeyExW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
  if (st == ERROR_NO_MORE_ITEMS) return false;
  Check(st, L"не удалось перечислить подразделы");
  name.assign(buffer, length);
  return true;
}

// Calls visit for the key and every key below it, depth first, subkeys in
// order. It holds one open key and one position per level and the current
// path once: its memory grows with the depth, not with the tree, and each
// key is opened from its parent, not from the root.
void WalkTree(const KeyPath& top, const std::function<void(const std::wstring& path, HKEY key)>& visit) {
  // Levels are held through unique_ptr so the reference to the current level stays valid when
  // pushing a child reallocates the vector.
  struct Level {
    Key key;
    DWORD next = 0;
    std::size_t parentLength = 0;  // the path's length without this level
  };
  std::vector<std::unique_ptr<Level>> levels;
  std::wstring path = top.Full();
  levels.push_back(std::make_unique<Level>());
  OpenExisting(top, levels.back()->key);
  visit(path, levels.back()->key.get());
  std::wstring name;
  while (!levels.empty()) {
    Level& level = *levels.back();
    if (!SubkeyAt(level.key.get(), level.next, name)) {
      // Restores the parent's path: with top "HKLM\A", entering "B" makes "HKLM\A\B" with
      // parentLength 6, and leaving B cuts the path back to "HKLM\A".
      path.resize(level.parentLength);
      levels.pop_back();
      continue;
    }
    ++level.next;
    auto child = std::make_unique<Level>();
    child->parentLength = path.size();
    path += L"\\" + name;
    Check(RegOpenKeyExW(level.key.get(), name.c_str(), 0, KEY_READ, child->key.out()),
          L"не удалось открыть раздел \"" + path + L"\"");
    visit(path, child->key.get());
    levels.push_back(std::move(child));
  }
}

// Reads (or writes) the store of root as one transaction, so that what is
// read is the store at one moment, never part of a change made meanwhile.
class StoreSnapshot {
 public:
  // Fails at once if the transaction cannot be started; the transaction lasts as long as this
  // object.
  StoreSnapshot(HKEY root, platform::RegistryTransaction::Mode mode) : transaction_(root, mode) {
    Check(transaction_.Status(), L"не удалось начать работу с реестром");
  }
  void Commit() { Check(transaction_.Commit(), L"не удалось сохранить изменения в реестре"); }

 private:
  platform::RegistryTransaction transaction_;
};

// --- query -------------------------------------------------------------------------

const wchar_t* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return L"REG_NONE";
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_QWORD: return L"REG_QWORD";
    default: return nullptr;
  }
}

// Numbers are assembled little-endian: the bytes 78 56 34 12 show as 0x12345678. Strings are cut
// at their first NUL. A multi-string loses its trailing NULs and shows the inner ones as \0, so
// "a", NUL, "b", NUL, NUL shows as a\0b. Strings of odd byte length and numbers of the wrong size
// fall through to an upper-case hex dump.
std::wstring ShowData(const RegValue& v) {
  auto number = [&](std::size_t bytes) {
    unsigned long long n = 0;
    for (std::size_t i = bytes; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(v.data[i]);
    wchar_t buf[24];
    swprintf(buf, 24, L"0x%llx", n);
    return std::wstring(buf);
  };
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() % 2 == 0) {
    std::wstring text = platform::Utf16LeToWide(v.data);
    return text.substr(0, text.find(L'\0'));
  }
  if (v.type == REG_MULTI_SZ && v.data.size() % 2 == 0) {
    std::wstring text = platform::Utf16LeToWide(v.data);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    std::wstring out;
    for (wchar_t c : text) out += c == L'\0' ? std::wstring(L"\\0") : std::wstring(1, c);
    return out;
  }
  if (v.type == REG_DWORD && v.data.size() == 4) return number(4);
  if (v.type == REG_QWORD && v.data.size() == 8) return number(8);
  std::wstring hex;
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (char ch : v.data) {
    unsigned char b = static_cast<unsigned char>(ch);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

void PrintValue(const RegValue& v) {
  const wchar_t* type = TypeName(v.type);
  // Unknown types are shown by number.
  std::wstring typeText = type ? type : L"REG_0x" + std::to_wstring(v.type);
  Print(L"    " + (v.name.empty() ? std::wstring(L"(По умолчанию)") : v.name) + L"    " + typeText + L"    " +
        ShowData(v) + L"\n");
}

// Without recursion the key's values are printed followed by the full names of its direct subkeys;
// with recursion every key below is printed with its values.
void PrintKey(const KeyPath& path, bool recurse) {
  // Held for the whole listing, so the printed keys and values all come from one moment.
  StoreSnapshot snapshot(path.root, platform::RegistryTransaction::Mode::kRead);
  const auto printOne = [](const std::wstring& full, HKEY key) {
    Print(full + L"\n");
    ForEachValue(key, PrintValue);
    Print(L"\n");
  };
  if (recurse) {
    WalkTree(path, printOne);
    return;
  }
  Key key;
  OpenExisting(path, key);
  printOne(path.Full(), key.get());
  std::wstring name;
  for (DWORD i = 0; SubkeyAt(key.get(), i, name); ++i) Print(path.Full() + L"\\" + name + L"\n");
}

void Query(const std::vector<std::wstring>& args) {
  Options o = ParseOptions(args, {L"/v"}, {L"/ve", L"/s"});
  KeyPath path = KeyArgument(o, 1);
  std::optional<std::wstring> name = ValueArgument(o);
  Print(L"\n");
  if (!name) {
    PrintKey(path, o.Has(L"/S"));
    return;
  }
  Key key;
  OpenExisting(path, key);
  // Value names are compared case-insensitively and all values are scanned; the first match is
  // kept. /ve matches the value with the empty name.
  const std::wstring wanted = platform::UpcaseText(*name);
  std::optional<RegValue> found;
  ForEachValue(key.get(), [&](const RegValue& v) {
    if (!found && platform::UpcaseText(v.name) == wanted) found = v;
  });
  if (found) {
    Print(path.Full() + L"\n");
    PrintValue(*found);
    Print(L"\n");
    return;
  }
  Fail(L"параметр \"" + (name->empty() ? std::wstring(L"(По умолчанию)") : *name) + L"\" в разделе \"" +
       path.Full() + L"\" не найден");
}

// --- add ------------------------------------------------------------------------------

std::optional<DWORD> TypeByName(const std::wstring& name) {
  std::wstring n = platform::UpcaseText(name);
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD})
    if (n == TypeName(t)) return t;
  return std::nullopt;
}

// Empty text gives zero. A "0x" or "0X" prefix selects hex, anything else decimal; signs and
// spaces are rejected. The check before each step keeps n * base + d within the limit, so for 4
// bytes "4294967295" passes and "4294967296" fails. The result is little-endian: 0x0102 becomes 02
// 01 00 00.
std::string NumberBytes(const std::wstring& text, int bytes) {
  if (text.empty()) return std::string(static_cast<std::size_t>(bytes), '\0');
  std::string utf8 = platform::WideToUtf8(text);
  bool hex = utf8.size() > 2 && utf8[0] == '0' && (utf8[1] == 'x' || utf8[1] == 'X');
  std::string digits = hex ? utf8.substr(2) : utf8;
  unsigned long long n = 0;
  unsigned long long limit = bytes == 4 ? 0xFFFFFFFFull : ~0ull;
  if (digits.empty()) Fail(L"неверное число \"" + text + L"\"");
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    unsigned base = hex ? 16 : 10;
    if (d < 0 || n > (limit - static_cast<unsigned>(d)) / base) Fail(L"неверное число \"" + text + L"\"");
    n = n * base + static_cast<unsigned>(d);
  }
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Each pair of digits gives one byte, e.g. "0aFF" gives 0x0A 0xFF; empty text gives no bytes.
std::string HexBytes(const std::wstring& text) {
  if (text.size() % 2 != 0) Fail(L"двоичные данные должны состоять из пар шестнадцатеричных цифр");
  std::string out;
  auto digit = [&](wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    Fail(L"неверные двоичные данные \"" + text + L"\"");
  };
  for (std::size_t i = 0; i < text.size(); i += 2) out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

// Strings get a terminating NUL. A multi-string is split at each occurrence of the separator, each
// piece is NUL-terminated and a final NUL ends the list. With the default separator (a backslash
// and a zero) the data "a\0b" gives a, NUL, b, NUL, NUL, and empty data gives a single NUL.
std::string DataBytes(DWORD type, const std::wstring& data, const std::wstring& separator) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return platform::WideToUtf16Le(data + L'\0');
    case REG_DWORD: return NumberBytes(data, 4);
    case REG_QWORD: return NumberBytes(data, 8);
    case REG_MULTI_SZ: {
      if (separator.empty()) Fail(L"пустой разделитель");
      std::wstring list;
      if (!data.empty()) {
        for (std::size_t start = 0;;) {
          std::size_t cut = data.find(separator, start);
          list += data.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start);
          list += L'\0';
          if (cut == std::wstring::npos) break;
          start = cut + separator.size();
        }
      }
      list += L'\0';
      return platform::WideToUtf16Le(list);
    }
    default: return HexBytes(data);  // REG_BINARY, REG_NONE
  }
}

// Here /s is the multi-string separator, not recursion as in query. The data is converted before
// the key is created, so bad data fails without changing the store. Without /v or /ve only the key
// is created.
void Add(const std::vector<std::wstring>& args) {
  Options o = ParseOptions(args, {L"/v", L"/t", L"/d", L"/s"}, {L"/ve", L"/f"});
  KeyPath path = KeyArgument(o, 1);
  std::optional<std::wstring> name = ValueArgument(o);
  DWORD type = REG_SZ;
  if (o.Has(L"/T")) {
    std::optional<DWORD> t = TypeByName(*o.Get(L"/T"));
    if (!t) Fail(L"неизвестный тип \"" + *o.Get(L"/T") + L"\"");
    type = *t;
  }
  if (o.Has(L"/S") && type != REG_MULTI_SZ) Fail(L"ключ /s допустим только для REG_MULTI_SZ");
  std::string bytes = DataBytes(type, o.Get(L"/D").value_or(L""), o.Get(L"/S").value_or(L"\\0"));

  Key key;
  Check(RegCreateKeyExW(path.root, path.subKey.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.out(),
                        nullptr),
        L"не удалось создать раздел \"" + path.Full() + L"\"");
  if (!name) return;
  DWORD existing = 0;
  // The existing value is looked up only to decide whether to ask; /f skips both the lookup and
  // the question.
  if (!o.Has(L"/F") &&
      RegQueryValueExW(key.get(), name->c_str(), nullptr, nullptr, nullptr, &existing) == ERROR_SUCCESS &&
      !Confirm(L"Параметр \"" + *name + L"\" уже существует. Заменить?"))
    Fail(L"операция отменена");
  Check(RegSetValueExW(key.get(), name->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size())),
        L"не удалось записать параметр \"" + *name + L"\"");
}

// --- delete ----------------------------------------------------------------------------

void Delete(const std::vector<std::wstring>& args) {
  Options o = ParseOptions(args, {L"/v"}, {L"/ve", L"/va", L"/f"});
  KeyPath path = KeyArgument(o, 1);
  std::optional<std::wstring> name = ValueArgument(o);
  if (name && o.Has(L"/VA")) Fail(L"ключ /va несовместим с /v и /ve");
  if (!name && !o.Has(L"/VA") && path.subKey.empty()) Fail(L"корневой раздел удалить нельзя");
  Key key;
  // Opened before asking, so a missing key fails without a question.
  OpenExisting(path, key, KEY_READ | KEY_WRITE);
  std::wstring what = name ? L"параметр \"" + *name + L"\"" :
                      o.Has(L"/VA") ? L"все параметры раздела \"" + path.Full() + L"\"" :
                                      L"раздел \"" + path.Full() + L"\"";
  if (!o.Has(L"/F") && !Confirm(L"Удалить " + what + L"?")) Fail(L"операция отменена");
  if (name) {
    LSTATUS st = RegDeleteValueW(key.get(), name->c_str());
    if (st == ERROR_FILE_NOT_FOUND) Fail(what + L" не найден");
    Check(st, L"не удалось удалить " + what);
  } else if (o.Has(L"/VA")) {
    for (const RegValue& v : ReadValues(key.get()))
      Check(RegDeleteValueW(key.get(), v.name.c_str()), L"не удалось удалить параметр \"" + v.name + L"\"");
  } else {
    Check(RegDeleteTreeW(path.root, path.subKey.c_str()), L"не удалось удалить " + what);
  }
}

// --- export / import ---------------------------------------------------------------------

bool FileExists(const std::string& file) {
  // The file counts as existing when it can be opened for reading.
  std::ifstream in(file, std::ios::binary);
  return in.good();
}

// Writes the file under a temporary name beside it, a section at a time, and
// names it only when whole: a failure leaves any earlier file as it was.
void Export(const std::vector<std::wstring>& args) {
  Options o = ParseOptions(args, {}, {L"/y"});
  KeyPath path = KeyArgument(o, 2);
  // The snapshot is held for the whole walk, so the file shows the store at one moment.
  StoreSnapshot snapshot(path.root, platform::RegistryTransaction::Mode::kRead);
  {
    Key top;
    // Opened and closed only to fail on a missing key before asking or creating the temporary
    // file.
    OpenExisting(path, top);
  }
  std::string file = platform::WideToUtf8(o.positional[1]);
  if (!o.Has(L"/Y") && FileExists(file) && !Confirm(L"Файл \"" + o.positional[1] + L"\" существует. Заменить?"))
    Fail(L"операция отменена");
  // The process id keeps two concurrent exports of the same file apart, and staying in the same
  // directory lets the rename replace the target in one step.
  const std::string temporary = file + ".~" + std::to_string(getpid()) + ".part";
  struct RemoveUnlessNamed {
    const std::string& name;
    bool named = false;
    ~RemoveUnlessNamed() {
      if (!named) std::remove(name.c_str());
    }
  } cleanup{temporary};
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  const auto write = [&out](const std::string& bytes) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); };
  write(regtool::EncodeRegFile(regtool::FormatRegHeader()));
  WalkTree(path, [&](const std::wstring& full, HKEY key) {
    write(regtool::EncodeRegText(regtool::FormatRegSectionStart(full)));
    ForEachValue(key, [&](const RegValue& v) { write(regtool::EncodeRegText(regtool::FormatRegValueLine(v))); });
    write(regtool::EncodeRegText(regtool::FormatRegSectionEnd()));
  });
  out.close();
  // Closing flushes the stream, so a failed write is caught here before the rename; the rename
  // replaces any earlier file.
  if (!out || std::rename(temporary.c_str(), file.c_str()) != 0)
    Fail(L"не удалось записать файл \"" + o.positional[1] + L"\"");
  cleanup.named = true;
}

void Import(const std::vector<std::wstring>& args) {
  // No switches are known, so every argument, even one starting with a slash, is positional.
  Options o = ParseOptions(args, {}, {});
  if (o.positional.size() != 1) Fail(L"неверное число аргументов");
  std::string file = platform::WideToUtf8(o.positional[0]);
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail(L"не удалось открыть файл \"" + o.positional[0] + L"\"");
  regtool::RegFileReader reader(in);
  regtool::RegImporter importer;
  // The store's refusal as the tool shows every failure.
  const auto apply = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const regtool::ImportFailure& f) {
      Check(f.code, f.what);
    }
  };
  RegSection section;
  RegValue value;
  while (true) {
    switch (reader.Next(section, value)) {
      case regtool::RegFileReader::Item::kSection: apply([&] { importer.Section(section); }); break;
      case regtool::RegFileReader::Item::kValue: apply([&] { importer.Value(value); }); break;
      // The end of the file commits, so nothing is committed for a file that stops at a bad item.
      case regtool::RegFileReader::Item::kEnd: apply([&] { importer.Commit(); }); return;
      case regtool::RegFileReader::Item::kBadEncoding:
        Fail(L"файл \"" + o.positional[0] + L"\": неверная кодировка");
      case regtool::RegFileReader::Item::kReadFailure:
        Fail(L"не удалось прочитать файл \"" + o.positional[0] + L"\"");
      case regtool::RegFileReader::Item::kMalformed:
        Fail(L"файл \"" + o.positional[0] + L"\", " + reader.Error());
    }
  }
}

void Usage() {
  std::cerr << "Использование:\n"
               "  reg query  KEY [/v NAME | /ve] [/s]\n"
               "  reg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|REG_QWORD|"
               "REG_BINARY|REG_NONE] [/d DATA] [/s SEP] [/f]\n"
               "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
               "  reg export KEY FILE [/y]\n"
               "  reg import FILE\n"
               "KEY: HKLM|HKEY_LOCAL_MACHINE|HKCU|HKEY_CURRENT_USER[\\path]\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 1;
  }
  // The command is matched case-insensitively.
  std::wstring command = platform::UpcaseText(platform::Utf8ToWide(argv[1]));
  std::vector<std::wstring> args;
  for (int i = 2; i < argc; ++i) args.push_back(platform::Utf8ToWide(argv[i]));
  try {
    if (command == L"QUERY")
      Query(args);
    else if (command == L"ADD")
      Add(args);
    else if (command == L"DELETE")
      Delete(args);
    else if (command == L"EXPORT")
      Export(args);
    else if (command == L"IMPORT")
      Import(args);
    else {
      Usage();
      return 1;
    }
  } catch (const Failure& f) {
    // Flushed first so output already produced appears before the error message.
    std::cout.flush();
    std::cerr << "ОШИБКА: " << platform::WideToUtf8(f.message) << "\n";
    return 1;
  }
  std::cout.flush();
  // Query prints only its data; the other commands confirm success.
  if (command != L"QUERY") std::cout << "Операция успешно завершена.\n";
  return 0;
}
