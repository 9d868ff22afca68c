#pragma once
// The files in the service's claim-record folder, and the records they
// hold, for tests that count what a claim leaves behind.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "service/core/claim_records.h"
#include "tests/support/wide_text.h"

namespace testsupport {

inline std::vector<std::filesystem::path> ClaimRecords() {
  std::vector<std::filesystem::path> records;
  const CString folder = ClaimRecordFolder();
  if (folder.IsEmpty()) return records;
  for (const auto& entry : std::filesystem::directory_iterator(Utf8(folder))) records.push_back(entry.path());
  return records;
}

// The claims recorded in that folder whose records are not over: one for
// each file of a single record, and for a file that a group's records
// share ("QCG1", then checked entries: length, the entry's number, its
// kind, ..., a checksum), each entry with a header ('H') and no end ('G').
inline std::size_t LiveClaimRecords() {
  std::size_t live = 0;
  for (const std::filesystem::path& path : ClaimRecords()) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.compare(0, 4, "QCG1") != 0) {
      ++live;
      continue;
    }
    std::set<std::uint32_t> headed, over;
    for (std::size_t at = 4; at + 4 <= bytes.size();) {
      std::uint32_t length = 0, entry = 0;
      std::memcpy(&length, bytes.data() + at, sizeof length);
      if (length < 5 || at + 4 + length + 4 > bytes.size()) break;
      std::memcpy(&entry, bytes.data() + at + 4, sizeof entry);
      const char kind = bytes[at + 8];
      if (kind == 'H') headed.insert(entry);
      if (kind == 'G') over.insert(entry);
      at += 4 + length + 4;
    }
    for (const std::uint32_t entry : headed) live += over.contains(entry) ? 0 : 1;
  }
  return live;
}

}  // namespace testsupport
