// The running service, as root, beside another local user ("nobody") who
// does all it may to what it can open: its locks on every file it can read
// neither fail a record nor stop or slow the instance, no output of root's
// is its to write, and its reading a file holds nothing back.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/services.h"
#include "tests/service/operations/archive_test_files.h"
#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WaitUntil;

using servicetest::Count;

using testsupport::InstanceState;

class OtherUsersBesideTheService : public servicetest::FileRulesServiceTest {
 protected:
  OtherUsersBesideTheService() : FileRulesServiceTest("Others") {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (the tests run as root in CI)";
    FileRulesServiceTest::SetUp();
    // The other user reaches and reads whatever the service leaves readable.
    fs::permissions(root_.path(), fs::perms(0755));
  }

  // The other user's program that locks every file it can open below the
  // paths, and every one that appears in them later; holds them while it lives.
  std::unique_ptr<testsupport::ChildProcess> LockEverything(const std::vector<fs::path>& paths) {
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  (testsupport::BuildDir() / "bin" / "file_locker").string()};
    for (const fs::path& path : paths) argv.push_back(path.string());
    auto locker = std::make_unique<testsupport::ChildProcess>(argv);
    const std::string ready = locker->ReadLine();
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    return locker;
  }

  std::string Journals() const { return testsupport::ReadJournals(logs_); }
  std::string EventLog() const { return Read("eventlog/Application.log"); }
  std::string Service() const { return "qelmservice-" + profile_.profile(); }
};

// The other user holds every lock it can take on the journals, the event
// log and every other file it can open under the journal folder and the
// service root: each record is written, the instance keeps running, and a
// stop and a start go as without it.
TEST_F(OtherUsersBesideTheService, LocksOnEveryFileItCanOpenFailNoRecordAndStopNothing) {
  Rule(1, "MOVE", "in", "out");
  Write("in/first.txt", "1");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Exists("out/first.txt") && Count(Journals(), "first.txt") >= 1; })) << Journals();

  const auto locker = LockEverything({root_.path()});
  Write("in/second.txt", "2");
  EXPECT_TRUE(WaitUntil([&] { return Exists("out/second.txt") && Count(Journals(), "second.txt") >= 1; }))
      << Journals();
  EXPECT_EQ(InstanceState(Service()), static_cast<DWORD>(SERVICE_RUNNING)) << EventLog();

  const auto stop = testsupport::RunMirelservice({"stop", profile_.profile()});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  const auto start = testsupport::RunMirelservice({"start", profile_.profile()});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  Write("in/third.txt", "3");
  EXPECT_TRUE(WaitUntil([&] { return Exists("out/third.txt") && Count(Journals(), "third.txt") >= 1; }))
      << Journals();
  EXPECT_EQ(Count(Journals(), "Запуск АК СКЗИ Квелла: сервис"), 4u) << "two starts, in both journals";
  EXPECT_EQ(Count(Journals(), "Остановка АК СКЗИ Квелла: сервис"), 2u);
  EXPECT_EQ(EventLog().find("Критическая ошибка"), std::string::npos) << EventLog();
  EXPECT_EQ(InstanceState(Service()), static_cast<DWORD>(SERVICE_RUNNING)) << EventLog();
}

// Runs a program as nobody; the output is what it printed.
testsupport::ProgramResult AsNobody(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::RunProgram("/usr/bin/setpriv", all);
}

fs::path Reg() { return testsupport::BuildDir() / "bin" / "reg"; }

// What root reads of the store and what the other user reads of its copy.
void ExpectTheCopyEqualsTheStore() {
  const auto store = testsupport::RunProgram(Reg(), {"query", "HKLM\\SOFTWARE", "/s"});
  const auto copy = AsNobody(Reg(), {"query", "HKLM\\SOFTWARE", "/s"});
  EXPECT_EQ(store.exitCode, 0) << store.output;
  EXPECT_EQ(copy.exitCode, 0) << copy.output;
  EXPECT_EQ(copy.output, store.output);
}

