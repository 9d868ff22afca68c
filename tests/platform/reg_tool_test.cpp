// The reg tool, driven as a program: round trips through .reg files, the
// refusal of malformed files, and the query/add/delete commands.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/temp_root.h"

namespace {

using platform::WideToUtf16Le;

// Result of one run of the tool. exitCode is the process's exit status, or -1 when the shell did
// not exit normally (for example, when a signal killed it). out and err hold exactly the bytes the
// tool wrote.
struct RegRun {
  int exitCode;
  std::string out;
  std::string err;
};

// Wraps an argument in single quotes for the POSIX shell and turns each embedded quote into '\''
// (close, escaped quote, reopen). An argument like it's becomes 'it'\''s', so the tool gets it as
// one word even when it holds spaces, backslashes, $ or ;.
std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs bin/reg with the test's environment; stdin is the given text.
RegRun Reg(const testsupport::TempRoot& root, const std::vector<std::string>& args, const std::string& input = "") {
  // stdin, stdout and stderr all pass through fixed file names under the temp root. Each call
  // therefore overwrites the previous call's reg.in, reg.out and reg.err, and an empty input still
  // gives the tool an empty stdin rather than the terminal.
  std::filesystem::path in = root.WriteFile("reg.in", input);
  std::filesystem::path out = root.path() / "reg.out", err = root.path() / "reg.err";
  std::string command = Quote((testsupport::BuildDir() / "bin/reg").string());
  for (const std::string& a : args) command += " " + Quote(a);
  command += " <" + Quote(in.string()) + " >" + Quote(out.string()) + " 2>" + Quote(err.string());
  // std::system runs the line through sh and returns a wait status, so the exit code has to be
  // taken out with WIFEXITED/WEXITSTATUS.
  int status = std::system(command.c_str());
  return RegRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadFileBytes(out),
             testsupport::ReadFileBytes(err)};
}

// One row of a store dump: the key path relative to the root handle, the value name, the type and
// the raw bytes. Collect adds one row per key with name "<key>", type 0 and no data. The defaulted
// == lets whole dumps be compared with EXPECT_EQ.
struct StoredValue {
  std::wstring key;
  std::wstring name;
  DWORD type;
  std::string data;
  bool operator==(const StoredValue&) const = default;
};

// Every value below a key, keys in enumeration order, through the raw API.
void Collect(HKEY root, const std::wstring& path, std::vector<StoredValue>& all) {
  // Lists the key's own values, then a "<key>" row for the key, then each subkey in turn, depth
  // first. Two dumps are equal only if every name, type, byte and the enumeration order match. A
  // failed ASSERT returns from this call only, leaving all with a partial dump.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << platform::WideToUtf8(path);
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    // The first call passes no data buffer with size 0, so it reports only the name, the type and
    // the data's length. The second call then reads exactly that many bytes. A zero-length value
    // gives an empty string.
    DWORD nameLength = 512, type = 0, size = 0;
    LSTATUS st = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    std::string data(size, '\0');
    ASSERT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    all.push_back({path, std::wstring(name, nameLength), type, data});
  }
  // Subkey names are gathered and the handle is closed before recursing. Each level then reopens
  // its child by full path from root, so only one handle is open at a time, even in a deep tree.
  // The loop stops at the first status other than success.
  std::vector<std::wstring> children;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, length);
  }
  RegCloseKey(key);
  all.push_back({path, L"<key>", 0, ""});
  for (const std::wstring& child : children) Collect(root, path + L"\\" + child, all);
}

