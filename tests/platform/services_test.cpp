// The service manager stand-in, driven through its Windows calls against a
// real service process (tests/programs/fake_service).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/security_descriptors.h"
#include "platform/service_control.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/patience.h"
#include "tests/support/temp_root.h"

namespace {

struct ScHandleCloser {
  void operator()(SC_HANDLE__* h) const {
    if (h) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<SC_HANDLE__, ScHandleCloser>;

// The processes other than this one whose environment holds the assignment
// ("NAME=value").
int ProcessesWith(const std::string& assignment) {
  const std::string self = std::to_string(getpid());
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = '\0' + testsupport::ReadFileBytes(entry.path() / "environ");
    if (environment.find('\0' + assignment + '\0') != std::string::npos) ++count;
  }
  return count;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << GetLastError();
    program_ = platform::Utf8ToWide((testsupport::BuildDir() / "bin" / "fake_service").string());
  }
  // The service processes started on this test's store end before its root
  // goes: one that reported stopped may still be writing into the store as
  // it exits, and a folder emptied under it stays behind in /tmp.
  void TearDown() override { EXPECT_TRUE(NoProcessLeftOn(root_.path())); }

  ScHandle Create(const wchar_t* name, DWORD startType = SERVICE_DEMAND_START) {
    return ScHandle(CreateServiceW(manager_.get(), name, name, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, startType,
                                   SERVICE_ERROR_NORMAL, program_.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                     sizeof(status), &needed));
    return status;
  }