// The other user watches the copy's folder and locks every file that
// appears there, and every other it can open under the service root, while
// root writes the store with every program that writes it: each write
// reports success (a lock on the copy's temporary file made each wait out the
// store's busy time and report failure, although the store had committed),
// and the copy is then the store's.
TEST_F(OtherUsersBesideTheService, LocksOnTheStoresCopyFailNoWriteOfRoots) {
  Rule(1, "MOVE", "in", "out");
  ASSERT_EQ(testsupport::RunProgram(Reg(), {"add", "HKLM\\SOFTWARE\\Probe", "/v", "first", "/d", "1", "/f"}).exitCode,
            0);
  const auto locker = LockEverything({root_.path(), root_.path() / "registry-copy"});

  const auto added = testsupport::RunProgram(Reg(), {"add", "HKLM\\SOFTWARE\\Probe", "/v", "v", "/d", "2", "/f"});
  EXPECT_EQ(added.exitCode, 0) << added.output;
  const auto install = testsupport::RunMirelservice({"install", profile_.profile()});
  EXPECT_EQ(install.exitCode, 0) << install.output;
  const auto dacl = testsupport::RunMirelservice({"dacl", profile_.profile(), "nobody"});
  EXPECT_EQ(dacl.exitCode, 0) << dacl.output;
  // A save of the whole configuration is one transaction, as an import is.
  const fs::path import = Path("import.reg");
  Write("import.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe]\r\n\"w\"=\"3\"\r\n");
  const auto imported = testsupport::RunProgram(Reg(), {"import", import.string()});
  EXPECT_EQ(imported.exitCode, 0) << imported.output;
  EXPECT_EQ(EventLog().find("не обновлена"), std::string::npos) << EventLog();
  ExpectTheCopyEqualsTheStore();
}

// A publisher killed once its copy is whole, before it names it: the copy
// stays behind the store, under a name no other user could open, until
// the next opening of the store publishes it, with no change of the store.
TEST_F(OtherUsersBesideTheService, ACopyLeftBehindByAKillIsPublishedAtTheNextOpening) {
  ASSERT_EQ(testsupport::RunProgram(Reg(), {"add", "HKLM\\SOFTWARE\\Probe", "/v", "first", "/d", "1", "/f"}).exitCode,
            0);
  const auto killed = testsupport::RunProgram(Reg(), {"add", "HKLM\\SOFTWARE\\Probe", "/v", "v", "/d", "2", "/f"},
                                              {"QELM_TEST_KILL=registry-copy-written"});
  EXPECT_NE(killed.exitCode, 0);
  struct stat unnamed {};
  ASSERT_EQ(lstat(Path("registry-copy/.machine.db.tmp").c_str(), &unnamed), 0);
  EXPECT_EQ(unnamed.st_mode & 077, 0u) << "no other user may open it before it is named";
  EXPECT_EQ(AsNobody(Reg(), {"query", "HKLM\\SOFTWARE\\Probe", "/v", "v"}).exitCode, 1)
      << "the copy is behind the store";

  const auto read = testsupport::RunProgram(Reg(), {"query", "HKLM\\SOFTWARE\\Probe", "/v", "v"});
  EXPECT_EQ(read.exitCode, 0) << read.output;
  ExpectTheCopyEqualsTheStore();
  EXPECT_FALSE(Exists("registry-copy/.machine.db.tmp"));
}

// A service root that another user owns (made first by that user in a
// shared folder): root's reg add and install refuse it as start does, with
// the same code and text, and make nothing in it.
TEST_F(OtherUsersBesideTheService, AServiceRootAnotherUserOwnsIsRefusedByEveryProgramThatWritesThere) {
  const fs::path theirs = Path("theirs");
  fs::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::vector<std::string> there{"QELM_ROOT=" + theirs.string()};
  const std::string refused = "Ошибка 0x5 - Отказано в доступе.";

  const auto start = testsupport::RunMirelservice({"start", profile_.profile()}, there);
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_NE(start.output.find(refused), std::string::npos) << start.output;
  const auto install = testsupport::RunMirelservice({"install", profile_.profile()}, there);
  EXPECT_EQ(install.exitCode, 1);
  EXPECT_NE(install.output.find(refused), std::string::npos) << install.output;
  const auto add =
      testsupport::RunProgram(Reg(), {"add", "HKLM\\SOFTWARE\\Probe", "/v", "v", "/d", "1", "/f"}, there);
  EXPECT_NE(add.exitCode, 0);
  EXPECT_NE(add.output.find("код 5: Отказано в доступе"), std::string::npos) << add.output;
  EXPECT_TRUE(fs::is_empty(theirs)) << "nothing made in another user's root";
}

