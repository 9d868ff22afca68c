/*
 * Implements the Win32 time calls on POSIX clocks, with FILETIME as 100-ns ticks from 1601. It
 * converts FILETIME to and from SYSTEMTIME by civil-date arithmetic, and to local time through the
 * C library's time zone. Wall time comes from CLOCK_REALTIME unless a test-hook build names a
 * clock file in QELM_CLOCK_FILE. That file then drives wall time, tick counts and Sleep, and
 * WriteClockFile writes it by renaming a temporary file. ElapsedClock adds up elapsed time from
 * the file when consecutive readings both came from it, else from CLOCK_BOOTTIME, and its total
 * never decreases.
 */
#include "platform/datetime.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace platform {
namespace {

// One FILETIME tick is 100 ns.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The largest value a signed 64-bit count can hold. Conversions clamp to it or refuse anything
// above it.
constexpr std::uint64_t kMaxFileTimeTicks = 0x7FFFFFFFFFFFFFFFULL;

// Days from 1970-01-01 to the given proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The count treats March as the first month, so the leap day falls at the end of a year. January
  // and February therefore count as the previous year. Worked example: 1970-01-01 gives era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of DaysFromCivil. For example, z = 0 gives 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12 because it indexes kDays. SystemTimeToTicks checks the month before calling.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

std::int64_t MonotonicNs() {
  struct timespec ts {};
  // CLOCK_BOOTTIME keeps counting while the machine is suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

std::int64_t RealWallNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

#if defined(QELM_TEST_HOOKS)
// Parses "seconds[.fraction]" with blanks around it.
bool ParseClockText(const char* text, std::int64_t& ns) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  std::int64_t seconds = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // The bound is checked before multiplying, so the multiplication cannot overflow.
    if (seconds > 9'000'000'000LL) return false;  // far past any FILETIME
    seconds = seconds * 10 + (*p - '0');
  }
  std::int64_t fraction = 0;
  if (*p == '.') {
    ++p;
    std::int64_t scale = kNsPerSecond / 10;
    for (; *p >= '0' && *p <= '9'; ++p) {
      fraction += (*p - '0') * scale;
      scale /= 10;
    }
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '\0') return false;
  ns = seconds * kNsPerSecond + fraction;
  if (negative) ns = -ns;
  return true;
}

// One reading of the clock file. A writer that does not replace the file
// atomically can leave it empty for a moment, so an unparsable file is read
// again a few times before it counts as absent.
bool ReadDrivenClock(std::int64_t& ns) {
  const char* path = std::getenv("QELM_CLOCK_FILE");
  if (path == nullptr || *path == '\0') return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A missing file is not retried. Only an empty or unparsable read is, up to three times with a
    // 1 ms pause.
    if (fd < 0) return false;
    char buffer[64];
    ssize_t n;
    do {
      // One byte is kept back for the terminator.
      n = read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n > 0) {
      buffer[n] = '\0';
      if (ParseClockText(buffer, ns)) return true;
    }
    struct timespec pause {0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}
#else
// A build to be installed has no driven clock.
bool ReadDrivenClock(std::int64_t&) { return false; }
#endif

// fromFile tells the caller which clock gave the value, so ElapsedClock can avoid mixing the two.
std::int64_t WallNs(bool* fromFile = nullptr) {
  std::int64_t ns;
  bool driven = ReadDrivenClock(ns);
  if (fromFile) *fromFile = driven;
  return driven ? ns : RealWallNs();
}

bool TicksToSystemTime(std::uint64_t ticks, SYSTEMTIME& out) {
  // Refuses values with the top bit set.
  if (ticks > kMaxFileTimeTicks) return false;
  const std::int64_t totalMs = static_cast<std::int64_t>(ticks / 10'000);
  const std::int64_t msPerDay = 86'400'000;
  std::int64_t days = totalMs / msPerDay;
  std::int64_t msOfDay = totalMs % msPerDay;
  // Day 0 of FILETIME is 1601-01-01, a Monday.
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days + DaysFromCivil(1601, 1, 1), year, month, day);
  // Refuses years beyond the range SystemTimeToTicks accepts.
  if (year > 30827) return false;
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  // Day 0 is a Monday, and SYSTEMTIME counts Sunday as 0, so tick 0 gives weekday 1.
  out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  out.wHour = static_cast<WORD>(msOfDay / 3'600'000);
  out.wMinute = static_cast<WORD>(msOfDay / 60'000 % 60);
  out.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  out.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return true;
}

bool SystemTimeToTicks(const SYSTEMTIME& st, std::uint64_t& ticks) {
  // wDayOfWeek is ignored. The month is checked before DaysInMonth runs, because || stops at the
  // first failing test.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(1601, 1, 1);
  const std::int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  // One millisecond is 10'000 ticks.
  ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + st.wMilliseconds * 10'000LL);
  return true;
}

// Nanoseconds from 1970 as a timespec, its nanoseconds never negative.
struct timespec TimespecFromNs(std::int64_t ns) {
  struct timespec ts;
  ts.tv_sec = ns / kNsPerSecond;
  ts.tv_nsec = ns % kNsPerSecond;
  // For example, -1 ns gives tv_sec -1 and tv_nsec 999'999'999.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kNsPerSecond;
    ts.tv_sec -= 1;
  }
  return ts;
}

// The result is clamped to 0 or kMaxFileTimeTicks by FileTimeFromTimespec.
std::uint64_t TicksFromWallNs(std::int64_t ns) { return FileTimeTicks(FileTimeFromTimespec(TimespecFromNs(ns))); }

}  // namespace

std::uint64_t FileTimeTicks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTimeFromTicks(std::uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME FileTimeFromTimespec(const struct timespec& time) {
  const std::int64_t seconds = static_cast<std::int64_t>(time.tv_sec) + kSecondsFrom1601To1970;
  // A time before 1601 clamps to 0, and one beyond the range clamps to the maximum. Nanoseconds
  // are truncated to 100-ns ticks.
  if (seconds < 0) return FILETIME{0, 0};
  if (seconds >= static_cast<std::int64_t>(kMaxFileTimeTicks / kTicksPerSecond))
    return FileTimeFromTicks(kMaxFileTimeTicks);
  return FileTimeFromTicks(static_cast<std::uint64_t>(seconds) * kTicksPerSecond +
                           static_cast<std::uint64_t>(time.tv_nsec) / 100);
}

struct timespec TimespecFromFileTime(const FILETIME& time) {
  const std::uint64_t ticks = FileTimeTicks(time);
  struct timespec ts;
  // Times before 1970 give a negative tv_sec.
  ts.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970);
  ts.tv_nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
  return ts;
}

struct timespec WallClockNow() { return TimespecFromNs(WallNs()); }

bool DrivenClockConfigured() {
#if defined(QELM_TEST_HOOKS)
  const char* path = std::getenv("QELM_CLOCK_FILE");
  return path != nullptr && *path != '\0';
#else
  return false;
#endif
}

bool WriteClockFile(const char* path, std::int64_t seconds, std::uint32_t nanoseconds) {
  if (path == nullptr || nanoseconds >= kNsPerSecond) return false;
  // The process id in the temporary name keeps two writers from sharing the same temporary file.
  std::string temporary = std::string(path) + ".writing." + std::to_string(getpid());
  char text[64];
  // The text written is what ParseClockText reads back. For example, 12 seconds and 5 ns give
  // "12.000000005\n".
  int length = std::snprintf(text, sizeof text, "%lld.%09u\n", static_cast<long long>(seconds), nanoseconds);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text, static_cast<size_t>(length)) == length;
  ok = close(fd) == 0 && ok;
  // rename replaces the file in one step, so readers see either the old time or the new one. On
  // any failure the temporary file is removed.
  if (ok && rename(temporary.c_str(), path) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

// Without a configured clock file the wall reading is never taken, and only the monotonic clock is
// used.
ElapsedClock::ElapsedClock() : driven_(DrivenClockConfigured()) {
  lastRealNs_ = MonotonicNs();
  lastWallNs_ = driven_ ? WallNs(&lastFromFile_) : 0;
  if (!driven_) lastFromFile_ = false;
}

std::uint64_t ElapsedClock::ElapsedMilliseconds() {
  const std::int64_t realNow = MonotonicNs();
  std::int64_t step;
  if (driven_) {
    bool fromFile = false;
    const std::int64_t wallNow = WallNs(&fromFile);
    // The file step is used only when this reading and the last both came from the file. A file
    // that disappears or returns therefore adds the monotonic step instead of a jump between
    // clocks. For example, file readings 10.0 s and then 10.25 s add 250 ms.
    step = fromFile && lastFromFile_ ? wallNow - lastWallNs_ : realNow - lastRealNs_;
    lastWallNs_ = wallNow;
    lastFromFile_ = fromFile;
  } else {
    step = realNow - lastRealNs_;
  }
  lastRealNs_ = realNow;
  // Steps of zero or less are dropped, so the total never decreases when the clock file is set
  // back.
  if (step > 0) elapsedNs_ += static_cast<std::uint64_t>(step);
  return elapsedNs_ / 1'000'000;
}

}  // namespace platform

using platform::FileTimeFromTicks;
using platform::FileTimeTicks;

namespace {

BOOL InvalidTime() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// The whole seconds from 1970 of a FILETIME's ticks.
time_t SecondsSince1970(std::uint64_t ticks) {
  return static_cast<time_t>(static_cast<std::int64_t>(ticks / platform::kTicksPerSecond) -
                             platform::kSecondsFrom1601To1970);
}

// Stores ticks moved from one clock to the other into time when a FILETIME
// can hold them; fails with ERROR_INVALID_PARAMETER when it cannot.
BOOL StoreTicks(std::int64_t ticks, LPFILETIME time) {
  // Refuses results shifted below 1601 or past the FILETIME maximum.
  if (ticks < 0 || static_cast<std::uint64_t>(ticks) > platform::kMaxFileTimeTicks) return InvalidTime();
  *time = FileTimeFromTicks(static_cast<std::uint64_t>(ticks));
  return TRUE;
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME time) {
  // A null pointer is ignored, and no error is set.
  if (time == nullptr) return;
  *time = FileTimeFromTicks(platform::TicksFromWallNs(platform::WallNs()));
}

void GetSystemTime(LPSYSTEMTIME time) {
  if (time == nullptr) return;
  platform::TicksToSystemTime(platform::TicksFromWallNs(platform::WallNs()), *time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (time == nullptr) return;
  FILETIME utc = FileTimeFromTicks(platform::TicksFromWallNs(platform::WallNs()));
  FILETIME local;
  // If local conversion fails, UTC is used.
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  platform::TicksToSystemTime(FileTimeTicks(local), *time);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  std::uint64_t ticks;
  if (systemTime == nullptr || fileTime == nullptr || !platform::SystemTimeToTicks(*systemTime, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = FileTimeFromTicks(ticks);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (fileTime == nullptr || systemTime == nullptr ||
      !platform::TicksToSystemTime(FileTimeTicks(*fileTime), *systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (fileTime == nullptr || localFileTime == nullptr) return InvalidTime();
  const std::uint64_t ticks = FileTimeTicks(*fileTime);
  time_t seconds = SecondsSince1970(ticks);
  // tzset makes a changed TZ take effect before localtime_r reads the zone.
  tzset();
  struct tm parts {};
  if (localtime_r(&seconds, &parts) == nullptr) return InvalidTime();
  // The offset is the one in force at that instant, so daylight saving is applied by date.
  return StoreTicks(static_cast<std::int64_t>(ticks) + parts.tm_gmtoff * platform::kTicksPerSecond, localFileTime);
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  if (localFileTime == nullptr || fileTime == nullptr) return InvalidTime();
  const std::uint64_t ticks = FileTimeTicks(*localFileTime);
  time_t localSeconds = SecondsSince1970(ticks);
  struct tm parts {};
  // gmtime_r only splits the local ticks into fields. mktime then reads those fields as local
  // time, and tm_isdst = -1 lets it choose whether daylight saving applies.
  if (gmtime_r(&localSeconds, &parts) == nullptr) return InvalidTime();
  tzset();
  parts.tm_isdst = -1;
  const time_t utcSeconds = mktime(&parts);
  const auto fraction = static_cast<std::int64_t>(ticks % platform::kTicksPerSecond);
  // The sub-second fraction is added back, because mktime works in whole seconds.
  return StoreTicks((utcSeconds + platform::kSecondsFrom1601To1970) * platform::kTicksPerSecond + fraction, fileTime);
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  // A null pointer compares as time 0.
  const std::uint64_t a = first ? FileTimeTicks(*first) : 0;
  const std::uint64_t b = second ? FileTimeTicks(*second) : 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* fatDate, WORD* fatTime) {
  SYSTEMTIME st;
  if (fileTime == nullptr || fatDate == nullptr || fatTime == nullptr ||
      !platform::TicksToSystemTime(FileTimeTicks(*fileTime), st) || st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fatDate = static_cast<WORD>((st.wYear - 1980) * 512 + st.wMonth * 32 + st.wDay);
  *fatTime = static_cast<WORD>(st.wHour * 2048 + st.wMinute * 32 + st.wSecond / 2);
  return TRUE;
}

BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, LPFILETIME fileTime) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(fatDate / 512 + 1980);
  // A field out of range, such as month 0 or day 0, makes SystemTimeToTicks refuse the value.
  st.wMonth = static_cast<WORD>(fatDate / 32 % 16);
  st.wDay = static_cast<WORD>(fatDate % 32);
  st.wHour = static_cast<WORD>(fatTime / 2048);
  st.wMinute = static_cast<WORD>(fatTime / 32 % 64);
  // Seconds were stored halved, so they come back even.
  st.wSecond = static_cast<WORD>(2 * (fatTime % 32));
  std::uint64_t ticks;
  // The null check runs after the fields are decoded, and either failure sets
  // ERROR_INVALID_PARAMETER.
  if (fileTime == nullptr || !platform::SystemTimeToTicks(st, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = FileTimeFromTicks(ticks);
  return TRUE;
}

ULONGLONG GetTickCount64() {
  std::int64_t ns;
  // With a clock file set, the count is the file's time in milliseconds rather than time since
  // boot. A negative time gives 0.
  if (platform::ReadDrivenClock(ns)) return ns < 0 ? 0 : static_cast<ULONGLONG>(ns / 1'000'000);
  return static_cast<ULONGLONG>(platform::MonotonicNs() / 1'000'000);
}

// Truncating to 32 bits makes the count wrap about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  // Zero only yields the processor.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // INFINITE never returns.
  if (milliseconds == 0xFFFFFFFFu) {
    for (;;) pause();
  }
  // With a clock file, the wait ends after that much driven time as measured by ElapsedClock,
  // polling in short steps.
  if (platform::DrivenClockConfigured()) {
    platform::ElapsedClock clock;
    while (clock.ElapsedMilliseconds() < milliseconds) {
      struct timespec step {0, platform::kDrivenClockPollMilliseconds * 1'000'000L};
      nanosleep(&step, nullptr);
    }
    return;
  }
  struct timespec remaining {static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1'000'000L};
  // nanosleep writes the time left into remaining, so a wait broken by a signal resumes with only
  // the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
