// HASH, B64E feeding B64D, MOVE and DELE in the running service: a profile
// in the private registry, files dropped in, the results read once they
// appear.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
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

// A cleaner that removes every temporary output the moment it appears in
// the output folders (as a temporary-file sweeper, a user or a
// synchronising tool may), on an instance hashing and encoding a few
// hundred files: each file has one outcome, never a success record with
// nothing behind it. Done: its output there; failed: its input whole in
// the error folder, with the record that the output was removed.
class TemporaryOutputCleaner {
 public:
  explicit TemporaryOutputCleaner(const std::vector<fs::path>& folders) {
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (const fs::path& folder : folders) {
      const int wd = inotify_add_watch(watch_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
      EXPECT_GE(wd, 0) << folder;
      folders_[wd] = folder;
    }
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~TemporaryOutputCleaner() {
    if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "the cleaner cannot be stopped";
    thread_.join();
    for (int fd : {watch_, stop_[0], stop_[1]}) close(fd);
  }
  TemporaryOutputCleaner(const TemporaryOutputCleaner&) = delete;
  TemporaryOutputCleaner& operator=(const TemporaryOutputCleaner&) = delete;
  int Removed() const { return removed_; }

 private:
  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      const ssize_t got = read(watch_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.starts_with(".~") && name.ends_with(".part") && unlink((folders_[event->wd] / name).c_str()) == 0)
          ++removed_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int watch_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, fs::path> folders_;
  int removed_ = 0;
  std::thread thread_;
};

TEST_F(FileRulesInTheService, ACleanerOfTemporaryOutputsNeverLeavesASuccessWithoutItsOutput) {
  Rule(1, "B64E", "b64-in", "b64-out");
  Rule(2, "HASH", "hash-in", "hash-out");
  constexpr int kFiles = 150;
  std::map<std::string, std::string> inputs;  // by input path
  for (int i = 0; i < kFiles; ++i) {
    for (const char* folder : {"b64-in", "hash-in"}) {
      // Names of their own: failed files of both rules share the error folder.
      const std::string name = std::string(1, folder[0]) + std::to_string(i) + ".txt";
      const std::string path = Path(std::string(folder) + "/" + name).string();
      inputs[path] = std::string(folder) + " " + name;
      Write(std::string(folder) + "/" + name, inputs[path]);
    }
  }
  int removed = 0;
  {
    TemporaryOutputCleaner cleaner({Path("b64-out"), Path("hash-out")});
    Start();
    const bool done = testsupport::WaitUntil([&] {
      for (const char* folder : {"b64-in", "hash-in"})
        if (!fs::is_empty(Path(folder))) return false;
      return testsupport::ClaimRecords().empty();
    });
    ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
    ASSERT_TRUE(done) << testsupport::ReadJournals(logs_);
    removed = cleaner.Removed();
  }
  EXPECT_GT(removed, 0);
  const std::string journals = testsupport::ReadJournals(logs_);
  const auto records = OperationRecords(logs_);
  int failed = 0;
  for (const auto& [input, bytes] : inputs) {
    std::size_t successes = 0, errors = 0;
    for (const auto& [success, message] : records)
      if (message.find(input + " ") != std::string::npos || message.find(input + "'") != std::string::npos)
        ++(success ? successes : errors);
    ASSERT_EQ(successes + errors, 1u) << input << "\n" << journals;
    const fs::path name = fs::path(input).filename();
    const bool hashed = fs::path(input).parent_path().filename() == "hash-in";
    if (successes == 1) {
      if (hashed) {
        EXPECT_EQ(Read("hash-out/" + name.string()), bytes);
        EXPECT_TRUE(Exists("hash-out/" + name.string() + ".hsh")) << input;
      } else {
        EXPECT_TRUE(Exists("b64-out/" + name.string() + ".b64")) << input;
      }
      continue;
    }
    ++failed;
    EXPECT_EQ(Read("err/" + name.string()), bytes) << input;
  }
  EXPECT_GT(failed, 0);
  EXPECT_NE(journals.find("Файл удален до того, как получил свое имя"), std::string::npos);
  // Nothing the cleaner left behind that a later run would take.
  for (const char* folder : {"b64-out", "hash-out"})
    for (const auto& entry : fs::directory_iterator(Path(folder)))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".~")) << entry.path();
}

}  // namespace
