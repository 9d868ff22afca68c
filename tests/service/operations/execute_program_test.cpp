// EXEC: the rule's program started per file or once, its arguments exactly
// as the names are, its exit code, a time limit on the driven clock, a stop
// request during the wait, programs that cannot start, and the call's
// records on disk when it ends.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/sync.h"
#include "service/core/file_pipeline.h"
#include "service/operations/operations.h"
#include "tests/support/claim_record_files.h"
#include "tests/support/crash_child.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/power_cut.h"
#include "tests/support/service_runner.h"

namespace fs = std::filesystem;

namespace fileops {
namespace {

using namespace testsupport;

class ExecuteProgramTest : public OneRuleTest {
 protected:
  ExecuteProgramTest() : OneRuleTest(L"Проба") {}

  std::string Recorder() const { return (testsupport::BuildDir() / "bin" / "argument_recorder").string(); }
  std::string Log() const { return (root_.path() / "log").string(); }
  std::string LogText() const { return Read(root_.path() / "log"); }
  // The template: the recorder with its options and log, then the group.
  void Template(const std::string& options, const std::string& group) {
    Rule().execName = Wide(Recorder() + " " + options + (options.empty() ? "" : " ") + Log() + " " + group);
  }
  DWORD Exec(const std::vector<std::string>& names) {
    return ExecuteProgram(Call(Names(names)));
  }
  size_t Runs() const {
    const std::string log = LogText();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Each file is claimed while its program runs: a case that begins anew,
  // its journals wiped, begins without the claim records a kill or a
  // power cut of the case before left (whose take-back would journal their
  // runs again, as the journals lost them), and without their files.
  // The links the power-cut player keeps beside its log of the files a run
  // deleted go too: the next run's would take their names.
  void ForgetClaims() {
    for (const fs::path& record : ClaimRecords()) fs::remove(record);
    for (const auto& entry : fs::directory_iterator(in_))
      if (entry.path().extension() == ".stp") fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(root_.path()))
      if (entry.path().filename().string().find(".log.kept-") != std::string::npos) fs::remove(entry.path());
  }
  // Waits (polling the log the program writes) until it has started n times.
  void AwaitRuns(size_t n) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Runs() >= n; }));
  }
};

TEST_F(ExecuteProgramTest, InsertedNamesAreOneArgumentWhateverTheyHold) {
  const std::string odd = "a b \"c\" $(touch x);.txt";
  Put(odd, "data");
  Put("report.2024.txt", "data");
  Template("", ":|$F \"$N\" $E|");
  ASSERT_EQ(Exec({odd, "report.2024.txt"}), 0u);
  const std::string expected = in_.string() + "/" + odd + std::string("\0a b \"c\" $(touch x);\0txt\0fds=0\n", 31) +
                               in_.string() + "/report.2024.txt" + std::string("\0report\0" "2024.txt\0fds=0\n", 23);
  EXPECT_EQ(LogText(), expected);
  EXPECT_FALSE(fs::exists(root_.path() / "x"));
  EXPECT_FALSE(fs::exists(in_ / "x"));
  // The files stay for the program to remove; each run has its record.
  EXPECT_EQ(Tree(in_).size(), 2u);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(Contains(records[1], "| Успех | Правило 1 ('Проба'). Исполнение файла '" + Recorder() + " " + Log() +
                                       " " + in_.string() + "/report.2024.txt \"report\" 2024.txt' в каталоге '" +
                                       in_.string() + "'"))
      << records[1];
}

TEST_F(ExecuteProgramTest, ExitCodesAndStartFailuresAreRecorded) {
  Put("one.txt", "1");
  Put("two.txt", "2");
  Put("skip.stp", "a name no live claim explains");
  Template("--exit 3", ":|$N|");
  ASSERT_EQ(Exec({"skip.stp"}), 0u);  // met by a cycle before
  NextCycle();
  ASSERT_EQ(Exec({"one.txt", "skip.stp"}), 0u);
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x3 - Программа завершилась с кодом 3")) << Errors();
  EXPECT_TRUE(Contains(Errors(), "с временным расширением stp был пропущен")) << Errors();
  EXPECT_EQ(Tree(in_), (std::vector<std::string>{"one.txt", "skip.stp", "two.txt"}));

  // A program that does not exist: once per cycle the files stay; per file
  // each goes to the error folder.
  Rule().execName = Wide((root_.path() / "missing").string() + " :|$IN|");
  ASSERT_EQ(Exec({"one.txt", "two.txt"}), 0u);
  EXPECT_EQ(Tree(in_).size(), 3u);
  Rule().execName = Wide((root_.path() / "missing").string() + " :|$N|");
  ASSERT_EQ(Exec({"one.txt"}), 0u);
  EXPECT_EQ(Tree(err_), std::vector<std::string>{"one.txt"});
  const auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  const std::string errors = Errors();
  size_t notFound = 0;
  for (size_t at = 0; (at = errors.find("Ошибка 0x2 - ", at)) != std::string::npos; ++at) {
    ++notFound;
    // A start that failed has no step text, not even the rule's prefix.
    const std::string line = errors.substr(at, errors.find("\r\n", at) - at);
    EXPECT_EQ(line.find("Правило"), std::string::npos) << line;
  }
  EXPECT_EQ(notFound, 2u) << errors;
  EXPECT_TRUE(Contains(records[3], ". Файл перемещен в каталог ошибок под именем " + (err_ / "one.txt").string()))
      << records[3];
}