// A pipe or a link at the event log's file or at the instance's status
// record (only root can put them there): the event log refuses to write
// them with a clear code, start and stop refuse a status record that is no
// regular file with theirs, and nothing waits for a reader that never comes.
TEST_F(OtherUsersBesideTheService, APipeOrALinkAtTheEventLogOrAStatusRecordIsRefusedAndNothingHangs) {
  Write("target", "root's file");
  const fs::path log = Path("eventlog/Application.log");
  const fs::path status = Path("services/QELMSERVICE-OTHERS.status");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    DWORD code;
  };
  const Case cases[] = {
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, ERROR_ACCESS_DENIED},
      {"a link", [&](const fs::path& at) { fs::create_symlink(Path("target"), at); }, ERROR_CANT_RESOLVE_FILENAME},
  };
  ASSERT_EQ(testsupport::RunMirelservice({"install", profile_.profile()}).exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(log.parent_path());
    fs::remove(log);
    c.make(log);
    HANDLE source = RegisterEventSourceW(nullptr, L"qelmservice");
    ASSERT_NE(source, nullptr);
    const std::wstring text = L"проба";
    LPCWSTR strings[] = {text.c_str()};
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), c.code);
    DeregisterEventSource(source);
    // The instance starts and stops beside it.
    const std::size_t started = Count(Journals(), "Запуск АК СКЗИ Квелла: сервис");
    const auto start = testsupport::RunMirelservice({"start", profile_.profile()});
    EXPECT_EQ(start.exitCode, 0) << start.output;
    EXPECT_TRUE(WaitUntil([&] { return Count(Journals(), "Запуск АК СКЗИ Квелла: сервис") > started; }))
        << Journals();
    const auto stop = testsupport::RunMirelservice({"stop", profile_.profile()});
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_TRUE(WaitUntil([&] { return InstanceState(Service()) == SERVICE_STOPPED; }));
    fs::remove(log);

    fs::remove(status);
    c.make(status);
    char code[64];
    std::snprintf(code, sizeof code, "Ошибка 0x%lX", static_cast<unsigned long>(c.code));
    const auto refusedStart = testsupport::RunMirelservice({"start", profile_.profile()});
    EXPECT_EQ(refusedStart.exitCode, 1);
    EXPECT_NE(refusedStart.output.find(code), std::string::npos) << refusedStart.output;
    const auto refusedStop = testsupport::RunMirelservice({"stop", profile_.profile()});
    EXPECT_EQ(refusedStop.exitCode, 1);
    EXPECT_NE(refusedStop.output.find(code), std::string::npos) << refusedStop.output;
    fs::remove(status);
  }
  EXPECT_EQ(Read("target"), "root's file");
}

constexpr uid_t kNobody = 65534;

// The modes a user may give the files it drops: every bit a user's own file
// can have, set-ID ones included.
constexpr mode_t kDroppedModes[] = {0666, 0777, 06777};

std::string ModeName(mode_t mode) {
  char name[16];
  std::snprintf(name, sizeof name, "m%o", static_cast<unsigned>(mode));
  return name;
}

// Gives a file to nobody, as nobody would have dropped it, with its mode
// (set after the owner: a change of owner drops set-ID bits).
void GiveToNobody(const fs::path& file, mode_t mode) {
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0) << file;
  ASSERT_EQ(chmod(file.c_str(), mode), 0) << file;
}

// A shell of nobody's holding file open with the redirection ("<" reads,
// ">>" writes) until it is stopped.
std::unique_ptr<testsupport::ChildProcess> HoldAsNobody(const fs::path& file, const char* redirection) {
  const std::string script = std::string("exec 3") + redirection + "'" + file.string() + "'; echo ready; exec cat";
  auto holder = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
  EXPECT_EQ(holder->ReadLine(), "ready") << file;
  return holder;
}

