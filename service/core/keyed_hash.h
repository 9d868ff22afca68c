#pragma once
// A keyed hash (SipHash-2-4) for tables whose keys come from outside (an
// archive's entry names): with a key drawn at random, names cannot be
// chosen to fall on one slot, as they can for a hash anyone can compute.
// Any thread.

#include <cstdint>
#include <string_view>

class KeyedHash {
 public:
  // A key drawn at random.
  KeyedHash();
  KeyedHash(std::uint64_t key0, std::uint64_t key1) : key0_(key0), key1_(key1) {}

  // The hash of the eight bytes of first (little-endian) followed by bytes.
  std::uint64_t operator()(std::uint64_t first, std::string_view bytes) const;

 private:
  std::uint64_t key0_;
  std::uint64_t key1_;
};
