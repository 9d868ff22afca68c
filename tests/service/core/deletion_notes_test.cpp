// What the take-back of a DELE group's note journals after its process was
// killed, by the marks that process left in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/core/claim_records.h"
#include "service/core/deletion_notes.h"
#include "tests/support/temp_root.h"
#include "tests/support/wide_text.h"

namespace {

using testsupport::Utf8;
using testsupport::Wide;

enum class NoteMark { kAttempting, kDeleted, kNotDeleted };

struct MarkedDeletion {
  std::size_t index;
  NoteMark mark;
};

// Another boot for the take-back than the one the note was written in
// (a played power cut stands for it so), for as long as it lives.
class AnotherBoot {
 public:
  AnotherBoot() {
    if (const char* value = std::getenv("QELM_TEST_BOOT")) was_ = value;
    setenv("QELM_TEST_BOOT", (was_.value_or("") + "+another").c_str(), 1);
  }
  ~AnotherBoot() {
    if (was_) setenv("QELM_TEST_BOOT", was_->c_str(), 1);
    else unsetenv("QELM_TEST_BOOT");
  }
  AnotherBoot(const AnotherBoot&) = delete;
  AnotherBoot& operator=(const AnotherBoot&) = delete;

 private:
  std::optional<std::string> was_;
};

// A note of three deletions, all three files gone by the take-back, left
// as a kill leaves it (DeletionNote::Keep: on disk, its claim let go). The
// take-back journals the deletions the killed process marked as made and
// the one it was killed at (marked as about to be made, with no outcome);
// never a file gone otherwise, by another instance's deletion before this
// process came to it or at its own. A note of another boot, whose marks a
// power loss may have cut short, journals every file gone up to its last
// mark.
TEST(DeletionNoteTest, ATakeBackJournalsOnlyTheDeletionsTheKilledProcessMade) {
  using enum NoteMark;
  struct Case {
    const char* title;
    std::vector<MarkedDeletion> marks;
    bool anotherBoot;
    std::vector<std::size_t> journaled;
  };
  const Case cases[] = {
      {"made, then found gone at its own deletion", {{0, kAttempting}, {0, kDeleted}, {1, kAttempting}, {1, kNotDeleted}},
       false, {0}},
      {"found gone, then killed at the next", {{0, kAttempting}, {0, kNotDeleted}, {2, kAttempting}}, false, {2}},
      {"made two", {{0, kAttempting}, {0, kDeleted}, {2, kAttempting}, {2, kDeleted}}, false, {0, 2}},
      {"killed before its first", {}, false, {}},
      {"of another boot", {{0, kAttempting}, {0, kNotDeleted}, {1, kAttempting}, {1, kDeleted}}, true, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const testsupport::TempRoot root;
    const CString folder = Wide(root.Dir("in").string());
    std::vector<NotedDeletion> deletions;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      const CString path = Wide((root.path() / "in" / name).string());
      deletions.push_back({path, CString(L"Удаление файла ") + path});
    }
    {
      DeletionNote note;
      ASSERT_TRUE(note.Write(folder, JournalPoint{}, deletions));
      for (const MarkedDeletion& marked : c.marks) {
        if (marked.mark == kAttempting) note.Attempting(marked.index);
        else note.Attempted(marked.index, marked.mark == kDeleted);
      }
      note.Keep();
    }
    std::optional<AnotherBoot> boot;
    if (c.anotherBoot) boot.emplace();
    std::vector<std::string> journaled;
    TakeBackDeletionNotes(
        folder,
        [&](const NotedDeletion& deletion) {
          journaled.push_back(Utf8(deletion.message));
          return true;
        },
        [] { return true; });
    std::vector<std::string> expected;
    for (const std::size_t index : c.journaled) expected.push_back(Utf8(deletions[index].message));
    EXPECT_EQ(journaled, expected);
    // The note went with its take-back.
    EXPECT_TRUE(std::filesystem::is_empty(Utf8(ClaimRecordFolder())));
  }
}

}  // namespace
