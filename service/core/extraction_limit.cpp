/*
 * Bounds what an extraction may write: the archive's size times kDeflateMaxRatio, lowered to all
 * but a twentieth of the free space where the output goes; Write adds each chunk and tells whether
 * the total still fits.
 */
#include "service/core/extraction_limit.h"

#include <limits>

#include "platform/process.h"

namespace {

constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();

ULONGLONG RatioBound(ULONGLONG archiveSize) {
  // Saturates at kMax rather than wrapping when the product would overflow.
  return archiveSize > kMax / kDeflateMaxRatio ? kMax : archiveSize * kDeflateMaxRatio;
}

CString ParentFolderOf(const CString& path) {
  int slash = path.ReverseFind(L'/');
  if (slash < 0) return CString(L".");
  return slash == 0 ? CString(L"/") : path.Left(slash);
}

}  // namespace

ExtractionLimit::ExtractionLimit(ULONGLONG archiveSize, const CString& outputPath, bool isFolder)
    : limit_(RatioBound(archiveSize)) {
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(isFolder ? outputPath : ParentFolderOf(outputPath), &available, nullptr, nullptr)) {
    // For example, 2000 bytes free gives room 1900.
    const ULONGLONG room = available.QuadPart - available.QuadPart / 20;
    if (room < limit_) limit_ = room;
  }
}

bool ExtractionLimit::Write(ULONGLONG bytes) {
  // A saturating sum, so a huge chunk stays over the limit instead of wrapping to a small total.
  written_ = bytes > kMax - written_ ? kMax : written_ + bytes;
  return written_ <= limit_;
}