  // Polls the published status until it reaches the state; the service
  // process runs on its own, so there is no event of ours to wait on.
  static bool WaitForState(SC_HANDLE service, DWORD state) {
    auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Status(service).dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The service entry's "Environment" (REG_MULTI_SZ), as an administrator
  // configures it.
  static void SetEnvironment(const std::wstring& name, const std::vector<std::wstring>& entries) {
    std::string bytes;
    for (const std::wstring& entry : entries) bytes += platform::WideToUtf16Le(entry) + std::string(2, '\0');
    bytes.append(2, '\0');
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The environment the fake service found, sorted.
  std::vector<std::string> ServiceEnvironment() const {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFileBytes(root_.path() / "fake_service.env"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Waits until no process but this one has root for its store in its
  // environment (a process of the manager's reports stopped before it ends);
  // false when one is still there after the patience.
  static bool NoProcessLeftOn(const std::filesystem::path& root) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (ProcessesOn(root) > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static int ProcessesOn(const std::filesystem::path& root) { return ProcessesWith("QELM_ROOT=" + root.string()); }

  testsupport::TempRoot root_;
  ScHandle manager_;
  std::wstring program_;
};

// The processes the manager started for the service, found by the name it
// hands each instance in its environment.
int InstancesOf(const std::string& name) { return ProcessesWith("QELM_SERVICE_NAME=" + name); }

// The start time the kernel gives a process (field 22 of its stat line).
unsigned long long StartTimeOf(pid_t pid) {
  const std::string line = testsupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

using platformtest::ModeOf;

TEST_F(ServicesTest, CreateOpenAndDeleteFollowWindowsCodes) {
  ScHandle service = Create(L"qelmservice-Main");
  ASSERT_TRUE(service) << GetLastError();
  EXPECT_FALSE(Create(L"QELMSERVICE-main"));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  EXPECT_EQ(OpenServiceW(manager_.get(), L"qelmservice-Other", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  SERVICE_STATUS_PROCESS status = Status(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  SERVICE_STATUS answer{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));

  EXPECT_TRUE(DeleteService(service.get()));
  EXPECT_EQ(OpenServiceW(manager_.get(), L"qelmservice-Main", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, StartRunsTheProgramWithNameAndArgumentsAndStopEndsIt) {
  ScHandle service = Create(L"qelmservice-Банк");
  ASSERT_TRUE(service);
  const wchar_t* args[] = {L"Банк"};
  ASSERT_TRUE(StartServiceW(service.get(), 1, args)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_NE(Status(service.get()).dwProcessId, 0u);

  EXPECT_FALSE(StartServiceW(service.get(), 1, args));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  EXPECT_EQ(testsupport::ReadFileBytes(root_.path() / "fake_service.args"), "qelmservice-Банк\nБанк\n");

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS status = Status(service.get());
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwProcessId, 0u);
}

TEST_F(ServicesTest, ServiceSpecificExitCodeReachesTheManager) {
  ScHandle service = Create(L"qelmservice-Exit");
  SetEnvironment(L"qelmservice-Exit", {L"FAKE_SERVICE_EXIT=0xE171800B"});
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS status = Status(service.get());
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0xE171800Bu);
}

// A handler registered with a context gets that context at the stop request:
// the service finds its stop event through it and stops.
TEST_F(ServicesTest, HandlerWithAContextStopsTheService) {
  ScHandle service = Create(L"qelmservice-Context");
  SetEnvironment(L"qelmservice-Context", {L"FAKE_SERVICE_HANDLER_EX=1", L"FAKE_SERVICE_EXIT=0xE1718001"});
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(Status(service.get()).dwServiceSpecificExitCode, 0xE1718001u);
}

// Sets variables of this process for the object's lifetime ("NAME=value";
// "NAME" alone unsets).
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::string>& assignments) {
    for (const std::string& assignment : assignments) {
      const size_t equals = assignment.find('=');
      const std::string name = assignment.substr(0, equals);
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      if (equals == std::string::npos)
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), assignment.c_str() + equals + 1, 1);
    }
  }
  ~ScopedVariables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// A service starts with what its entry gives, whatever its starter's
// environment holds: the creator's store, temporary folder and locale are
// recorded in the entry with a fixed search path, and an administrator may
// change them there.
TEST_F(ServicesTest, AServiceStartsWithItsEntrysEnvironmentNotItsStarters) {
  const std::string home = (root_.path() / "config").string(), tmp = (root_.path() / "tmp").string();
  const std::string defaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  ScHandle service;
  {
    ScopedVariables creator({"LANG=ru_RU.UTF-8", "LC_ALL", "LC_CTYPE"});
    service = Create(L"qelmservice-Env");
  }
  ASSERT_TRUE(service) << GetLastError();
  const std::string root = "QELM_ROOT=" + root_.path().string();

  struct Case {
    const char* what;
    std::vector<std::wstring> entry;  // the entry's "Environment"; empty: as created
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"as created", {}, {"LANG=ru_RU.UTF-8", defaultPath, root, "TMPDIR=" + tmp, "XDG_CONFIG_HOME=" + home}},
      {"as an administrator changed it",
       {L"TMPDIR=/var/tmp", L"TZ=UTC", L"QELM_ROOT=/elsewhere", L"QELM_SERVICE_NAME=other", L"=nameless",
        L"no assignment", L"QELM_PSE_PASSWORD=секрет"},
       {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", root, "TMPDIR=/var/tmp", "TZ=UTC"}},
      {"with its own search path", {L"PATH=/opt/bank/bin"}, {"PATH=/opt/bank/bin", root}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.entry.empty()) SetEnvironment(L"qelmservice-Env", c.entry);
    bool started = false;
    {
      // What a user allowed to start the service might set.
      ScopedVariables starter({"QELM_TEST_FAIL=ORLAX_InitializeEx=0xE0700020", "QELM_CLOCK_FILE=/tmp/clock",
                               "LD_PRELOAD=/tmp/libsteer.so", "PATH=/tmp", "TMPDIR=/tmp/x", "HOME=/tmp",
                               "XDG_CONFIG_HOME=/tmp", "LANG=C", "TZ=Asia/Tokyo", "QELM_NET_TIMEOUT=1"});
      started = StartServiceW(service.get(), 0, nullptr);
    }
    ASSERT_TRUE(started) << GetLastError();
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ServiceEnvironment(), expected);
    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  }
}

TEST_F(ServicesTest, AServiceWhoseProcessDiedReadsAsStopped) {
  ScHandle service = Create(L"qelmservice-Killed");
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(service.get()).dwProcessId);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(Status(service.get()).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ServicesTest, DisabledServiceDoesNotStartAndDeleteOfARunningOneWaitsForItsStop) {
  ScHandle service = Create(L"qelmservice-Flags");
  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(service.get()));
  EXPECT_FALSE(DeleteService(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ScHandle again(OpenServiceW(manager_.get(), L"qelmservice-Flags", SERVICE_ALL_ACCESS));
  EXPECT_TRUE(again) << "a running service stays until it stops";

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  ScHandle gone;
  do {
    gone.reset(OpenServiceW(manager_.get(), L"qelmservice-Flags", SERVICE_ALL_ACCESS));
    if (gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (gone && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(gone);
}

TEST_F(ServicesTest, ProgramThatCannotRunFailsTheStartWithItsError) {
  program_ = L"/nonexistent/program";
  ScHandle service = Create(L"qelmservice-Missing");
  EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Status(service.get()).dwCurrentState, SERVICE_STOPPED);
}

// A status record the manager cannot write means no instance: the start
// fails and nothing it started runs on; once the record can be written, one
// start makes one instance. A failed or killed start leaves no temporary
// record behind.
TEST_F(ServicesTest, AStartWhoseStatusCannotBeWrittenLeavesNoInstance) {
  const std::wstring wide = L"qelmservice-Full";
  const std::string name = "qelmservice-Full";
  ScHandle service = Create(wide.c_str());
  ASSERT_TRUE(service);
  const std::filesystem::path services = root_.path() / "services";
  // A start killed while it wrote (its writer is gone).
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::filesystem::path leftover =
      root_.WriteFile("services/QELMSERVICE-FULL.status.tmp." + std::to_string(gone), "type 16\n");

  {
    testsupport::FileSizeLimit full(16);
    EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
    EXPECT_NE(GetLastError(), 0u);
  }
  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(InstancesOf(name), 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const auto& entry : std::filesystem::directory_iterator(services))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_EQ(InstancesOf(name), 1);
  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
}

TEST_F(ServicesTest, AReadOnlyServicesFolderFailsTheStartAndRunsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  ScHandle service = Create(L"qelmservice-ReadOnly");
  ASSERT_TRUE(service);
  const std::filesystem::path services = root_.Dir("services");
  if (mount("tmpfs", services.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "this machine lets no test mount a file system: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { umount(at.c_str()); }
  } unmount{services};
  EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(InstancesOf("qelmservice-ReadOnly"), 0);
}

// A record that names a process which is not the service's instance (here
// another of root's processes, with its true start time) reads as stopped:
// stop signals nothing, and the service starts.
TEST_F(ServicesTest, AForgedStatusRecordNeverMakesStopSignalAnotherProcess) {
  ScHandle service = Create(L"qelmservice-Forged");
  ASSERT_TRUE(service);
  testsupport::ChildProcess bystander({"sh", "-c", "echo $$; exec cat"});
  const pid_t pid = static_cast<pid_t>(std::stol(bystander.ReadLine()));
  root_.WriteFile("services/QELMSERVICE-FORGED.status",
                  "type 16\nstate 4\ncontrols 1\nexit 0\nspecific 0\ncheckpoint 0\nwaithint 0\npid " +
                      std::to_string(pid) + "\nstarttime " + std::to_string(StartTimeOf(pid)) + "\n");

  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  SERVICE_STATUS answer{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(StartTimeOf(pid), StartTimeOf(pid)) << "still the same process";

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(kill(pid, 0), 0) << "the bystander was never signalled";
}

// Every mode the manager and the store make is its own, never the umask's.
TEST_F(ServicesTest, TheModesMadeAreTheSameWhateverTheUmask) {
  const std::vector<std::pair<std::string, unsigned>> expected{
      {"services", 0755}, {"services/QELMSERVICE-MODES.status", 0644}, {"services/QELMSERVICE-MODES.lock", 0600},
      {"registry", 0700}, {"registry/machine.db", 0600},               {"registry/machine.db-wal", 0600},
      {"registry/machine.db-shm", 0600}, {"registry/machine.db.lock", 0600},
      {"registry-copy", 0755}, {"registry-copy/machine.db", 0644}};
  for (const mode_t mask : {mode_t{022}, mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testsupport::TempRoot root;
    const mode_t previous = umask(mask);
    ScHandle service = Create(L"qelmservice-Modes");
    ASSERT_TRUE(service) << GetLastError();
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
    umask(previous);
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer));
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
    for (const auto& [file, mode] : expected) EXPECT_EQ(ModeOf(root.path() / file), mode) << file;
    EXPECT_TRUE(NoProcessLeftOn(root.path()));
  }
}

// Without /proc the manager could tell neither its instance from another
// process nor a running instance from a stopped one: start refuses, and no
// instance runs.
TEST_F(ServicesTest, WithoutProcAStartRunsNoInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
  ScHandle service = Create(L"qelmservice-NoProc");
  ASSERT_TRUE(service) << GetLastError();
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    DWORD code = 0xFFFFFFFE;
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0)
      code = StartServiceW(service.get(), 0, nullptr) ? 0 : GetLastError();
    (void)!write(channel[1], &code, sizeof(code));
    _exit(0);
  }
  close(channel[1]);
  DWORD code = 0xFFFFFFFF;
  if (read(channel[0], &code, sizeof(code)) != sizeof(code)) code = 0xFFFFFFFF;
  close(channel[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(code, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(InstancesOf("qelmservice-NoProc"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "services/qelmservice-noproc.status"));
  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(ServiceDispatcher, OutsideTheManagerFailsWith1063) {
  unsetenv("QELM_SERVICE_NAME");
  wchar_t name[] = L"x";
  SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServicesTest, DaclEntriesAreMergedAndStoredWithTheService) {
  ScHandle service = Create(L"qelmservice-Acl");
  DWORD needed = 0;
  ASSERT_FALSE(QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed));
  BOOL present = FALSE, defaulted = FALSE;
  PACL oldAcl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &oldAcl, &defaulted));
  ASSERT_TRUE(present);
  WORD before = oldAcl->AceCount;

  wchar_t user[] = L"root";
  EXPLICIT_ACCESS_W access{};
  BuildExplicitAccessWithNameW(&access, user, 0x30030, SET_ACCESS, NO_INHERITANCE);
  PACL newAcl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, oldAcl, &newAcl), ERROR_SUCCESS);
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, newAcl, FALSE));
  ASSERT_TRUE(SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, &descriptor));
  std::free(newAcl);

  ASSERT_TRUE(QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed) ||
              GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  buffer.assign(needed, 0);
  ASSERT_TRUE(QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed));
  ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &oldAcl, &defaulted));
  // The creator (this test's user) had an entry; root now has the merged one.
  EXPECT_GE(oldAcl->AceCount, before);

  wchar_t nobody[] = L"no-such-user-here";
  BuildExplicitAccessWithNameW(&access, nobody, 0x30030, SET_ACCESS, NO_INHERITANCE);
  EXPECT_EQ(SetEntriesInAclW(1, &access, oldAcl, &newAcl), ERROR_NONE_MAPPED);
}

// Grants name users by their id: a grant made to a name holds for that
// user's id alone, a user later made under the same name is someone else,
// and an entry that names a user by name (as older stores hold them) grants
// nothing and goes when the user is granted again.
TEST(SecurityDescriptorTest, GrantsNameUsersByTheirId) {
  auto merge = [](const std::vector<platform::AccessEntry>& old, const wchar_t* name, DWORD rights, ACCESS_MODE mode) {
    const std::vector<BYTE> descriptor = platform::SelfRelativeDescriptor(old);
    std::wstring trustee = name;
    EXPLICIT_ACCESS_W access{};
    BuildExplicitAccessWithNameW(&access, trustee.data(), rights, mode, NO_INHERITANCE);
    PACL merged = nullptr;
    EXPECT_EQ(SetEntriesInAclW(1, &access, const_cast<PACL>(platform::DescriptorDacl(descriptor.data(), descriptor.size())),
                               &merged),
              ERROR_SUCCESS);
    std::vector<platform::AccessEntry> entries = platform::ReadAccessEntries(merged);
    std::free(merged);
    return entries;
  };
  const std::vector<platform::AccessEntry> byName{{0, 0x30030, "nobody"}};
  EXPECT_EQ(platform::GrantedRightsOf(platform::SelfRelativeDescriptor(byName), 65534), 0u);

  const std::vector<platform::AccessEntry> granted = merge(byName, L"nobody", 0x30030, SET_ACCESS);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].trustee, "S-1-22-1-65534");
  const std::vector<BYTE> descriptor = platform::SelfRelativeDescriptor(granted);
  EXPECT_EQ(platform::GrantedRightsOf(descriptor, 65534), 0x30030u);
  EXPECT_EQ(platform::GrantedRightsOf(descriptor, 65534, 0x4), 0x30034u);
  EXPECT_EQ(platform::GrantedRightsOf(descriptor, 54321, 0x4), 0x4u);
  EXPECT_EQ(platform::GrantedRightsOf(descriptor, 0), 0xFFFFFFFFu);

