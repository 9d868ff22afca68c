// Instances of two "hosts" on one shared folder: each with its own service
// root (store, claim records, event log) and its own FUSE mount of the
// folder, so that neither sees the other's locks, as on a network share.
// bindfs is FUSE without a network; sshfs over an SSH server of the test's
// own is a real network file system (no rename that never replaces, a new
// index number for every name, no extended attributes).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/files.h"
#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/claim_record_files.h"
#include "tests/support/fuse_share.h"
#include "tests/support/paused_step.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::FuseShare;
using testsupport::Listed;
using testsupport::RunMirelservice;
using testsupport::WaitUntil;

// Per output name (its last path component), the success records naming it.
std::map<std::string, int> SuccessesByOutput(const std::string& journals) {
  std::map<std::string, int> counts;
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Успех |") == std::string::npos) continue;
    const std::size_t into = line.rfind(" в файл ");
    const std::size_t size = line.rfind(" (размер: ");
    if (into == std::string::npos || size == std::string::npos || size < into) continue;
    ++counts[fs::path(line.substr(into + 8, size - into - 8)).filename().string()];
  }
  return counts;
}

// Per name, the success records whose last path (before its size) ends in
// it: the output of an encoding, a signature or a move, and the checked
// file, which is published under its own name.
std::map<std::string, int> SuccessesByLastName(const std::string& journals) {
  std::map<std::string, int> counts;
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t size = line.rfind(" (размер: ");
    if (line.find("| Успех | Правило ") == std::string::npos || size == std::string::npos) continue;
    std::string path = line.substr(0, size);
    if (path.ends_with("'")) path.pop_back();
    ++counts[path.substr(path.rfind('/') + 1)];
  }
  return counts;
}

// The records of the errors journals (a line each; the operations journal
// has a line of its own for each of them).
std::vector<std::string> ErrorRecords(const std::string& journals) {
  std::vector<std::string> errors;
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);)
    if (line.find("| Ошибка") != std::string::npos && line.find("| Профиль: ") == std::string::npos)
      errors.push_back(line);
  return errors;
}

std::vector<std::string> LeftOvers(const fs::path& folder);

class SharedFolderService : public servicetest::FileRulesServiceTest,
                            public ::testing::WithParamInterface<FuseShare::Kind> {
 protected:
  SharedFolderService() : FileRulesServiceTest("HostA") {}

  void SetUp() override {
    if (!FuseShare::MountableOrSkipped(GetParam())) return;
    FileRulesServiceTest::SetUp();
    const fs::path shared = root_.Dir("shared");
    if (GetParam() == FuseShare::Kind::kSshfs) {
      server_ = std::make_unique<testsupport::LocalSshServer>(root_.path() / "sshd");
      ASSERT_TRUE(server_->Error().empty()) << server_->Error();
    }
    for (const char* host : {"a", "b"}) {
      mounts_.push_back(
          std::make_unique<FuseShare>(GetParam(), shared, root_.path() / ("mount-" + std::string(host)), server_.get()));
      ASSERT_TRUE(mounts_.back()->Mounted()) << mounts_.back()->Error();
    }
    hostB_ = root_.Dir("host-b");
  }
  void TearDown() override {
    if (startedB_) {
      RunMirelservice({"stop", "HostB"}, HostB());
      RunMirelservice({"delete", "HostB"}, HostB());
    }
    FileRulesServiceTest::TearDown();
    mounts_.clear();
  }

  std::string Journals() const { return testsupport::ReadJournals(logs_); }
  // The folder `name` of the share as host ("a" or "b") reaches it.
  std::string On(const std::string& host, const std::string& name) const { return "mount-" + host + "/" + name; }
  std::vector<std::string> HostB() const { return {"QELM_ROOT=" + hostB_.string()}; }

  // Host B's store: a copy of the configuration written so far (both
  // profiles, their rules) in its own root, and its instance started there.
  void StartHostB() {
    const fs::path exported = root_.path() / "configuration.reg";
    const auto reg = testsupport::BuildDir() / "bin" / "reg";
    const std::string base = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TORVAK\\qelmservice";
    ASSERT_EQ(testsupport::RunProgram(reg, {"export", base, exported.string(), "/y"}).exitCode, 0);
    const auto imported = testsupport::RunProgram(reg, {"import", exported.string()}, HostB());
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    ASSERT_EQ(RunMirelservice({"install", "HostB"}, HostB()).exitCode, 0);
    startedB_ = true;
    const auto started = RunMirelservice({"start", "HostB"}, HostB());
    ASSERT_EQ(started.exitCode, 0) << started.output;
  }
  void StopBoth() {
    EXPECT_EQ(RunMirelservice({"stop", "HostB"}, HostB()).exitCode, 0);
    EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  }

  void EveryFileOnceByTwoHosts(const std::string& code, const std::string& added, bool waiting = false);
  // Starts host A (with `environment` besides) and takes each of `names`
  // (paths below the share) away as the host claims it, in their order:
  // through the host's own mount, whose listing (sshfs keeps one for a
  // while) then shows nothing either, so that nothing tells of another
  // host. No claim stands still after the last.
  void StartTakingAwayAtTheirClaims(const std::vector<std::string>& names, std::vector<std::string> environment) {
    testsupport::PausedStep pause(root_.Dir("pause"), "claim-rename");
    ASSERT_TRUE(pause.Ready());
    environment.push_back("QELM_TEST_PAUSE=claim-rename=" + (root_.path() / "pause" / "pause").string());
    Start(environment);
    for (const std::string& name : names) {
      ASSERT_TRUE(pause.Reached()) << name;
      fs::remove(Path(On("a", name)));
      pause.Release();
    }
    fs::remove(Path("pause/pause.here"));
    fs::remove(Path("pause/pause.go"));
  }
  // Starts both hosts, then brings into the shared folder "in" a few
  // hundred files (fewer over sshfs) named prefix, a number and ".txt",
  // each holding its name: their names.
  std::set<std::string> BringInWhileBothWork(const std::string& prefix) {
    const int files = GetParam() == FuseShare::Kind::kSshfs ? 80 : 200;
    const fs::path staging = root_.Dir("staging");
    std::set<std::string> names;
    for (int i = 0; i < files; ++i) {
      const std::string name = prefix + std::to_string(i) + ".txt";
      Write("staging/" + name, name);
      names.insert(name);
    }
    Start();
    StartHostB();
    for (const auto& entry : fs::directory_iterator(staging))
      fs::rename(entry.path(), Path("shared/in") / entry.path().filename());
    return names;
  }
  void EveryInputOnceByTwoHosts(const std::string& code, const std::function<void(testsupport::RuleWriter&)>& configure,
                                const std::function<bool()>& finished, bool ownOutputs = false);
  void ThousandsOfInputsOverFourOperations(int each);

  std::unique_ptr<testsupport::LocalSshServer> server_;
  std::vector<std::unique_ptr<FuseShare>> mounts_;
  fs::path hostB_;
  bool startedB_ = false;
  std::set<std::string> inputs_;  // EveryInputOnceByTwoHosts's input names
};

