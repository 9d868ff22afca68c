#pragma once
// Bytes addressed by their offset, kept in memory while they are few and in
// an anonymous temporary file once they pass a limit, read and written there
// through a small cache of pages: a store whose size follows an input's (an
// archive's entries) costs a bounded amount of memory whatever that size.
// The file is never seen under a name and goes with the store, a crash
// included; nothing in it has to outlive the process.
// A store whose file cannot be made or written keeps in memory what the
// file would have held, as it would without the limit: a record is never
// lost to a full disk. A read of the file that fails gives zeros and is
// kept as an error: the owner must not trust what it read once Error() is
// not 0.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/windows_types.h"

class SpilledBytes {
 public:
  // residentLimit: the bytes kept in memory before the file is made;
  // cachedPages: the pages of the file kept in memory (at least one).
  SpilledBytes(std::size_t residentLimit, std::size_t cachedPages);
  SpilledBytes(const SpilledBytes&) = delete;
  SpilledBytes& operator=(const SpilledBytes&) = delete;

  // Bytes never written read as zeros, past the end too.
  void Read(std::uint64_t at, void* to, std::size_t size);
  void Write(std::uint64_t at, const void* from, std::size_t size);
  // One past the last byte written.
  std::uint64_t Size() const { return size_; }
  // Room in memory for this many bytes, up to the limit, so that a store
  // known to be large is not grown step by step.
  void Reserve(std::size_t bytes);
  // 0, or the error of the first read of the file that failed.
  DWORD Error() const { return error_; }
  bool InFile() const { return file_ != nullptr; }

  static constexpr std::size_t kPageSize = 4096;

 private:
  struct Page {
    std::uint64_t number = kNoPage;
    bool dirty = false;
    std::unique_ptr<unsigned char[]> bytes;
  };
  static constexpr std::uint64_t kNoPage = ~std::uint64_t{0};

  // Moves what is in memory into a new file; false when none can be made
  // (everything then stays in memory).
  bool Spill();
  Page& Load(std::uint64_t number);
  void WriteBack(Page& page);

  std::size_t residentLimit_;
  std::size_t cachedPages_;
  bool mayUseFile_ = true;
  std::vector<unsigned char> resident_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
  std::vector<Page> cache_;  // page n in slot n % cachedPages_
  // Pages the file could not take, by number.
  std::unordered_map<std::uint64_t, std::unique_ptr<unsigned char[]>> kept_;
  std::uint64_t size_ = 0;
  DWORD error_ = 0;
};