// What a program did cannot be done again, and no input of the service's
// goes after it: the call's records are on disk when it ends, so that a
// power loss then keeps them with the program's work.
TEST_F(ExecuteProgramTest, ItsRecordsAreOnDiskWhenTheCallEnds) {
  struct Case {
    const char* what;
    std::string command;
    std::size_t records;
  };
  const Case cases[] = {
      {"a run per file that moves it on", "/bin/mv :|$F $OUT|", 2},
      {"one run per cycle", "/bin/true :|$IN|", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journal_);
    fs::create_directories(journal_);
    ForgetClaims();
    Put("a.txt", "a");
    Put("b.txt", "b");
    Rule().execName = Wide(c.command);
    const std::string log = (root_.path() / "power.log").string();
    fs::remove(log);
    ASSERT_EQ(RunInChild([&] { setenv("QELM_TEST_POWER_LOG", log.c_str(), 1); },
                         [&] { _exit(Exec({"a.txt", "b.txt"}) == 0 ? 0 : 1); }),
              0);
    for (const std::string& problem : ForgetUnsynced(log, {root_.path().string()}).problems)
      ADD_FAILURE() << "the cut could not be played: " << problem;
    EXPECT_EQ(RecordsWith("| Успех |").size(), c.records) << Operations();
    for (const char* name : {"a.txt", "b.txt"}) fs::remove(in_ / name);
  }

  // A sync that fails says so.
  fs::remove_all(journal_);
  fs::create_directories(journal_);
  for (const char* name : {"a.txt", "b.txt"}) fs::remove(out_ / name);
  Put("a.txt", "a");
  Rule().execName = L"/bin/true :|$F|";
  const std::string log = (root_.path() / "failing.log").string();
  ASSERT_EQ(RunInChild(
                [&] {
                  setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
                  setenv("QELM_TEST_POWER_EIO", "file", 1);
                },
                [&] { _exit(Exec({"a.txt"}) == 0 ? 0 : 1); }),
            0);
  // Nor does the program run: its file's claim could not be put on disk.
  EXPECT_EQ(RecordsWith("| Успех |").size(), 0u) << Operations();
  EXPECT_TRUE(Contains(Errors(), "Правило 1 ('Проба'). Запись на диск записей о захвате файлов каталога '" +
                                     in_.string() + "'"))
      << Errors();
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x45D - ")) << Errors();
  EXPECT_TRUE(Contains(Errors(), "Правило 1 ('Проба'). Запись на диск журналов обработки файлов из каталога '" +
                                     in_.string() + "'"))
      << Errors();
}

// One file at a time: start, wait, record, and the record on disk before
// the next program starts. Killed as the next program is about to start,
// with the power lost then or not, every run made has its record; a power
// cut before any change or sync of the call leaves at most the run in
// flight without one.
TEST_F(ExecuteProgramTest, EveryFinishedRunKeepsItsRecordAcrossAKillOrAPowerCut) {
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  Template("", ":|$F|");
  const std::string log = (root_.path() / "power.log").string();
  const std::string kept = root_.Dir("kept").string();
  // A run of the call killed as given; the power cut played when asked. The
  // runs made and the records kept.
  // Every run begins as the first did: no journal, no claim record, no
  // link the power-cut player kept of a file the run before deleted.
  const auto fresh = [&] {
    fs::remove_all(journal_);
    fs::create_directories(journal_);
    ForgetClaims();
    fs::remove_all(kept);
    fs::create_directories(kept);
    fs::remove(Log());
    fs::remove(log);
    for (const std::string& name : names) Put(name, name);
  };
  const auto play = [&](const std::function<void()> prepare, bool cut) {
    fresh();
    EXPECT_EQ(RunInChild(
                  [&] {
                    setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
                    setenv("QELM_TEST_POWER_KEEP", kept.c_str(), 1);
                    prepare();
                  },
                  [&] { Exec(names); }),
              SIGKILL);
    if (cut) {
      // The output folder holds only the output check's reservations.
      const std::vector<std::string> folders{in_.string(), err_.string(), journal_.string()};
      for (const std::string& problem : ForgetUnsynced(log, folders).problems)
        ADD_FAILURE() << "the cut could not be played: " << problem;
    }
    return std::pair{Runs(), RecordsWith("| Успех |").size()};
  };
  for (const bool cut : {false, true}) {
    for (int next = 2; next <= static_cast<int>(names.size()); ++next) {
      SCOPED_TRACE("killed as program " + std::to_string(next) + " starts" + (cut ? ", the power lost" : ""));
      const std::string point = "program-starting:" + std::to_string(next);
      const auto [runs, records] = play([&] { setenv("QELM_TEST_KILL", point.c_str(), 1); }, cut);
      EXPECT_EQ(runs, static_cast<std::size_t>(next - 1));
      EXPECT_EQ(records, runs) << Operations();
    }
  }
  fresh();
  ASSERT_EQ(RunInChild([&] { setenv("QELM_TEST_POWER_LOG", log.c_str(), 1); }, [&] { Exec(names); }), 0);
  const long steps = PowerLogLines(log);
  for (long n = 1; n <= steps; ++n) {
    SCOPED_TRACE("the power cut before step " + std::to_string(n) + " of " + std::to_string(steps));
    const auto [runs, records] =
        play([n] { setenv("QELM_TEST_POWER_CUT", std::to_string(n).c_str(), 1); }, true);
    EXPECT_LE(records, runs);
    EXPECT_LE(runs, records + 1) << Operations();
  }
}