// Two hosts take the inputs of one shared folder with one rule each into
// one shared output folder (output: the input's name and `added`): every
// output is there once with one success record across both journals, no
// file a FUSE file system keeps for a deleted open file is taken as an
// input, nothing stays claimed, and neither host journals the other's work
// as an error.
// With waiting, the inputs are there before either starts: each host's first
// look at the output folder comes while the other writes there, and takes
// none of the other's temporary outputs for a leftover.
void SharedFolderService::EveryFileOnceByTwoHosts(const std::string& code, const std::string& added, bool waiting) {
  testsupport::ProfileWriter second("HostB");
  WriteProfile(second);
  Rule(1, code, On("a", "in"), On("a", "out"));
  Rule(second, 1, code, On("b", "in"), On("b", "out"));
  // Fewer over sshfs, whose every call is a round trip to the server.
  const int kFiles = GetParam() == FuseShare::Kind::kSshfs ? 120 : 300;
  std::set<std::string> expected;
  const fs::path staging = root_.Dir("staging");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    Write("staging/" + name, name);
    expected.insert(name + added);
  }
  const fs::path in = Path("shared/in");
  const auto bring = [&] {
    for (const auto& entry : fs::directory_iterator(staging)) fs::rename(entry.path(), in / entry.path().filename());
  };
  if (waiting) bring();
  Start();
  StartHostB();
  // Else both are at work on the empty folder when the files come in.
  if (!waiting) bring();
  const bool done =
      WaitUntil([&] { return fs::is_empty(in) && Entries(Path("shared/out")) == expected; }, std::chrono::seconds(45));
  StopBoth();
  const std::string journals = Journals();
  ASSERT_TRUE(done) << Listed(in) << "\n" << Listed(Path("shared/out")) << journals;

  EXPECT_EQ(Entries(Path("shared/out")), expected);
  EXPECT_TRUE(fs::is_empty(in));
  std::map<std::string, int> successes = SuccessesByLastName(journals);
  for (const std::string& name : expected) EXPECT_EQ(successes[name], 1) << name;
  EXPECT_EQ(successes.size(), expected.size());
  // Both hosts took part.
  for (const char* host : {"| Профиль: HostA | Успех |", "| Профиль: HostB | Успех |"})
    EXPECT_NE(journals.find(host), std::string::npos) << host;
  // Nothing is an error: a race for a claimed name lost to the other host
  // is passed over, also where sshfs's caches still show a name the other
  // host has just renamed; so is a file the other host took and finished
  // after this one listed it, and, on sshfs, which shows no other host's
  // claim, the other's claimed names while they last.
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

TEST_P(SharedFolderService, TwoHostsEncodeEveryFileOnceWithoutAnErrorRecord) {
  EveryFileOnceByTwoHosts("B64E", ".b64");
}

// MOVE holds its files under their own names, and the two hosts race for
// each file's move itself: the loser is passed over without a record.
TEST_P(SharedFolderService, TwoHostsMoveEveryFileOnceWithoutAnErrorRecord) { EveryFileOnceByTwoHosts("MOVE", ""); }

TEST_P(SharedFolderService, TwoHostsStartedTogetherWithInputsWaitingEncodeEveryFileOnce) {
  EveryFileOnceByTwoHosts("B64E", ".b64", true);
}

// An instance of another service root whose rule writes into the same output
// folder, started and stopped again and again while this one writes there
// (on this host's own folder, and through the share): each of its starts
// looks at the folder for a gone writer's temporary outputs, and takes none
// of this live writer's. Every input gets its output, nothing is an error.
TEST_P(SharedFolderService, AnotherRootStartedAgainAndAgainRemovesNoLiveWritersOutput) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "this host's own folder" : "through the share");
    const std::string tag = local ? "local" : "share";
    const std::string hostA = local ? "shared" : "mount-a", hostB = local ? "shared" : "mount-b";
    testsupport::ProfileWriter second("HostB");
    WriteProfile(second);
    Rule(1, "B64E", hostA + "/in-" + tag, hostA + "/out-" + tag);
    Rule(second, 1, "B64E", hostB + "/in-b-" + tag, hostB + "/out-" + tag);
    // The inputs come in rounds, one before each restart of the other
    // root: this one is at work on them (its outputs wait under their
    // temporary names for their batch) when the other looks.
    constexpr int kRounds = 6;
    const int kEach = GetParam() == FuseShare::Kind::kSshfs ? 15 : 40;
    const fs::path staging = root_.Dir("staging-" + tag);
    std::set<std::string> expected;
    for (int i = 0; i < kRounds * kEach; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      fs::create_directories(staging / std::to_string(i / kEach));
      std::ofstream(staging / std::to_string(i / kEach) / name, std::ios::binary)
          << name + std::string(static_cast<std::size_t>(i % 300), 'x');
      expected.insert(name + ".b64");
    }
    const fs::path in = Path("shared/in-" + tag), out = Path("shared/out-" + tag);
    Start();
    StartHostB();
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& entry : fs::directory_iterator(staging / std::to_string(round)))
        fs::rename(entry.path(), in / entry.path().filename());
      EXPECT_EQ(RunMirelservice({"stop", "HostB"}, HostB()).exitCode, 0);
      const auto started = RunMirelservice({"start", "HostB"}, HostB());
      ASSERT_EQ(started.exitCode, 0) << started.output;
    }
    const bool done =
        WaitUntil([&] { return fs::is_empty(in) && Entries(out) == expected; }, std::chrono::seconds(60));
    StopBoth();
    const std::string journals = Journals();
    ASSERT_TRUE(done) << Listed(in) << "\n" << Listed(out) << "\n" << Listed(Path("err")) << journals;
    std::map<std::string, int> successes = SuccessesByLastName(journals);
    for (const std::string& name : expected) EXPECT_EQ(successes[name], 1) << name;
    EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
    EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
    // Each run starts afresh: its own journals, its own instances.
    for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    RunMirelservice({"delete", "HostB"}, HostB());
    RunMirelservice({"delete", profile_.profile()});
    startedB_ = false;
  }
}

// Two hosts on one shared input folder with rules that leave no output of
// the service's own (EXEC, DELE) or move their inputs (MOVE; with
// ownOutputs, each host into an output folder of its own, "out-a" and
// "out-b"): `configure` completes each host's rule.
// Every input is worked on once, with one success record across both
// journals (a record naming the input's path), and neither host journals
// the other's work as an error: a file the other took or finished is
// passed over without a record.
void SharedFolderService::EveryInputOnceByTwoHosts(const std::string& code,
                                                   const std::function<void(testsupport::RuleWriter&)>& configure,
                                                   const std::function<bool()>& finished, bool ownOutputs) {
  testsupport::ProfileWriter second("HostB");
  WriteProfile(second);
  testsupport::RuleWriter first = Rule(1, code, On("a", "in"), On("a", ownOutputs ? "out-a" : "out"));
  testsupport::RuleWriter other = Rule(second, 1, code, On("b", "in"), On("b", ownOutputs ? "out-b" : "out"));
  configure(first);
  configure(other);
  inputs_ = BringInWhileBothWork("e");
  const fs::path in = Path("shared/in");
  const bool done = WaitUntil([&] { return fs::is_empty(in) && finished(); }, std::chrono::seconds(45));
  StopBoth();
  const std::string journals = Journals();
  ASSERT_TRUE(done) << Listed(in) << "\n" << Listed(Path("shared/out")) << journals;

  // One success record per input, naming it as one host or the other
  // reaches it.
  std::map<std::string, int> successes;
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Успех | Правило ") == std::string::npos) continue;
    for (const char* host : {"/mount-a/in/", "/mount-b/in/"}) {
      const std::size_t at = line.find(host);
      if (at == std::string::npos) continue;
      const std::size_t from = at + std::string(host).size();
      const std::size_t to = line.find_first_of(" '", from);
      ++successes[line.substr(from, to - from)];
    }
  }
  for (const std::string& name : inputs_) EXPECT_EQ(successes[name], 1) << name;
  EXPECT_EQ(successes.size(), inputs_.size());
  for (const char* host : {"| Профиль: HostA | Успех |", "| Профиль: HostB | Успех |"})
    EXPECT_NE(journals.find(host), std::string::npos) << host;
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

