#pragma once
// The files in the service's claim-record folder, for tests that count what
// a claim leaves behind.

#include <filesystem>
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

}  // namespace testsupport