// Killed once its file is handed to the program under its own name, its
// claimed name still beside it: the next run's take-back lets the claimed
// name go and journals the run once, and the file is left under its own
// name alone (never given back beside itself under a second name, which
// would run it twice), for the next cycle.
TEST_F(ExecuteProgramTest, AKillDuringARunLeavesTheFileOnceUnderItsOwnName) {
  Template("", ":|$F|");
  Put("a.txt", "a");
  ASSERT_EQ(RunInChild([] { setenv("QELM_TEST_KILL", "program-starting:1", 1); }, [&] { Exec({"a.txt"}); }),
            SIGKILL);
  EXPECT_EQ(Tree(in_), (std::vector<std::string>{"a.txt", "a.txt.stp"}));
  ASSERT_EQ(Exec({}), 0u);
  EXPECT_EQ(Tree(in_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read(in_ / "a.txt"), "a");
  EXPECT_EQ(RecordsWith("| Успех |").size(), 1u) << Operations();
  EXPECT_EQ(Errors(), "");
}

// "$F" is the path of the file as it is named: no "." is added to a name
// without an extension (a path ending in one names another file here).
TEST_F(ExecuteProgramTest, FilePathsNameTheFileAsItIs) {
  const std::vector<std::string> names = {"README", ".profile", "a.", "report.2024.txt"};
  std::string expected;
  for (const std::string& name : names) {
    Put(name, name);
    expected += (in_ / name).string() + std::string("\0fds=0\n", 7);
  }
  Template("", ":|$F|");
  ASSERT_EQ(Exec(names), 0u);
  EXPECT_EQ(LogText(), expected);
}

TEST_F(ExecuteProgramTest, OneRunPerCycleWithoutAFilePlaceholderAndOemNames) {
  Put("отчёт.txt", "1");
  Put("b.txt", "2");
  Template("", ":|$IN|");
  ASSERT_EQ(Exec({"отчёт.txt", "b.txt"}), 0u);
  EXPECT_EQ(LogText(), in_.string() + std::string("\0fds=0\n", 7));
  fs::remove(root_.path() / "log");
  Template("", ":|$O2C$N|");
  ASSERT_EQ(Exec({"отчёт.txt"}), 0u);
  EXPECT_EQ(LogText(), platform::WideToMultiByte(L"отчёт", 866) + std::string("\0fds=0\n", 7));
}

TEST_F(ExecuteProgramTest, ATimeLimitOnTheDrivenClockEndsTheProgramsGroup) {
  Put("a.txt", "1");
  Rule().execTimeout = 2;
  Template("--hang-with-helper", ":|$N|");
  DWORD result = 1;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = Exec({"a.txt"});
    done = true;
  });
  AwaitRuns(1);
  // The wait counts the steps of the clock that it sees, and the program may
  // have run before the call begins to wait: the clock goes on a minute at a
  // time until the call ends, which it must within the limit's two minutes
  // seen.
  for (int minute = 1; minute <= 30 && !done; ++minute) {
    clock_.Set(kNow + 60 * minute);
    WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(500));
  }
  worker.join();
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x102 - ")) << Errors();
  const std::string log = LogText();
  const pid_t helper = std::stoi(log.substr(log.find("helper=") + 7));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    std::getline(stat, line);
    return kill(helper, 0) != 0 || line.find(") Z") != std::string::npos;
  }));
}

TEST_F(ExecuteProgramTest, AStopDuringTheWaitEndsTheProgramAndTheCall) {
  Put("a.txt", "1");
  Put("b.txt", "2");
  Template("--hang", ":|$N|");
  platform::FileHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  worker_.stopEvent = stop.get();
  DWORD result = 1;
  std::thread worker([&] { result = Exec({"a.txt", "b.txt"}); });
  AwaitRuns(1);
  SetEvent(stop.get());
  worker.join();
  EXPECT_EQ(result, 0u);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x4C7 - ")) << Errors();
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(Tree(in_).size(), 2u);
}

}  // namespace
}  // namespace fileops