// EXEC hands each file to its program on one host only, under the name the
// file was listed under: a program that logs its runs and moves the file
// to the output folder runs once per input.
TEST_P(SharedFolderService, TwoHostsRunTheProgramOnceOnEveryFile) {
  const fs::path log = root_.path() / "runs.log";
  const fs::path program = root_.path() / "log-and-move.sh";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\nexec /bin/mv \"$1\" \"$2/\"\n";
  fs::permissions(program, fs::perms::owner_all);
  EveryInputOnceByTwoHosts(
      "EXEC", [&](testsupport::RuleWriter& rule) { rule.Program(program.string() + " :|$F $OUT|"); },
      [&] { return Entries(Path("shared/out")).size() == inputs_.size(); });
  std::map<std::string, int> runs;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) ++runs[fs::path(line).filename().string()];
  for (const std::string& name : inputs_) EXPECT_EQ(runs[name], 1) << name;
  EXPECT_EQ(runs.size(), inputs_.size());
  // Run under its own name: the program moved every input whole, by the
  // name it was listed under.
  EXPECT_EQ(Entries(Path("shared/out")), inputs_);
  for (const std::string& name : inputs_) EXPECT_EQ(Read("shared/out/" + name), name);
}

// DELE on two hosts: each file deleted once, recorded once; the host that
// comes to a file the other deleted (before or at its own deletion)
// records nothing for it.
TEST_P(SharedFolderService, TwoHostsDeleteEveryFileOnceWithoutAnErrorRecord) {
  EveryInputOnceByTwoHosts("DELE", [](testsupport::RuleWriter&) {}, [] { return true; });
}

