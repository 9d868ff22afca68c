/*
 * Maps a page-aligned file span privately so the view can start at any offset, and unmaps that
 * span on destruction.
 */
#include "platform/stream_view.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/errors.h"

namespace platform {

StreamView::StreamView(std::FILE* file, std::uint64_t offset, std::size_t length) {
  if (length == 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  // mmap needs a page-aligned file offset: with 4096-byte pages, offset 5000 rounds down to start
  // 4096, and data_ begins 904 bytes into the mapping.
  const std::uint64_t start = offset - offset % static_cast<std::uint64_t>(page > 0 ? page : 4096);
  const std::size_t span = length + static_cast<std::size_t>(offset - start);
  void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE, fileno(file), static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    SetLastErrorFromErrno();
    return;
  }
  base_ = base;
  span_ = span;
  data_ = static_cast<std::uint8_t*>(base) + (offset - start);
  length_ = length;
}

StreamView::~StreamView() {
  if (base_ != nullptr) munmap(base_, span_);
}

}  // namespace platform
