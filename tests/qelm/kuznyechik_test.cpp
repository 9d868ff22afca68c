// The library's own Кузнечик: the block function and the counter mode with
// key meshing against the standards' worked examples, and the mode fed in
// pieces against the same bytes fed whole. That the envelopes it encrypts
// are the engine's bytes is shown by envelope_test.cpp (messages openssl
// encrypts over many sections, decrypted by the library, and the reverse).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qelm/kuznyechik.h"

namespace {

namespace kz = qelm::kuznyechik;
using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes kKey = Hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const Bytes kIv = Hex("1234567890abcef0");
const Bytes kPlain = Hex(
    "1122334455667700ffeeddccbbaa9988"
    "00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00"
    "2233445566778899aabbcceeff0a0011"
    "33445566778899aabbcceeff0a001122"
    "445566778899aabbcceeff0a00112233"
    "5566778899aabbcceeff0a0011223344");

Bytes Crypt(size_t section, const Bytes& in) {
  Bytes out(in.size());
  kz::CtrAcpkm ctr(kKey.data(), kIv.data(), section);
  ctr.Process(in.data(), out.data(), in.size());
  return out;
}

Bytes Pseudorandom(size_t n) {
  Bytes out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// One block, and the same block several times over: the cipher works on
// four blocks side by side and on the rest one by one, and both must agree.
TEST(KuznyechikTest, BlockFunctionGivesTheStandardsExampleAloneAndInGroups) {
  const Bytes plain = Hex("1122334455667700ffeeddccbbaa9988");
  const Bytes expected = Hex("7f679d90bebc24305a468d42b9d4edcd");
  kz::BlockCipher cipher(kKey.data());
  for (size_t count : {1u, 4u, 5u, 11u}) {
    SCOPED_TRACE(count);
    Bytes in, out(count * kz::kBlockSize);
    for (size_t i = 0; i < count; ++i) in.insert(in.end(), plain.begin(), plain.end());
    cipher.EncryptBlocks(in.data(), out.data(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(Bytes(out.begin() + i * 16, out.begin() + (i + 1) * 16), expected) << "block " << i;
    }
  }
}

// Plain counter mode (no section) and the same with the key renewed every
// two blocks: the first section is the plain mode's, the later ones not.
TEST(KuznyechikTest, CounterModeWithAndWithoutKeyMeshingGivesTheStandardsExamples) {
  struct Case {
    size_t section;
    const char* cipher;
  };
  const Case cases[] = {
      {0,
       "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4a5eae88be6356ed3d5e877f13564a3a5"
       "cb91fab1f20cbab6d1c6d15820bdba73"},
      {32,
       "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee44bceeb8f646f4c55001706275e85e800"
       "587c4df568d094393e4834afd0805046cf30f57686aeece11cfc6c316b8a896edffd07ec813636460c4f3b743423163e"
       "6409a9c282fac8d469d221e7fbd6de5d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const Bytes expected = Hex(c.cipher);
    const Bytes plain(kPlain.begin(), kPlain.begin() + static_cast<long>(expected.size()));
    EXPECT_EQ(Crypt(c.section, plain), expected);
    EXPECT_EQ(Crypt(c.section, expected), plain);  // the same operation undoes it
  }
}

// A stream hands the content over in pieces of any size: partial blocks,
// pieces across a section's end, larger than a section. The bytes are those
// of the content encrypted whole.
TEST(KuznyechikTest, PiecesOfAnySizeGiveTheBytesOfTheWhole) {
  const Bytes data = Pseudorandom(3 * 262144 + 1000);
  for (size_t section : {size_t{0}, size_t{32}, size_t{262144}}) {
    SCOPED_TRACE(section);
    const Bytes whole = Crypt(section, data);
    const size_t pieces[] = {1, 15, 16, 17, 31, 33, 127, 4095, 262143, 262145, 600000};
    Bytes out(data.size());
    kz::CtrAcpkm ctr(kKey.data(), kIv.data(), section);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
      ctr.Process(data.data() + at, out.data() + at, n);
      at += n;
    }
    EXPECT_TRUE(out == whole);
    // In place, as the cipher stage of a stream works.
    Bytes inPlace = data;
    kz::CtrAcpkm again(kKey.data(), kIv.data(), section);
    again.Process(inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_TRUE(inPlace == whole);
  }
}

}  // namespace