// Creates the key and any missing parents with full access, then stores the bytes as given under
// any type number. Lengths that no well-formed value of that type would have are kept as they are.
void Put(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

using platformtest::Sz;

// A tree with every shape the store can hold, including the awkward ones that
// cannot be written as a quoted text.
void FillTree(HKEY root) {
  const std::wstring base = L"SOFTWARE\\TORVAK\\qelmservice";
  Put(root, base, L"SigExt", REG_SZ, Sz(L"p7s"));
  // The empty name is the key's default value, which the export must write as @=.
  Put(root, base, L"", REG_SZ, Sz(L"значение по умолчанию"));
  // Quotes, backslashes, ';', '[', '=' and '@' in a name and in data check the escaping. The
  // export must write each quote as \" and each backslash as \\.
  Put(root, base, L"Кавычки \"и\" \\слэши", REG_SZ, Sz(L"C:\\Path \"quoted\" ; [x] = @"));
  Put(root, base, L"Empty", REG_SZ, Sz(L""));
  // Empty holds Sz of an empty string, while ZeroBytes holds no bytes at all. A round trip must
  // keep the two apart.
  Put(root, base, L"ZeroBytes", REG_SZ, "");
  // Text values whose bytes are not a plain terminated string: an odd length, no terminator, a NUL
  // inside, CR LF inside. They must come back byte for byte, so the export cannot write them as
  // quoted text.
  Put(root, base, L"OddLength", REG_SZ, std::string("a\0b", 3));
  Put(root, base, L"NoNul", REG_SZ, WideToUtf16Le(L"abc"));
  Put(root, base, L"EmbeddedNul", REG_SZ, Sz(L"a") + Sz(L"b"));
  Put(root, base, L"LineBreak", REG_SZ, Sz(L"line1\r\nline2"));
  Put(root, base, L"Surrogate", REG_SZ, std::string("\x00\xD8\x41\x00\x00\x00", 6));
  Put(root, base, L"Emoji", REG_SZ, Sz(L"\U0001F600"));
  // Characters whose UTF-16 holds the byte of a line feed (0A 01, 0D 0A, 0A 0A).
  Put(root, base, L"\u010A\u0A0A", REG_SZ, Sz(L"\u010A\u0A0D\u0A0A"));
  // 4000 is 0xFA0, stored low byte first as A0 0F 00 00. The export must show it as
  // dword:00000fa0.
  Put(root, base, L"Log filesize", REG_DWORD, std::string("\xA0\x0F\x00\x00", 4));
  // A REG_DWORD only two bytes long, which a dword: line could not carry unchanged.
  Put(root, base, L"ShortDword", REG_DWORD, std::string("\x01\x02", 2));
  Put(root, base, L"Q", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  Put(root, base, L"Path", REG_EXPAND_SZ, Sz(L"%ProgramData%\\TORVAK"));
  Put(root, base, L"LastCrlUpdate", REG_MULTI_SZ, Sz(L"Профиль;;1767225600") + Sz(L"b;;1") + Sz(L""));
  Put(root, base, L"Binary", REG_BINARY, std::string(200, '\xAB') + std::string("\0\x01", 2));
  Put(root, base, L"None", REG_NONE, "");
  // A type number outside the named types, which the round trip must keep.
  Put(root, base, L"Custom", 0x4321, "xyz");
  // Put creates the intermediate keys on the way, so these two calls build a three-level branch
  // with a value at each leaf.
  Put(root, base + L"\\Основной\\rules\\Rule 1", L"Path In", REG_SZ, Sz(L"/srv/in"));
  Put(root, base + L"\\Основной\\rules\\Rule 2", L"Enable", REG_DWORD, std::string("\x01\0\0\0", 4));
  Put(root, base + L"\\beta", L"x", REG_SZ, Sz(L"y"));
  // A key with no values at all, which shows in a dump only as its "<key>" row.
  HKEY empty = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, (base + L"\\Empty key").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &empty,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(empty);
}

// For each root, the source TempRoot scope holds the filled store, and only the exported bytes
// outlive it. A second TempRoot then gives the import a store of its own, which starts with
// nothing under SOFTWARE\TORVAK.
TEST(RegToolTest, ExportThenImportIntoAnEmptyStoreIsByteIdentical) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // The machine root is written in its short form and the user root in its long form, so the
    // tool is tested with both spellings.
    std::string rootName = root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKEY_CURRENT_USER";
    SCOPED_TRACE(rootName);
    std::vector<StoredValue> before, after;
    std::string exported;
    {
      testsupport::TempRoot source;
      FillTree(root);
      Collect(root, L"SOFTWARE\\TORVAK", before);
      RegRun run = Reg(source, {"export", rootName + "\\SOFTWARE\\TORVAK", (source.path() / "x.reg").string()});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      exported = testsupport::ReadFileBytes(source.path() / "x.reg");
    }
    ASSERT_GE(exported.size(), 2u);
    // FF FE is the UTF-16 little-endian byte order mark. The rest of the file is decoded as
    // UTF-16LE after those two bytes.
    EXPECT_EQ(exported.substr(0, 2), "\xFF\xFE");
    std::wstring text = platform::Utf16LeToWide(exported.substr(2));
    // rfind(..., 0) == 0 checks that the header is a prefix of the text.
    EXPECT_EQ(text.rfind(L"Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u);
    EXPECT_NE(text.find(L"\"SigExt\"=\"p7s\"\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"\"Log filesize\"=dword:00000fa0\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"@=\"значение по умолчанию\"\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"\"Кавычки \\\"и\\\" \\\\слэши\"=\"C:\\\\Path \\\"quoted\\\" ; [x] = @\""), std::wstring::npos);
    EXPECT_NE(text.find(L"\"Path\"=hex(2):"), std::wstring::npos);
    EXPECT_NE(text.find(L"\"LastCrlUpdate\"=hex(7):"), std::wstring::npos);
    // The 202-byte Binary value makes a hex list long enough to wrap. A wrapped line ends in a
    // comma and a backslash, and the next one starts with two spaces.
    EXPECT_NE(text.find(L",\\\r\n  "), std::wstring::npos);  // long hex lists go on over lines

    testsupport::TempRoot target;
    std::filesystem::path file = target.WriteFile("in.reg", exported);
    RegRun run = Reg(target, {"import", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Collect(root, L"SOFTWARE\\TORVAK", after);
    // Sizes are checked first and then each row, so a failure names the key and value that differ,
    // not just the whole dumps.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(platform::WideToUtf8(before[i].key + L" : " + before[i].name));
      EXPECT_EQ(after[i], before[i]);
    }
  }
}

// The file starts with the UTF-8 BOM EF BB BF and uses bare LF endings. It mixes a comment, the
// removal of a key tree ([-...]), the short root name, the removal of a value ("gone"=-), spaces
// around '=', and a hex(7) list continued onto a second line. The expected dump has no Old subkey
// and no "gone" value. The list bytes 61 00 | 00 00 | 00 00 are "a", its NUL and the list's
// closing NUL.
TEST(RegToolTest, ImportReadsUtf8FilesAndAppliesDeletions) {
  testsupport::TempRoot root;
  Put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\Old", L"v", REG_SZ, Sz(L"1"));
  Put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", L"gone", REG_SZ, Sz(L"1"));
  std::string file =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
      "\n"
      "; a comment\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Old]\n"
      "[HKLM\\SOFTWARE\\A]\n"
      "\"gone\"=-\n"
      "\"Имя\" = \"Текст\"\n"
      "\"list\"=hex(7):61,00,00,00,\\\n"
      "    00,00\n"
      "\"n\"=dword:0000002A\n";
  RegRun run = Reg(root, {"import", root.WriteFile("u.reg", file).string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<StoredValue> values;
  Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", values);
  std::vector<StoredValue> expected = {
      {L"SOFTWARE\\A", L"Имя", REG_SZ, Sz(L"Текст")},
      {L"SOFTWARE\\A", L"list", REG_MULTI_SZ, Sz(L"a") + Sz(L"")},
      {L"SOFTWARE\\A", L"n", REG_DWORD, std::string("\x2A\0\0\0", 4)},
      {L"SOFTWARE\\A", L"<key>", 0, ""},
  };
  EXPECT_EQ(values, expected);
}

// A hex list over many lines is read a line at a time, into the value's
// bytes, and gives what the lines joined would: an item cut by a line end
// included.
TEST(RegToolTest, AHexListOverManyLinesReadsAsItsLinesJoined) {
  // Each case is the text after "b"= and the bytes it must give. The second case splits the item
  // 0b across lines and indents with a tab, so "0a,0" + "b," + "c" joins to 0a,0b,0c. The third
  // case is a continuation with nothing after it, which gives no bytes. The fourth has spaces
  // around single-digit items.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hex:01,02,\\\r\n  03", "\x01\x02\x03"},
      {"hex:0a,0\\\r\n  b,\\\r\n\t c", "\x0a\x0b\x0c"},
      {"hex:\\\r\n", ""},
      {"hex: 1 ,\\\r\n ff ", "\x01\xff"},
  };
  for (const auto& [list, bytes] : cases) {
    SCOPED_TRACE(list);
    testsupport::TempRoot root;
    // Every case gets a fresh TempRoot, so "b" is the only value and values[0] is its row (values
    // come before the "<key>" row).
    const std::string file = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\SOFTWARE\\Lists]\r\n\"b\"=" + list + "\r\n";
    RegRun run = Reg(root, {"import", root.WriteFile("lists.reg", file).string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<StoredValue> values;
    Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lists", values);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0], (StoredValue{L"SOFTWARE\\Lists", L"b", REG_BINARY, bytes}));
  }
}

// A file with a fault anywhere is refused whole: nothing before the faulty
// line is written either.
TEST(RegToolTest, MalformedFilesChangeNothingAndExitOne) {
  // The header already opens a key and sets a good value. When a later line is refused, the
  // absence of "first" shows that the earlier lines were not written either.
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\SOFTWARE\\New]\r\n\"first\"=\"1\"\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no header", "[HKLM\\SOFTWARE\\New]\r\n\"first\"=\"1\"\r\n"},
      {"unknown root", header + "[HKEY_CLASSES_ROOT\\x]\r\n"},
      {"bad dword", header + "\"n\"=dword:123456789\r\n"},
      {"bad hex", header + "\"b\"=hex:0g\r\n"},
      {"unterminated text", header + "\"s\"=\"abc\r\n"},
      {"unknown form", header + "\"s\"=text\r\n"},
      {"unclosed key", header + "[HKLM\\SOFTWARE\\Other\r\n"},
      {"value before any key", "Windows Registry Editor Version 5.00\r\n\"v\"=\"1\"\r\n"},
      {"broken utf-8", header + "\"s\"=\"\xC3\x28\"\r\n"},
      {"empty key name", header + "[HKLM\\SOFTWARE\\\\x]\r\n"},
      {"removing a root", header + "[-HKEY_LOCAL_MACHINE]\r\n"},
      {"bad hex on a continued line", header + "\"b\"=hex:01,\\\r\n  0g\r\n"},
      {"a continued list ending in a comma", header + "\"b\"=hex:01,\\\r\n  02,\r\n"},
      {"a file ending on a continued line", header + "\"b\"=hex:01,\\\r\n"},
      {"a continued value before any key", "Windows Registry Editor Version 5.00\r\n\"v\"=hex:01,\\\r\n02\r\n"},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    testsupport::TempRoot root;
    // A value outside the import's key. The whole SOFTWARE tree is dumped before and after, so a
    // write anywhere under it shows up as a difference.
    Put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", L"v", REG_SZ, Sz(L"1"));
    std::vector<StoredValue> before, after;
    Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE", before);
    RegRun run = Reg(root, {"import", root.WriteFile("bad.reg", content).string()});
    EXPECT_EQ(run.exitCode, 1);
    // Along with exit code 1, stderr must carry the tool's error word.
    EXPECT_NE(run.err.find("ОШИБКА"), std::string::npos);
    Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE", after);
    EXPECT_EQ(after, before);
  }
}

TEST(RegToolTest, AddQueryAndDelete) {
  testsupport::TempRoot root;
  struct AddCase {
    std::vector<std::string> args;
    DWORD type;
    std::string bytes;
  };
  const std::string key = "HKLM\\SOFTWARE\\TORVAK\\qelmservice";
  // Each add's args[1] is the value name, or "/d" for /ve, which sets the default value. The adds
  // run in this order, and values enumerate in creation order, so values[i] pairs with adds[i].
  // "a\\0bc" passes a literal backslash-zero as the item separator. /s changes the separator to
  // ";". An empty /d gives a list of just the closing NUL. REG_NONE with no /d stores no bytes.
  const std::vector<AddCase> adds = {
      {{"/v", "SigExt", "/d", "p7s"}, REG_SZ, Sz(L"p7s")},
      {{"/ve", "/d", "Основной"}, REG_SZ, Sz(L"Основной")},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%"}, REG_EXPAND_SZ, Sz(L"%TEMP%")},
      {{"/v", "Log filesize", "/t", "REG_DWORD", "/d", "4000"}, REG_DWORD, std::string("\xA0\x0F\0\0", 4)},
      {{"/v", "Hex", "/t", "reg_dword", "/d", "0xFFFFFFFF"}, REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4)},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x0102030405060708"}, REG_QWORD,
       std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, REG_MULTI_SZ, Sz(L"a") + Sz(L"bc") + Sz(L"")},
      {{"/v", "List2", "/t", "REG_MULTI_SZ", "/d", "a;b", "/s", ";"}, REG_MULTI_SZ, Sz(L"a") + Sz(L"b") + Sz(L"")},
      {{"/v", "EmptyList", "/t", "REG_MULTI_SZ", "/d", ""}, REG_MULTI_SZ, Sz(L"")},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, REG_BINARY, std::string("\x00\xFF\x10", 3)},
      {{"/v", "None", "/t", "REG_NONE"}, REG_NONE, ""},
  };
  for (const AddCase& c : adds) {
    std::vector<std::string> args = {"add", key};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RegRun run = Reg(root, args);
    ASSERT_EQ(run.exitCode, 0) << c.args[1] << ": " << run.err;
  }
  std::vector<StoredValue> values;
  Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", values);
  // The extra row is the key's own "<key>" row.
  ASSERT_EQ(values.size(), adds.size() + 1);
  for (std::size_t i = 0; i < adds.size(); ++i) {
    SCOPED_TRACE(adds[i].args[1]);
    EXPECT_EQ(values[i].type, adds[i].type);
    EXPECT_EQ(values[i].data, adds[i].bytes);
  }

  // Each case is refused with exit 1 and a message: an unknown type, 2^32 (one past the DWORD
  // range), trailing letters after digits, and an odd number of hex digits. bad[3] is the type,
  // shown when a case fails.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"/v", "x", "/t", "REG_WEIRD", "/d", "1"},
           {"/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
           {"/v", "x", "/t", "REG_DWORD", "/d", "12abc"},
           {"/v", "x", "/t", "REG_BINARY", "/d", "123"},
       }) {
    std::vector<std::string> args = {"add", key};
    args.insert(args.end(), bad.begin(), bad.end());
    RegRun run = Reg(root, args);
    EXPECT_EQ(run.exitCode, 1) << bad[3];
    EXPECT_FALSE(run.err.empty());
  }
  // HKCR is not a root the tool accepts.
  EXPECT_EQ(Reg(root, {"add", "HKCR\\x", "/v", "x"}).exitCode, 1);

  // Overwriting asks first; no answer means no.
  EXPECT_EQ(Reg(root, {"add", key, "/v", "SigExt", "/d", "sig"}).exitCode, 1);
  // The earlier adds did not ask because each value was new. Here the value exists, and "yes" on
  // stdin confirms the overwrite.
  EXPECT_EQ(Reg(root, {"add", key, "/v", "SigExt", "/d", "sig"}, "yes\n").exitCode, 0);

  // The name is matched without regard to case, and the output keeps the stored spelling "SigExt".
  // Fields are separated by four spaces.
  RegRun query = Reg(root, {"query", key, "/v", "sigext"});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  EXPECT_NE(query.out.find("SigExt    REG_SZ    sig"), std::string::npos) << query.out;
  query = Reg(root, {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE", "/s"});
  ASSERT_EQ(query.exitCode, 0);
  // A DWORD is listed as lowercase hex with 0x, and a multi-string's items are joined by a literal
  // \0.
  EXPECT_NE(query.out.find("Log filesize    REG_DWORD    0xfa0"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("List    REG_MULTI_SZ    a\\0bc"), std::string::npos);
  EXPECT_EQ(Reg(root, {"query", key, "/v", "Absent"}).exitCode, 1);
  EXPECT_EQ(Reg(root, {"query", "HKLM\\SOFTWARE\\Absent"}).exitCode, 1);

  // /f deletes without asking. Deleting the same value a second time fails because it is gone.
  EXPECT_EQ(Reg(root, {"delete", key, "/v", "SigExt", "/f"}).exitCode, 0);
  EXPECT_EQ(Reg(root, {"delete", key, "/v", "SigExt", "/f"}).exitCode, 1);
  EXPECT_EQ(Reg(root, {"delete", key, "/ve", "/f"}).exitCode, 0);
  // /va removes every value but keeps the key. "n" on stdin declines, and a declined delete exits
  // 1.
  EXPECT_EQ(Reg(root, {"delete", key, "/va"}, "n\n").exitCode, 1);  // declined
  EXPECT_EQ(Reg(root, {"delete", key, "/va", "/f"}).exitCode, 0);
  values.clear();
  Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", values);
  // Only the key's "<key>" row remains.
  EXPECT_EQ(values.size(), 1u);  // the key alone
  EXPECT_EQ(Reg(root, {"delete", "HKLM\\SOFTWARE\\TORVAK", "/f"}).exitCode, 0);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // A root itself cannot be deleted.
  EXPECT_EQ(Reg(root, {"delete", "HKLM", "/f"}).exitCode, 1);
}

TEST(RegToolTest, ExportRefusesToReplaceAFileUnlessAskedTo) {
  testsupport::TempRoot root;
  Put(HKEY_CURRENT_USER, L"SOFTWARE\\X", L"v", REG_SZ, Sz(L"1"));
  std::filesystem::path file = root.WriteFile("x.reg", "keep");
  // An existing file is left alone without /y and replaced with it. Exporting a missing key fails
  // without creating the output file.
  EXPECT_EQ(Reg(root, {"export", "HKCU\\SOFTWARE\\X", file.string()}).exitCode, 1);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "keep");
  EXPECT_EQ(Reg(root, {"export", "HKCU\\SOFTWARE\\X", file.string(), "/y"}).exitCode, 0);
  EXPECT_NE(testsupport::ReadFileBytes(file), "keep");
  EXPECT_EQ(Reg(root, {"export", "HKCU\\SOFTWARE\\Missing", (root.path() / "m.reg").string()}).exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "m.reg"));
}

