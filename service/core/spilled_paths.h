#pragma once
// Paths numbered from 0 in the order they are first added and found again
// by their text, each with a 32-bit value of its owner's, kept in
// SpilledBytes stores: the folders of an archive that makes one for each of
// its million entries cost a bounded amount of memory, whatever their
// number (about 1.3 MiB at most: the records' and the texts' stores, 128 KiB
// each, and the table's, 1 MiB). The table that finds a path is hashed with
// a key drawn for each set, so that paths cannot be chosen to fall on one
// run of slots.
// A store that cannot be read back fails the set: Error() is then not 0,
// and nothing read from it is to be trusted.
// One thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/keyed_hash.h"
#include "service/core/spilled_bytes.h"

class SpilledPaths {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  SpilledPaths() = default;
  SpilledPaths(const SpilledPaths&) = delete;
  SpilledPaths& operator=(const SpilledPaths&) = delete;

  // The number of path; one not there yet is added, with the value 0.
  std::uint32_t Add(std::wstring_view path);
  // The number of path, or kNone.
  std::uint32_t Find(std::wstring_view path) const;
  // The path numbered index (below Count()).
  CString At(std::uint32_t index) const;
  std::uint32_t Value(std::uint32_t index) const { return Get(index).value; }
  void SetValue(std::uint32_t index, std::uint32_t value);
  std::uint32_t Count() const { return count_; }
  // 0, or the error of the first read of a store that failed.
  DWORD Error() const;

 private:
  struct Record {
    std::uint64_t at = 0;  // of the kept bytes in texts_
    std::uint32_t length = 0;  // their number, kUtf8 set when kept as UTF-8
    std::uint32_t value = 0;
  };
  // A slot of the table: the path's number plus one (0: free) and the high
  // half of its hash.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t check = 0;
  };
  static constexpr std::uint32_t kUtf8 = 0x80000000u;

  Record Get(std::uint32_t index) const;
  void Put(std::uint32_t index, const Record& record);
  std::string Kept(const Record& record) const;
  std::uint64_t Hash(bool utf8, std::string_view kept) const { return hash_(utf8 ? 1 : 0, kept); }
  Slot SlotAt(std::size_t slot) const;
  void PutSlot(std::size_t slot, Slot value);
  // Finds the kept bytes: their number, or kNone with slot the free slot
  // that would take them.
  std::uint32_t Look(bool utf8, std::string_view kept, std::uint64_t hash, std::size_t& slot) const;
  // Makes the table again, twice as long, from the records.
  void Grow();

  static constexpr std::size_t kInMemory = 64 * 1024;
  static constexpr std::size_t kCachedPages = 32;
  static constexpr std::size_t kTableCachedPages = 256;

  mutable SpilledBytes records_{kInMemory, kCachedPages};
  mutable SpilledBytes texts_{kInMemory, kCachedPages};
  mutable std::unique_ptr<SpilledBytes> table_;
  KeyedHash hash_;
  std::size_t slots_ = 0;  // a power of two, never more than three quarters used
  std::uint32_t count_ = 0;
};
