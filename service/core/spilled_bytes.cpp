#include "service/core/spilled_bytes.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"

SpilledBytes::SpilledBytes(std::size_t residentLimit, std::size_t cachedPages)
    : residentLimit_(residentLimit), cachedPages_(std::max<std::size_t>(cachedPages, 1)) {}

void SpilledBytes::Reserve(std::size_t bytes) {
  if (!file_) resident_.reserve(std::min(bytes, residentLimit_));
}

void SpilledBytes::Read(std::uint64_t at, void* to, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  if (!file_) {
    const std::uint64_t held = resident_.size();
    const std::size_t copied = at >= held ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, held - at));
    if (copied > 0) std::memcpy(out, resident_.data() + at, copied);
    std::memset(out + copied, 0, size - copied);
    return;
  }
  while (size > 0) {
    const std::size_t offset = static_cast<std::size_t>(at % kPageSize);
    const std::size_t piece = std::min(size, kPageSize - offset);
    const Page& page = Load(at / kPageSize);
    std::memcpy(out, page.bytes.get() + offset, piece);
    out += piece;
    at += piece;
    size -= piece;
  }
}

void SpilledBytes::Write(std::uint64_t at, const void* from, std::size_t size) {
  if (size == 0) return;
  const auto* in = static_cast<const unsigned char*>(from);
  const std::uint64_t end = at + size;
  if (!file_ && (end <= residentLimit_ || !mayUseFile_ || !Spill())) {
    if (resident_.size() < end) resident_.resize(static_cast<std::size_t>(end));
    std::memcpy(resident_.data() + at, in, size);
    size_ = std::max(size_, end);
    return;
  }
  while (size > 0) {
    const std::size_t offset = static_cast<std::size_t>(at % kPageSize);
    const std::size_t piece = std::min(size, kPageSize - offset);
    Page& page = Load(at / kPageSize);
    std::memcpy(page.bytes.get() + offset, in, piece);
    page.dirty = true;
    in += piece;
    at += piece;
    size -= piece;
  }
  size_ = std::max(size_, end);
}

bool SpilledBytes::Spill() {
  std::FILE* file = platform::CreateTemporaryFileStream();
  if (file == nullptr) {
    mayUseFile_ = false;
    return false;
  }
  // Whole pages are read and written at a time: no buffer of the stream's
  // own beside the cache.
  std::setvbuf(file, nullptr, _IONBF, 0);
  if (!resident_.empty() && platform::WriteStreamAt(file, resident_.data(), resident_.size(), 0) !=
                                static_cast<long long>(resident_.size())) {
    // Kept in memory, as a store without a file keeps it.
    std::fclose(file);
    mayUseFile_ = false;
    return false;
  }
  file_.reset(file);
  std::vector<unsigned char>().swap(resident_);
  cache_.resize(cachedPages_);
  return true;
}

SpilledBytes::Page& SpilledBytes::Load(std::uint64_t number) {
  Page& page = cache_[number % cachedPages_];
  if (page.number == number) return page;
  if (page.number != kNoPage && page.dirty) WriteBack(page);
  if (!page.bytes) page.bytes = std::make_unique<unsigned char[]>(kPageSize);
  page.number = number;
  page.dirty = false;
  if (const auto kept = kept_.find(number); kept != kept_.end()) {
    // Back into the cache; it goes to the file again when it leaves.
    page.bytes = std::move(kept->second);
    page.dirty = true;
    kept_.erase(kept);
    return page;
  }
  // A page past the end reads short: the rest is zeros, as never written.
  // A read that fails gives zeros and leaves its error for the owner; the
  // pages read after it are read as they are (what a failed publishing
  // takes back is found in them).
  const long long got = platform::FailPoint("spilled-page-read") != 0
                            ? -1
                            : platform::ReadStreamAt(file_.get(), page.bytes.get(), kPageSize, number * kPageSize);
  if (got < 0 && error_ == 0) error_ = ERROR_READ_FAULT;
  const std::size_t read = got < 0 ? 0 : static_cast<std::size_t>(got);
  std::memset(page.bytes.get() + read, 0, kPageSize - read);
  return page;
}

void SpilledBytes::WriteBack(Page& page) {
  page.dirty = false;
  if (platform::FailPoint("spilled-page-write") == 0 &&
      platform::WriteStreamAt(file_.get(), page.bytes.get(), kPageSize, page.number * kPageSize) ==
          static_cast<long long>(kPageSize))
    return;
  // The file takes no more (its disk full, say): the page stays in memory,
  // whole, as it would have without the file.
  kept_[page.number] = std::move(page.bytes);
}
