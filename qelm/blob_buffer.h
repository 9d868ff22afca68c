#pragma once
// A block form's output gathered in one buffer of malloc's, sized once from
// what the message says it holds, and handed over whole as the caller's blob
// (ORLAX_FreeMem frees it): nothing is copied out of it. A buffer dropped
// instead (a failed decryption, a signature that did not verify) is wiped
// before it is freed, as what it holds may be a decrypted content.

#include <cstddef>
#include <cstdint>

#include "qelm/cms_common.h"

namespace qelm {

class BlobBuffer {
 public:
  // Room for expected bytes and one more, so that the read that finds the
  // end needs no growth.
  explicit BlobBuffer(uint64_t expected);
  ~BlobBuffer();
  BlobBuffer(const BlobBuffer&) = delete;
  BlobBuffer& operator=(const BlobBuffer&) = delete;

  // Reads in to its end straight into the buffer, each piece added to
  // digests when given; false when in fails (the sources here never ask to
  // retry).
  bool ReadAll(BIO* in, ContentDigests* digests);
  // The bytes become *blob (FILE_TOO_LARGE above 4 GiB); the buffer is left
  // empty.
  uint32_t HandOver(Context& context, DataBlob* blob);

 private:
  void Grow();
  void Drop();
  unsigned char* data_ = nullptr;
  size_t length_ = 0, capacity_ = 0;
};

}  // namespace qelm
