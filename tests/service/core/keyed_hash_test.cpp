// The keyed hash of table keys that come from outside.

#include "service/core/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// SipHash-2-4's published values for the key 00..0f; the first eight bytes
// of each message are the hash's first word.
TEST(KeyedHashTest, GivesSipHashOfTheFirstWordAndTheBytes) {
  const KeyedHash hash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(hash(0x0706050403020100ull, std::string("\x08\x09\x0a\x0b\x0c\x0d\x0e", 7)), 0xa129ca6149be45e5ull);
  EXPECT_EQ(hash(0x6867666564636261ull, std::string("\x01\x00\x00\x00", 4)), 0xb45957e23af1a381ull);
  EXPECT_EQ(hash(0x6867666564636261ull, std::string()), 0xc329dda391d44470ull);
}

// Keys drawn at random: the same name hashes apart under two of them.
TEST(KeyedHashTest, KeysDrawnAtRandomDiffer) {
  const KeyedHash first, second;
  EXPECT_NE(first(1, "f00010.txt"), second(1, "f00010.txt"));
  EXPECT_EQ(first(1, "f00010.txt"), first(1, "f00010.txt"));
  EXPECT_NE(first(1, "f00010.txt"), first(2, "f00010.txt"));
}

}  // namespace
