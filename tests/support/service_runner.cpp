/*
 * Runs the programs under test as child processes and reaches their service instances through the
 * platform layer's service manager and registry calls. RunProgram is the one spawner: it collects
 * the child's standard output and error from one pipe until the pipe closes, then reaps the child.
 * RunMirelservice and StartedInstance both go through it. StartedInstance pairs a "start" in its
 * constructor with a "stop" in its destructor, plus a SIGKILL when needed, and reads the
 * instance's state through InstanceStatus before and after. WaitUntil polls for what such a
 * separate process does.
 */
#include "tests/support/service_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/registry.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "tests/support/temp_root.h"

// The test process's own environment, copied as the child's base.
extern char** environ;

namespace testsupport {
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment) {
  int fds[2];
  // The child inherits both ends: the file action below closes fds[0] there, and fds[1] becomes
  // its standard output and error, so the two streams arrive interleaved in one string.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Standard input is /dev/null opened read-only, so a child that reads input sees end of file at
  // once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);

  // argv[0] is the program's path, and posix_spawn below uses that path as given, without
  // searching PATH.
  std::vector<std::string> argStrings{program.string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const std::string& extra : extraEnvironment) {
    std::string name = extra.substr(0, extra.find('='));
    // An extra assignment replaces any inherited variable of its name, and a later extra replaces
    // an earlier one: "TMPDIR=/x" drops every entry that starts with "TMPDIR=" before it is
    // appended.
    std::erase_if(envStrings, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    envStrings.push_back(extra);
  }
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argStrings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read loop would never see end of
  // file.
  close(fds[1]);
  ProgramResult result;
  if (rc != 0) {
    close(fds[0]);
    // A failed spawn is reported in the output, and exitCode stays -1.
    result.output = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  // Reads until end of file, which comes once every holder of the write end has closed it; a read
  // interrupted by a signal is retried.
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus the signal's number, as a shell does: SIGKILL (9)
  // gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProgramResult RunMirelservice(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment) {
  return RunProgram(BuildDir() / "bin" / "mirelservice", args, extraEnvironment);
}

// The entry's existing assignments are read back and kept, and the new ones are appended after
// them.
void AddServiceEnvironment(const std::string& service, const std::vector<std::string>& assignments) {
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + platform::Utf8ToWide(service);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    throw std::runtime_error("no service " + service);
  DWORD type = 0, size = 0;
  std::string bytes;
  // The first query only learns the value's type and byte size. A value of another type, or no
  // value, leaves bytes empty, so only the new assignments are written.
  if (RegQueryValueExW(key, L"Environment", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
    bytes.resize(size);
    RegQueryValueExW(key, L"Environment", nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    // The second query reports the size it actually wrote, and the buffer is trimmed to that.
    bytes.resize(size);
  }
  std::vector<std::string> values;
  const std::wstring all = platform::Utf16LeToWide(bytes.data(), bytes.size());
  // The value holds UTF-16LE strings, each ended by a NUL, with an empty string ending the list:
  // the loop stops at the first empty string or at the end of the data.
  for (size_t start = 0; start < all.size();) {
    const size_t end = std::min(all.find(L'\0', start), all.size());
    if (end == start) break;
    values.push_back(platform::WideToUtf8(all.substr(start, end - start)));
    start = end + 1;
  }
  values.insert(values.end(), assignments.begin(), assignments.end());
  const std::string multi = MultiSzBytes(values);
  const LSTATUS rc = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                                    static_cast<DWORD>(multi.size()));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set the environment of " + service);
}

std::string ReadJournals(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFileBytes(f);
  return all;
}

// Opens the manager and the service with only the rights needed to query. Any failure along the
// way gives the all-zero status.
SERVICE_STATUS_PROCESS InstanceStatus(const std::string& service) {
  SERVICE_STATUS_PROCESS status{};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE handle =
      manager != nullptr ? OpenServiceW(manager, platform::Utf8ToWide(service).c_str(), SERVICE_QUERY_STATUS) : nullptr;
  DWORD needed = 0;
  if (handle == nullptr || !QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                                 sizeof(status), &needed))
    status = SERVICE_STATUS_PROCESS{};
  if (handle != nullptr) CloseServiceHandle(handle);
  if (manager != nullptr) CloseServiceHandle(manager);
  return status;
}

unsigned long InstanceState(const std::string& service) { return InstanceStatus(service).dwCurrentState; }

// The start runs in the member initializer, so result_ holds the program's output and exit code
// before the body runs; the constructor itself never checks them.
StartedInstance::StartedInstance(std::string profile, const std::vector<std::string>& extraEnvironment)
    : profile_(std::move(profile)), result_(RunMirelservice({"start", profile_}, extraEnvironment)) {}

StartedInstance::~StartedInstance() {
  const std::string service = "qelmservice-" + profile_;
  const SERVICE_STATUS_PROCESS before = InstanceStatus(service);
  // An unreadable status (0) or one already stopped needs no stop, so the destructor does nothing.
  if (before.dwCurrentState == 0 || before.dwCurrentState == SERVICE_STOPPED) return;
  RunMirelservice({"stop", profile_});
  const SERVICE_STATUS_PROCESS after = InstanceStatus(service);
  // An instance the stop did not end (it answers no control): its process
  // goes, as the test's own would at its end.
  const pid_t pid = static_cast<pid_t>(after.dwProcessId != 0 ? after.dwProcessId : before.dwProcessId);
  // The pid comes from the later status, or from the earlier one when the later holds none; a pid
  // of 0 is never killed.
  if (after.dwCurrentState != SERVICE_STOPPED && pid > 0) kill(pid, SIGKILL);
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The predicate is checked before the deadline, so it runs at least once even with a limit of
    // zero; between checks the loop sleeps 20 ms.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
