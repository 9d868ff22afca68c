/*
 * Computes SipHash-2-4 over a 64-bit first word followed by a byte string, under a per-instance
 * 128-bit key: two rounds per word taken, four at finalization.
 */
#include "service/core/keyed_hash.h"

#include "platform/random_number.h"

namespace {

constexpr std::uint64_t Rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
  void Take(std::uint64_t word) {
    v3 ^= word;
    Round();
    Round();
    v0 ^= word;
  }
};

std::uint64_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

KeyedHash::KeyedHash() : key0_(platform::RandomNumber()), key1_(platform::RandomNumber()) {}

std::uint64_t KeyedHash::operator()(std::uint64_t first, std::string_view bytes) const {
  SipState state{key0_ ^ 0x736f6d6570736575ull, key1_ ^ 0x646f72616e646f6dull, key0_ ^ 0x6c7967656e657261ull,
                 key1_ ^ 0x7465646279746573ull};
  state.Take(first);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.Take(LittleEndian(data + at, 8));
  // The length counts first's eight bytes too; only its low byte survives the shift into the top
  // byte of the last word. For example, bytes "abc" give length 11 and a last word of
  // 0x0B00000000636261.
  const std::uint64_t length = 8 + bytes.size();
  state.Take((length << 56) | LittleEndian(data + whole, bytes.size() - whole));
  // This marks finalization; the four rounds below and the XOR of all four words give the result.
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.Round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}
