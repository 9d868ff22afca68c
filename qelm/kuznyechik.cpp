/*
 * Implements the Кузнечик block cipher and its counter mode with key meshing. A shared table set,
 * built once on first use, merges the byte substitution with the linear layer, so each L∘S in both
 * the key schedule and the rounds is sixteen look-ups XORed together. BlockCipher's ten round keys
 * come from SetKey's Feistel steps and drive EncryptGroup. CtrAcpkm encrypts successive counter
 * blocks into a batch of gamma that Process XORs into the data, and NextBlocks renews the key
 * through MeshKey each time a full section of gamma has been used.
 */
#include "qelm/kuznyechik.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace qelm::kuznyechik {
namespace {

// The nonlinear bijection π.
constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182};

// Coefficients of the linear function ℓ, for the bytes in memory order.
constexpr uint8_t kEll[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    // Shift-and-add: each set bit of b adds the current a, and a is doubled on every pass.
    if (b & 1) product ^= a;
    // Doubling reduces by the modulus: x^8 is replaced by x^7 + x^6 + x + 1, hence 0xC3. For
    // example, Multiply(0x80, 2) gives 0xC3.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
    b >>= 1;
  }
  return product;
}

// The linear transformation L (sixteen steps of R) on a block in memory order.
void Linear(uint8_t block[kBlockSize]) {
  // Each step is one R: the weighted sum of all bytes becomes byte 0, and the others move up one
  // place, dropping the old byte 15.
  for (int step = 0; step < 16; ++step) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) sum ^= Multiply(block[i], kEll[i]);
    // The ranges overlap, which memcpy does not allow and memmove does.
    std::memmove(block + 1, block, kBlockSize - 1);
    block[0] = sum;
  }
}

using Words = std::array<uint64_t, 2>;

Words ToWords(const uint8_t* bytes) {
  Words w;
  std::memcpy(w.data(), bytes, kBlockSize);
  return w;
}

void FromWords(const Words& w, uint8_t* bytes) { std::memcpy(bytes, w.data(), kBlockSize); }

// Byte `i` (memory order) of a block held as two words read from memory.
template <size_t i>
inline size_t ByteOf(const Words& w) {
  // Picks the byte that memcpy placed at offset i, on either byte order. On a little-endian
  // machine, byte 9 is bits 8..15 of word 1.
  constexpr unsigned shift = std::endian::native == std::endian::little ? 8 * (i % 8) : 56 - 8 * (i % 8);
  return static_cast<size_t>((w[i / 8] >> shift) & 0xFF);
}

// L∘S as one table per byte position: the image of π(v) in position i under
// L, so that a round is sixteen look-ups and their sum.
struct Tables {
  uint64_t ls[kBlockSize][256][2];
  Words constants[32];  // the constants of the key schedule, C1..C32

  // The slow Linear runs 4096 times, once. Because L is linear over XOR, L(S(x)) is then the XOR
  // of one entry per byte of x.
  Tables() {
    for (size_t i = 0; i < kBlockSize; ++i) {
      for (size_t v = 0; v < 256; ++v) {
        uint8_t block[kBlockSize] = {};
        block[i] = kPi[v];
        Linear(block);
        std::memcpy(ls[i][v], block, kBlockSize);
      }
    }
    for (size_t k = 0; k < 32; ++k) {
      uint8_t block[kBlockSize] = {};
      // Constant k+1 is L of a block whose last byte in memory is k+1, so constants[0] comes from
      // a final byte of 1.
      block[kBlockSize - 1] = static_cast<uint8_t>(k + 1);
      Linear(block);
      constants[k] = ToWords(block);
    }
  }
};

const Tables& TheTables() {
  // Built on the first call; C++ runs this initialisation once, even for concurrent first callers.
  static const Tables tables;
  return tables;
}

template <size_t i>
inline void AddEntry(const Tables& t, const Words& x, Words& y) {
  const uint64_t* e = t.ls[i][ByteOf<i>(x)];
  y[0] ^= e[0];
  y[1] ^= e[1];
}

template <size_t... i>
inline Words LinearOfSubstituted(const Tables& t, const Words& x, std::index_sequence<i...>) {
  Words y{0, 0};
  (AddEntry<i>(t, x, y), ...);
  return y;
}

// L(S(x)).
inline Words LS(const Tables& t, const Words& x) {
  return LinearOfSubstituted(t, x, std::make_index_sequence<kBlockSize>());
}

// Encrypts N blocks side by side: their rounds are independent, so the
// processor overlaps their look-ups.
template <size_t N>
inline void EncryptGroup(const Tables& t, const uint64_t (&keys)[10][2], const uint8_t* in, uint8_t* out) {
  Words x[N];
  for (size_t b = 0; b < N; ++b) x[b] = ToWords(in + b * kBlockSize);
  // Nine rounds of key addition followed by L∘S, then a tenth key added alone, so keys 0..9 are
  // each used once.
  for (size_t r = 0; r < 9; ++r) {
    for (size_t b = 0; b < N; ++b) {
      x[b][0] ^= keys[r][0];
      x[b][1] ^= keys[r][1];
      x[b] = LS(t, x[b]);
    }
  }
  for (size_t b = 0; b < N; ++b) {
    x[b][0] ^= keys[9][0];
    x[b][1] ^= keys[9][1];
    FromWords(x[b], out + b * kBlockSize);
  }
}

