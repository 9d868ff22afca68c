// The 128-bit block cipher Кузнечик (GOST R 34.12-2015) and its counter mode
// with key meshing (CTR-ACPKM), as the library's own code: the content
// encryption of an envelope runs through it rather than through the engine's
// block function, which costs more per byte. Plain C++, no OpenSSL: the
// engine's cipher object keeps the key transport and the parameters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelm::kuznyechik {

constexpr size_t kBlockSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kCtrIvSize = kBlockSize / 2;

// The ten round keys of one key, as 64-bit halves in memory order.
class BlockCipher {
 public:
  // key: kKeySize bytes, in the order the standard writes them.
  explicit BlockCipher(const uint8_t* key) { SetKey(key); }
  void SetKey(const uint8_t* key);
  // Encrypts `count` blocks from `in` to `out` (the same or apart, not
  // overlapping otherwise).
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const;

 private:
  uint64_t roundKeys_[10][2] = {};
};

// Counter mode with the key renewed after every `section` bytes (0: never).
// The counter starts as the IV followed by zeros and counts on across
// sections; the key of a new section is the old key's encryption of the
// fixed meshing constant. Bytes may be fed in pieces of any size: the output
// is the same as for the whole at once.
class CtrAcpkm {
 public:
  // key: kKeySize bytes; iv: kCtrIvSize bytes; section: a multiple of
  // kBlockSize, or 0.
  CtrAcpkm(const uint8_t* key, const uint8_t* iv, size_t section);
  // out = in XOR the key stream; out may be in.
  void Process(const uint8_t* in, uint8_t* out, size_t n);

 private:
  void NextBlocks();  // fills stream_ with the next gamma blocks
  void MeshKey();

  BlockCipher cipher_;
  uint8_t key_[kKeySize];
  uint8_t counter_[kBlockSize];
  size_t section_;
  size_t sectionUsed_ = 0;  // bytes of gamma made in this section
  static constexpr size_t kBatch = 8;  // blocks of gamma made at a time
  uint8_t stream_[kBatch * kBlockSize];
  size_t streamAt_ = sizeof stream_;  // next unused gamma byte
  size_t streamEnd_ = sizeof stream_;
};

}  // namespace qelm::kuznyechik