// MOVE with each host moving into an output folder of its own: the race
// for a file is the race for its source, which the loser meets gone (or,
// where both links landed, gone at its unlink, its own link withdrawn):
// every input ends in one folder, once, with one record, and the loser
// records nothing.
TEST_P(SharedFolderService, TwoHostsMoveIntoTheirOwnFoldersEveryFileOnceWithoutAnErrorRecord) {
  const auto outputs = [&] {
    std::set<std::string> moved;
    for (const char* folder : {"shared/out-a", "shared/out-b"})
      for (const std::string& name : Entries(Path(folder))) moved.insert(name);
    return moved;
  };
  EveryInputOnceByTwoHosts(
      "MOVE", [](testsupport::RuleWriter&) {}, [&] { return outputs() == inputs_; }, true);
  std::size_t placed = 0;
  for (const char* folder : {"shared/out-a", "shared/out-b"}) {
    for (const std::string& name : Entries(Path(folder))) {
      ++placed;
      struct stat status {};
      ASSERT_EQ(stat(Path(std::string(folder) + "/" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_nlink, 1u) << folder << "/" << name;
      EXPECT_EQ(Read(std::string(folder) + "/" + name), name);
    }
  }
  // Never in both folders.
  EXPECT_EQ(placed, inputs_.size());
  EXPECT_EQ(outputs(), inputs_);
}

// A host that another takes the first files of its listing from sees
// nothing of the other before: each such file, gone at its claim with no
// sign, waits for one. On bindfs a claim of the other's (its tag) shows in
// a later cycle, and the file gone from that folder before it gets no
// record; one gone from a folder where no sign comes gets its record once,
// from the first cycle after the wait is over.
TEST_P(SharedFolderService, AFileGoneWithNoSignOfAnotherHostWaitsForOne) {
  const bool tagsShow = GetParam() == FuseShare::Kind::kBindfs;
  Rule(1, "B64E", On("a", "in"), On("a", "out"));
  Rule(2, "B64E", On("a", "in2"), On("a", "out"));
  Write("shared/in/first.txt", "first");
  Write("shared/in2/alone.txt", "alone");
  // The clock file appears once the signs are in (until then the service
  // counts real time); from then on the worker waits for the test's clock.
  const std::string clock = Path("clock").string();
  ASSERT_NO_FATAL_FAILURE(StartTakingAwayAtTheirClaims({"in/first.txt", "in2/alone.txt"},
                                                       {"QELM_CLOCK_FILE=" + clock, "TZ=UTC"}));
  const auto done = [&](const std::string& name) {
    return WaitUntil([&] { return Exists("shared/out/" + name + ".b64") && !Exists("shared/in/" + name); });
  };
  if (tagsShow) {
    // The other host's claim of a later file, seen by its tag; a file
    // brought in after it is done shows that the cycle that met the claim
    // is over.
    Write("shared/in/claimed.txt.stp", "claimed");
    HANDLE claim = platform::ClaimFile(testsupport::Wide(Path(On("a", "in/claimed.txt.stp")).string()));
    ASSERT_NE(claim, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(platform::TagClaimedFile(claim, 0x5EE));
    CloseHandle(claim);
    Write("shared/in/next.txt", "next");
    ASSERT_TRUE(done("next.txt"));
    Write("shared/in/after.txt", "after");
    ASSERT_TRUE(done("after.txt"));
  }
  const auto vanished = [&](const std::string& journals, const std::string& name) {
    const std::string record = "0xE171800B - Файл '" + Path(On("a", name)).string() + "' был выбран";
    std::size_t count = 0;
    for (std::size_t from = journals.find(record); from != std::string::npos; from = journals.find(record, from + 1))
      ++count;
    return count;
  };
  // A day on, then a second at a time until a cycle has written the record
  // of the file that no sign explained (held, when the service met the file
  // gone only after the day's jump, for five minutes of the test's clock).
  const std::int64_t later = std::time(nullptr) + 86400;
  std::int64_t nudged = 0;  // seconds
  const bool written = WaitUntil([&] {
    if (vanished(Journals(), "in2/alone.txt") != 0) return true;
    return !platform::WriteClockFile(clock.c_str(), later + nudged++);
  });
  ASSERT_EQ(testsupport::RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  ASSERT_TRUE(written) << journals;
  EXPECT_EQ(vanished(journals, "in2/alone.txt"), 1u) << journals;
  EXPECT_EQ(vanished(journals, "in/first.txt"), tagsShow ? 0u : 1u) << journals;
  EXPECT_EQ(ErrorRecords(journals).size(), tagsShow ? 1u : 2u) << journals;
}

// A record still held when the instance stops is written then, before the
// stop's own record: nothing explains it after the stop.
TEST_P(SharedFolderService, ARecordStillWaitingForASignIsWrittenAtTheStop) {
  Rule(1, "B64E", On("a", "in"), On("a", "out"));
  Write("shared/in/gone.txt", "gone");
  ASSERT_NO_FATAL_FAILURE(StartTakingAwayAtTheirClaims({"in/gone.txt"}, {}));
  ASSERT_EQ(testsupport::RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  const std::string record = "0xE171800B - Файл '" + Path(On("a", "in/gone.txt")).string() + "' был выбран";
  const std::size_t at = journals.find(record);
  ASSERT_NE(at, std::string::npos) << journals;
  EXPECT_EQ(journals.find(record, at + 1), std::string::npos) << journals;
  EXPECT_NE(journals.find("| Остановка АК СКЗИ Квелла: сервис", at), std::string::npos) << journals;
  EXPECT_EQ(ErrorRecords(journals).size(), 1u) << journals;
}

// PACK on two hosts, ten files to an archive: every input is packed once,
// into one host's archive or the other's, and the counts the archives'
// records give add up to the files packed: a host counts only the files
// it packed, not those the other took first. (The last few inputs, fewer
// than an archive takes, wait for more.)
TEST_P(SharedFolderService, TwoHostsPackEveryFileOnceAndCountOnlyWhatTheyPacked) {
  profile_.ZipExtension("zip").Dword("Rename conf files", 1);
  testsupport::ProfileWriter second("HostB");
  WriteProfile(second);
  second.ZipExtension("zip").Dword("Rename conf files", 1);
  constexpr int kPerArchive = 10;
  Rule(1, "PACK", On("a", "in"), On("a", "out")).Batch("batch", kPerArchive);
  Rule(second, 1, "PACK", On("b", "in"), On("b", "out")).Batch("batch", kPerArchive);
  const std::set<std::string> inputs = BringInWhileBothWork("p");
  const int kFiles = static_cast<int>(inputs.size());
  const fs::path in = Path("shared/in");
  const auto settled = [&] {
    const std::set<std::string> left = Entries(in);
    return left.size() < kPerArchive &&
           std::none_of(left.begin(), left.end(), [](const std::string& name) { return name.ends_with(".stp"); });
  };
  const bool done = WaitUntil(settled, std::chrono::seconds(45));
  StopBoth();
  const std::string journals = Journals();
  ASSERT_TRUE(done) << Listed(in) << journals;

  std::map<std::string, int> packed;  // per input, the archives holding it
  int entries = 0;
  for (const std::string& archive : Entries(Path("shared/out"))) {
    const auto listed = testsupport::RunProgram("/usr/bin/unzip", {"-Z1", Path("shared/out/" + archive).string()});
    ASSERT_EQ(listed.exitCode, 0) << archive << listed.output;
    std::istringstream names(listed.output);
    for (std::string name; std::getline(names, name); ++entries) ++packed[name];
  }
  for (const std::string& name : Entries(in)) ++packed[name];  // waiting for more
  for (const std::string& name : inputs) EXPECT_EQ(packed[name], 1) << name;
  EXPECT_EQ(packed.size(), inputs.size());
  int counted = 0;
  std::istringstream lines(journals);
  const std::string counter = "Упаковка '";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(counter);
    if (line.find("| Успех | Правило ") != std::string::npos && at != std::string::npos)
      counted += std::stoi(line.substr(at + counter.size()));
  }
  EXPECT_EQ(counted, entries) << journals;
  EXPECT_GT(entries, kFiles - kPerArchive);
  // What this case checks is the count.
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

// A signature by the test PKI's user1 of `content`, attached (with the
// content inside) or detached, written at `to`.
void SignInto(const testsupport::TestPki& pki, const fs::path& scratch, const std::string& content, bool attached,
              const fs::path& to) {
  const fs::path data = scratch / (to.filename().string() + ".data");
  std::ofstream(data, std::ios::binary) << content;
  std::vector<std::string> args{"cms", "-sign", "-binary", "-md", "md_gost12_256", "-signer",
                                pki.Cert("user1").string(), "-inkey", pki.Key("user1").string(), "-in",
                                data.string(), "-outform", "DER", "-out", to.string()};
  if (attached) args.insert(args.begin() + 2, "-nodetach");
  std::string log;
  ASSERT_EQ(testsupport::RunOpenssl(args, &log), 0) << log;
}

// Valid signatures checked on the share: CHCK publishes an attached one and
// DCHK a detached pair, each with its report, though the file system's
// attribute cache (FUSE keeps one for every mount) and sshfs's own numbers
// and link counts must not be what the check before publication believes.
TEST_P(SharedFolderService, ValidSignaturesAreCheckedAndPublished) {
  profile_.SignatureExtension("p7s").DetachedSignatureExtension("p7d").ReportExtension("vrf");
  profile_.Dword("Verify File", 1).Dword("Verify det file", 1);
  Rule(1, "CHCK", On("a", "chck-in"), On("a", "chck-out"), "*.p7s");
  Rule(2, "DCHK", On("a", "dchk-in"), On("a", "dchk-out"));
  // In place before the start: sshfs keeps a folder's listing for a while,
  // and an empty one listed first would hold the files back.
  const fs::path scratch = root_.Dir("scratch");
  SignInto(pki_, scratch, "Платёжное поручение", true, Path("shared/chck-in/order.txt.p7s"));
  SignInto(pki_, scratch, "Акт сверки", false, Path("shared/dchk-in/act.txt.p7d"));
  Write("shared/dchk-in/act.txt", "Акт сверки");
  const std::string signedBytes = Read("shared/chck-in/order.txt.p7s");
  const std::string detachedBytes = Read("shared/dchk-in/act.txt.p7d");
  Start();
  const bool done = WaitUntil([&] {
    return fs::is_empty(Path("shared/chck-in")) && fs::is_empty(Path("shared/dchk-in"));
  });
  EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  ASSERT_TRUE(done) << journals;

  EXPECT_EQ(Entries(Path("shared/chck-out")), (std::set<std::string>{"order.txt.p7s", "order.txt.p7s.vrf"}))
      << journals;
  EXPECT_EQ(Entries(Path("shared/dchk-out")), (std::set<std::string>{"act.txt", "act.txt.p7d", "act.txt.vrf"}))
      << journals;
  EXPECT_EQ(Read("shared/chck-out/order.txt.p7s"), signedBytes);
  EXPECT_EQ(Read("shared/dchk-out/act.txt.p7d"), detachedBytes);
  EXPECT_EQ(Read("shared/dchk-out/act.txt"), "Акт сверки");
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

// The names anywhere below `folder` that work in progress leaves: claimed
// inputs, staged outputs, files a FUSE file system keeps for a deleted open
// file.
std::vector<std::string> LeftOvers(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".stp") || name.ends_with(".part") || name.starts_with(".fuse_hidden"))
      found.push_back(entry.path().string());
  }
  return found;
}

// One rule of the table below: its code, folders and mask, its own values,
// and the files it is given before the start (none for a rule that takes
// the outputs of the rule before it).
struct OperationCase {
  std::string code, in, out, mask;
  std::function<void(testsupport::RuleWriter&)> values;
  std::function<void(const fs::path& in)> inputs;
};

// Every operation code, on the share as on a local folder: each rule gets
// its success record and its outputs, no rule an error record, and nothing
// claimed, staged or hidden stays behind. One run of the service for all.
TEST_P(SharedFolderService, EveryOperationCodeDoesItsWorkOnTheShare) {
  profile_.SignatureExtension("p7s").DetachedSignatureExtension("p7d").ZipExtension("zip").GzipExtension("gz");
  const fs::path scratch = root_.Dir("scratch");
  const auto write = [](const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  };
  const auto attached = [&](const char* name, const char* content) {
    return [&, name, content](const fs::path& in) { SignInto(pki_, scratch, content, true, in / name); };
  };
  const auto recipient = [&](testsupport::RuleWriter& rule) { rule.Recipients({pki_.Dn("user1")}); };
  const std::vector<OperationCase> table = {
      {"SIGN", "sign-in", "sign-out", "*.*", {}, [&](const fs::path& in) { write(in / "contract.txt", "Договор"); }},
      {"CDSG", "cdsg-in", "cdsg-out", "*.*", {}, [&](const fs::path& in) { write(in / "memo.txt", "Записка"); }},
      // A pair signed by user2, to which user1's signature is added.
      {"DSIG", "dsig-in", "dsig-out", "*.*", {},
       [&](const fs::path& in) {
         write(in / "note.txt", "Заметка");
         std::string log;
         ASSERT_EQ(testsupport::RunOpenssl({"cms", "-sign", "-binary", "-md", "md_gost12_256", "-signer",
                                            pki_.Cert("user2").string(), "-inkey", pki_.Key("user2").string(), "-in",
                                            (in / "note.txt").string(), "-outform", "DER", "-out",
                                            (in / "note.txt.p7d").string()},
                                           &log),
                   0)
             << log;
       }},
      {"CHCK", "chck-in", "chck-out", "*.p7s", {}, attached("order.txt.p7s", "Поручение")},
      {"CHKX", "chkx-in", "chkx-out", "*.p7s", {}, attached("letter.txt.p7s", "Письмо")},
      {"DCHK", "dchk-in", "dchk-out", "*.*", {},
       [&](const fs::path& in) {
         SignInto(pki_, scratch, "Акт", false, in / "act.txt.p7d");
         write(in / "act.txt", "Акт");
       }},
      {"DELS", "dels-in", "dels-out", "*.p7s", {}, attached("bill.txt.p7s", "Счёт")},
      {"RESG", "resg-in", "resg-out", "*.*",
       [&](testsupport::RuleWriter& rule) {
         rule.Text("ResignProfile", "Второй").Text("PSE2", pse_.string()).Text("LOCAL2", local_.string());
       },
       attached("deed.txt.p7s", "Доверенность")},
      {"SGEN", "sgen-in", "sgen-out", "*.*", recipient, [&](const fs::path& in) { write(in / "sealed.txt", "Пакет"); }},
      {"DCCX", "sgen-out", "dccx-out", "*.p7e", {}, {}},
      {"ENCR", "encr-in", "encr-out", "*.*", recipient,
       [&](const fs::path& in) { write(in / "payment.bin", "Платёж"); }},
      {"DECR", "encr-out", "decr-out", "*.p7e", {}, {}},
      {"LENC", "lenc-in", "lenc-out", "*.*", recipient,
       [&](const fs::path& in) { write(in / "large.bin", std::string(70000, 'x')); }},
      {"LDEC", "lenc-out", "ldec-out", "*.p7e", {}, {}},
      {"B64E", "b64-in", "b64-text", "*.*", {}, [&](const fs::path& in) { write(in / "scan.bin", "scan"); }},
      {"B64D", "b64-text", "b64-out", "*.b64", {}, {}},
      {"HASH", "hash-in", "hash-out", "*.*", {}, [&](const fs::path& in) { write(in / "report.txt", "Отчёт"); }},
      {"ARCH", "arch-in", "arch-zip", "*.*", [](testsupport::RuleWriter& rule) { rule.Archive(1); },
       [&](const fs::path& in) { write(in / "doc.txt", "Документ"); }},
      {"UNAR", "arch-zip", "arch-back", "*.zip", [](testsupport::RuleWriter& rule) { rule.Archive(1); }, {}},
      {"PACK", "pack-in", "pack-out", "*.*", [](testsupport::RuleWriter& rule) { rule.Batch("batch", 2); },
       [&](const fs::path& in) {
         write(in / "one.txt", "one");
         write(in / "two.txt", "two");
       }},
      {"UNPK", "pack-out", "unpk-out", "*.zip", {}, {}},
      {"MOVE", "move-in", "move-out", "*.*", {}, [&](const fs::path& in) { write(in / "statement.txt", "Выписка"); }},
      {"DELE", "dele-in", "dele-in", "*.*", {}, [&](const fs::path& in) { write(in / "draft.tmp", "Черновик"); }},
      {"EXEC", "exec-in", "exec-out", "*.*", [](testsupport::RuleWriter& rule) { rule.Program("/bin/mv :|$F $OUT|"); },
       [&](const fs::path& in) { write(in / "handed.txt", "Передано"); }},
  };
  // What each output folder holds at the end: a chained rule's output is
  // taken by the next rule, and what DELE deletes is gone.
  const std::map<std::string, std::set<std::string>> expected = {
      {"sign-out", {"contract.txt.p7s"}},
      {"cdsg-out", {"memo.txt", "memo.txt.p7d"}},
      {"dsig-out", {"note.txt", "note.txt.p7d"}},
      {"chck-out", {"order.txt.p7s"}},
      {"chkx-out", {"letter.txt"}},
      {"dchk-out", {"act.txt", "act.txt.p7d"}},
      {"dels-out", {"bill.txt"}},
      {"resg-out", {"deed.txt.p7s"}},
      {"sgen-out", {}},
      {"dccx-out", {"sealed.txt"}},
      {"encr-out", {}},
      {"decr-out", {"payment.bin"}},
      {"lenc-out", {}},
      {"ldec-out", {"large.bin"}},
      {"b64-text", {}},
      {"b64-out", {"scan.bin"}},
      {"hash-out", {"report.txt", "report.txt.hsh"}},
      {"arch-zip", {}},
      {"arch-back", {"doc.txt"}},
      {"pack-out", {}},
      {"unpk-out", {"one.txt", "two.txt"}},
      {"move-out", {"statement.txt"}},
      {"dele-in", {}},
      {"exec-out", {"handed.txt"}},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OperationCase& c = table[i];
    testsupport::RuleWriter rule = Rule(static_cast<int>(i) + 1, c.code, On("a", c.in), On("a", c.out), c.mask);
    if (c.values) c.values(rule);
    // In place before the start: sshfs keeps a folder's listing for a
    // while, and an empty one listed first would hold the files back.
    if (c.inputs) c.inputs(Path("shared/" + c.in));
  }
  std::set<std::string> inputFolders;
  for (const OperationCase& c : table)
    if (c.inputs) inputFolders.insert(c.in);
  const auto finished = [&] {
    for (const auto& [folder, names] : expected)
      if (Entries(Path("shared/" + folder)) != names) return false;
    for (const std::string& folder : inputFolders)
      if (!fs::is_empty(Path("shared/" + folder))) return false;
    return true;
  };
  Start();
  const bool done = WaitUntil(finished, std::chrono::seconds(40));
  EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  std::string listing;
  for (const auto& [folder, names] : expected) listing += Listed(Path("shared/" + folder)) + "\n";
  ASSERT_TRUE(done) << listing << journals;

  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_NE(journals.find("| Успех | Правило " + std::to_string(i + 1) + "."), std::string::npos)
        << table[i].code << "\n" << journals;
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
  EXPECT_EQ(Read("shared/decr-out/payment.bin"), "Платёж");
  EXPECT_EQ(Read("shared/ldec-out/large.bin"), std::string(70000, 'x'));
  EXPECT_EQ(Read("shared/unpk-out/two.txt"), "two");
  EXPECT_EQ(Read("shared/dccx-out/sealed.txt"), "Пакет");
}

// Two hosts on thousands of shared inputs (`each` for each of four rules:
// encoding, signing, checking signatures, moving): every output is there
// once with one success record across both journals, nothing is left
// claimed, staged or hidden, no other file appears, and neither host
// journals the other's work as an error.
void SharedFolderService::ThousandsOfInputsOverFourOperations(int each) {
  profile_.SignatureExtension("p7s");
  testsupport::ProfileWriter second("HostB");
  WriteProfile(second);
  second.SignatureExtension("p7s");
  struct Lane {
    const char* code;
    const char* prefix;
    const char* mask;
    const char* suffix;  // of the input's name
    const char* added;   // to the output's name
  };
  const std::vector<Lane> lanes = {{"B64E", "b64", "*.*", ".txt", ".b64"},
                                   {"SIGN", "sign", "*.*", ".txt", ".p7s"},
                                   {"CHCK", "chck", "*.p7s", ".txt.p7s", ""},
                                   {"MOVE", "move", "*.*", ".txt", ""}};
  const fs::path staging = root_.Dir("staging");
  const fs::path scratch = root_.Dir("scratch");
  SignInto(pki_, scratch, "Платёжное поручение", true, scratch / "signed.p7s");
  std::map<std::string, std::set<std::string>> expected;  // output folder: names
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const Lane& lane = lanes[i];
    const std::string in = std::string(lane.prefix) + "-in", out = std::string(lane.prefix) + "-out";
    Rule(static_cast<int>(i) + 1, lane.code, On("a", in), On("a", out), lane.mask);
    Rule(second, static_cast<int>(i) + 1, lane.code, On("b", in), On("b", out), lane.mask);
    const fs::path folder = root_.Dir("staging/" + in);
    for (int n = 0; n < each; ++n) {
      const std::string name = std::string(lane.prefix) + std::to_string(n) + lane.suffix;
      if (std::string(lane.code) == "CHCK")
        fs::copy_file(scratch / "signed.p7s", folder / name);
      else
        std::ofstream(folder / name, std::ios::binary) << name;
      expected[out].insert(name + lane.added);
    }
  }
  // A last rule of each host's own, on a folder of its own disk: its output
  // tells that the host's first cycle has met the shared folders, where it
  // removes the temporary outputs a writer it cannot see (another host's)
  // left. The files come in after that: an instance started while another
  // host writes into the same output folder is not what the share allows.
  Rule(static_cast<int>(lanes.size()) + 1, "B64E", "probe-a-in", "probe-a-out");
  Rule(second, static_cast<int>(lanes.size()) + 1, "B64E", "probe-b-in", "probe-b-out");
  Write("probe-a-in/probe-a.txt", "a");
  Write("probe-b-in/probe-b.txt", "b");
  Start();
  StartHostB();
  ASSERT_TRUE(WaitUntil([&] { return Exists("probe-a-out/probe-a.txt.b64") && Exists("probe-b-out/probe-b.txt.b64"); }))
      << Journals();
  // Both are at work on the empty folders when the files come in.
  for (const Lane& lane : lanes) {
    const std::string in = std::string(lane.prefix) + "-in";
    for (const auto& entry : fs::directory_iterator(staging / in))
      fs::rename(entry.path(), Path("shared/" + in) / entry.path().filename());
    // sshfs keeps a folder's listing for a while: a change made through a
    // mount drops that mount's, as a producer writing there would.
    if (GetParam() == FuseShare::Kind::kSshfs)
      for (const char* host : {"a", "b"})
        fs::last_write_time(Path(On(host, in)), fs::file_time_type::clock::now());
  }
  const auto finished = [&] {
    for (const Lane& lane : lanes)
      if (!fs::is_empty(Path("shared/" + std::string(lane.prefix) + "-in"))) return false;
    for (const auto& [folder, names] : expected)
      if (Entries(Path("shared/" + folder)) != names) return false;
    return true;
  };
  const bool done = WaitUntil(finished, std::chrono::seconds(240));
  StopBoth();
  const std::string journals = Journals();
  std::string listing;
  for (const Lane& lane : lanes) listing += Listed(Path("shared/" + std::string(lane.prefix) + "-in")) + "\n";
  ASSERT_TRUE(done) << listing << journals;

  for (const auto& [folder, names] : expected) EXPECT_EQ(Entries(Path("shared/" + folder)), names) << folder;
  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{});
  std::map<std::string, int> successes = SuccessesByLastName(journals);
  for (const char* probe : {"probe-a.txt.b64", "probe-b.txt.b64"}) {
    EXPECT_EQ(successes[probe], 1) << probe;
    successes.erase(probe);
  }
  std::size_t outputs = 0;
  for (const auto& [folder, names] : expected) {
    outputs += names.size();
    for (const std::string& name : names) EXPECT_EQ(successes[name], 1) << folder << "/" << name;
  }
  EXPECT_EQ(successes.size(), outputs);
  for (const char* host : {"| Профиль: HostA | Успех |", "| Профиль: HostB | Успех |"})
    EXPECT_NE(journals.find(host), std::string::npos) << host;
  EXPECT_EQ(ErrorRecords(journals), std::vector<std::string>{}) << journals;
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

// The longer cases, on bindfs alone (see each).
using BindfsShare = SharedFolderService;

TEST_P(BindfsShare, TwoHostsShareThousandsOfInputsOverFourOperations) {
  ThousandsOfInputsOverFourOperations(670);  // 2,680 inputs
}

// The same over sshfs: no rename that never replaces (a claim is a link
// and an unlink), a new index number for every name, attribute caches that
// keep what another host has changed, every call a round trip.
using SshfsShare = SharedFolderService;

TEST_P(SshfsShare, TwoHostsShareThousandsOfInputsOverFourOperations) {
  ThousandsOfInputsOverFourOperations(500);  // 2,000 inputs
}
INSTANTIATE_TEST_SUITE_P(Fuse, SshfsShare, ::testing::Values(FuseShare::Kind::kSshfs),
                         [](const ::testing::TestParamInfo<FuseShare::Kind>&) { return std::string("Sshfs"); });

// Three hosts on five rules over one share, each rule kind that claims
// nothing, claims in its own way or counts what it took (EXEC with a
// program that logs its runs, DELE, MOVE into each host's own folder,
// PACK), beside B64E; host A killed as it publishes its 15th output and
// started again once the others are done. Every input is worked on once with one success record
// across the three journals, the program runs once per input, PACK's
// counts add up to the files packed, nothing is left claimed, and the only
// error records are A's own claims given back by its restart: none stands
// for another host's work. The counts go to the test's output.
TEST_P(BindfsShare, ThreeHostsOverFiveRuleKindsWithAKillRecordNoOtherHostsWork) {
  const std::vector<std::string> hosts = {"a", "b", "c"};
  mounts_.push_back(std::make_unique<FuseShare>(GetParam(), Path("shared"), root_.path() / "mount-c"));
  ASSERT_TRUE(mounts_.back()->Mounted()) << mounts_.back()->Error();
  const fs::path log = root_.path() / "runs.log";
  const fs::path program = root_.path() / "log-and-move.sh";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\nexec /bin/mv \"$1\" \"$2/\"\n";
  fs::permissions(program, fs::perms::owner_all);
  constexpr int kPerArchive = 10;
  testsupport::ProfileWriter second("HostB"), third("HostC");
  WriteProfile(second);
  WriteProfile(third);
  std::vector<testsupport::ProfileWriter*> profiles = {&profile_, &second, &third};
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    testsupport::ProfileWriter& profile = *profiles[h];
    const std::string& host = hosts[h];
    profile.ZipExtension("zip").Dword("Rename conf files", 1);
    Rule(profile, 1, "B64E", On(host, "b64-in"), On(host, "b64-out"));
    Rule(profile, 2, "MOVE", On(host, "move-in"), On(host, "move-out-" + host));
    Rule(profile, 3, "DELE", On(host, "dele-in"), On(host, "dele-out"));
    Rule(profile, 4, "EXEC", On(host, "exec-in"), On(host, "exec-out")).Program(program.string() + " :|$F $OUT|");
    Rule(profile, 5, "PACK", On(host, "pack-in"), On(host, "pack-out")).Batch("batch", kPerArchive);
  }
  constexpr int kEach = 120;
  const std::vector<std::string> lanes = {"b64", "move", "dele", "exec", "pack"};
  for (const std::string& lane : lanes) {
    root_.Dir("staging/" + lane);
    for (int n = 0; n < kEach; ++n)
      Write("staging/" + lane + "/" + lane + std::to_string(n) + ".txt", "x" + std::to_string(n));
  }
  const fs::path hostC = root_.Dir("host-c");
  const std::vector<std::string> envC = {"QELM_ROOT=" + hostC.string()};
  Start({"QELM_TEST_KILL=outputs-published:15"});
  StartHostB();
  const fs::path exported = root_.path() / "configuration.reg";
  ASSERT_EQ(
      testsupport::RunProgram(testsupport::BuildDir() / "bin" / "reg", {"import", exported.string()}, envC).exitCode,
      0);
  ASSERT_EQ(RunMirelservice({"install", "HostC"}, envC).exitCode, 0);
  // Host C's instance goes with the test, however it ends.
  const std::unique_ptr<const std::vector<std::string>, void (*)(const std::vector<std::string>*)> stopC(
      &envC, [](const std::vector<std::string>* env) {
        RunMirelservice({"stop", "HostC"}, *env);
        RunMirelservice({"delete", "HostC"}, *env);
      });
  ASSERT_EQ(RunMirelservice({"start", "HostC"}, envC).exitCode, 0);
  for (const std::string& lane : lanes)
    for (const auto& entry : fs::directory_iterator(Path("staging/" + lane)))
      fs::rename(entry.path(), Path("shared/" + lane + "-in") / entry.path().filename());
  // A kills itself on its way. B and C work on, through everything but
  // A's claims, and stop; A's next start takes its claims back and
  // finishes the rest. (A restart that removes the temporary files of
  // writers gone must not meet another host writing into the same output
  // folder: see the README.)
  const std::string serviceA = "qelmservice-" + profile_.profile();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::InstanceState(serviceA) == SERVICE_STOPPED; },
                        std::chrono::seconds(45)))
      << Journals();
  const auto settled = [&](bool claimsLeft) {
    for (const std::string& lane : lanes) {
      std::size_t unclaimed = 0;
      for (const std::string& name : Entries(Path("shared/" + lane + "-in"))) {
        if (!name.ends_with(".stp")) ++unclaimed;
        else if (!claimsLeft) return false;
      }
      if (lane == "pack" ? unclaimed >= kPerArchive : unclaimed != 0) return false;
    }
    return claimsLeft || (Entries(Path("shared/b64-out")).size() == static_cast<std::size_t>(kEach) &&
                          Entries(Path("shared/exec-out")).size() == static_cast<std::size_t>(kEach));
  };
  const bool othersDone = WaitUntil([&] { return settled(true); }, std::chrono::seconds(120));
  EXPECT_EQ(RunMirelservice({"stop", "HostC"}, envC).exitCode, 0);
  EXPECT_EQ(RunMirelservice({"stop", "HostB"}, HostB()).exitCode, 0);
  ASSERT_TRUE(othersDone) << Journals();
  ASSERT_EQ(RunMirelservice({"delete", profile_.profile()}).exitCode, 0);
  Start();
  const bool done = WaitUntil([&] { return settled(false); }, std::chrono::seconds(60));
  EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();  // the three hosts' journals, one folder
  std::string listing;
  for (const std::string& lane : lanes) listing += Listed(Path("shared/" + lane + "-in")) + "\n";
  ASSERT_TRUE(done) << listing << journals;

  // Success records per lane and input, by the input's path on any host.
  std::map<std::string, int> successes;
  int packedCounted = 0;
  std::istringstream lines(journals);
  const std::string counter = "Упаковка '";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Успех | Правило ") == std::string::npos) continue;
    if (const std::size_t at = line.find(counter); at != std::string::npos) {
      packedCounted += std::stoi(line.substr(at + counter.size()));
      continue;
    }
    for (const std::string& host : hosts) {
      for (const std::string& lane : lanes) {
        const std::string folder = "/mount-" + host + "/" + lane + "-in/";
        const std::size_t at = line.find(folder);
        if (at == std::string::npos) continue;
        const std::size_t from = at + folder.size();
        std::string name = line.substr(from, line.find_first_of(" '", from) - from);
        // A's restart finishing a file whose outputs it had published
        // names the file by its claimed name.
        if (name.ends_with(".stp")) name.resize(name.size() - 4);
        ++successes[lane + "/" + name];
      }
    }
  }
  std::map<std::string, int> runs;
  std::ifstream logged(log);
  for (std::string line; std::getline(logged, line);) ++runs[fs::path(line).filename().string()];
  std::set<std::string> moved;
  std::size_t placed = 0;
  for (const std::string& host : hosts)
    for (const std::string& name : Entries(Path("shared/move-out-" + host))) {
      moved.insert(name);
      ++placed;
    }
  int packed = 0;
  std::string archives;  // for a failure's message
  for (const std::string& archive : Entries(Path("shared/pack-out"))) {
    const auto listed = testsupport::RunProgram("/usr/bin/unzip", {"-Z1", Path("shared/pack-out/" + archive).string()});
    ASSERT_EQ(listed.exitCode, 0) << archive << listed.output;
    const int entries = static_cast<int>(std::count(listed.output.begin(), listed.output.end(), '\n'));
    packed += entries;
    archives += archive + ": " + std::to_string(entries) + "\n";
  }
  for (const std::string lane : {"b64", "move", "dele", "exec"}) {
    for (int n = 0; n < kEach; ++n) {
      const std::string name = lane + std::to_string(n) + ".txt";
      EXPECT_EQ(successes[lane + "/" + name], 1) << lane << "/" << name;
      if (lane == "exec") {
        EXPECT_EQ(runs[name], 1) << name;
      }
      if (lane == "move") {
        EXPECT_TRUE(moved.contains(name)) << name;
      }
    }
  }
  EXPECT_EQ(placed, static_cast<std::size_t>(kEach));  // never in two hosts' folders
  EXPECT_EQ(packedCounted, packed) << archives << journals;
  EXPECT_EQ(packed + static_cast<int>(Entries(Path("shared/pack-in")).size()), kEach);
  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{});
  // The only error records: A's claims given back by its restart.
  std::vector<std::string> errors = ErrorRecords(journals);
  const std::size_t all = errors.size();
  std::erase_if(errors, [](const std::string& line) {
    return line.find("/mount-a/") != std::string::npos && line.find("остался от прерванной обработки") != std::string::npos;
  });
  EXPECT_EQ(errors, std::vector<std::string>{}) << journals;
  std::cout << "three hosts, " << lanes.size() * kEach << " inputs: " << successes.size()
            << " inputs recorded once each, " << runs.size() << " program runs, " << packed
            << " files packed (records count " << packedCounted << "), " << all - errors.size()
            << " records of the killed host's restart, " << errors.size() << " other error records\n";
}

