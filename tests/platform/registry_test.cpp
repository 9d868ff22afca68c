/*
 * Tests a Win32-style registry API whose hives are SQLite files placed by the environment, each
 * TempRoot giving a test its own stores. The RegistryTest fixture creates one service key under
 * HKLM in a fresh store before each test and closes it after. Its helpers set raw bytes and read
 * back whole values and name lists. The tests cover value shapes and the size/ERROR_MORE_DATA
 * protocol, case-insensitive names, enumeration order and positions, deletion and deleted handles,
 * argument and access checks, store placement, file modes and failure codes, writes from threads
 * and from reg tool processes, the copy other users read, foreign logs, and RegistryTransaction's
 * commit, abandon and snapshot rules.
 */
#include "platform/registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/utf16.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_root.h"

namespace {

using platform::WideToUtf16Le;

using platformtest::Sz;

// The four bytes of v in host memory order, ready to store as a REG_DWORD.
std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class RegistryTest : public ::testing::Test {
 protected:
  // root_ is a member, so it is constructed before SetUp runs and the key is created in this
  // test's own store. A failed ASSERT here stops the test.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  // TearDown runs before the fixture is destroyed, so the handle is closed while root_ still holds
  // the store.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
  }

  // Stores the bytes as given under any type number, so tests can write lengths and types no
  // well-formed value would have.
  LSTATUS Set(HKEY key, LPCWSTR name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
  }
  // Reads a whole value: size first, then the data, as careful callers do.
  std::string Get(HKEY key, LPCWSTR name, DWORD* type = nullptr) {
    // The first query passes no buffer and gets only the size. The second fills a string of that
    // size. substr trims to the size the second call reports.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    return data.substr(0, size);
  }
  // Walks subkeys by index until ERROR_NO_MORE_ITEMS. Any other status is recorded as a failure
  // and ends the loop, so a failing store cannot loop forever. Names over 255 characters would not
  // fit the buffer.
  std::vector<std::wstring> SubkeyNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD length = 256;
      LSTATUS st = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      if (st != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    return names;
  }
  // Same walk as SubkeyNames, over value names.
  std::vector<std::wstring> ValueNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD length = 256;
      LSTATUS st = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      if (st != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    return names;
  }

  testsupport::TempRoot root_;
  HKEY key_ = nullptr;
};

// Every value keeps its type and exactly the bytes written, and the three
// ways of reading (size only, exact buffer, short buffer) behave as on
// Windows for every type: the short buffer gives 234 and the needed size.
TEST_F(RegistryTest, ValueShapesKeepTypeAndBytes) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
  };
  const Case cases[] = {
      {L"text", REG_SZ, Sz(L"Путь\\к файлу")},
      {L"empty text", REG_SZ, Sz(L"")},
      {L"zero bytes", REG_SZ, ""},
      {L"odd length", REG_SZ, std::string("a\0b", 3)},
      {L"no terminator", REG_EXPAND_SZ, WideToUtf16Le(L"%TEMP%")},
      {L"number", REG_DWORD, Dword(0xDEADBEEF)},
      {L"long number", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {L"list", REG_MULTI_SZ, Sz(L"a") + Sz(L"") + Sz(L"bc") + Sz(L"")},
      {L"one nul list", REG_MULTI_SZ, Sz(L"")},
      {L"binary", REG_BINARY, std::string("\0\xff\0", 3)},
      {L"none", REG_NONE, ""},
      {L"odd type", 0x12345, "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    ASSERT_EQ(Set(key_, c.name, c.type, c.bytes), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());

    DWORD t2 = 0;
    EXPECT_EQ(Get(key_, c.name, &t2), c.bytes);
    EXPECT_EQ(t2, c.type);

    // An empty value has no buffer one byte short, so that check is skipped for it. The short
    // buffer must fail with ERROR_MORE_DATA, report the full size in room, and still report the
    // type.
    if (!c.bytes.empty()) {
      std::string shortBuffer(c.bytes.size() - 1, '\x5A');
      DWORD room = static_cast<DWORD>(shortBuffer.size());
      DWORD t3 = 0;
      EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, &t3, reinterpret_cast<BYTE*>(shortBuffer.data()), &room),
                ERROR_MORE_DATA);
      EXPECT_EQ(room, c.bytes.size());
      EXPECT_EQ(t3, c.type);
    }
  }
}