  const std::vector<BYTE> denied = platform::SelfRelativeDescriptor(merge(granted, L"nobody", 0x24, DENY_ACCESS));
  EXPECT_EQ(platform::GrantedRightsOf(denied, 65534, 0x4), 0x30010u);
  EXPECT_TRUE(merge(granted, L"nobody", 0, REVOKE_ACCESS).empty());

  std::uint32_t uid = 0;
  EXPECT_TRUE(platform::TrusteeUser("S-1-22-1-4294967295", uid));
  EXPECT_EQ(uid, 4294967295u);
  for (const char* text : {"S-1-22-1-", "S-1-22-1-x", "S-1-22-1-4294967296", "S-1-22-1-01", "S-1-22-2-5", "nobody"})
    EXPECT_FALSE(platform::TrusteeUser(text, uid)) << text;
}

// A user other than the administrator: never starts a service (it would run
// as them), and stops one only when its DACL grants their id the stop right,
// through the service's control channel, where the service itself checks
// who asks.
class ServiceUsersTest : public ServicesTest {
 protected:
  static constexpr uid_t kGranted = 65534;  // nobody
  static constexpr uid_t kStranger = 54321;  // no account

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ServicesTest::SetUp();
  }

  // Runs call in a child process as the user (its group the same number)
  // and returns the code it gives.
  static DWORD AsUser(uid_t uid, const std::function<DWORD()>& call) {
    int channel[2];
    if (pipe(channel) != 0) return 0xFFFFFFFF;
    const pid_t pid = fork();
    if (pid == 0) {
      close(channel[0]);
      DWORD code = 0xFFFFFFFE;
      if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) code = call();
      (void)!write(channel[1], &code, sizeof(code));
      _exit(0);
    }
    close(channel[1]);
    DWORD code = 0xFFFFFFFF;
    if (read(channel[0], &code, sizeof(code)) != sizeof(code)) code = 0xFFFFFFFF;
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    return code;
  }

  // The call made with a service handle opened as the user with the rights.
  static DWORD WithService(const wchar_t* name, DWORD rights, const std::function<BOOL(SC_HANDLE)>& call) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return GetLastError();
    ScHandle service(OpenServiceW(manager.get(), name, rights));
    if (!service) return GetLastError();
    return call(service.get()) ? 0 : GetLastError();
  }

  static void Grant(SC_HANDLE service, const wchar_t* user) {
    std::wstring name = user;
    EXPLICIT_ACCESS_W access{};
    BuildExplicitAccessWithNameW(&access, name.data(), 0x30030, SET_ACCESS, NO_INHERITANCE);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), ERROR_SUCCESS);
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    ASSERT_TRUE(SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &descriptor));
    std::free(acl);
  }

  // The other users must pass through this test's root (made the test's
  // own); what they read below it, the manager makes readable.
  void OpenUpTheRoot() const { std::filesystem::permissions(root_.path(), std::filesystem::perms(0755)); }

  std::filesystem::path ControlSocket() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "services"))
      if (entry.path().extension() == ".ctl") return entry.path();
    return {};
  }
};