// A tree deeper and wider than any profile: query /s lists every key in
// order (each key, its values, then its subkeys in turn), and an export
// imported into an empty store gives the same tree.
TEST(RegToolTest, QueryAndExportWalkADeepTreeInOrder) {
  // Builds a chain SOFTWARE\Deep\k\k... 300 levels deep, with value v holding the level number. At
  // levels 0, 50, ..., 250 a sibling "zz" sits beside the next "k". Subkeys list sorted, so "k"
  // comes before "zz", and each zz is printed only after the whole chain below it. The deepest zz
  // (level 250) is printed first, so tails are appended in reverse.
  constexpr int kDepth = 300;
  std::vector<StoredValue> before, after;
  // The query output starts with a blank line. Each key block is the full key name, its value
  // lines, and a blank line.
  std::string expected = "\n";
  std::string exported;
  {
    testsupport::TempRoot source;
    std::wstring path = L"SOFTWARE\\Deep";
    std::vector<std::string> tails;  // the sibling keys, listed once the chain below them is done
    for (int level = 0; level < kDepth; ++level) {
      const std::string number = std::to_string(level);
      Put(HKEY_LOCAL_MACHINE, path, L"v", REG_SZ, Sz(platform::Utf8ToWide(number)));
      expected += "HKEY_LOCAL_MACHINE\\" + platform::WideToUtf8(path) + "\n    v    REG_SZ    " + number + "\n\n";
      if (level % 50 == 0) {
        Put(HKEY_LOCAL_MACHINE, path + L"\\zz", L"w", REG_SZ, Sz(L"side"));
        tails.push_back("HKEY_LOCAL_MACHINE\\" + platform::WideToUtf8(path) + "\\zz\n    w    REG_SZ    side\n\n");
      }
      path += L"\\k";
    }
    for (auto it = tails.rbegin(); it != tails.rend(); ++it) expected += *it;
    RegRun query = Reg(source, {"query", "HKLM\\SOFTWARE\\Deep", "/s"});
    ASSERT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out, expected);
    // The store is dumped before the export, inside the source scope, so the later import into the
    // target store can be compared row for row.
    Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Deep", before);
    RegRun run = Reg(source, {"export", "HKLM\\SOFTWARE\\Deep", (source.path() / "deep.reg").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    exported = testsupport::ReadFileBytes(source.path() / "deep.reg");
  }
  testsupport::TempRoot target;
  RegRun run = Reg(target, {"import", target.WriteFile("deep.reg", exported).string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Deep", after);
  EXPECT_EQ(after, before);
}

// An import is one transaction of the store: a reader at any moment finds
// every value as it was or every value as imported, never some of each.
TEST(RegToolTest, ReadersDuringAnImportSeeTheWholeOldOrTheWholeNew) {
  testsupport::TempRoot root;
  // 3000 values all hold "old", and the file rewrites every one of them to "new". A reader that
  // saw only part of the import would find both kinds at once.
  constexpr int kValues = 3000;
  std::string file = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Imp]\n";
  for (int i = 0; i < kValues; ++i) {
    Put(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Imp", (L"v" + std::to_wstring(i)).c_str(), REG_SZ, Sz(L"old"));
    file += "\"v" + std::to_string(i) + "\"=\"new\"\n";
  }
  const std::filesystem::path reg = root.WriteFile("new.reg", file);
  std::atomic<bool> done{false};
  // importExit is written on the importer thread and read only after join, which orders the two
  // accesses.
  int importExit = -1;
  std::thread importer([&] {
    importExit = Reg(root, {"import", reg.string()}).exitCode;
    done = true;
  });
  int snapshots = 0, mixed = 0;
  // The loop takes at least one snapshot even if the import finishes before the first pass.
  while (!done || snapshots == 0) {
    // A read transaction fixes one view of the store for all of Collect's calls. Without it, calls
    // in one dump could see different commits.
    platform::RegistryTransaction snapshot(HKEY_LOCAL_MACHINE, platform::RegistryTransaction::Mode::kRead);
    ASSERT_EQ(snapshot.Status(), ERROR_SUCCESS);
    std::vector<StoredValue> values;
    Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Imp", values);
    std::map<std::string, int> kinds;
    for (const StoredValue& v : values)
      if (v.name != L"<key>") ++kinds[v.data];
    ++snapshots;
    // A snapshot counts as mixed when it holds more than one distinct data value, or fewer than
    // all 3000 values with the one it holds.
    if (kinds.size() != 1 || kinds.begin()->second != kValues) ++mixed;
  }
  importer.join();
  EXPECT_EQ(importExit, 0);
  EXPECT_EQ(mixed, 0) << "of " << snapshots << " snapshots";
  std::vector<StoredValue> after;
  Collect(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Imp", after);
  for (const StoredValue& v : after) {
    if (v.name == L"<key>") continue;
    EXPECT_EQ(v.data, Sz(L"new")) << platform::WideToUtf8(v.name);
  }
}

}  // namespace