TEST_F(RegistryTest, ReadingIntoAFourByteBufferFollowsTheStoredSize) {
  // The number reader queries into a DWORD whatever the type: a 4-byte text
  // fits (and reads as another type), a 6-byte one gives 234.
  ASSERT_EQ(Set(key_, L"one char", REG_SZ, Sz(L"7")), ERROR_SUCCESS);
  ASSERT_EQ(Set(key_, L"two chars", REG_SZ, Sz(L"42")), ERROR_SUCCESS);
  // "7" is four bytes, one UTF-16 unit and its NUL, so it fits the DWORD and succeeds while
  // reporting REG_SZ. "42" is six bytes.
  DWORD value = 0, type = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key_, L"one char", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // size is in/out and holds what the last call reported, so it is reset to offer four bytes
  // again.
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key_, L"two chars", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
}

TEST_F(RegistryTest, MissingValuesKeysAndDefaultValue) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, L"absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key_, L"absent"), ERROR_FILE_NOT_FOUND);
  // The handle is preset to a non-null value, so the check below shows that a failed open writes
  // null to it.
  HKEY missing = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegOpenKeyExW(key_, L"no\\such\\key", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);

  // Null and "" both name the default value.
  ASSERT_EQ(Set(key_, nullptr, REG_SZ, Sz(L"по умолчанию")), ERROR_SUCCESS);
  EXPECT_EQ(Get(key_, L""), Sz(L"по умолчанию"));
  EXPECT_EQ(RegDeleteValueW(key_, L""), ERROR_SUCCESS);
  // The value set through a null name and deleted through "" is gone under the null name too, so
  // both name the same value.
  EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreservingCyrillicToo) {
  HKEY profile = nullptr;
  DWORD disposition = 0;
  // The disposition tells whether the key was created or already existed. The second create,
  // spelled in other cases including Ё/ё, must open the first key.
  ASSERT_EQ(RegCreateKeyExW(key_, L"Профиль Ёлка", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &profile,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key_, L"пРОФИЛЬ ёЛКА", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  ASSERT_EQ(Set(profile, L"Путь Вход", REG_SZ, Sz(L"1")), ERROR_SUCCESS);
  // The second handle's different spelling writes the same value, so the read through the first
  // handle sees "2".
  ASSERT_EQ(Set(again, L"ПУТЬ вход", REG_SZ, Sz(L"2")), ERROR_SUCCESS);  // same value
  EXPECT_EQ(Get(profile, L"путь ВХОД"), Sz(L"2"));
  EXPECT_EQ(ValueNames(profile), std::vector<std::wstring>{L"Путь Вход"});  // first spelling kept
  EXPECT_EQ(SubkeyNames(key_), std::vector<std::wstring>{L"Профиль Ёлка"});
  RegCloseKey(profile);
  RegCloseKey(again);
}

TEST_F(RegistryTest, SubkeysEnumerateCaseInsensitivelyValuesInCreationOrder) {
  for (const wchar_t* name : {L"beta", L"Alpha", L"ALPHA2", L"щука", L"Аист", L"gamma", L"Я"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // Subkeys list sorted without regard to case, Latin names before Cyrillic, whatever order they
  // were created in.
  EXPECT_EQ(SubkeyNames(key_),
            (std::vector<std::wstring>{L"Alpha", L"ALPHA2", L"beta", L"gamma", L"Аист", L"щука", L"Я"}));

  // Values, unlike subkeys, list in creation order. Rewriting "ZETA" with another type and a new
  // spelling keeps its place and its first spelling.
  for (const wchar_t* name : {L"zeta", L"Alpha", L"mid"}) ASSERT_EQ(Set(key_, name, REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key_, L"ZETA", REG_SZ, Sz(L"rewritten")), ERROR_SUCCESS);  // keeps its place
  EXPECT_EQ(ValueNames(key_), (std::vector<std::wstring>{L"zeta", L"Alpha", L"mid"}));

  // RegQueryInfoKeyW counts the subkeys and values and reports the longest subkey name and value
  // name in characters, plus the largest data size in bytes.
  DWORD subKeys = 0, values = 0, maxKey = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, &maxKey, nullptr, &values, &maxName,
                             &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 7u);
  EXPECT_EQ(maxKey, 6u);  // ALPHA2
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 5u);  // Alpha
  EXPECT_EQ(maxData, Sz(L"rewritten").size());
}

TEST_F(RegistryTest, EnumerationReportsNamesAndDataThatDoNotFit) {
  ASSERT_EQ(Set(key_, L"LongName", REG_SZ, Sz(L"data")), ERROR_SUCCESS);
  wchar_t name[8];
  // Eight characters of "LongName" need nine places with the NUL, so a length of 8 is refused.
  DWORD length = 8;  // room for 7 characters and the NUL: one short
  EXPECT_EQ(RegEnumValueW(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = 9;
  wchar_t fits[9];
  BYTE data[4];
  DWORD size = sizeof data;
  DWORD type = 0;
  // The name fits, but Sz(L"data") is ten bytes and the data buffer holds four. The call returns
  // ERROR_MORE_DATA, sets size to the needed 10 and length to the 8 characters written, and still
  // fills the name.
  EXPECT_EQ(RegEnumValueW(key_, 0, fits, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::wstring(fits), L"LongName");
  // Index 1 is past the key's only value.
  EXPECT_EQ(RegEnumValueW(key_, 1, fits, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletingKeysAndTrees) {
  HKEY rules = nullptr, rule = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key_, L"Main\\rules\\Rule 1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &rule, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(rule, L"Path In", REG_SZ, Sz(L"/in")), ERROR_SUCCESS);
  // The rules key is opened in different case from its creation, which gives a second handle to
  // the same key.
  ASSERT_EQ(RegOpenKeyExW(key_, L"main\\RULES", 0, KEY_ALL_ACCESS, &rules), ERROR_SUCCESS);
  ASSERT_EQ(Set(rules, L"count", REG_DWORD, Dword(1)), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(key_, L"Main\\rules"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(key_, L"Main\\rules\\Rule 2"), ERROR_FILE_NOT_FOUND);

  // Emptying a key keeps it; its handles stay usable.
  ASSERT_EQ(RegDeleteTreeW(rules, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(rules).empty());
  EXPECT_TRUE(ValueNames(rules).empty());
  EXPECT_EQ(Set(rules, L"count", REG_DWORD, Dword(0)), ERROR_SUCCESS);
  // A handle to a key deleted meanwhile tells so instead of reading another key.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(rule, L"Path In", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(rule, L"Path In", REG_SZ, Sz(L"/in")), ERROR_KEY_DELETED);

  // Deleting "MAIN" removes "Main" and everything under it. A handle still open on a key inside it
  // then reports ERROR_KEY_DELETED, and a second delete finds nothing.
  ASSERT_EQ(RegDeleteTreeW(key_, L"MAIN"), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(key_).empty());
  EXPECT_EQ(RegQueryValueExW(rules, L"count", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteTreeW(key_, L"Main"), ERROR_FILE_NOT_FOUND);

  HKEY leaf = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key_, L"leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &leaf, nullptr), ERROR_SUCCESS);
  // A key can be deleted while a handle to it is open, and that handle still closes without error.
  EXPECT_EQ(RegDeleteKeyW(key_, L"LEAF"), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
  RegCloseKey(rule);
  RegCloseKey(rules);
}

TEST_F(RegistryTest, BadArgumentsFailWithCodesNeverCrash) {
  HKEY k = nullptr;
  DWORD size = 4;
  BYTE buffer[4];
  // Each call lacks a required pointer or passes a handle that was never opened (null, or a
  // made-up value). Each must return an error code without touching memory: no output handle, no
  // subkey name, no size pointer for a data buffer, null data with a nonzero length, no name
  // buffer, no key name.
  EXPECT_EQ(RegOpenKeyExW(key_, L"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(key_, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(nullptr, L"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), L"x", nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key_, L"x", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(key_, L"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegEnumKeyExW(key_, 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(key_, nullptr), ERROR_INVALID_PARAMETER);

  // A name component of 256 characters is refused. One fewer is accepted.
  std::wstring longComponent(256, L'к');
  EXPECT_EQ(RegCreateKeyExW(key_, longComponent.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  longComponent.pop_back();  // 255 is the longest name allowed
  ASSERT_EQ(RegCreateKeyExW(key_, longComponent.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // A value name of 16384 characters is refused.
  std::wstring longValueName(16384, L'v');
  EXPECT_EQ(Set(key_, longValueName.c_str(), REG_SZ, Sz(L"")), ERROR_INVALID_PARAMETER);
  // A leading backslash or an empty component between two backslashes is a bad path. A trailing
  // backslash is accepted.
  EXPECT_EQ(RegCreateKeyExW(key_, L"\\lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(key_, L"a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_BAD_PATHNAME);
  ASSERT_EQ(RegCreateKeyExW(key_, L"trail\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);  // a second close is caught
}

// A handle carries only the rights it was opened with. KEY_READ may query but not set or delete.
// KEY_SET_VALUE may set but not query.
TEST_F(RegistryTest, HandlesHaveOnlyTheAccessAskedFor) {
  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", 0, KEY_READ, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(Set(readOnly, L"x", REG_DWORD, Dword(1)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(readOnly, L"x"), ERROR_ACCESS_DENIED);
  HKEY writeOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", 0, KEY_SET_VALUE, &writeOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(Set(writeOnly, L"x", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(writeOnly, L"x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(readOnly, L"x", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(readOnly);
  RegCloseKey(writeOnly);
}

TEST(RegistryStoreTest, HivesLiveInTheirOwnFilesChosenByTheEnvironment) {
  std::filesystem::path firstMachine;
  {
    testsupport::TempRoot root;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\TORVAK\\qelmservicemonitor", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // The user hive and the machine hive are separate files under the temp root. The key just
    // created under HKCU is not found under HKLM.
    EXPECT_TRUE(std::filesystem::exists(root.path() / "config/qelmservice/user.db"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservicemonitor", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "registry/machine.db"));
    firstMachine = root.path() / "registry/machine.db";

    // A key opened in this store keeps using it after the environment moves on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    {
      testsupport::TempRoot other;
      // The store path follows the newest TempRoot. The write through k still lands in the first
      // store, since "kept" is not found in the new one, and it is read back through k after the
      // inner root ends.
      EXPECT_EQ(platform::RegistryStorePath(HKEY_LOCAL_MACHINE), (other.path() / "registry/machine.db").string());
      std::string one = Dword(1);
      ASSERT_EQ(RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(one.data()), 4), ERROR_SUCCESS);
      HKEY none = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"kept", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, L"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
}

// Every store is its owner's alone, whether it is made now or was left open
// to others: the user's holds their profiles and the paths of their keys,
// and a readable SQLite file is one another user can lock against its
// writer. Users read the machine store's copy, which is readable by all.
TEST(RegistryStoreTest, EveryStoreIsItsOwnersAloneTheMachineStoresCopyReadableByAll) {
  namespace fs = std::filesystem;
  // Only the permission bits, compared as octal modes.
  auto modeOf = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; };
  // Writes one profile value under HKCU. A failed ASSERT returns from this lambda only.
  auto writeUserValue = [] {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\TORVAK\\qelm\\Profiles\\p", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::string pse = Sz(L"/keys/pse");
    ASSERT_EQ(RegSetValueExW(k, L"PSE", 0, REG_SZ, reinterpret_cast<const BYTE*>(pse.data()),
                             static_cast<DWORD>(pse.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  };
  {
    testsupport::TempRoot root;
    const fs::path config = root.path() / "fresh";
    // XDG_CONFIG_HOME moves the user store into a folder that does not exist yet. The first write
    // must create it and its store folder as 0700 and every file as 0600. The -wal file shows the
    // store runs in SQLite's write-ahead log mode.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    writeUserValue();
    EXPECT_EQ(modeOf(config), 0700u);
    EXPECT_EQ(modeOf(config / "qelmservice"), 0700u);
    for (const auto& entry : fs::directory_iterator(config / "qelmservice"))
      EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    EXPECT_TRUE(fs::exists(config / "qelmservice/user.db-wal"));

    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(modeOf(root.path() / "registry"), 0700u);
    for (const auto& entry : fs::directory_iterator(root.path() / "registry"))
      EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    EXPECT_TRUE(fs::exists(root.path() / "registry/machine.db-wal"));
    // The published copy of the machine store is the one part others may read: its folder is 0755
    // and its file 0644.
    EXPECT_EQ(modeOf(root.path() / "registry-copy"), 0755u);
    EXPECT_EQ(modeOf(root.path() / "registry-copy/machine.db"), 0644u);
  }
  {
    // A machine store an older version left open to every reader.
    testsupport::TempRoot root;
    // An empty file opens as a store. Opening it tightens a 0755 folder and a 0644 file to 0700
    // and 0600.
    root.WriteFile("registry/machine.db", "");
    fs::permissions(root.path() / "registry", fs::perms(0755));
    fs::permissions(root.path() / "registry/machine.db", fs::perms(0644));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(modeOf(root.path() / "registry"), 0700u);
    for (const auto& entry : fs::directory_iterator(root.path() / "registry"))
      EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
  {
    testsupport::TempRoot root;
    const fs::path folder = root.path() / "config/qelmservice";
    // A user store folder and lock file left readable by others are tightened the same way on the
    // next write.
    root.WriteFile("config/qelmservice/user.db", "");
    root.WriteFile("config/qelmservice/user.db.lock", "");
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder / "user.db", fs::perms(0644));
    fs::permissions(folder / "user.db.lock", fs::perms(0644));
    writeUserValue();
    EXPECT_EQ(modeOf(folder), 0700u);
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
}

TEST(RegistryStoreTest, AStoreThatCannotBeCreatedFailsCleanly) {
  testsupport::TempRoot root;
  root.WriteFile("blocker", "not a folder");
  // QELM_ROOT points at a regular file, so no store folder can be made there. The open fails with
  // ERROR_CANTOPEN and leaves the handle null.
  setenv("QELM_ROOT", (root.path() / "blocker").c_str(), 1);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &k), ERROR_CANTOPEN);
  EXPECT_EQ(k, nullptr);

  setenv("QELM_ROOT", root.path().c_str(), 1);
  // 4096 bytes that are not a SQLite database, put where the machine store belongs, give
  // ERROR_REGISTRY_CORRUPT.
  root.WriteFile("registry/machine.db", std::string(4096, 'x'));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
}

TEST(RegistryStoreTest, ARemovedStoreIsCreatedAfreshNotWrittenToTheRemovedFile) {
  testsupport::TempRoot root;
  std::string one = Dword(1);
  ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(one.data()), 4),
            ERROR_SUCCESS);
  // With the whole config folder removed under a live store, the next read finds no value. The
  // next write creates a new store file in place of the removed one.
  std::filesystem::remove_all(root.path() / "config");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"w", 0, REG_DWORD, reinterpret_cast<const BYTE*>(one.data()), 4),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "config/qelmservice/user.db"));
}

TEST(RegistryConcurrencyTest, ThreadsWritingOneKeyLoseNoValue) {
  testsupport::TempRoot root;
  // Four threads each open "shared" and write fifty differently named values through their own
  // handle. All 200 must be present afterwards.
  constexpr int kThreads = 4, kValues = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                ERROR_SUCCESS);
      for (int i = 0; i < kValues; ++i) {
        std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        DWORD v = static_cast<DWORD>(i);
        ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
      }
      RegCloseKey(k);
    });
  }
  for (auto& th : threads) th.join();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
  RegCloseKey(k);
}

// Two processes (the reg tool, run in two shell loops at once) write
// different values of one key into a store that none has created yet.
TEST(RegistryConcurrencyTest, TwoProcessesWritingOneKeyLoseNoValue) {
  testsupport::TempRoot root;
  std::filesystem::path reg = testsupport::BuildDir() / "bin/reg";
  ASSERT_TRUE(std::filesystem::exists(reg)) << reg;
  constexpr int kPerProcess = 30;
  // Each shell loop runs the tool 30 times and names its values with the prefix given as $1. /f
  // keeps an existing-value prompt from stopping a loop. Any failed add ends its loop with exit 1.
  std::string loop = "for i in $(seq 1 " + std::to_string(kPerProcess) + "); do '" + reg.string() +
                     "' add 'HKLM\\SOFTWARE\\Shared' /v \"$1$i\" /t REG_DWORD /d $i /f >/dev/null || exit 1; done\n";
  std::filesystem::path writer = root.WriteFile("writer.sh", loop);
  // Both loops start in the background, and each wait returns its loop's status, so one failed
  // writer makes the whole command fail.
  std::string command = "sh '" + writer.string() + "' a & A=$!; sh '" + writer.string() +
                        "' b & B=$!; wait $A || exit 1; wait $B || exit 1";
  int status = std::system(command.c_str());
  ASSERT_EQ(status, 0);

  HKEY k = nullptr;
  // Opening by a lowercase path confirms the key is found without regard to case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 1; i <= kPerProcess; ++i) {
      std::wstring name = platform::Utf8ToWide(prefix + std::to_string(i));
      DWORD v = 0, size = 4, type = 0;
      ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS)
          << prefix << i;
      EXPECT_EQ(type, REG_DWORD);
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
  RegCloseKey(k);
}

// Another user reads the machine store only through the copy its owner
// publishes after each commit: the copy holds every commit of two writers
// racing, no file of the store opens to the user, and a write through the
// copy is refused.
TEST(RegistryStoreTest, AnotherUserReadsTheCopyPublishedAfterEveryCommit) {
  // setpriv can switch to another user id only when the test runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempRoot root;
  // 0755 on the temp root lets the other user reach the published copy.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::string reg = "'" + (testsupport::BuildDir() / "bin/reg").string() + "'";
  constexpr int kPerProcess = 20;
  const std::string loop = "for i in $(seq 1 " + std::to_string(kPerProcess) + "); do " + reg +
                           " add 'HKLM\\SOFTWARE\\Shared' /v \"$1$i\" /t REG_DWORD /d $i /f >/dev/null || exit 1; done\n";
  const std::filesystem::path writer = root.WriteFile("writer.sh", loop);
  ASSERT_EQ(std::system(("sh '" + writer.string() + "' a & A=$!; sh '" + writer.string() +
                         "' b & B=$!; wait $A || exit 1; wait $B || exit 1")
                            .c_str()),
            0);

  // Runs a command as the uid and gid given here, with no supplementary groups.
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::filesystem::path out = root.path() / "query.out";
  ASSERT_EQ(std::system((asNobody + reg + " query 'HKLM\\SOFTWARE\\Shared' >'" + out.string() + "'").c_str()), 0);
  const std::string listing = testsupport::ReadFileBytes(out);
  std::size_t values = 0;
  // Each listed value is one REG_DWORD line, so the count must be 20 per writer.
  for (std::size_t at = listing.find("REG_DWORD"); at != std::string::npos; at = listing.find("REG_DWORD", at + 1))
    ++values;
  EXPECT_EQ(values, 2u * kPerProcess) << listing;

  for (const char* file : {"registry/machine.db", "registry/machine.db-wal", "registry/machine.db-shm",
                           "registry/machine.db.lock", "registry/machine.db.copy.lock"}) {
    const std::string path = (root.path() / file).string();
    EXPECT_TRUE(std::filesystem::exists(path)) << file;
    // exec 3< tries to open the file for reading. A nonzero status means the other user cannot
    // open it.
    EXPECT_NE(std::system((asNobody + "sh -c 'exec 3<\"$0\"' '" + path + "' 2>/dev/null").c_str()), 0) << file;
  }
  // A write as the other user must fail, since only the copy is open to that user and it cannot be
  // written.
  EXPECT_NE(std::system((asNobody + reg + " add 'HKLM\\SOFTWARE\\Shared' /v x /d y /f >/dev/null 2>&1").c_str()), 0);
}

// SQLite applies whatever valid log it finds beside a store: one of another
// store, put there or left beside a store put back from elsewhere, would
// replace the store's pages. Such a log is refused with 1017, and neither the
// store nor the log changes; the store's own log (every test here that reads
// what another process wrote) is applied.
TEST(RegistryStoreTest, ALogOfAnotherStoreIsRefusedAndChangesNothing) {
  namespace fs = std::filesystem;
  const std::string reg = "'" + (testsupport::BuildDir() / "bin/reg").string() + "'";
  testsupport::TempRoot root;
  const fs::path foreign = root.path() / "foreign.wal";
  {
    testsupport::TempRoot other;
    // This add writes to the other TempRoot's store, whose write-ahead log is then copied aside
    // after it is checked to be nonempty.
    ASSERT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\Other' /v v /d other /f >/dev/null").c_str()), 0);
    ASSERT_GT(fs::file_size(other.path() / "registry/machine.db-wal"), 0u);
    fs::copy_file(other.path() / "registry/machine.db-wal", foreign);
  }
  ASSERT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\Own' /v v /d own /f >/dev/null").c_str()), 0);
  const fs::path store = root.path() / "registry/machine.db";
  // The foreign log replaces this store's own log, and the bytes of both files are kept for the
  // checks below.
  fs::copy_file(foreign, store.string() + "-wal", fs::copy_options::overwrite_existing);
  const std::string storeBefore = testsupport::ReadFileBytes(store);
  const std::string logBefore = testsupport::ReadFileBytes(store.string() + "-wal");

  HKEY key = nullptr;
  // Both an open in this process and an add in another process are refused. The files must be byte
  // for byte as they were.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Own", 0, KEY_READ, &key), ERROR_NOT_REGISTRY_FILE);
  EXPECT_NE(std::system((reg + " add 'HKLM\\SOFTWARE\\Own' /v w /d more /f >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(store), storeBefore);
  EXPECT_EQ(testsupport::ReadFileBytes(store.string() + "-wal"), logBefore);
}

// A power cut right after `reg add` reports success: the copy other users
// read holds the value, since its writes and syncs go through the file
// layer whose forgetting mode plays the cut. (The store's own files are
// SQLite's, synced at every commit, and outside that layer.)
TEST(RegistryStoreTest, TheCopyPublishedBeforeAPowerCutHoldsTheValue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read the copy as another user";
  testsupport::TempRoot root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const std::string reg = "'" + (testsupport::BuildDir() / "bin/reg").string() + "'";
  // The first add runs without the power log, so the store and its copy exist before the add under
  // test.
  ASSERT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\Cut' /v first /d 1 /f >/dev/null").c_str()), 0);
  const std::string log = (root.path() / "power.log").string();
  // QELM_TEST_POWER_LOG is set only for the second add, so only that run's writes and syncs are
  // logged. ForgetUnsynced then drops the writes to the copy that were never synced, and reports
  // any problem it finds.
  setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
  const int added = std::system((reg + " add 'HKLM\\SOFTWARE\\Cut' /v v /d kept /f >/dev/null").c_str());
  unsetenv("QELM_TEST_POWER_LOG");
  ASSERT_EQ(added, 0);
  const testsupport::ForgetResult cut =
      testsupport::ForgetUnsynced(log, {(root.path() / "registry-copy").string()});
  EXPECT_TRUE(cut.problems.empty()) << cut.problems.front();

  const pid_t reader = fork();
  if (reader == 0) {
    HKEY key = nullptr;
    DWORD size = 0;
    // Groups, then gid, then uid are dropped in that order, since after setuid the process can no
    // longer change its groups or gid. The value must be found with the size of Sz(L"kept").
    const bool read = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Cut", 0, KEY_READ, &key) == ERROR_SUCCESS &&
                      RegQueryValueExW(key, L"v", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
                      size == Sz(L"kept").size();
    // _exit ends the child without running the parent's exit handlers or test framework teardown.
    _exit(read ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- one transaction over many calls ---------------------------------------

// What another process (the reg tool) finds: the value's query output, or
// "" when the query fails.
std::string SeenByAnotherProcess(const testsupport::TempRoot& root, const std::string& key, const std::string& value) {
  // Runs a reg query of one value in a separate process. A failed query returns "", so an empty
  // result means the value is not visible to other processes.
  const std::filesystem::path out = root.path() / "seen.out";
  const std::string command = "'" + (testsupport::BuildDir() / "bin/reg").string() + "' query '" + key + "' /v " +
                              value + " >'" + out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return testsupport::ReadFileBytes(out);
}

// A failed ASSERT returns from this helper only, and the calling test keeps running with the
// failure recorded.
void SetDword(HKEY key, const wchar_t* name, DWORD v) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
}

TEST(RegistryTransactionTest, OthersSeeTheWritesWholeOnceCommittedAndNoneWhenAbandoned) {
  testsupport::TempRoot root;
  using Mode = platform::RegistryTransaction::Mode;
  {
    platform::RegistryTransaction transaction(HKEY_LOCAL_MACHINE, Mode::kWrite);
    ASSERT_EQ(transaction.Status(), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    SetDword(k, L"first", 1);
    SetDword(k, L"last", 2);
    // A failing call undoes its own part only.
    EXPECT_EQ(RegDeleteValueW(k, L"missing"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    // Until Commit, another process does not see the writes.
    EXPECT_EQ(SeenByAnotherProcess(root, "HKLM\\SOFTWARE\\T", "first"), "");
    ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
  }
  EXPECT_NE(SeenByAnotherProcess(root, "HKLM\\SOFTWARE\\T", "first").find("0x1"), std::string::npos);
  EXPECT_NE(SeenByAnotherProcess(root, "HKLM\\SOFTWARE\\T", "last").find("0x2"), std::string::npos);

  {
    // A write transaction dropped without Commit undoes its work. The tree deleted inside it is
    // still there afterwards, with "last" still 2.
    platform::RegistryTransaction abandoned(HKEY_LOCAL_MACHINE, Mode::kWrite);
    ASSERT_EQ(abandoned.Status(), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T"), ERROR_SUCCESS);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(k, L"last", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  RegCloseKey(k);
}

TEST(RegistryTransactionTest, AReaderKeepsTheStoreAsItWasWhenItBegan) {
  testsupport::TempRoot root;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  SetDword(k, L"v", 1);
  // Reads v through the handle opened before the snapshot began.
  auto read = [&k] {
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(k, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    return v;
  };
  const std::string add = "'" + (testsupport::BuildDir() / "bin/reg").string() +
                          "' add 'HKLM\\SOFTWARE\\T' /v v /t REG_DWORD /d 2 /f >/dev/null";
  {
    // While the read transaction lives, the change another process commits stays invisible. It
    // shows once the transaction ends.
    platform::RegistryTransaction snapshot(HKEY_LOCAL_MACHINE, platform::RegistryTransaction::Mode::kRead);
    ASSERT_EQ(snapshot.Status(), ERROR_SUCCESS);
    EXPECT_EQ(read(), 1u);
    ASSERT_EQ(std::system(add.c_str()), 0);
    EXPECT_EQ(read(), 1u);
  }
  EXPECT_EQ(read(), 2u);
  RegCloseKey(k);
}

// Enumeration goes on from where the handle's last step ended; a change of
// the store between two steps (here or in another process) makes the next
// index count from the start again, as without a position.
TEST_F(RegistryTest, EnumerationStepsFollowChangesMadeBetweenThem) {
  struct Case {
    const char* what;
    bool values;
    bool otherProcess;
  };
  const std::string reg = (testsupport::BuildDir() / "bin/reg").string();
  for (const Case& c : {Case{"values, changed here", true, false}, Case{"values, changed elsewhere", true, true},
                        Case{"subkeys, changed here", false, false}, Case{"subkeys, changed elsewhere", false, true}}) {
    SCOPED_TRACE(c.what);
    // Empties the key left by the previous case and keeps the key itself.
    ASSERT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
    for (const wchar_t* name : {L"b", L"c", L"d", L"e"}) {
      if (c.values) {
        SetDword(key_, name, 0);
      } else {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
        RegCloseKey(sub);
      }
    }
    // Gives the name at an index, or "#" and the status when the step fails. ERROR_NO_MORE_ITEMS
    // shows as "#259".
    auto at = [&](DWORD index) {
      wchar_t name[16];
      DWORD length = 16;
      LSTATUS st = c.values ? RegEnumValueW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr)
                            : RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      return st == ERROR_SUCCESS ? std::wstring(name, length) : L"#" + std::to_wstring(st);
    };
    EXPECT_EQ(at(0), L"b");
    EXPECT_EQ(at(1), L"c");
    // Values: "b" goes (what follows moves up one). Subkeys: "a" comes,
    // sorting first (what follows moves down one).
    const std::string path = "HKLM\\SOFTWARE\\TORVAK\\qelmservice";
    if (c.otherProcess) {
      const std::string command = "'" + reg + "' " +
                                  (c.values ? "delete '" + path + "' /v b /f" : "add '" + path + "\\a' /f") +
                                  " >/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
    } else if (c.values) {
      ASSERT_EQ(RegDeleteValueW(key_, L"b"), ERROR_SUCCESS);
    } else {
      HKEY sub = nullptr;
      ASSERT_EQ(RegCreateKeyExW(key_, L"a", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
      RegCloseKey(sub);
    }
    // Values: with b deleted, the rest are c, d, e, so index 2 is e and index 3 is past the end.
    // Subkeys: with a added, the list is a, b, c, d, e, so index 2 is c and index 3 is d.
    EXPECT_EQ(at(2), c.values ? L"e" : L"c");
    EXPECT_EQ(at(3), c.values ? L"#259" : L"d");
  }
}

// A step asked again at the same index (after 234 for a short buffer) gives
// the same entry, and a long listing keeps its order to the end.
TEST_F(RegistryTest, AStepAskedAgainGivesTheSameEntryAndLongListingsKeepTheirOrder) {
  constexpr DWORD kValues = 3000;
  // Names run from v3000 down to v1 with data 0 up to 2999. Listing in creation order differs from
  // listing by name.
  for (DWORD i = 0; i < kValues; ++i) SetDword(key_, (L"v" + std::to_wstring(kValues - i)).c_str(), i);
  for (DWORD i = 0; i < kValues; ++i) {
    wchar_t name[16];
    DWORD length = 16, type = 0, v = 0, size = 2;
    // A two-byte data buffer is short, so the step fails with ERROR_MORE_DATA. length and size are
    // in/out and are reset before the same index is asked again.
    ASSERT_EQ(RegEnumValueW(key_, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_MORE_DATA);
    length = 16;
    size = 4;
    ASSERT_EQ(RegEnumValueW(key_, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    ASSERT_EQ(std::wstring(name, length), L"v" + std::to_wstring(kValues - i));
    ASSERT_EQ(v, i);
  }
  wchar_t name[16];
  DWORD length = 16;
  // Index 3000 is one past the last value.
  EXPECT_EQ(RegEnumValueW(key_, kValues, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

}  // namespace
