// The service's loading of its configuration from the registry
// (LoadConfiguration): arbitrary bytes read as a .reg file, whose keys below
// the service's base key are written into a private machine store, then
// profile "P" loaded. "LogPath" is set to a folder of the scratch area, so
// that the load's records go there. Whatever the values (types, sizes,
// counts, texts), the load must end with a code, without reading outside
// what it read or leaking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "platform/registry.h"
#include "platform/tools/reg_file.h"
#include "platform/utf16.h"
#include "service/core/config_store.h"

namespace {

const std::wstring kBase = L"SOFTWARE\\TORVAK\\qelmservice";

// Writes the values of a section below the base key; other keys and
// deletions are passed over.
void Apply(const regtool::RegSection& section) {
  regtool::KeyPath path;
  if (section.remove || !regtool::ParseKeyPath(section.key, path) || path.root != HKEY_LOCAL_MACHINE ||
      path.subKey.compare(0, kBase.size(), kBase) != 0)
    return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(path.root, path.subKey.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  for (const regtool::RegValue& value : section.values) {
    if (!value.remove)
      RegSetValueExW(key, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                     static_cast<DWORD>(value.data.size()));
  }
  RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path journal = fuzz::Scratch() / "journal";
  std::wstring text;
  if (!regtool::DecodeRegFile(std::string(reinterpret_cast<const char*>(data), size), text)) return 0;
  std::vector<regtool::RegSection> sections;
  std::wstring error;
  if (!regtool::ParseRegFile(text, sections, error)) return 0;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBase.c_str());
  for (const regtool::RegSection& section : sections) Apply(section);
  HKEY base = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &base,
                      nullptr) == ERROR_SUCCESS) {
    const std::string folder = platform::WideToUtf16Le(journal.wstring() + L'\0');
    RegSetValueExW(base, L"LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.data()),
                   static_cast<DWORD>(folder.size()));
    RegCloseKey(base);
  }
  ServiceConfiguration config;
  LoadConfiguration(L"P", config);
  std::error_code ec;
  std::filesystem::remove_all(journal, ec);
  return 0;
}
