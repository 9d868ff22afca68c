// The service program end to end: the real mirelservice, its command words
// and a running instance under the layer's service manager, on a private
// store and private folders.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/patience.h"
#include "tests/support/service_runner.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pki.h"

namespace {

using testsupport::InstanceStatus;
using testsupport::ReadFileBytes;
using testsupport::ReadJournals;
using testsupport::RunMirelservice;
using testsupport::WaitUntil;

constexpr char kUsage[] =
    "Описание:\n"
    "\tУтилита командной строки, контролирующая сервис.\n\n"
    "Использование:\n"
    "\tqelmservice [команда] [имя_сервиса]\n\n"
    "\t[команда]\n"
    "\t  install\n"
    "\t  start\n"
    "\t  dacl (дает доступ к сервису пользователю, dacl [имя_сервиса] [имя_пользователя])\n"
    "\t  stop\n"
    "\t  disable\n"
    "\t  enable\n"
    "\t  delete\n"
    "\t  usage\n";

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = root_.Dir("logs");
    profile_.LogPath(logs_);
  }
  void TearDown() override {
    // Never leave a service process behind, whatever the test did.
    RunMirelservice({"stop", profile_.profile()});
    RunMirelservice({"delete", profile_.profile()});
  }

  std::string Journals() const { return ReadJournals(logs_); }
  std::string EventLog() const { return ReadFileBytes(root_.path() / "eventlog" / "Application.log"); }
  bool JournalHas(const std::string& text) const { return Journals().find(text) != std::string::npos; }

  void InstallAndStart() {
    ASSERT_EQ(RunMirelservice({"install", profile_.profile()}).exitCode, 0);
    auto started = RunMirelservice({"start", profile_.profile()});
    ASSERT_EQ(started.exitCode, 0) << started.output;
  }

  testsupport::TempRoot root_;
  std::filesystem::path logs_;
  testsupport::ProfileWriter profile_{"Main"};
};

TEST(ServiceCommandLine, UsageAndArgumentCountsAndInvalidCommand) {
  testsupport::TempRoot root;
  auto usage = RunMirelservice({"usage"});
  EXPECT_EQ(usage.exitCode, 0);
  EXPECT_EQ(usage.output, kUsage);

  // Words are compared without regard to case; the message names them in
  // lower case.
  auto wrong = RunMirelservice({"INSTALL"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.output,
            std::string("ОШИБКА: Некорректное количество аргументов для функции 'install'\n\n") + kUsage);
  EXPECT_EQ(RunMirelservice({"dacl", "Main"}).exitCode, 1);
  EXPECT_EQ(RunMirelservice({"stop", "Main", "extra"}).exitCode, 1);

  // No word, outside the service manager: the invalid-command text.
  auto none = RunMirelservice({});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.output, std::string("ОШИБКА: Некорректная комманда\n\n") + kUsage);
}

TEST(ServiceCommandLine, MissingProfileCreatesNothing) {
  testsupport::TempRoot root;
  auto install = RunMirelservice({"install", "Nobody"});
  EXPECT_EQ(install.exitCode, 1);
  EXPECT_EQ(install.output, "Профиль 'Nobody' не существует.\n");
  auto stop = RunMirelservice({"stop", "Nobody"});
  EXPECT_EQ(stop.exitCode, 1);
  EXPECT_NE(stop.output.find("Не удалось открыть сервис 'qelmservice-Nobody'"), std::string::npos) << stop.output;
}

