// The running service, as root, beside another local user ("nobody") who
// does all it may to what it can open: its locks on every file it can read
// neither fail a record nor stop or slow the instance.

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

}  // namespace
