#include "platform/writer_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {
namespace {

// FNV-1a over the text, folded to 32 bits: the stamps tell writers apart,
// they keep nothing secret.
std::uint32_t Stamp(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// The first line of a small file of the kernel's or the system's, or empty.
std::string FirstLine(const char* path) {
  std::string line;
  if (FILE* file = std::fopen(path, "re")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
    std::fclose(file);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

const std::string& BootId() {
  static const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
  return boot;
}

enum class StartTime { kRunning, kGone, kUnknown };

// The start time (clock ticks after boot) of process number process.
StartTime ProcessStart(std::uint32_t process, std::string& ticks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(process));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? StartTime::kGone : StartTime::kUnknown;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  const int readError = errno;
  close(fd);
  if (got < 0) return readError == ESRCH ? StartTime::kGone : StartTime::kUnknown;
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  // The command name is in parentheses and may hold anything: the fields
  // are counted from after its last ')'. starttime is field 22, the 20th
  // after it.
  const std::size_t name = stat.rfind(')');
  if (name == std::string_view::npos || name + 2 >= stat.size()) return StartTime::kUnknown;
  // A zombie (its parent has not reaped it: a detached instance's parent is
  // often an init that never does) has ended: it writes nothing and holds
  // no lock.
  if (stat[name + 2] == 'Z' || stat[name + 2] == 'X') return StartTime::kGone;
  std::size_t at = name + 1;
  for (int field = 0; field < 20; ++field) {
    at = stat.find(' ', at);
    if (at == std::string_view::npos) return StartTime::kUnknown;
    ++at;
  }
  const std::size_t end = stat.find(' ', at);
  ticks = std::string(stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  return ticks.empty() ? StartTime::kUnknown : StartTime::kRunning;
}

std::uint32_t RunStamp(const std::string& startTicks) { return Stamp(BootId() + "/" + startTicks); }

}  // namespace

std::uint32_t HostStamp() {
  static const std::uint32_t stamp = [] {
    std::string machine = FirstLine("/etc/machine-id");
    if (machine.empty()) machine = FirstLine("/var/lib/dbus/machine-id");
    if (machine.empty()) {
      char host[256] = {};
      if (gethostname(host, sizeof host - 1) == 0) machine = std::string("host:") + host;
    }
    // Containers may share the machine's identifier but not its process
    // numbers: the namespace they are counted in goes in too.
    struct stat ns {};
    if (stat("/proc/self/ns/pid", &ns) == 0) machine += "/" + std::to_string(ns.st_ino);
    return Stamp(machine);
  }();
  return stamp;
}

std::uint32_t BootStamp() {
#if defined(QELM_TEST_HOOKS)
  // A power cut a test plays on the disk (QELM_TEST_BOOT names it) is a
  // boot of its own, as a real one is.
  if (const char* played = std::getenv("QELM_TEST_BOOT"); played != nullptr && *played != '\0')
    return Stamp(BootId() + "/" + played) | 1;
#endif
  static const std::uint32_t stamp = BootId().empty() ? 0 : Stamp(BootId()) | 1;
  return stamp;
}

std::uint32_t ProcessNumber() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t ProcessStamp() {
  // Kept with the process number it was made for: a child forked without
  // a new program has a number and a start time of its own.
  static std::atomic<std::uint64_t> kept{0};
  const std::uint32_t process = ProcessNumber();
  const std::uint64_t known = kept.load(std::memory_order_relaxed);
  if (known != 0 && static_cast<std::uint32_t>(known >> 32) == process) return static_cast<std::uint32_t>(known);
  std::string ticks;
  if (ProcessStart(process, ticks) != StartTime::kRunning) ticks = "unknown";
  const std::uint32_t stamp = RunStamp(ticks);
  kept.store((std::uint64_t{process} << 32) | stamp, std::memory_order_relaxed);
  return stamp;
}

bool WriterProcessIsGone(std::uint32_t process, std::uint32_t runStamp) {
  if (process == 0) return false;
  std::string ticks;
  // Without a process table to look in (no /proc), every number would
  // look gone: nothing is known gone then.
  if (ProcessStart(ProcessNumber(), ticks) != StartTime::kRunning) return false;
  switch (ProcessStart(process, ticks)) {
    case StartTime::kGone:
      return true;
    case StartTime::kUnknown:
      return false;
    case StartTime::kRunning:
      break;
  }
  return RunStamp(ticks) != runStamp;
}

}  // namespace platform