// Every file and folder below folder, never through a link.
std::vector<fs::path> Below(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

// Inputs of modes 0666, 0777 and 6777 that nobody dropped, and archives of
// those modes, through every operation that writes an output (the inputs
// of the second kind made by a first run of the service): every file and
// folder root wrote, output, report, unpacked entry or folder, is root's,
// writable by root alone and without a set-ID bit. What is not root's is
// the user's own file handed on (HASH moves the input beside its hash file,
// CDSG copies it beside its signature as it is).
TEST_F(OtherUsersBesideTheService, NoOutputOfRootsIsWritableByAnotherUserOrSetId) {
  profile_.SignatureExtension("p7s").DetachedSignatureExtension("p7d").ReportExtension("vrf").ZipExtension("zip");
  profile_.Dword("Verify File", 1).Dword("Verify det file", 1).Dword("Verify x file", 1);
  const std::string user1 = pki_.Dn("user1");
  // First run: the inputs that only the service writes (encoded, archived,
  // signed, encrypted), three of each, one for each mode.
  struct Made {
    const char* operation;
    const char* folder;  // made in <folder>-in into <folder>
    std::vector<std::string> suffixes;
  };
  const Made made[] = {{"B64E", "made-b64", {".b64"}},          {"ARCH", "made-zip", {".zip"}},
                       {"SIGN", "made-sign", {".p7s"}},         {"CDSG", "made-cdsg", {"", ".p7d"}},
                       {"ENCR", "made-encr", {".p7e"}},         {"SGEN", "made-sgen", {".p7s.p7e"}}};
  int n = 0;
  for (const Made& m : made) {
    auto rule = Rule(++n, m.operation, std::string(m.folder) + "-in", m.folder);
    if (std::string(m.operation) == "ARCH") rule.Archive(1);
    if (std::string(m.operation) == "ENCR" || std::string(m.operation) == "SGEN") rule.Recipients({user1});
    for (mode_t mode : kDroppedModes) Write(std::string(m.folder) + "-in/" + ModeName(mode) + ".txt", ModeName(mode));
  }
  Start();
  const bool madeAll = WaitUntil([&] {
    for (const Made& m : made)
      for (mode_t mode : kDroppedModes)
        for (const std::string& suffix : m.suffixes)
          if (!Exists(std::string(m.folder) + "/" + ModeName(mode) + ".txt" + suffix)) return false;
    return true;
  });
  ASSERT_EQ(testsupport::RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  ASSERT_TRUE(madeAll) << Journals();

  // Second run: a rule for every operation that writes an output, each with
  // its three inputs given to nobody with their modes.
  struct Case {
    const char* operation;
    const char* in;
    const char* made;  // the first run's folder its inputs come from, or none: plain text
    const char* mask;
  };
  const Case cases[] = {
      {"B64E", "b64e", nullptr, "*.*"},   {"HASH", "hash", nullptr, "*.*"},   {"ARCH", "arch", nullptr, "*.*"},
      {"PACK", "pack", nullptr, "*.*"},   {"SIGN", "sign", nullptr, "*.*"},   {"CDSG", "cdsg", nullptr, "*.*"},
      {"ENCR", "encr", nullptr, "*.*"},   {"SGEN", "sgen", nullptr, "*.*"},   {"B64D", "b64d", "made-b64", "*.b64"},
      {"UNAR", "unar", "made-zip", "*.zip"}, {"UNPK", "unpk", nullptr, "*.zip"}, {"CHCK", "chck", "made-sign", "*.p7s"},
      {"DELS", "dels", "made-sign", "*.p7s"}, {"DCHK", "dchk", "made-cdsg", "*.*"},
      {"DECR", "decr", "made-encr", "*.p7e"}, {"DCCX", "dccx", "made-sgen", "*.*"},
  };
  for (const Case& c : cases) {
    const std::string operation = c.operation, in = std::string(c.in) + "-in", out = std::string(c.in) + "-out";
    auto rule = Rule(++n, c.operation, in, out, c.mask);
    if (operation == "ARCH" || operation == "UNAR") rule.Archive(1);
    if (operation == "PACK") rule.Batch("batch", 3);
    if (operation == "ENCR" || operation == "SGEN") rule.Recipients({user1});
    if (operation == "DCCX") rule.Signers("Отправители", {user1});
    for (mode_t mode : kDroppedModes) {
      const std::string name = ModeName(mode);
      std::vector<std::string> dropped;
      if (operation == "UNPK") {
        // An archive of a folder with a folder and a file in it, and a file.
        Write(in + "/" + name + ".zip",
              fileops::StoredArchive({{name + "/", ""}, {name + "/inner/", ""}, {name + "/inner/entry.txt", name},
                                      {name + ".txt", name}}));
        dropped.push_back(in + "/" + name + ".zip");
      } else if (c.made == nullptr) {
        Write(in + "/" + name + ".txt", name);
        dropped.push_back(in + "/" + name + ".txt");
      } else {
        for (const auto& entry : fs::directory_iterator(Path(c.made))) {
          const std::string file = entry.path().filename().string();
          if (file.rfind(name + ".", 0) != 0) continue;
          fs::copy_file(entry.path(), Path(in + "/" + file));
          dropped.push_back(in + "/" + file);
        }
      }
      for (const std::string& file : dropped) GiveToNobody(Path(file), mode);
    }
  }
  // Started with no creation mask at all, which takes nothing from the
  // bits of what the instance makes.
  const mode_t mask = umask(0);
  const auto again = testsupport::RunMirelservice({"start", profile_.profile()});
  umask(mask);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  const bool done = WaitUntil([&] {
    for (const Case& c : cases)
      if (!fs::is_empty(Path(std::string(c.in) + "-in")) || fs::is_empty(Path(std::string(c.in) + "-out")))
        return false;
    return true;
  });
  ASSERT_EQ(testsupport::RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string journals = Journals();
  ASSERT_TRUE(done) << journals;
  EXPECT_TRUE(fs::is_empty(Path("err"))) << journals;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    int rootFiles = 0, rootFolders = 0;
    for (const fs::path& path : Below(Path(std::string(c.in) + "-out"))) {
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      if (st.st_uid != 0) {
        EXPECT_EQ(st.st_uid, kNobody) << path << ": a file handed on is the user's own";
        continue;
      }
      S_ISDIR(st.st_mode) ? ++rootFolders : ++rootFiles;
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path << std::oct << " mode " << (st.st_mode & 07777);
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << path << std::oct << " mode " << (st.st_mode & 07777);
    }
    EXPECT_GT(rootFiles, 0);
    if (std::string(c.operation) == "UNPK") {
      EXPECT_EQ(rootFolders, 6) << "two for each archive";
    }
  }
  // Each report beside its checked file, and the checked files root's.
  for (mode_t mode : kDroppedModes) {
    const std::string name = ModeName(mode);
    for (const std::string& file : {"chck-out/" + name + ".txt.p7s", "chck-out/" + name + ".txt.p7s.vrf",
                                    "dchk-out/" + name + ".txt", "dchk-out/" + name + ".txt.p7d",
                                    "dchk-out/" + name + ".txt.vrf"}) {
      struct stat st {};
      EXPECT_EQ(lstat(Path(file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, 0u) << file;
    }
  }
}

// Nobody holds open for reading a file of root's that it may only read (as
// an output of one rule is the input of the next), and its own file for
// writing: the one it only reads is taken as if it were not open, and the
// one it may still be writing waits, as a file being written does, until it
// is let go.
TEST_F(OtherUsersBesideTheService, AReaderHoldsNothingBackAndAWriterHoldsItsFile) {
  Rule(1, "B64E", "in", "out");
  Write("in/read.txt", "read");
  Write("in/written.txt", "written");
  ASSERT_EQ(chmod(Path("in/read.txt").c_str(), 0644), 0);
  GiveToNobody(Path("in/written.txt"), 0644);
  const auto reader = HoldAsNobody(Path("in/read.txt"), "<");
  auto writer = HoldAsNobody(Path("in/written.txt"), ">>");
  Start();
  EXPECT_TRUE(WaitUntil([&] { return Exists("out/read.txt.b64"); })) << Journals();
  EXPECT_FALSE(Exists("in/read.txt"));
  // Cycles go by, each taking a new file, while the writer holds its own.
  for (const char* name : {"later", "last"}) {
    Write(std::string("in/") + name + ".txt", name);
    EXPECT_TRUE(WaitUntil([&] { return Exists(std::string("out/") + name + ".txt.b64"); })) << Journals();
  }
  EXPECT_TRUE(Exists("in/written.txt"));
  EXPECT_FALSE(Exists("out/written.txt.b64"));
  writer->Stop();
  EXPECT_TRUE(WaitUntil([&] { return Exists("out/written.txt.b64"); })) << Journals();
  EXPECT_TRUE(fs::is_empty(Path("err"))) << Journals();
}

}  // namespace