// The mesh constant D: the bytes 0x80 .. 0x9F.
constexpr std::array<uint8_t, kKeySize> MeshConstant() {
  std::array<uint8_t, kKeySize> d{};
  for (size_t i = 0; i < kKeySize; ++i) d[i] = static_cast<uint8_t>(0x80 + i);
  return d;
}

}  // namespace

void BlockCipher::SetKey(const uint8_t* key) {
  const Tables& t = TheTables();
  // The first 16 key bytes become round key 0 and the next 16 become round key 1.
  Words a = ToWords(key), b = ToWords(key + kBlockSize);
  FromWords(a, reinterpret_cast<uint8_t*>(roundKeys_[0]));
  FromWords(b, reinterpret_cast<uint8_t*>(roundKeys_[1]));
  // Each pair of round keys is the last pair after eight Feistel steps.
  for (size_t pair = 1; pair < 5; ++pair) {
    for (size_t step = 0; step < 8; ++step) {
      // Pair p takes constants 8(p-1) to 8(p-1)+7, so the four pairs use all 32.
      const Words& c = t.constants[8 * (pair - 1) + step];
      Words f = LS(t, Words{a[0] ^ c[0], a[1] ^ c[1]});
      Words next{f[0] ^ b[0], f[1] ^ b[1]};
      b = a;
      a = next;
    }
    FromWords(a, reinterpret_cast<uint8_t*>(roundKeys_[2 * pair]));
    FromWords(b, reinterpret_cast<uint8_t*>(roundKeys_[2 * pair + 1]));
  }
}

void BlockCipher::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) const {
  const Tables& t = TheTables();
  // Blocks go four at a time while four remain, then singly: a count of 7 makes one group of four
  // and three single blocks.
  for (; count >= 4; count -= 4, in += 4 * kBlockSize, out += 4 * kBlockSize) EncryptGroup<4>(t, roundKeys_, in, out);
  for (; count > 0; --count, in += kBlockSize, out += kBlockSize) EncryptGroup<1>(t, roundKeys_, in, out);
}

CtrAcpkm::CtrAcpkm(const uint8_t* key, const uint8_t* iv, size_t section) : cipher_(key), section_(section) {
  std::memcpy(key_, key, kKeySize);
  std::memcpy(counter_, iv, kCtrIvSize);
  std::memset(counter_ + kCtrIvSize, 0, kBlockSize - kCtrIvSize);
}

void CtrAcpkm::MeshKey() {
  static constexpr std::array<uint8_t, kKeySize> kMesh = MeshConstant();
  // The 32-byte constant is two blocks, and their encryption under the current key becomes the new
  // key.
  cipher_.EncryptBlocks(kMesh.data(), key_, kKeySize / kBlockSize);
  cipher_.SetKey(key_);
  sectionUsed_ = 0;
}

void CtrAcpkm::NextBlocks() {
  // Meshing waits until more gamma is needed, so input that ends exactly at a section boundary
  // does not change the key.
  if (section_ != 0 && sectionUsed_ == section_) MeshKey();
  size_t blocks = kBatch;
  // A batch never crosses a section. With a section of 4096 bytes (256 blocks), eight-block
  // batches fit 32 times, and the last one ends at the boundary.
  if (section_ != 0) blocks = std::min(blocks, (section_ - sectionUsed_) / kBlockSize);
  uint8_t counters[kBatch * kBlockSize];
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(counters + b * kBlockSize, counter_, kBlockSize);
    // The counter is a big-endian integer: byte 15 is incremented, and a carry moves toward byte 0
    // only when a byte wraps to zero.
    for (size_t i = kBlockSize; i-- > 0;) {
      if (++counter_[i] != 0) break;
    }
  }
  cipher_.EncryptBlocks(counters, stream_, blocks);
  sectionUsed_ += blocks * kBlockSize;
  streamAt_ = 0;
  streamEnd_ = blocks * kBlockSize;
}

void CtrAcpkm::Process(const uint8_t* in, uint8_t* out, size_t n) {
  while (n > 0) {
    // Gamma left over from one call is used by the next, which keeps output for pieces identical
    // to output for the whole.
    if (streamAt_ == streamEnd_) NextBlocks();
    const size_t take = std::min(n, streamEnd_ - streamAt_);
    for (size_t i = 0; i < take; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream_[streamAt_ + i]);
    streamAt_ += take;
    in += take;
    out += take;
    n -= take;
  }
}

}  // namespace qelm::kuznyechik
