// A journal whose file system fills up in the middle of a batch of
// published files: the instance stops at the record that cannot be
// written, and loses nothing by it. Every file published keeps its claim
// record until its success record is in the journal and on disk, so the
// next start (with room again) writes exactly the records that are
// missing, once each; the failure names the full disk.

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "service/operations/operations.h"
#include "tests/service/operations/crypto_operation_fixture.h"
#include "tests/support/small_tmpfs.h"

namespace cryptoops {
namespace {

using testsupport::Contains;
using testsupport::Tree;

constexpr int kFiles = 40;

// Takes every byte of the journal's file system but `room`.
void FillBut(const fs::path& filler, std::uintmax_t room) {
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    while (out.put('f')) out.flush();
  }
  fs::resize_file(filler, fs::file_size(filler) - room);
}

class FullJournalTest : public CryptoOperationTest, public ::testing::WithParamInterface<const char*> {
 protected:
  DWORD RunOperation(const std::vector<std::string>& names) {
    ProfileRecord copy(profile_);
    if (std::string(GetParam()) == "HASH") return HashFiles(Call(Names(names), copy), L"hsh");
    return EncodeFilesBase64(Call(Names(names), copy), L"b64");
  }
  // The success records naming each input, counted across the journal.
  std::map<std::string, int> SuccessesByInput() const {
    std::map<std::string, int> counts;
    for (const std::string& record : Records()) {
      if (!Contains(record, "| Успех |")) continue;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        if (Contains(record, (in_ / name).string() + " ") || Contains(record, (in_ / name).string() + "'"))
          ++counts[name];
      }
    }
    return counts;
  }
};

TEST_P(FullJournalTest, EveryPublishedFileGetsItsRecordOnceAfterARestartWithRoom) {
  const std::string operation = GetParam();
  testsupport::SmallTmpfs tmpfs(journal_, 256 * 1024);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(tmpfs.Error());
  std::vector<std::string> names;
  std::map<std::string, std::string> inputs;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    inputs[names.back()] = "contents of " + names.back();
    Put(names.back(), inputs[names.back()]);
  }
  // Room for a few records: the batch's records stop part way.
  const fs::path filler = journal_ / "filler";
  FillBut(filler, 4096);
  EXPECT_NE(RunOperation(names), 0u) << "the journal failure ends the operation";
  const std::size_t recordedFirst = Records().size();
  EXPECT_GT(recordedFirst, 0u);
  EXPECT_LT(recordedFirst, static_cast<std::size_t>(kFiles));
  // The failure names its cause, never a handle it closed.
  bool diskFullSaid = false;
  for (const platform::EventLogRecord& event : platform::ReadEventLog()) {
    for (const std::string& text : event.strings) {
      diskFullSaid = diskFullSaid || Contains(text, "Ошибка 0x70 - ");
      EXPECT_FALSE(Contains(text, "Ошибка 0x6 - ")) << text;
    }
  }
  EXPECT_TRUE(diskFullSaid);

  // A new start with room: the run's memory and journals begin anew.
  fs::remove(filler);
  worker_.writtenOnce.clear();
  CloseJournals(worker_.journalFiles);
  std::vector<std::string> left;
  for (const std::string& name : Tree(in_))
    if (!name.ends_with(".stp")) left.push_back(name);
  ASSERT_EQ(RunOperation(left), 0u) << Errors();

  const std::map<std::string, int> successes = SuccessesByInput();
  for (const auto& [name, bytes] : inputs) {
    const auto found = successes.find(name);
    EXPECT_EQ(found == successes.end() ? 0 : found->second, 1) << name << "\n" << Operations();
    if (operation == "HASH") {
      EXPECT_EQ(testsupport::Read(out_ / name), bytes) << name;
      EXPECT_TRUE(fs::exists(out_ / (name + ".hsh"))) << name;
    } else {
      EXPECT_TRUE(fs::exists(out_ / (name + ".b64"))) << name;
    }
  }
  EXPECT_TRUE(Tree(in_).empty()) << ::testing::PrintToString(Tree(in_));
  EXPECT_FALSE(Contains(Errors(), "Ошибка 0x6 - ")) << Errors();
}

INSTANTIATE_TEST_SUITE_P(HashAndBase64, FullJournalTest, ::testing::Values("HASH", "B64E"));

}  // namespace
}  // namespace cryptoops
