// Paths numbered in the order they are added and found again by their text,
// kept in stores that move to a file past a limit.

#include "service/core/spilled_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The i-th path of a set: ASCII, Cyrillic, a lone surrogate and a value
// past Unicode (kept as wide characters), so that both of a path's forms
// are among those looked up after the stores went to their files.
std::wstring PathOf(int i) {
  std::wstring path = L"/out/" + std::to_wstring(i % 97) + L"/";
  switch (i % 4) {
    case 0: path += L"d" + std::to_wstring(i); break;
    case 1: path += L"папка" + std::to_wstring(i); break;
    case 2: path += std::wstring(1, static_cast<wchar_t>(0xD800)) + std::to_wstring(i); break;
    default: path += std::wstring(1, static_cast<wchar_t>(0x110000)) + std::to_wstring(i); break;
  }
  return path;
}

// Thousands of paths (past what the records, texts and table keep in
// memory, the table grown many times): each keeps its number, text and
// value, is found by its text, is added once; texts close to one (a prefix,
// another last character) are not found.
TEST(SpilledPathsTest, PathsAreFoundByTheirTextWithTheirValuesPastTheStoresLimits) {
  constexpr int kPaths = 20000;
  SpilledPaths paths;
  for (int i = 0; i < kPaths; ++i) {
    ASSERT_EQ(paths.Add(PathOf(i)), static_cast<std::uint32_t>(i));
    paths.SetValue(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i) * 3 + 1);
  }
  // Added again: the same numbers, nothing new.
  for (const int i : {0, 1, 2, 3, 4097, kPaths - 1}) EXPECT_EQ(paths.Add(PathOf(i)), static_cast<std::uint32_t>(i));
  EXPECT_EQ(paths.Count(), static_cast<std::uint32_t>(kPaths));
  int wrong = 0;
  for (int i = 0; i < kPaths; ++i) {
    const auto number = static_cast<std::uint32_t>(i);
    const std::wstring path = PathOf(i);
    if (paths.Find(path) != number || paths.At(number).str() != path || paths.Value(number) != number * 3 + 1) ++wrong;
    if (paths.Find(path.substr(0, path.size() - 1)) == number ||
        paths.Find(path.substr(0, path.size() - 1) + L"x") != SpilledPaths::kNone)
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(paths.Find(L""), SpilledPaths::kNone);
  EXPECT_EQ(paths.Error(), 0u);
}

// A store read that fails is told, never hidden behind a path read as
// zeros.
TEST(SpilledPathsTest, AFailedReadOfTheStoresIsAnError) {
  SpilledPaths paths;
  for (int i = 0; i < 8000; ++i) paths.Add(PathOf(i));
  ASSERT_EQ(paths.Error(), 0u);
  setenv("QELM_TEST_FAIL_STEP", "spilled-page-read=30", 1);
  for (int i = 0; i < 8000; i += 7) paths.At(static_cast<std::uint32_t>(i));
  unsetenv("QELM_TEST_FAIL_STEP");
  EXPECT_NE(paths.Error(), 0u);
}

}  // namespace