TEST_F(ServiceProgram, InstallStartStopDeleteWithJournalRecords) {
  profile_.Create().HandlerTimeout(1);
  auto install = RunMirelservice({"install", "Main"});
  EXPECT_EQ(install.exitCode, 0);
  EXPECT_EQ(install.output, "Сервис 'qelmservice-Main' успешно установлен\n");
  EXPECT_EQ(RunMirelservice({"install", "Main"}).exitCode, 1);

  auto start = RunMirelservice({"start", "Main"});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  EXPECT_EQ(start.output,
            "Сервис 'qelmservice-Main' запускается...\nСервис 'qelmservice-Main' успешно запущен.\n");
  auto again = RunMirelservice({"start", "Main"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.output, "Не удалось запустить сервис 'qelmservice-Main', он уже запущен.\n");

  EXPECT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); }));
  auto stop = RunMirelservice({"stop", "Main"});
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.output, "Сервис 'qelmservice-Main' успешно остановлен.\n");
  auto stopped = RunMirelservice({"stop", "Main"});
  EXPECT_EQ(stopped.output, "Сервис 'qelmservice-Main' уже остановлен.\n");

  auto del = RunMirelservice({"delete", "Main"});
  EXPECT_EQ(del.exitCode, 0);
  EXPECT_EQ(del.output, "Сервис 'qelmservice-Main' успешно удалён.\n");

  // An instance with no rules only pauses: its journals hold the start and
  // the stop, in both journals.
  std::string ops = ReadFileBytes(*std::filesystem::directory_iterator(logs_));
  std::string journals = Journals();
  EXPECT_EQ(std::count(journals.begin(), journals.end(), '\n'), 4) << journals;
  EXPECT_NE(journals.find("| Профиль: Main | Успех | Запуск АК СКЗИ Квелла: сервис\r\n"), std::string::npos)
      << journals;
  EXPECT_NE(journals.find("| Профиль: Main | Успех | Остановка АК СКЗИ Квелла: сервис\r\n"), std::string::npos);
}

TEST_F(ServiceProgram, DisableAndEnable) {
  profile_.Create();
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  auto disable = RunMirelservice({"disable", "Main"});
  EXPECT_EQ(disable.output, "Сервис 'qelmservice-Main' успешно выключен.\n");
  auto start = RunMirelservice({"start", "Main"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_NE(start.output.find("Не удалось запустить сервис 'qelmservice-Main'. Ошибка 0x422"), std::string::npos)
      << start.output;
  auto enable = RunMirelservice({"enable", "Main"});
  EXPECT_EQ(enable.output, "Сервис 'qelmservice-Main' успешно включен.\n");
}

// A command whose write the store refuses says so with the write's code,
// never that it succeeded, and the store keeps what it had.
TEST_F(ServiceProgram, ACommandWhoseWriteFailsSaysSoWithTheWritesCode) {
  profile_.Create();
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  const auto stored = [] {
    HKEY key = nullptr;
    std::string bytes;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\qelmservice-Main", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      return bytes;
    for (const wchar_t* name : {L"Start", L"Security"}) {
      BYTE data[4096];
      DWORD size = sizeof(data);
      if (RegQueryValueExW(key, name, nullptr, nullptr, data, &size) == ERROR_SUCCESS)
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    RegCloseKey(key);
    return bytes;
  };
  const std::string before = stored();
  ASSERT_FALSE(before.empty());
  setenv("QELM_TEST_FAIL_STEP", "registry-commit=1013", 1);
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"disable", "Main"}, {"enable", "Main"}, {"dacl", "Main", "nobody"}}) {
    SCOPED_TRACE(command[0]);
    auto run = RunMirelservice(command);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.output.find("успешно"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Ошибка 0x3F5"), std::string::npos) << run.output;
  }
  unsetenv("QELM_TEST_FAIL_STEP");
  EXPECT_EQ(stored(), before);
}

TEST_F(ServiceProgram, StopDuringALongPauseIsImmediate) {
  profile_.Create().HandlerTimeout(3600);
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); }));
  auto begin = std::chrono::steady_clock::now();
  auto stop = RunMirelservice({"stop", "Main"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  // Far below the hour of the pause, however loaded the machine: the stop
  // event ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, testsupport::kPatience);
  EXPECT_TRUE(JournalHas("Остановка АК СКЗИ Квелла: сервис"));
}

TEST_F(ServiceProgram, MissingRuleFolderIsJournaledAndTheServiceGoesOn) {
  profile_.Create().HandlerTimeout(1);
  std::filesystem::path missing = root_.path() / "no-such-folder";
  profile_.Rule("Rule 1", "MOVE", missing, root_.Dir("out"), root_.Dir("err")).Description("входящие");
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([&] { return JournalHas("Проверка входного каталога"); }));
  std::string expected = "Правило 1 ('входящие'). Проверка входного каталога '" + missing.string() + "'";
  EXPECT_NE(Journals().find(expected), std::string::npos) << Journals();
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);
}