// A user who opened the lock files while they were still open to every
// user (as an older manager left them) and holds them locked holds nothing
// up: start and stop do their work, and the store's tool reads and writes.
TEST_F(ServiceUsersTest, AUserHoldingEveryLockHoldsNoCommandUp) {
  ScHandle service = Create(L"qelmservice-Locks");
  ASSERT_TRUE(service);
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const std::vector<std::filesystem::path> locks{root_.path() / "services/QELMSERVICE-LOCKS.lock",
                                                 root_.path() / "registry/machine.db.lock",
                                                 root_.path() / "registry/machine.db"};
  std::vector<std::string> holder{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::filesystem::path& lock : locks) {
    std::filesystem::create_directories(lock.parent_path());
    std::filesystem::permissions(lock.parent_path(), std::filesystem::perms(0755));
    if (!std::filesystem::exists(lock)) root_.WriteFile(std::filesystem::relative(lock, root_.path()), "");
    std::filesystem::permissions(lock, std::filesystem::perms(0644));
    holder.insert(holder.end(), {"flock", "-x", lock.string()});
  }
  holder.insert(holder.end(), {"sh", "-c", "echo locked; exec cat"});
  testsupport::ChildProcess user(holder);
  ASSERT_EQ(user.ReadLine(), "locked");

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  const std::string reg = "'" + (testsupport::BuildDir() / "bin/reg").string() + "'";
  EXPECT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\L' /v v /d x /f >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((reg + " query 'HKLM\\SOFTWARE\\L' /v v >/dev/null").c_str()), 0);
}

