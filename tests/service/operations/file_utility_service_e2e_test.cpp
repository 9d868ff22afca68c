// HASH, B64E feeding B64D, MOVE and DELE in the running service: a profile
// in the private registry, files dropped in, the results read once they
// appear.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/journal_reader.h"
#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/claim_record_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::RunMirelservice;

const std::string kHeading = "\xD5\xFD\xF8\x20\xF4\xE0\xE9\xEB\xE0\x2E\x20\xD4\xEE\xF0\xEC\xE0\xF2\x20\xB9";

class FileRulesInTheService : public servicetest::FileRulesServiceTest {
 protected:
  FileRulesInTheService() : FileRulesServiceTest("Files") {}
};

TEST_F(FileRulesInTheService, HashBase64MoveAndDeleteRulesDoTheirWork) {
  const fs::path& logs = logs_;
  Rule(1, "HASH", "hash-in", "hash-out");
  Rule(2, "B64E", "b64-in", "b64-text");
  Rule(3, "B64D", "b64-text", "b64-out", "*.b64");
  Rule(4, "MOVE", "move-in", "move-out").CopyFolder(root_.Dir("move-copy")).Text("DelExt", "txt").Text("AddExt", "bak");
  Rule(5, "DELE", "dele-in", "dele-in");

  std::mt19937 generator(11);
  std::string scan(300000, '\0');
  for (char& c : scan) c = static_cast<char>(generator());
  Write("hash-in/report.txt", "Отчёт за квартал");
  Write("b64-in/scan.bin", scan);
  Write("move-in/statement.txt", "Выписка");
  Write("dele-in/draft.tmp", "Черновик");

  ASSERT_EQ(RunMirelservice({"install", "Files"}).exitCode, 0);
  auto started = RunMirelservice({"start", "Files"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const bool done = testsupport::WaitUntil([&] {
    return Exists("hash-out/report.txt") && Exists("b64-out/scan.bin") && Exists("move-out/statement.bak") &&
           !Exists("dele-in/draft.tmp");
  });
  EXPECT_EQ(RunMirelservice({"stop", "Files"}).exitCode, 0);
  const std::string journals = testsupport::ReadJournals(logs);
  ASSERT_TRUE(done) << journals;

  // The hash file, byte for byte, against openssl's digest of the file.
  std::string digest;
  ASSERT_EQ(testsupport::RunOpenssl({"dgst", "-md_gost12_256", "-r", (root_.path() / "hash-out/report.txt").string()},
                                    &digest),
            0);
  std::string inOrder = digest.substr(0, 64);
  for (char& c : inOrder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string swapped, reversed;
  for (std::size_t i = 0; i < 64; i += 2) {
    swapped += {inOrder[i + 1], inOrder[i]};
    reversed += inOrder.substr(62 - i, 2);
  }
  EXPECT_EQ(Read("hash-out/report.txt.hsh"), (root_.path() / "hash-out/report.txt.hsh").string() + "\n" + kHeading +
                                                 "1\n" + inOrder + "\n" + kHeading + "2\n" + swapped + "\n" +
                                                 kHeading + "3\n" + reversed + "\n");
  EXPECT_EQ(Read("hash-out/report.txt"), "Отчёт за квартал");

  EXPECT_TRUE(Read("b64-out/scan.bin") == scan);
  EXPECT_EQ(Read("move-out/statement.bak"), "Выписка");
  EXPECT_EQ(Read("move-copy/statement.bak"), "Выписка");
  EXPECT_TRUE(fs::is_empty(root_.path() / "err"));
  EXPECT_EQ(journals.find("| Ошибка |"), std::string::npos) << journals;
  EXPECT_NE(journals.find("Удаление файла " + (root_.path() / "dele-in/draft.tmp").string() + " (размер: 16)"),
            std::string::npos)
      << journals;
}


// The records of the operations journals, each as its success and its
// message.
std::vector<std::pair<bool, std::string>> OperationRecords(const fs::path& logs) {
  std::vector<std::pair<bool, std::string>> records;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.path().filename().string().find(" - errors") != std::string::npos) continue;
    const JournalRecords read = ReadJournalText(JournalKind::Operations, ReadFileBytes(entry.path()));
    for (int i = 0; i < read.size(); ++i)
      records.emplace_back(read.successes[static_cast<std::size_t>(i)] != 0, std::string(read.Column(i, 2)));
  }
  return records;
}

// The sync that puts a batch's records on disk before its inputs go fails
// after the files are done and recorded: their inputs stay claimed (B64E)
// or their moves noted (MOVE) when the instance is stopped. The next start,
// the disk well again, finishes each file without a second outcome: no
// file is left claimed, none is done again, and each keeps the one success
// recorded before; the failed sync's own record, once for each input
// folder, is the only failure journaled.
TEST_F(FileRulesInTheService, AFailedSyncBeforeTheInputsGoLeavesEachFileOneOutcomeAfterARestart) {
  Rule(1, "B64E", "b64-in", "b64-out");
  Rule(2, "MOVE", "move-in", "move-out");
  // One cycle before the stop: the rule's next pipeline would take the
  // files back in the same run.
  profile_.HandlerTimeout(600);
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) {
    Write("b64-in/" + name, "B64E " + name);
    Write("move-in/" + name, "MOVE " + name);
  }
  const auto failedSync = [&](const std::string& folder) {
    return "Запись на диск удаления обработанных файлов из каталога '" + Path(folder).string() + "'";
  };
  // Every such sync of this run fails as a failing device's would (1117,
  // an I/O device error).
  Start({"QELM_TEST_FAIL_STEP=inputs-deletion-sync=1117"});
  const bool recorded = testsupport::WaitUntil([&] {
    const std::string journals = testsupport::ReadJournals(logs_);
    return journals.find(failedSync("b64-in")) != std::string::npos &&
           journals.find(failedSync("move-in")) != std::string::npos;
  });
  ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  ASSERT_TRUE(recorded) << testsupport::ReadJournals(logs_);
  for (const std::string& name : names) ASSERT_TRUE(Exists("b64-in/" + name + ".stp")) << name;
  ASSERT_FALSE(testsupport::ClaimRecords().empty());

  // The next start, without the fault, takes the claims back at once.
  ASSERT_EQ(RunMirelservice({"delete", profile_.profile()}).exitCode, 0);
  Start();
  const bool finished = testsupport::WaitUntil([&] {
    for (const std::string& name : names)
      if (Exists("b64-in/" + name + ".stp")) return false;
    return testsupport::ClaimRecords().empty();
  });
  ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = testsupport::ReadJournals(logs_);
  ASSERT_TRUE(finished) << journals;

  EXPECT_TRUE(fs::is_empty(Path("b64-in")));
  EXPECT_TRUE(fs::is_empty(Path("move-in")));
  EXPECT_TRUE(fs::is_empty(Path("err")));
  std::map<std::string, int> outputs;
  for (const char* folder : {"b64-out", "move-out"})
    for (const auto& entry : fs::directory_iterator(Path(folder)))
      ++outputs[std::string(folder) + "/" + entry.path().filename().string()];
  std::map<std::string, int> expected;
  for (const std::string& name : names) {
    expected["b64-out/" + name + ".b64"] = 1;
    expected["move-out/" + name] = 1;
    EXPECT_EQ(Read("move-out/" + name), "MOVE " + name);
  }
  EXPECT_EQ(outputs, expected);

  // Each file's one record (its claimed name's included): its success.
  const auto records = OperationRecords(logs_);
  for (const std::string folder : {"b64-in", "move-in"})
    for (const std::string& name : names) {
      const std::string input = Path(folder + "/" + name).string();
      std::size_t successes = 0, errors = 0;
      for (const auto& [success, message] : records)
        if (message.find(input) != std::string::npos) ++(success ? successes : errors);
      EXPECT_EQ(successes, 1u) << input << "\n" << journals;
      EXPECT_EQ(errors, 0u) << input << "\n" << journals;
    }
  std::vector<std::string> failures;
  for (const auto& [success, message] : records)
    if (!success) failures.push_back(message);
  ASSERT_EQ(failures.size(), 2u) << journals;
  EXPECT_NE(failures[0].find(failedSync("b64-in")), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find(failedSync("move-in")), std::string::npos) << failures[1];
}

}  // namespace