TEST_F(ServiceProgram, BadServiceNameOrMissingJournalFolderStopsWithItsCode) {
  // A journal folder that cannot exist (a file stands in its way).
  std::filesystem::path blocker = root_.WriteFile("blocker", "x");
  profile_.LogPath(blocker / "logs");
  profile_.Create();
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  auto start = RunMirelservice({"start", "Main"});
  if (start.exitCode == 0 || start.output.find("  Текущее Состояние: 2\n") != std::string::npos) {
    // The instance reports running before it reads its profile, so on a
    // loaded machine the command may see it running (and say it started),
    // or stop waiting while it is still starting; the instance then stops
    // with the code all the same.
    EXPECT_TRUE(WaitUntil([] { return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(InstanceStatus("qelmservice-Main").dwWin32ExitCode, 1066u);
  } else {
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_NE(start.output.find("Сервис 'qelmservice-Main' не был запущен."), std::string::npos) << start.output;
    EXPECT_NE(start.output.find("  Код ошибки: 1066\n"), std::string::npos) << start.output;
  }
  EXPECT_TRUE(WaitUntil([&] { return !EventLog().empty(); }));
}

// Out of memory outside any one file's work: the fatal stop, with its own
// record in the event log and a stopped status that names the shortage, so
// that the stop command finds it stopped.
TEST_F(ServiceProgram, RunningOutOfMemoryOutsideAFileTakesTheFatalStop) {
  profile_.Create().HandlerTimeout(1);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  testsupport::AddServiceEnvironment("qelmservice-Main", {"QELM_TEST_FAIL_ALLOC=worker-cycle"});
  RunMirelservice({"start", "Main"});  // may see it running or already stopped
  EXPECT_TRUE(WaitUntil([] { return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED; }));
  EXPECT_EQ(InstanceStatus("qelmservice-Main").dwServiceSpecificExitCode, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(WaitUntil([&] {
    return EventLog().find("Критическая ошибка: недостаточно памяти. Остановка обработчика") != std::string::npos;
  })) << EventLog();
  EXPECT_TRUE(JournalHas("Запуск АК СКЗИ Квелла: сервис"));
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).output, "Сервис 'qelmservice-Main' уже остановлен.\n");
}

TEST_F(ServiceProgram, TwoDirectoryProfilesOpenTwoContexts) {
  const testsupport::TestPki& pki = testsupport::TestPki::Shared();
  profile_.Usual(logs_, {"Первый", "Второй"});
  auto in = root_.Dir("in"), out = root_.Dir("out"), err = root_.Dir("err");
  profile_.Rule("Rule 1", "NONE", in, out, err, "*.*", "Первый", pki.Pse("user1"), pki.local);
  profile_.Rule("Rule 2", "NONE", in, out, err, "*.*", "Второй", pki.Pse("user2"), pki.local);
  profile_.Rule("Rule 3", "NONE", in, out, err, "*.*", "Первый", pki.Pse("user2"), pki.local);
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([&] { return JournalHas("'Второй' | Инициализация криптопрофиля"); })) << Journals();
  EXPECT_TRUE(JournalHas("Профиль справочника : 'Первый' | Инициализация криптопрофиля"));
  std::string journals = Journals();
  size_t count = 0;
  for (size_t at = journals.find("Инициализация криптопрофиля"); at != std::string::npos;
       at = journals.find("Инициализация криптопрофиля", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << journals;
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);
}

TEST_F(ServiceProgram, ContextThatCannotOpenStopsTheServiceWithTheLibraryCode) {
  profile_.Create().List("ZCSProfile", {"Пустой"});
  auto in = root_.Dir("in");
  profile_.Rule("Rule 1", "NONE", in, root_.Dir("out"), root_.Dir("err"), "*.*", "Пустой",
                root_.path() / "no-pse", root_.path() / "no-local");
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  // The service reports running before its worker opens the contexts, so
  // the start command sees either the stop with its code or a start that
  // the stop follows at once; the event log and the journal tell either way.
  auto start = RunMirelservice({"start", "Main"});
  if (start.exitCode != 0) {
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_NE(start.output.find("  Код ошибки: 1066\n"), std::string::npos) << start.output;
  }
  EXPECT_TRUE(WaitUntil([&] {
    return EventLog().find("Критическая ошибка: инициализация криптопрофиля. Остановка обработчика") !=
           std::string::npos;
  })) << EventLog();
  EXPECT_TRUE(JournalHas("Профиль справочника : 'Пустой' | Инициализация криптопрофиля"));
}

// An encrypted key's password is set by the administrator in key.pass
// beside the key, root's alone: a file others can read is refused and the
// instance stops; once it is root's alone the key opens, and no store that
// users can read (the machine store, the user store, the entry's
// "Environment") holds the password.
TEST_F(ServiceProgram, AnEncryptedKeyOpensWithARootOnlyPasswordFileThatNoStoreHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the password file must be root's";
  const testsupport::TestPki& pki = testsupport::TestPki::Shared();
  const std::filesystem::path pse = root_.Dir("pse");
  const std::string password = "пароль-ключа-7";
  std::filesystem::copy_file(pki.Cert("user1"), pse / "cert.pem");
  std::string log;
  ASSERT_EQ(testsupport::RunOpenssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", pki.Key("user1").string(),
                                     "-out", (pse / "key.pem").string(), "-passout", "pass:" + password},
                                    &log),
            0)
      << log;
  const std::filesystem::path file = root_.WriteFile("pse/key.pass", password + "\n");
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  profile_.Usual(logs_, {"Первый"});
  profile_.Rule("Rule 1", "NONE", root_.Dir("in"), root_.Dir("out"), root_.Dir("err"), "*.*", "Первый", pse,
                pki.local);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);

  RunMirelservice({"start", "Main"});
  ASSERT_TRUE(WaitUntil([&] {
    return EventLog().find("Критическая ошибка: инициализация криптопрофиля") != std::string::npos;
  })) << EventLog();
  EXPECT_TRUE(JournalHas("| Ошибка | Профиль справочника : 'Первый' | Инициализация криптопрофиля")) << Journals();
  EXPECT_TRUE(JournalHas("Файл пароля ключа отвергнут")) << Journals();
  ASSERT_TRUE(WaitUntil([&] { return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED; }));

  std::filesystem::permissions(file, std::filesystem::perms(0600));
  auto start = RunMirelservice({"start", "Main"});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  ASSERT_TRUE(WaitUntil([&] {
    return JournalHas("| Успех | Профиль справочника : 'Первый' | Инициализация криптопрофиля");
  })) << Journals();
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);

  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file() || entry.path() == file) continue;
    EXPECT_EQ(ReadFileBytes(entry.path()).find(password), std::string::npos) << entry.path();
  }
}