// The names of `folder` that are claimed (end in ".stp").
std::set<std::string> Claimed(const fs::path& folder) {
  std::set<std::string> names;
  for (const std::string& name : Entries(folder))
    if (name.ends_with(".stp")) names.insert(name);
  return names;
}

// The killed-host cases: host A killed while it holds claims, host B at
// work meanwhile, and A started again on the same mount of the share or
// after that mount was made anew (another device number, as FUSE gives
// every mount).
class KilledHostShare : public SharedFolderService {
 protected:
  void TearDown() override {
    SharedFolderService::TearDown();
    otherMounts_.clear();
  }

  static dev_t DeviceOf(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
  }
  // Host A's mount made again at its place under another device number: a
  // number freed may come back at once, so other mounts take it first.
  void RemountHostA() {
    const fs::path point = root_.path() / "mount-a";
    const dev_t before = DeviceOf(point);
    for (int attempt = 0; attempt < 8; ++attempt) {
      mounts_[0].reset();
      const std::string other = "other-" + std::to_string(attempt);
      otherMounts_.push_back(
          std::make_unique<FuseShare>(FuseShare::Kind::kBindfs, root_.Dir(other), root_.path() / (other + "-mount")));
      ASSERT_TRUE(otherMounts_.back()->Mounted()) << otherMounts_.back()->Error();
      mounts_[0] = std::make_unique<FuseShare>(GetParam(), Path("shared"), point, server_.get());
      ASSERT_TRUE(mounts_[0]->Mounted()) << mounts_[0]->Error();
      if (DeviceOf(point) != before) return;
    }
    FAIL() << "host A's mount kept its device number";
  }