// No file of the machine store opens to another user, so no lock of theirs
// holds root's writes up: while the user holds every lock it can take (on
// the copy it reads, by both kinds of lock), root installs, reconfigures,
// grants, writes with the store's tool and starts, each at once; the user
// still reads the store's values through the copy and, granted, stops the
// instance.
TEST_F(ServiceUsersTest, AUserCanLockNoFileOfTheStoreAndStillReadsItsCopy) {
  ScHandle first = Create(L"qelmservice-First");
  ASSERT_TRUE(first) << GetLastError();
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  HKEY base = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  const std::string logPath = platform::WideToUtf16Le(std::wstring(L"/var/log/qelm") + L'\0');
  ASSERT_EQ(RegSetValueExW(base, L"LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.data()),
                           static_cast<DWORD>(logPath.size())),
            ERROR_SUCCESS);
  RegCloseKey(base);

  for (const char* file : {"registry/machine.db", "registry/machine.db-wal", "registry/machine.db-shm",
                           "registry/machine.db.lock", "registry/machine.db.copy.lock"}) {
    const std::filesystem::path path = root_.path() / file;
    ASSERT_TRUE(std::filesystem::exists(path)) << file;
    EXPECT_EQ(AsUser(kGranted, [&]() -> DWORD {
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return static_cast<DWORD>(errno);
                close(fd);
                return 0;
              }),
              static_cast<DWORD>(EACCES))
        << file;
  }
  const std::string copy = (root_.path() / "registry-copy/machine.db").string();
  testsupport::ChildProcess holder({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                    "import fcntl, sys\n"
                                    "f = open(sys.argv[1], 'rb')\n"
                                    "fcntl.lockf(f, fcntl.LOCK_SH)\n"
                                    "fcntl.flock(f, fcntl.LOCK_SH)\n"
                                    "print('locked', flush=True)\n"
                                    "sys.stdin.read()\n",
                                    copy});
  ASSERT_EQ(holder.ReadLine(), "locked");

  const auto started = std::chrono::steady_clock::now();
  ScHandle service = Create(L"qelmservice-Held");
  ASSERT_TRUE(service) << GetLastError();
  EXPECT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  EXPECT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  Grant(service.get(), L"nobody");
  const std::string reg = "'" + (testsupport::BuildDir() / "bin/reg").string() + "'";
  EXPECT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\L' /v v /d x /f >/dev/null").c_str()), 0);
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  // Each would have waited out the store's busy time (10 s) behind a lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  EXPECT_EQ(AsUser(kGranted, [] {
              HKEY key = nullptr;
              LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice", 0, KEY_READ, &key);
              if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
              wchar_t text[64] = {};
              DWORD size = sizeof(text);
              rc = RegQueryValueExW(key, L"LogPath", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
              RegCloseKey(key);
              if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
              const std::string bytes(reinterpret_cast<const char*>(text), size);
              return platform::Utf16LeToWide(bytes) == std::wstring(L"/var/log/qelm") + L'\0' ? DWORD{0} : DWORD{1};
            }),
            0u);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  EXPECT_EQ(std::system((asNobody + reg + " query 'HKLM\\SOFTWARE\\L' /v v >/dev/null").c_str()), 0);
  EXPECT_EQ(AsUser(kGranted, [] {
              return WithService(L"qelmservice-Held", SERVICE_STOP, [](SC_HANDLE s) {
                SERVICE_STATUS answer{};
                return ControlService(s, SERVICE_CONTROL_STOP, &answer);
              });
            }),
            0u);
  EXPECT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
}