// A PSE holding an EC key and an RSA key, each under a certificate the CA
// issued for it: the instance stops at start, and the journal's record of
// the directory profile names the key file and its algorithm with the
// library's code for a bad key, as for a key that does not match.
TEST_F(ServiceProgram, APseKeyOfAnotherAlgorithmThanGostStopsTheStartNamingTheKey) {
  const testsupport::TestPki& pki = testsupport::TestPki::Shared();
  profile_.Usual(logs_, {"Ключ"});
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  for (const std::string algorithm : {"EC", "RSA"}) {
    SCOPED_TRACE(algorithm);
    const std::filesystem::path pse = root_.Dir("pse-" + algorithm), key = pse / "key.pem";
    pki.MakeOtherAlgorithmPse(pse, algorithm);
    profile_.Rule("Rule 1", "NONE", root_.Dir("in"), root_.Dir("out"), root_.Dir("err"), "*.*", "Ключ", pse,
                  pki.local);
    const std::string named = key.string() + ": ключ алгоритма " + algorithm;
    // The main journal's records of the opening: all, and the failed ones.
    auto records = [&](const std::string& text) {
      const std::string journals = Journals();
      size_t count = 0;
      for (size_t at = 0; (at = journals.find(text, at)) != std::string::npos; ++at) ++count;
      return count;
    };
    const std::string opening = "Профиль справочника : 'Ключ' | Инициализация криптопрофиля";
    const size_t openings = records(opening), failures = records("| Ошибка | " + opening);
    RunMirelservice({"start", "Main"});
    ASSERT_TRUE(WaitUntil([&] { return records(opening) > openings; })) << Journals();
    ASSERT_EQ(records("| Ошибка | " + opening), failures + 1) << Journals();
    ASSERT_TRUE(WaitUntil([&] { return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED; }));
    // The errors journal's record: the code and the library's line naming the key.
    const std::string journals = Journals();
    const size_t data = journals.find("Data: " + named + ", а подписывать и расшифровывать можно только ключом "
                                      "ГОСТ Р 34.10-2012");
    ASSERT_NE(data, std::string::npos) << journals;
    const size_t head = journals.rfind("Ошибка ORLAX ", data);
    ASSERT_NE(head, std::string::npos) << journals;
    const std::string record = journals.substr(head, data - head);
    EXPECT_EQ(record.rfind("Ошибка ORLAX 0xE0700022 - ", 0), 0u) << record;
    EXPECT_NE(record.find("Профиль справочника : 'Ключ'"), std::string::npos) << record;
  }
}