  void ClaimsWaitForTheKilledHostsRestart(bool remount);

  std::vector<std::unique_ptr<FuseShare>> otherMounts_;
};

// Host A is killed while it holds claims and host B goes on: B works
// through more inputs than before, listing A's claimed names cycle after
// cycle, and never gives them back nor takes them up. A's next start takes
// back every one, and in the end every input is done once: one output, one
// success record, nothing claimed, staged or hidden left. With `remount`,
// A's mount is made anew before its restart, under another device number:
// bindfs's files keep the claim's tag, sshfs's are numbered anew and known
// by their claimed names, sizes and times, and either way every claim is
// taken back as on the same mount.
void KilledHostShare::ClaimsWaitForTheKilledHostsRestart(bool remount) {
  testsupport::ProfileWriter second("HostB");
  WriteProfile(second);
  Rule(1, "B64E", On("a", "in"), On("a", "out"));
  Rule(second, 1, "B64E", On("b", "in"), On("b", "out"));
  // Fewer over sshfs, whose every call is a round trip to the server.
  const bool sshfs = GetParam() == FuseShare::Kind::kSshfs;
  const int kFirst = sshfs ? 60 : 200, kSecond = sshfs ? 30 : 100;
  root_.Dir("staging-1");
  root_.Dir("staging-2");
  std::set<std::string> expected;
  for (int i = 0; i < kFirst + kSecond; ++i) {
    const std::string name = "k" + std::to_string(i) + ".txt";
    Write(std::string(i < kFirst ? "staging-1/" : "staging-2/") + name, name);
    expected.insert(name + ".b64");
  }
  const fs::path in = Path("shared/in"), out = Path("shared/out");
  const auto bringIn = [&](const std::string& staging) {
    for (const auto& entry : fs::directory_iterator(Path(staging))) fs::rename(entry.path(), in / entry.path().filename());
  };
  // A alone at first: it kills itself as its 10th output is published
  // (its claim still held, as others of its group are).
  Start({"QELM_TEST_KILL=outputs-published:10"});
  bringIn("staging-1");
  const std::string serviceA = "qelmservice-" + profile_.profile();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::InstanceState(serviceA) == SERVICE_STOPPED; },
                        std::chrono::seconds(45)))
      << Listed(in) << Journals();
  const std::set<std::string> held = Claimed(in);
  ASSERT_FALSE(held.empty()) << Listed(in) << Journals();
  StartHostB();

  // B alone: what A left unclaimed, then a second lot, with A's claims
  // listed at every cycle in between.
  const auto onlyHeldLeft = [&] { return Entries(in) == held; };
  ASSERT_TRUE(WaitUntil(onlyHeldLeft, std::chrono::seconds(45))) << Listed(in) << Journals();
  bringIn("staging-2");
  ASSERT_TRUE(WaitUntil(onlyHeldLeft, std::chrono::seconds(45))) << Listed(in) << Journals();
  EXPECT_EQ(RunMirelservice({"stop", "HostB"}, HostB()).exitCode, 0);
  EXPECT_EQ(Claimed(in), held);
  // Nor did B give back (or take up) a claim of A's: it has no record of
  // a claim left by an interrupted run.
  const std::string beforeRestart = Journals();
  EXPECT_EQ(beforeRestart.find("остался от прерванной обработки"), std::string::npos) << beforeRestart;

  if (remount) RemountHostA();
  // A's start, without the kill: every claim it held is taken back.
  ASSERT_EQ(RunMirelservice({"delete", profile_.profile()}).exitCode, 0);
  Start();
  const auto settled = [&] {
    if (!Entries(in).empty()) return false;
    for (const std::string& output : expected)
      if (!fs::exists(out / output)) return false;
    return true;
  };
  const bool done = WaitUntil(settled, std::chrono::seconds(45));
  EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  ASSERT_TRUE(done) << Listed(in) << "\n" << Listed(out) << journals;

  EXPECT_EQ(LeftOvers(Path("shared")), std::vector<std::string>{}) << Listed(in);
  // A file whose output A published before the kill, but whose record
  // did not reach the journal, gets the take-back's success record in its
  // place, naming that output. Only A takes claims back.
  std::map<std::string, int> successes = SuccessesByOutput(journals);
  const std::string published = "результат которой уже опубликован ('";
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("остался от прерванной обработки") == std::string::npos) continue;
    // The operations journal's line names the profile, the errors
    // journal's the file as host A reaches it.
    EXPECT_TRUE(line.find("| Профиль: ") == std::string::npos ? line.find("/mount-a/in/") != std::string::npos
                                                               : line.find("| Профиль: HostA | ") != std::string::npos)
        << line;
    const std::size_t from = line.find(published);
    const std::size_t to = line.find("')", from == std::string::npos ? 0 : from);
    if (from != std::string::npos && to != std::string::npos)
      ++successes[fs::path(line.substr(from + published.size(), to - from - published.size())).filename().string()];
  }
  // Every file done once.
  for (const std::string& name : expected) EXPECT_EQ(successes[name], 1) << name;
  for (const auto& [name, count] : successes) EXPECT_TRUE(expected.contains(name)) << name;
  EXPECT_EQ(testsupport::LiveClaimRecords(), 0u);
  // Every error record is a claim of A's given back by its restart. B
  // journals none of A's claims it lists (on sshfs, which keeps no claim
  // tag, not while they stay no longer than a claim may last).
  std::vector<std::string> errors = ErrorRecords(journals);
  std::erase_if(errors, [&](const std::string& line) {
    const auto named = [&line](const std::string& text) { return line.find(text) != std::string::npos; };
    const std::size_t from = line.find("/mount-a/in/"), to = line.find("' ", from);
    const std::string ofA = from == std::string::npos || to == std::string::npos ? std::string()
                                                                                : line.substr(from + 12, to - from - 12);
    return named("Ошибка ORLAX 0xE1718021 - Файл '") && !ofA.empty() &&
           named("' остался от прерванной обработки и возвращен под исходным именем '");
  });
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Listed(Path("err"));
}

