// The apply step of `reg import`: arbitrary bytes read as a .reg file and
// applied, as the tool applies them, to a private registry store. Besides
// crashes and sanitizer reports, it checks the import's promise: a file that
// turns out malformed part way, or that the store refuses, leaves the store
// as it was (a marker value written beforehand, and no key of the file).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "platform/registry.h"
#include "platform/tools/reg_file.h"
#include "platform/tools/reg_import.h"

namespace {

const wchar_t kMarkerKey[] = L"SOFTWARE\\FuzzMarker";

// Empties both stores between inputs, so that each input starts alike.
void EmptyStores() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = 256;
      if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    for (const std::wstring& n : names) RegDeleteTreeW(root, n.c_str());
  }
}

bool MarkerAndNothingElse() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0, size = sizeof value, type = 0;
  const bool marker = RegQueryValueExW(key, L"v", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD && value == 42;
  RegCloseKey(key);
  wchar_t name[256];
  DWORD length = 256;
  // The marker's own key is the only one in HKLM; HKCU is empty.
  const bool otherMachineKey = RegEnumKeyExW(HKEY_LOCAL_MACHINE, 1, name, &length, nullptr, nullptr, nullptr,
                                             nullptr) == ERROR_SUCCESS;
  length = 256;
  const bool userKey =
      RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  length = 256;
  HKEY software = nullptr;
  bool otherSoftwareKey = true;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &software) == ERROR_SUCCESS) {
    otherSoftwareKey =
        RegEnumKeyExW(software, 1, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(software);
  }
  return marker && !otherMachineKey && !otherSoftwareKey && !userKey;
}

void WriteMarker() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMarkerKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    std::abort();
  const DWORD value = 42;
  RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Scratch();
  EmptyStores();
  WriteMarker();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  regtool::RegFileReader reader(in);
  bool committed = false;
  {
    regtool::RegImporter importer;
    regtool::RegSection section;
    regtool::RegValue value;
    try {
      for (bool more = true; more;) {
        switch (reader.Next(section, value)) {
          case regtool::RegFileReader::Item::kSection: importer.Section(section); break;
          case regtool::RegFileReader::Item::kValue: importer.Value(value); break;
          case regtool::RegFileReader::Item::kEnd:
            // Two stores commit one after the other: once the first may
            // have, the promise no longer holds for the file as a whole.
            committed = true;
            importer.Commit();
            more = false;
            break;
          default: more = false; break;
        }
      }
    } catch (const regtool::ImportFailure&) {
    }
  }
  // An import that did not commit wrote nothing: the marker stands alone.
  if (!committed && !MarkerAndNothingElse()) std::abort();
  return 0;
}