// The environment of a running process, one "NAME=value" a line.
std::string ProcessEnvironment(DWORD pid) {
  std::string text = ReadFileBytes("/proc/" + std::to_string(pid) + "/environ");
  std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

DWORD InstancePid(const std::string& service) {
  const SERVICE_STATUS_PROCESS status = InstanceStatus(service);
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

// An instance holds a descriptor for each folder it works in and for each
// one below them on the way to its outputs: it takes as many as the system
// lets a process have, whatever soft limit its starter had.
TEST_F(ServiceProgram, AnInstanceTakesAllTheOpenFilesTheSystemAllows) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no soft limit to raise";
  const struct rlimit lowered {256, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  profile_.Create().HandlerTimeout(3600);
  InstallAndStart();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  DWORD pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = InstancePid("qelmservice-Main")) != 0; }));
  const std::string limits = ReadFileBytes("/proc/" + std::to_string(pid) + "/limits");
  const std::size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream values(limits.substr(line + std::string("Max open files").size()));
  std::string soft, hard;
  values >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(limit.rlim_max)) << limits;
  EXPECT_EQ(hard, std::to_string(limit.rlim_max)) << limits;
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);
}

// The instance's descriptor limit lowered from outside to what it holds
// between cycles: the next record it cannot journal ("too many open files")
// is in the event log whole beside the journal failure, through the event
// source the worker registered for its run (before, nothing reached the log
// until the stop had closed the library's contexts, and then the failure
// alone).
TEST_F(ServiceProgram, ARecordThatCannotBeJournaledForWantOfDescriptorsIsInTheEventLog) {
  const testsupport::TestPki& pki = testsupport::TestPki::Shared();
  profile_.Usual(logs_, {"Банк"});
  profile_.Rule("Rule 1", "DELE", root_.Dir("in"), root_.Dir("out"), root_.Dir("err"), "*.*", "Банк",
                pki.Pse("user1"), pki.local);
  InstallAndStart();
  DWORD pid = 0;
  ASSERT_TRUE(WaitUntil([&] {
    return (pid = InstancePid("qelmservice-Main")) != 0 && JournalHas("Запуск АК СКЗИ Квелла: сервис");
  })) << Journals();
  // The limit is the lowest descriptor number it leaves free between cycles
  // (the least of many looks: a cycle holds its rule's folders for a while),
  // so that it can open nothing more.
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  long lowestFree = std::numeric_limits<long>::max();
  for (int look = 0; look < 2000; ++look) {
    std::set<long> used;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors))
      used.insert(std::stol(entry.path().filename().string()));
    long free = 0;
    while (used.count(free) != 0) ++free;
    lowestFree = std::min(lowestFree, free);
  }
  const struct rlimit lowered {
    static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)
  };
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::ofstream(root_.path() / "in" / "a.txt") << "a";
  const auto recordInEventLog = [] {
    for (const platform::EventLogRecord& record : platform::ReadEventLog())
      if (!record.strings.empty() && record.strings[0].rfind("Запись в журнал в директории", 0) == 0 &&
          record.strings[0].find("| Профиль: Main | ") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(recordInEventLog)) << EventLog();
}

