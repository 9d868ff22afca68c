// Feeds arbitrary bytes to the archive reading of UNAR and UNPK as a ZIP
// file: minizip's walk of the central directory, every entry's header and
// whole name (GetCurrentEntry), and its data read by its declared sizes
// (UnzipReader). Nothing may crash, leak or read out of bounds; an entry may
// never give more bytes than it declares, and one that closes whole gave
// exactly those.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_scratch.h"
#include "service/operations/unzip_reader.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// The entries looked at in one input, and the bytes read of each: an input
// of a few kilobytes can declare gigabytes.
constexpr ZPOS64_T kEntriesAtMost = 64;
constexpr ZPOS64_T kBytesAtMost = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path archive = fuzz::WriteInput("input.zip", data, size);
  UnzipReader zip(archive.c_str());
  if (zip.get() == nullptr) return 0;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) return 0;
  static const auto buffer = std::make_unique<std::uint8_t[]>(kArchiveChunkSize);
  for (ZPOS64_T i = 0; i < global.number_entry && i < kEntriesAtMost; ++i) {
    if (i > 0 && unzGoToNextFile(zip.get()) != UNZ_OK) break;
    ZipEntryHeader header;
    if (GetCurrentEntry(zip.get(), header) != UNZ_OK) break;
    Check(header.name.size() == header.info.size_filename);
    if (!zip.OpenEntry(header)) continue;
    ZPOS64_T total = 0;
    int got = 0;
    while (total < kBytesAtMost && (got = zip.Read(buffer.get(), kArchiveChunkSize)) > 0) {
      total += static_cast<ZPOS64_T>(got);
      Check(total <= header.info.uncompressed_size);
    }
    if (zip.CloseEntry() == UNZ_OK) Check(total == header.info.uncompressed_size);
  }
  return 0;
}
