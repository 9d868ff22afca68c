#pragma once
// What the tests of the archive operations share beyond the one-rule
// fixture: zip archives patched by hand and the outside archivers run on a
// test's own folder.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/service_runner.h"

namespace fileops {

inline std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
inline void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void AppendLe(std::string& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// How a hand-made archive declares its entries.
enum class Zip64Fields {
  kNone,              // plain 32-bit fields
  kSizes,             // both sizes in each entry's ZIP64 field (as Python writes entries past 2 GiB)
  kSizesAndOffsets,   // and the local header's offset (as for entries past 4 GiB into an archive)
};

// A stored archive of (name, data) entries, made byte by byte: names of any
// length, and the ZIP64 fields of archives too large to make in a test.
// Where a field is in the ZIP64 field, both the local and the central
// header say 0xFFFFFFFF.
inline std::string StoredArchive(const std::vector<std::pair<std::string, std::string>>& entries,
                                 Zip64Fields zip64 = Zip64Fields::kNone) {
  const bool sizes = zip64 != Zip64Fields::kNone, offsets = zip64 == Zip64Fields::kSizesAndOffsets;
  std::string local, central;
  for (const auto& [name, data] : entries) {
    const std::uint64_t offset = local.size();
    const auto crc = static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::uint64_t size = sizes ? 0xFFFFFFFFu : data.size();
    std::string localExtra, centralExtra;
    if (sizes) {
      localExtra = centralExtra = std::string("\1\0", 2);
      AppendLe(localExtra, 16, 2);
      AppendLe(localExtra, data.size(), 8);
      AppendLe(localExtra, data.size(), 8);
      AppendLe(centralExtra, offsets ? 24 : 16, 2);
      AppendLe(centralExtra, data.size(), 8);
      AppendLe(centralExtra, data.size(), 8);
      if (offsets) AppendLe(centralExtra, offset, 8);
    }
    local += std::string("PK\3\4", 4);
    AppendLe(local, sizes ? 45 : 10, 2);  // version needed
    AppendLe(local, 0, 2);                // flags
    AppendLe(local, 0, 2);                // stored
    AppendLe(local, 0x00210000, 4);       // 1 January 1980
    AppendLe(local, crc, 4);
    AppendLe(local, size, 4);
    AppendLe(local, size, 4);
    AppendLe(local, name.size(), 2);
    AppendLe(local, localExtra.size(), 2);
    local += name + localExtra + data;
    central += std::string("PK\1\2", 4);
    AppendLe(central, 0x031E, 2);  // made by: Unix
    AppendLe(central, sizes ? 45 : 10, 2);
    AppendLe(central, 0, 2);
    AppendLe(central, 0, 2);
    AppendLe(central, 0x00210000, 4);
    AppendLe(central, crc, 4);
    AppendLe(central, size, 4);
    AppendLe(central, size, 4);
    AppendLe(central, name.size(), 2);
    AppendLe(central, centralExtra.size(), 2);
    AppendLe(central, 0, 6);  // comment length, disk, internal attributes
    AppendLe(central, 0, 4);  // external attributes
    AppendLe(central, offsets ? 0xFFFFFFFFu : offset, 4);
    central += name + centralExtra;
  }
  std::string zip = local + central;
  zip += std::string("PK\5\6", 4);
  AppendLe(zip, 0, 4);  // disks
  AppendLe(zip, entries.size(), 2);
  AppendLe(zip, entries.size(), 2);
  AppendLe(zip, central.size(), 4);
  AppendLe(zip, local.size(), 4);
  AppendLe(zip, 0, 2);
  return zip;
}

// Sets the uncompressed size (or, with crc, the CRC) that the local and the
// central header of every entry declare.
inline void ForgeZipField(std::string& zip, bool crc, std::uint32_t value) {
  for (std::size_t at = 0; (at = zip.find("PK\3\4", at)) != std::string::npos; at += 4)
    PutLe32(zip, at + (crc ? 14 : 22), value);
  for (std::size_t at = 0; (at = zip.find("PK\1\2", at)) != std::string::npos; at += 4)
    PutLe32(zip, at + (crc ? 16 : 24), value);
}

// Runs zip, unzip or gzip in a folder (through sh only to change folder;
// every argument is quoted).
inline testsupport::ProgramResult Tool(const std::filesystem::path& folder, const std::vector<std::string>& command) {
  std::string line = "cd '" + folder.string() + "' &&";
  for (const std::string& part : command) line += " '" + part + "'";
  return testsupport::RunProgram("/bin/sh", {"-c", line});
}

// Runs a Python program with its arguments in a folder (archives as
// Python's zipfile writes them).
inline testsupport::ProgramResult Python(const std::filesystem::path& folder, const std::string& program,
                                         const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command{"python3", "-c", program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return Tool(folder, command);
}

}  // namespace fileops
