// Bytes kept in memory up to a limit and in an anonymous file beyond it,
// through a small cache of pages.

#include "service/core/spilled_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A byte that tells its offset and the round it was written in.
unsigned char Pattern(std::uint64_t at, int round) { return static_cast<unsigned char>((at * 131 + round * 17) % 251); }

void WritePattern(SpilledBytes& bytes, std::uint64_t from, std::size_t size, std::size_t piece, int round) {
  std::vector<unsigned char> data(piece);
  for (std::uint64_t at = from; at < from + size; at += piece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, from + size - at));
    for (std::size_t i = 0; i < n; ++i) data[i] = Pattern(at + i, round);
    bytes.Write(at, data.data(), n);
  }
}

// The offset of the first byte that is not what round wrote there, or -1.
long long FirstWrong(SpilledBytes& bytes, std::uint64_t from, std::size_t size, std::size_t piece, int round) {
  std::vector<unsigned char> data(piece);
  for (std::uint64_t at = from; at < from + size; at += piece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, from + size - at));
    bytes.Read(at, data.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] != Pattern(at + i, round)) return static_cast<long long>(at + i);
    }
  }
  return -1;
}

// Records written one after another past the limit, then read back and
// rewritten in pieces that straddle pages, with a cache of two pages: what
// was in memory goes into the file whole, a page evicted keeps what was
// written into it, and bytes never written read as zeros.
TEST(SpilledBytesTest, WhatIsWrittenReadsBackAcrossTheLimitAndEvictedPages) {
  constexpr std::size_t kPage = SpilledBytes::kPageSize;
  const struct {
    const char* title;
    std::size_t limit;
    std::size_t piece;  // bytes a write or read
  } cases[] = {
      {"records of 64 bytes", 3 * kPage, 64},
      {"pieces that straddle pages", kPage + 100, 1000},
      {"a piece longer than the cache", 2 * kPage, 3 * kPage + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SpilledBytes bytes(c.limit, 2);
    constexpr std::size_t kSize = 40 * kPage + 123;
    WritePattern(bytes, 0, kSize, c.piece, 0);
    EXPECT_TRUE(bytes.InFile());
    EXPECT_EQ(bytes.Size(), kSize);
    EXPECT_EQ(FirstWrong(bytes, 0, kSize, c.piece, 0), -1);
    // A part in the middle rewritten after its pages left the cache.
    WritePattern(bytes, 5 * kPage - 10, 7 * kPage, c.piece, 1);
    EXPECT_EQ(FirstWrong(bytes, 0, 5 * kPage - 10, c.piece, 0), -1);
    EXPECT_EQ(FirstWrong(bytes, 5 * kPage - 10, 7 * kPage, c.piece, 1), -1);
    EXPECT_EQ(FirstWrong(bytes, 12 * kPage - 10, kSize - (12 * kPage - 10), c.piece, 0), -1);
    // Past the end and in a gap never written: zeros.
    bytes.Write(kSize + 5 * kPage, "x", 1);
    std::string gap(5 * kPage + 10, '?');
    bytes.Read(kSize - 5, gap.data(), gap.size());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<unsigned char>(gap[i]), Pattern(kSize - 5 + i, 0));
    EXPECT_EQ(gap.substr(5, 5 * kPage), std::string(5 * kPage, '\0'));
    EXPECT_EQ(gap[5 * kPage + 5], 'x');
    EXPECT_EQ(gap.substr(5 * kPage + 6), std::string(4, '\0'));
    EXPECT_EQ(bytes.Error(), 0u);
  }
}

// Below the limit nothing goes to a file; where no file can be made (no
// temporary folder) everything stays in memory, whole.
TEST(SpilledBytesTest, ASmallStoreOrOneWithoutAFileKeepsItsBytesInMemory) {
  SpilledBytes small(64 * 1024, 2);
  WritePattern(small, 0, 64 * 1024, 100, 0);
  EXPECT_FALSE(small.InFile());
  EXPECT_EQ(FirstWrong(small, 0, 64 * 1024, 100, 0), -1);

  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  setenv("TMPDIR", "/nonexistent/folder", 1);
  SpilledBytes bytes(1024, 2);
  WritePattern(bytes, 0, 20 * SpilledBytes::kPageSize, 64, 0);
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_FALSE(bytes.InFile());
  EXPECT_EQ(FirstWrong(bytes, 0, 20 * SpilledBytes::kPageSize, 64, 0), -1);
  EXPECT_EQ(bytes.Error(), 0u);
}

// A file that takes no more (its disk full) loses nothing: the pages it
// refuses stay in memory and read back whole, rewritten or not.
TEST(SpilledBytesTest, PagesTheFileRefusesStayInMemoryWhole) {
  constexpr std::size_t kSize = 30 * SpilledBytes::kPageSize + 5;
  SpilledBytes bytes(SpilledBytes::kPageSize, 2);
  WritePattern(bytes, 0, 3 * SpilledBytes::kPageSize, 64, 0);
  ASSERT_TRUE(bytes.InFile());
  setenv("QELM_TEST_FAIL_STEP", "spilled-page-write=112", 1);
  WritePattern(bytes, 0, kSize, 64, 1);
  WritePattern(bytes, 7 * SpilledBytes::kPageSize + 3, 4 * SpilledBytes::kPageSize, 64, 2);
  const long long first = FirstWrong(bytes, 0, 7 * SpilledBytes::kPageSize + 3, 64, 1);
  const long long middle = FirstWrong(bytes, 7 * SpilledBytes::kPageSize + 3, 4 * SpilledBytes::kPageSize, 64, 2);
  const long long last = FirstWrong(bytes, 11 * SpilledBytes::kPageSize + 3, kSize - (11 * SpilledBytes::kPageSize + 3), 64, 1);
  unsetenv("QELM_TEST_FAIL_STEP");
  EXPECT_EQ(first, -1);
  EXPECT_EQ(middle, -1);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(bytes.Error(), 0u);
}

}  // namespace