// Whoever may start an instance must not steer it through the environment
// of the start command: not the library's or the clock's test hooks, not the
// loader, not its temporary folder, search path or home. The instance starts
// with the environment its entry gives, and signs files with the library, in
// real time, as if the starter had set nothing.
TEST_F(ServiceProgram, StarterEnvironmentDoesNotReachTheInstance) {
  const testsupport::TestPki& pki = testsupport::TestPki::Shared();
  profile_.Usual(logs_, {"Банк"});
  profile_.Rule("Rule 1", "SIGN", root_.Dir("in"), root_.Dir("out"), root_.Dir("err"), "*.*", "Банк",
                pki.Pse("user1"), pki.local);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);

  // The clock file appears only once the instance runs, so that the start
  // command itself counts real time.
  const std::filesystem::path hostile = root_.Dir("hostile");
  const std::string clock = (hostile / "clock").string();
  const std::vector<std::string> environment{
      "QELM_TEST_FAIL=ORLAX_InitializeEx=0xE0700020,ORLAX_CmsBlkDetSignFile=0xE0700001,"
      "ORLAX_CmsBlkAttSignFile=0xE0700001,ORLAX_CmsStrAttSignFile=0xE0700001",
      "QELM_CLOCK_FILE=" + clock,
      "LD_PRELOAD=" + (hostile / "libsteer.so").string(),
      "TMPDIR=" + (hostile / "no-such-tmp").string(),
      "PATH=" + hostile.string(),
      "HOME=" + hostile.string(),
      "QELM_NET_TIMEOUT=1"};
  auto start = RunMirelservice({"start", "Main"}, environment);
  ASSERT_EQ(start.exitCode, 0) << start.output;
  ASSERT_TRUE(platform::WriteClockFile(clock.c_str(), 978307200));  // 2001-01-01

  DWORD pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = InstancePid("qelmservice-Main")) != 0; })) << Journals();
  const std::string seen = ProcessEnvironment(pid);
  for (const std::string& assignment : environment)
    EXPECT_EQ(("\n" + seen).find("\n" + assignment + "\n"), std::string::npos) << "reached the instance:\n" << seen;
  for (const char* name : {"QELM_TEST_FAIL=", "QELM_CLOCK_FILE=", "LD_PRELOAD=", "HOME=", "QELM_NET_TIMEOUT="})
    EXPECT_EQ(("\n" + seen).find(std::string("\n") + name), std::string::npos) << seen;
  EXPECT_NE(seen.find("QELM_ROOT=" + root_.path().string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("TMPDIR=" + (root_.path() / "tmp").string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos)
      << seen;

  root_.WriteFile("in/contract.txt", "Договор");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(root_.path() / "in"); })) << Journals();
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() / "err")) << Journals();
  EXPECT_FALSE(std::filesystem::is_empty(root_.path() / "out")) << Journals();
  EXPECT_EQ(Journals().find("| Ошибка |"), std::string::npos) << Journals();
  // The journals are dated by real time, none by the hostile clock.
  for (const auto& entry : std::filesystem::directory_iterator(logs_))
    EXPECT_NE(entry.path().filename().string().rfind("2001.", 0), 0u) << entry.path();
}

}  // namespace