TEST_P(KilledHostShare, AKilledHostsClaimsWaitForItsRestartWhileTheOtherWorksOn) {
  ClaimsWaitForTheKilledHostsRestart(false);
}

TEST_P(KilledHostShare, AKilledHostsClaimsWaitForItsRestartAfterTheShareIsMountedAgain) {
  ClaimsWaitForTheKilledHostsRestart(true);
}

INSTANTIATE_TEST_SUITE_P(Fuse, KilledHostShare, ::testing::Values(FuseShare::Kind::kBindfs, FuseShare::Kind::kSshfs),
                         [](const ::testing::TestParamInfo<FuseShare::Kind>& info) {
                           return info.param == FuseShare::Kind::kBindfs ? std::string("Bindfs") : std::string("Sshfs");
                         });

// sshfs counts one name for every file: whether a checked file has a
// second name, which a writer could open without the check's notice,
// cannot be asked. On a mount that lets the host's other users in, CHCK
// therefore fails its files as a request the file system does not support,
// and neither the output nor its report stays behind.
using SshfsOpenToEveryUser = SharedFolderService;
TEST_P(SshfsOpenToEveryUser, ChckFailsFilesItCannotCheckForSecondNames) {
  const FuseShare open(FuseShare::Kind::kSshfs, Path("shared"), Path("mount-c"), server_.get(), "allow_other");
  ASSERT_TRUE(open.Mounted()) << open.Error();
  profile_.SignatureExtension("p7s").ReportExtension("vrf").Dword("Verify File", 1);
  Rule(1, "CHCK", On("c", "chck-in"), On("c", "chck-out"), "*.p7s");
  SignInto(pki_, root_.Dir("scratch"), "Платёжное поручение", true, Path("shared/chck-in/order.txt.p7s"));
  const std::string signedBytes = Read("shared/chck-in/order.txt.p7s");
  Start();
  const bool done = WaitUntil([&] { return Exists("err/order.txt.p7s"); });
  EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  ASSERT_TRUE(done) << journals;
  EXPECT_EQ(Read("err/order.txt.p7s"), signedBytes);
  EXPECT_TRUE(fs::is_empty(Path("shared/chck-out"))) << Listed(Path("shared/chck-out"));
  EXPECT_TRUE(fs::is_empty(Path("shared/chck-in"))) << Listed(Path("shared/chck-in"));
  const std::vector<std::string> errors = ErrorRecords(journals);
  ASSERT_EQ(errors.size(), 1u) << journals;
  EXPECT_NE(errors[0].find("Ошибка 0x32 - "), std::string::npos) << errors[0];
}
INSTANTIATE_TEST_SUITE_P(Fuse, SshfsOpenToEveryUser, ::testing::Values(FuseShare::Kind::kSshfs),
                         [](const ::testing::TestParamInfo<FuseShare::Kind>&) { return std::string("Sshfs"); });

INSTANTIATE_TEST_SUITE_P(Fuse, BindfsShare, ::testing::Values(FuseShare::Kind::kBindfs),
                         [](const ::testing::TestParamInfo<FuseShare::Kind>&) { return std::string("Bindfs"); });

INSTANTIATE_TEST_SUITE_P(Fuse, SharedFolderService, ::testing::Values(FuseShare::Kind::kBindfs, FuseShare::Kind::kSshfs),
                         [](const ::testing::TestParamInfo<FuseShare::Kind>& info) {
                           return info.param == FuseShare::Kind::kBindfs ? std::string("Bindfs") : std::string("Sshfs");
                         });

}  // namespace
