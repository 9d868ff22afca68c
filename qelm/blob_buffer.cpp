#include "qelm/blob_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qelm {
namespace {

// The most a single read asks for: the sources' reads take an int.
constexpr size_t kMostRead = size_t{1} << 24;

unsigned char* Allocate(size_t size) {
  auto* data = static_cast<unsigned char*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

}  // namespace

BlobBuffer::BlobBuffer(uint64_t expected) {
  if (expected >= SIZE_MAX) throw std::length_error("blob too large");
  capacity_ = static_cast<size_t>(expected) + 1;
  data_ = Allocate(capacity_);
}

BlobBuffer::~BlobBuffer() { Drop(); }

void BlobBuffer::Drop() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, length_);
  std::free(data_);
  data_ = nullptr;
  length_ = capacity_ = 0;
}

// Only for a message that holds more than it said: a new buffer, the old one
// wiped, so that no copy of the content is left behind unwiped (realloc
// would free it as it is).
void BlobBuffer::Grow() {
  const size_t grown = capacity_ + std::max<size_t>(capacity_ / 2, 1 << 16);
  unsigned char* bigger = Allocate(grown);
  std::memcpy(bigger, data_, length_);
  OPENSSL_cleanse(data_, length_);
  std::free(data_);
  data_ = bigger;
  capacity_ = grown;
}

bool BlobBuffer::ReadAll(BIO* in, ContentDigests* digests) {
  for (;;) {
    if (length_ == capacity_) Grow();
    const size_t room = std::min(capacity_ - length_, kMostRead);
    const int n = BIO_read(in, data_ + length_, static_cast<int>(room));
    if (n < 0) return false;
    if (n == 0) return true;
    if (digests != nullptr && !digests->Update(data_ + length_, static_cast<size_t>(n))) return false;
    length_ += static_cast<size_t>(n);
  }
}

uint32_t BlobBuffer::HandOver(Context& context, DataBlob* blob) {
  *blob = {};
  if (length_ > 0xFFFFFFFFu) return Fail(&context, ORLAX_E_FILE_TOO_LARGE, "результат больше 4 ГБ");
  if (length_ == 0) {
    Drop();
    return 0;
  }
  blob->data = data_;
  blob->length = static_cast<uint32_t>(length_);
  data_ = nullptr;
  length_ = capacity_ = 0;
  return 0;
}

}  // namespace qelm