namespace {

// Runs a program as another user (nobody, or a user id with no account);
// the output is its standard output.
testsupport::ProgramResult RunAs(unsigned uid, const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> all{"--reuid=" + id, "--regid=" + id, "--clear-groups", program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::RunProgram("/usr/bin/setpriv", all);
}

// dacl lets a user stop an instance, with the program's own stop command:
// the instance runs as root, so the stop goes through its control channel,
// where it checks the caller's user id. No user but root starts it (it would
// run as that user), and the start says so.
// The rules name programs that run as root: a machine store that another
// user could have written (the file, a journal file beside it, its folder)
// starts no instance, and the event log says which file and why.
TEST_F(ServiceProgram, AStoreOthersCouldHaveWrittenStartsNoInstance) {
  profile_.Create().HandlerTimeout(1);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  namespace fs = std::filesystem;
  const fs::path registry = root_.path() / "registry";
  struct Case {
    const char* what;
    fs::path file;
    std::function<void()> open;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"the store open to every writer", registry / "machine.db",
       [&] { fs::permissions(registry / "machine.db", fs::perms(0666)); },
       [&] { fs::permissions(registry / "machine.db", fs::perms(0644)); }},
      {"its folder open to every writer", registry, [&] { fs::permissions(registry, fs::perms(0777)); },
       [&] { fs::permissions(registry, fs::perms(0755)); }},
      {"its journal file open to the group", registry / "machine.db-wal",
       [&] { fs::permissions(registry / "machine.db-wal", fs::perms(0664)); },
       [&] { fs::permissions(registry / "machine.db-wal", fs::perms(0644)); }},
      {"the store another user's", registry / "machine.db",
       [&] { ASSERT_EQ(chown((registry / "machine.db").c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown((registry / "machine.db").c_str(), 0, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::exists(c.file)) << c.file;
    c.open();
    const testsupport::StartedInstance instance("Main");
    // The instance reports running before it reads its profile (the command
    // may say it started); it stops before it reads anything of the store.
    // Waited for until it has stopped or shows it runs (its start record):
    // a store taken for root's fails here at once, and the instance it
    // started is stopped as the case ends.
    const bool decided = WaitUntil([&] {
      return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED ||
             JournalHas("Запуск АК СКЗИ Квелла: сервис");
    });
    c.close();
    ASSERT_TRUE(decided);
    ASSERT_EQ(InstanceStatus("qelmservice-Main").dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << Journals();
    EXPECT_EQ(InstanceStatus("qelmservice-Main").dwServiceSpecificExitCode, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(JournalHas("Запуск АК СКЗИ Квелла: сервис")) << Journals();
    EXPECT_NE(EventLog().find("Хранилище реестра может изменить не только root: '" + c.file.string() + "'"),
              std::string::npos)
        << EventLog();
  }
  auto start = RunMirelservice({"start", "Main"});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  EXPECT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); })) << Journals();
}

// With no room for the status record, start says the service did not start
// and no instance runs; with room again, one start makes one instance.
TEST_F(ServiceProgram, AStartWithNoRoomForTheStatusRecordRunsNothing) {
  profile_.Create().HandlerTimeout(1);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  auto start = testsupport::WithFileSizeLimit(16, [] { return RunMirelservice({"start", "Main"}); });
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_NE(start.output.find("Не удалось запустить сервис 'qelmservice-Main'"), std::string::npos) << start.output;
  EXPECT_EQ(InstanceStatus("qelmservice-Main").dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(JournalHas("Запуск АК СКЗИ Квелла: сервис")) << Journals();

  auto again = RunMirelservice({"start", "Main"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); })) << Journals();
}

TEST_F(ServiceProgram, DaclLetsAnotherUserStopTheInstanceButNotStartOrReconfigureIt) {
  if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to act as a second user";
  constexpr unsigned kNobody = 65534, kStranger = 54321;
  profile_.Create().HandlerTimeout(1);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  // The other users must reach and read the folders (the store's own are
  // remade private by the next command); none may write them (the service
  // refuses a store others could have written).
  auto openUp = [&] {
    using std::filesystem::perms;
    const perms readable = perms::group_read | perms::others_read;
    const perms traversable = readable | perms::group_exec | perms::others_exec;
    std::filesystem::permissions(root_.path(), traversable, std::filesystem::perm_options::add);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
      std::filesystem::permissions(entry.path(), entry.is_directory() ? traversable : readable,
                                   std::filesystem::perm_options::add);
  };
  openUp();
  const std::filesystem::path control = testsupport::BuildDir() / "bin" / "service_control";
  const std::filesystem::path program = testsupport::BuildDir() / "bin" / "mirelservice";
  EXPECT_EQ(RunAs(kNobody, control, {"start", "qelmservice-Main"}).output, "5\n") << "no right before dacl";
  EXPECT_EQ(RunAs(kNobody, program, {"start", "Main"}).output,
            "Не удалось открыть сервис 'qelmservice-Main'. Ошибка 0x5 - Отказано в доступе. \n");

  auto dacl = RunMirelservice({"dacl", "Main", "nobody"});
  EXPECT_EQ(dacl.exitCode, 0) << dacl.output;
  EXPECT_EQ(dacl.output, "DACL сервиса 'qelmservice-Main'  успешно обновлён.\n");
  openUp();

  EXPECT_EQ(RunAs(kNobody, control, {"start", "qelmservice-Main"}).output, "1314\n");
  auto start = RunAs(kNobody, program, {"start", "Main"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.output,
            "Не удалось запустить сервис 'qelmservice-Main'. Ошибка 0x522 - Клиент не обладает требуемыми правами. \n")
      << start.output;
  EXPECT_EQ(InstanceStatus("qelmservice-Main").dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(JournalHas("Запуск АК СКЗИ Квелла: сервис")) << Journals();

  auto rootStart = RunMirelservice({"start", "Main"});
  ASSERT_EQ(rootStart.exitCode, 0) << rootStart.output;
  ASSERT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); })) << Journals();
  EXPECT_EQ(RunAs(kNobody, control, {"config", "qelmservice-Main"}).output, "5\n");
  EXPECT_EQ(RunAs(kStranger, control, {"stop", "qelmservice-Main"}).output, "5\n");
  auto refused = RunAs(kStranger, program, {"stop", "Main"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(InstanceStatus("qelmservice-Main").dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  auto stop = RunAs(kNobody, program, {"stop", "Main"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  EXPECT_EQ(stop.output, "Сервис 'qelmservice-Main' успешно остановлен.\n");
  EXPECT_TRUE(WaitUntil([&] { return JournalHas("Остановка АК СКЗИ Квелла: сервис"); })) << Journals();

  auto unknown = RunMirelservice({"dacl", "Main", "no-such-user-here"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.output.find("Не удалось установить доступ в Acl сервиса 'qelmservice-Main' для пользователя "
                                "'no-such-user-here'"),
            std::string::npos)
      << unknown.output;
}

// The service's folders under its root hold its status records, its claim
// records and its journals: one that another user owns (made first by that
// user in a shared service root) or may write (made wide open by an older
// run under a mask of 000) is refused at start, with a record that names it,
// and no instance runs.
TEST_F(ServiceProgram, AServiceFolderOthersCouldHaveWrittenStartsNoInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  profile_.Create().HandlerTimeout(1);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  namespace fs = std::filesystem;
  const fs::path services = root_.path() / "services";
  const fs::path journals = root_.path() / "ProgramData" / "TORVAK" / "qelmservice";
  const fs::path claims = journals / "Claims";
  fs::create_directories(claims);
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void()> open;
    std::function<void()> close;
  };
  const auto giveTo = [](const fs::path& folder, uid_t user) {
    ASSERT_EQ(chown(folder.c_str(), user, user), 0) << folder;
  };
  const Case cases[] = {
      {"the services folder another user's", services, [&] { giveTo(services, 65534); },
       [&] { giveTo(services, 0); }},
      {"the claims folder another user's", claims, [&] { giveTo(claims, 65534); }, [&] { giveTo(claims, 0); }},
      {"the journal folder open to every writer", journals, [&] { fs::permissions(journals, fs::perms(0777)); },
       [&] { fs::permissions(journals, fs::perms(0755)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(services);
    c.open();
    const auto start = RunMirelservice({"start", "Main"});
    if (c.folder == services) {
      // The manager itself keeps its records there: it starts nothing.
      EXPECT_EQ(start.exitCode, 1);
      EXPECT_EQ(start.output,
                "Не удалось запустить сервис 'qelmservice-Main'. Ошибка 0x5 - Отказано в доступе. \n");
    } else {
      // The instance refuses before it touches anything under its root.
      EXPECT_TRUE(WaitUntil([] { return InstanceStatus("qelmservice-Main").dwCurrentState == SERVICE_STOPPED; }));
      EXPECT_EQ(InstanceStatus("qelmservice-Main").dwServiceSpecificExitCode,
                static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_NE(EventLog().find("Папку сервиса может изменить не только root: '" + c.folder.string() + "'"),
                std::string::npos)
          << EventLog();
    }
    c.close();
    EXPECT_EQ(InstanceStatus("qelmservice-Main").dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(JournalHas("Запуск АК СКЗИ Квелла: сервис")) << Journals();
  }
  const auto start = RunMirelservice({"start", "Main"});
  EXPECT_EQ(start.exitCode, 0) << start.output;
  EXPECT_TRUE(WaitUntil([&] { return JournalHas("Запуск АК СКЗИ Квелла: сервис"); })) << Journals();
}

// Under a mask of 000 every folder the programs make under the service
// root (its services, registry and event-log folders, the journal folder
// and the claim records' folder) is made with its own mode: none is open to
// another user's writing.
TEST_F(ServiceProgram, NoFolderMadeUnderAMaskOf000IsOpenToOthersWriting) {
  namespace fs = std::filesystem;
  const fs::path in = root_.Dir("in");
  const fs::path out = root_.Dir("out");
  const fs::path err = root_.Dir("err");
  const std::set<fs::path> own{root_.path(), in, out, err, logs_, root_.path() / "tmp"};
  profile_.LogPath("");  // the default journal folder, made by the instance
  profile_.Create().HandlerTimeout(1);
  profile_.Rule("Rule 1", "B64E", in, out, err);
  root_.WriteFile("in/a.txt", "claimed, so its record is written");
  const mode_t previous = umask(0);
  ASSERT_EQ(RunMirelservice({"install", "Main"}).exitCode, 0);
  const auto start = RunMirelservice({"start", "Main"});
  umask(previous);
  ASSERT_EQ(start.exitCode, 0) << start.output << EventLog();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out / "a.txt.b64"); })) << Journals() << EventLog();
  EXPECT_EQ(RunMirelservice({"stop", "Main"}).exitCode, 0);

  const fs::path claims = root_.path() / "ProgramData" / "TORVAK" / "qelmservice" / "Claims";
  ASSERT_TRUE(fs::is_directory(claims));
  EXPECT_EQ(fs::status(claims).permissions() & fs::perms::all, fs::perms(0700));
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (!entry.is_directory() || entry.is_symlink() || own.count(entry.path()) != 0) continue;
    EXPECT_EQ(entry.status().permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << entry.path();
  }
}

}  // namespace