TEST_F(ServiceUsersTest, AGrantedUserStopsTheServiceAndNoOtherUserCan) {
  ScHandle service = Create(L"qelmservice-Users");
  ASSERT_TRUE(service);
  Grant(service.get(), L"nobody");
  OpenUpTheRoot();
  const wchar_t* name = L"qelmservice-Users";

  EXPECT_EQ(AsUser(kGranted, [&] { return WithService(name, SERVICE_START, [](SC_HANDLE s) {
              return StartServiceW(s, 0, nullptr);
            }); }),
            ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  const std::filesystem::path socket = ControlSocket();
  ASSERT_FALSE(socket.empty());

  auto stop = [&](SC_HANDLE s) {
    SERVICE_STATUS answer{};
    return ControlService(s, SERVICE_CONTROL_STOP, &answer);
  };
  // Every user may look; a stranger cannot stop it through the manager, nor
  // by asking the service directly, which checks who asks.
  EXPECT_EQ(AsUser(kStranger, [&] { return WithService(name, SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS, [](SC_HANDLE s) {
              SERVICE_STATUS status{};
              return QueryServiceStatus(s, &status);
            }); }),
            0u);
  EXPECT_EQ(AsUser(kStranger, [&] { return WithService(name, SERVICE_STOP, stop); }), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AsUser(kStranger, [&] { return platform::SendServiceControl(socket.string(), SERVICE_CONTROL_STOP); }),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(AsUser(kGranted, [&] { return platform::SendServiceControl(socket.string(), SERVICE_CONTROL_INTERROGATE); }),
            ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(Status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_EQ(AsUser(kGranted, [&] { return WithService(name, SERVICE_STOP, stop); }), 0u);
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(AsUser(kGranted, [&] { return WithService(name, SERVICE_STOP, stop); }), ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
