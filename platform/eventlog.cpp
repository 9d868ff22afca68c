/*
 * Implements the event log and the token and SID calls whose values the records carry.
 * ReportEventW checks and converts the insertion strings to UTF-8 and builds one body with
 * RecordBody. It sends that body to syslog, then appends a full line to the log file under the
 * source's mutex. An EventSource holds a spare descriptor that AppendLine gives up only when the
 * open fails for lack of descriptors, and takes back afterwards. A token keeps the effective uid,
 * from which GetTokenInformation writes a SID into the caller's buffer, and UserNameOf maps such a
 * SID back to a login name.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/service_root.h"
#include "platform/utf16.h"

namespace {

// Set by RegisterEventSourceW for any non-empty server name, since only the local computer is
// served.
constexpr DWORD kRpcServerUnavailable = 1722;
constexpr std::size_t kMaxStringLength = 31839;
// Limits count wchar_t units as measured by wcslen, before conversion, so the UTF-8 line can be
// several times longer in bytes.
constexpr std::size_t kMaxRecordCharacters = 256 * 1024;
// The six identifier-authority bytes, read big-endian: SidText folds them to 5, giving the
// "S-1-5-" prefix.
constexpr BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};

// A source keeps one descriptor in reserve from its registration: a
// record is most needed when the process has run out of descriptors (a
// journal that cannot be opened for that reason), and the reserve is given
// up for the log's own open then.
class EventSource : public platform::KernelObject {
 public:
  // If the reserve open fails, reserve_ stays -1 and the source still works, only without a spare
  // descriptor.
  explicit EventSource(std::string name) : name(std::move(name)) { TakeReserve(); }
  ~EventSource() override { ReleaseReserve(); }
  void TakeReserve() {
    // An O_PATH descriptor on "/" allows no reading or writing; its only use is to hold a slot in
    // the descriptor table.
    if (reserve_ < 0) reserve_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // Whether a descriptor was given up.
  bool ReleaseReserve() {
    // Returns false when nothing is held, so AppendLine retries the open only when closing really
    // freed a slot.
    if (reserve_ < 0) return false;
    close(reserve_);
    reserve_ = -1;
    return true;
  }
  const std::string name;
  // Also serializes AppendLine per source, so two threads never release and retake the same
  // reserve at once.
  std::mutex lock;  // over the reserve, for threads that share the source

 private:
  int reserve_ = -1;
};

// Holds the effective uid from OpenProcessToken's call; a later change of the process's uid does
// not reach this token.
class AccessToken : public platform::KernelObject {
 public:
  explicit AccessToken(uid_t uid) : uid(uid) {}
  const uid_t uid;
};

// The value -1 is never registered as a handle; the calls that take a process compare against it
// by value.
HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// --- SIDs ---------------------------------------------------------------------

std::vector<DWORD> SubAuthoritiesForUid(uid_t uid) {
  // Root gives {18}, shown as S-1-5-18; uid 1000 gives {21,0,0,0,1000}, shown as
  // S-1-5-21-0-0-0-1000.
  if (uid == 0) return {18};  // the local system account
  return {21, 0, 0, 0, static_cast<DWORD>(uid)};
}

// 8 bytes for revision, count and the six authority bytes, plus 4 per sub-authority: one gives 12,
// five give 28.
std::size_t SidSize(std::size_t subAuthorities) { return 8 + 4 * subAuthorities; }

// The caller must provide SidSize(subs.size()) bytes: the copy runs past the one-element
// SubAuthority array into that space.
void WriteSid(SID* sid, const std::vector<DWORD>& subs) {
  sid->Revision = 1;
  sid->SubAuthorityCount = static_cast<BYTE>(subs.size());
  std::memcpy(sid->IdentifierAuthority.Value, kNtAuthority, 6);
  std::memcpy(sid->SubAuthority, subs.data(), subs.size() * sizeof(DWORD));
}

std::vector<DWORD> SubAuthorities(const SID* sid) {
  std::vector<DWORD> subs(sid->SubAuthorityCount);
  std::memcpy(subs.data(), sid->SubAuthority, subs.size() * sizeof(DWORD));
  return subs;
}

std::string SidText(const SID* sid) {
  unsigned long long authority = 0;
  // Example: {0,0,0,0,0,5} folds to 5. A value above 32 bits prints as 12 hex digits, any other as
  // decimal.
  for (BYTE b : sid->IdentifierAuthority.Value) authority = (authority << 8) | b;
  char buffer[32];
  if (authority >> 32)
    std::snprintf(buffer, sizeof buffer, "0x%012llX", authority);
  else
    std::snprintf(buffer, sizeof buffer, "%llu", authority);
  std::string text = "S-" + std::to_string(sid->Revision) + "-" + buffer;
  for (DWORD sub : SubAuthorities(sid)) text += "-" + std::to_string(sub);
  return text;
}

// The login name behind one of our SIDs; the SID text for any other.
std::string UserNameOf(PSID psid) {
  if (psid == nullptr) return "N/A";
  if (!IsValidSid(psid)) return "?";
  const SID* sid = static_cast<const SID*>(psid);
  std::vector<DWORD> subs = SubAuthorities(sid);
  bool nt = std::memcmp(sid->IdentifierAuthority.Value, kNtAuthority, 6) == 0;
  std::optional<uid_t> uid;
  // Only the two shapes built by SubAuthoritiesForUid map back to a uid; any other SID falls
  // through to its text form.
  if (nt && subs == std::vector<DWORD>{18}) uid = 0;
  if (nt && subs.size() == 5 && subs[0] == 21 && subs[1] == 0 && subs[2] == 0 && subs[3] == 0) uid = subs[4];
  if (uid) {
    passwd entry{};
    passwd* found = nullptr;
    // A name that does not fit this fixed 16 KiB buffer, or a uid with no entry, yields the SID
    // text instead.
    std::vector<char> buffer(16384);
    if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      return found->pw_name;
  }
  return SidText(sid);
}

// --- the log line -------------------------------------------------------------

std::string TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "SUCCESS";
    case EVENTLOG_ERROR_TYPE: return "ERROR";
    case EVENTLOG_WARNING_TYPE: return "WARNING";
    case EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
    case EVENTLOG_AUDIT_SUCCESS: return "AUDIT_SUCCESS";
    case EVENTLOG_AUDIT_FAILURE: return "AUDIT_FAILURE";
    default: {
      char buffer[8];
      // An unknown type prints as four hex digits, for example 32 as "0x0020"; "0xFFFF" plus its
      // terminator fits the 8 bytes.
      std::snprintf(buffer, sizeof buffer, "0x%04X", type);
      return buffer;
    }
  }
}

int SyslogPriority(WORD type) {
  // Audit failure logs at LOG_ERR beside errors; success, audit success and unknown types log at
  // LOG_INFO.
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

std::string EscapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '|': out += "\\|"; break;
      default:
        // Bytes at or above 0x80 pass through unchanged, which keeps UTF-8 intact; 0x7F becomes
        // "\x7F".
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

// Everything after the source field, shared by the file line and syslog.
std::string RecordBody(WORD type, DWORD eventId, PSID userSid, const std::vector<std::string>& strings) {
  char id[16];
  // The 16-byte buffer holds the 11 bytes of "0xC0020002" and its terminator. Type and id are
  // never escaped, and only the strings pass through EscapeField.
  std::snprintf(id, sizeof id, "0x%08X", eventId);
  std::string body = TypeName(type) + " | " + id + " | user=" + UserNameOf(userSid);
  for (const std::string& s : strings) body += " | " + EscapeField(s);
  return body;
}

// The log's file, opened without following a link and without waiting for
// a reader (a pipe in its place would hold every record, and the stop, for
// good), and written only when it is a regular file. -1 with errno: ELOOP
// for a link, ENXIO or EACCES for anything else than a regular file.
int OpenLog(const std::string& path) {
  // O_NONBLOCK makes a FIFO without a reader fail with ENXIO instead of blocking, and O_NOFOLLOW
  // makes a final link fail with ELOOP. The 0644 mode is still cut by the umask.
  const int fd = platform::disk::Open(AT_FDCWD, path.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                      0644);
  if (fd < 0) return -1;
  struct stat st {};
  // A device, or a FIFO that has a reader, opens successfully and is caught here. A failing fstat
  // is reported as EACCES too.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

DWORD AppendLine(EventSource& source, const std::string& path, const std::string& line) {
  std::lock_guard guard(source.lock);
  // Its folder is made with its own mode, whatever the mask; one another
  // user owns or may write is not written in (the record still reaches
  // syslog).
  if (DWORD code = platform::MakeServiceRootFolder(std::filesystem::path(path).parent_path().string(), 0755))
    return code;
  int fd = OpenLog(path);
  // A retry happens only when the first failure was descriptor exhaustion and a reserve was
  // actually closed; otherwise the first errno stands.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && source.ReleaseReserve()) fd = OpenLog(path);
  if (fd < 0) {
    // A link is refused as the layer refuses one (1921), anything else
    // that is no regular file as a pipe or a device is (5).
    const DWORD code = errno == ELOOP ? ERROR_CANT_RESOLVE_FILENAME
                       : errno == ENXIO ? ERROR_ACCESS_DENIED
                                        : WinErrorFromErrno(errno);
    // Taken back on failure as well, so a reserve given up for the retry is restored.
    source.TakeReserve();
    return code;
  }
  // One write: appends of whole lines by several processes never interleave.
  ssize_t written;
  // Only EINTR is retried. A short write is not continued, since a second write could land after
  // another process's line; it is reported as ERROR_DISK_FULL.
  do {
    written = platform::disk::Write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  DWORD result = ERROR_SUCCESS;
  if (written < 0)
    result = WinErrorFromErrno(errno);
  else if (static_cast<std::size_t>(written) != line.size())
    result = ERROR_DISK_FULL;
  // Closing first frees the slot that the retaken reserve can reuse.
  close(fd);
  source.TakeReserve();
  return result;
}

void SendToSyslog(const std::string& ident, int priority, const std::string& body) {
  // openlog keeps the ident pointer: keep every ident alive for good.
  static std::mutex lock;
  // Allocated and never freed, so no destructor at exit releases a string that syslog still points
  // to.
  static std::set<std::string>* idents = new std::set<std::string>;
  std::lock_guard guard(lock);
  const std::string& kept = *idents->insert(ident).first;
  // openlog runs on every call so that the current source's ident applies; the mutex keeps each
  // openlog and syslog pair together across threads.
  openlog(kept.c_str(), LOG_PID, LOG_USER);
  syslog(priority, "%s", body.c_str());
}

}  // namespace

HANDLE GetCurrentProcess() { return CurrentProcessPseudoHandle(); }

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != CurrentProcessPseudoHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = platform::RegisterHandle(std::make_unique<AccessToken>(geteuid()));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength) {
  if (returnLength == nullptr || infoClass != TokenUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* access = platform::LookupHandleAs<AccessToken>(token);
  if (access == nullptr) return FALSE;
  std::vector<DWORD> subs = SubAuthoritiesForUid(access->uid);
  // The SID sits after TOKEN_USER rounded up to 8 bytes: 16 on a 64-bit build, so root needs 28
  // bytes and an ordinary user 44.
  constexpr std::size_t kSidOffset = (sizeof(TOKEN_USER) + 7) / 8 * 8;
  std::size_t needed = kSidOffset + SidSize(subs.size());
  *returnLength = static_cast<DWORD>(needed);
  if (info == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  auto* sid = reinterpret_cast<SID*>(static_cast<BYTE*>(info) + kSidOffset);
  WriteSid(sid, subs);
  // Sid points into the caller's buffer, so a copy of the buffer still points at the original.
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL IsValidSid(PSID psid) {
  if (psid == nullptr) return FALSE;
  const SID* sid = static_cast<const SID*>(psid);
  // Only the revision and a count of at most 15 are checked; the authority bytes are not.
  return sid->Revision == 1 && sid->SubAuthorityCount <= 15;
}

DWORD GetLengthSid(PSID psid) {
  if (!IsValidSid(psid)) return 0;
  return static_cast<DWORD>(SidSize(static_cast<const SID*>(psid)->SubAuthorityCount));
}

BOOL ConvertSidToStringSidW(PSID psid, LPWSTR* stringSid) {
  if (stringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *stringSid = nullptr;
  if (!IsValidSid(psid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::wstring text = platform::Utf8ToWide(SidText(static_cast<const SID*>(psid)));
  auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (block == nullptr) return FALSE;
  std::wmemcpy(block, text.c_str(), text.size() + 1);
  *stringSid = block;
  return TRUE;
}

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  // An empty server string is treated like null, meaning the local computer.
  if (serverName != nullptr && serverName[0] != L'\0') {
    SetLastError(kRpcServerUnavailable);
    return nullptr;
  }
  if (sourceName == nullptr || sourceName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::RegisterHandle(std::make_unique<EventSource>(platform::WideToUtf8(sourceName)));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  // The type is checked first, so this call closes only event sources, never another kind of
  // handle.
  if (platform::LookupHandleAs<EventSource>(eventLog) == nullptr) return FALSE;
  return CloseHandle(eventLog);
}

// The category is ignored; rawData is checked against dataSize but never written.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
  auto* source = platform::LookupHandleAs<EventSource>(eventLog);
  if (source == nullptr) return FALSE;
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::size_t length = std::wcslen(strings[i]);
    total += length;
    // Checked string by string: with ten strings of 30000, the ninth brings the total to 270000
    // past 262144, and nothing is sent.
    if (length > kMaxStringLength || total > kMaxRecordCharacters) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    texts.push_back(platform::WideToUtf8(std::wstring_view(strings[i], length)));
  }
  std::string body = RecordBody(type, eventId, userSid, texts);
  std::string line = LocalTimeText() + " | " + EscapeField(source->name) + " | " + body + "\n";
  // Syslog gets only the body, since the ident names the source and syslog stamps its own time. It
  // is sent even when the file append then fails.
  SendToSyslog(source->name, SyslogPriority(type), body);
  // The path is read from the environment at each report, so changing QELM_ROOT redirects later
  // records.
  DWORD result = AppendLine(*source, platform::EventLogPath(), line);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

namespace platform {

std::string EventLogPath() {
  const char* root = std::getenv("QELM_ROOT");
  // An empty QELM_ROOT counts as unset.
  std::string base = (root && *root) ? root : "/var/lib/qelmservice";
  return base + "/eventlog/Application.log";
}

bool ParseEventLogLine(std::string_view line, EventLogRecord& record) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Split on " | " outside escapes, unescaping each field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      // "\x" is decoded only when two hex digits follow; otherwise the 'x' is kept as a literal
      // character.
      if (e == 'x' && i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
        fields.back() += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        continue;
      }
      // Any other escaped character stands for itself, so "\|" gives '|' and "\\" gives a
      // backslash.
      fields.back() += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else if (line.substr(i, 3) == " | ") {
      fields.emplace_back();
      i += 2;
    } else {
      fields.back() += c;
    }
  }
  // At least time, source, type, id and user are required; a record may have no strings.
  if (fields.size() < 5 || fields[4].rfind("user=", 0) != 0 || fields[3].rfind("0x", 0) != 0) return false;
  char* end = nullptr;
  unsigned long id = std::strtoul(fields[3].c_str() + 2, &end, 16);
  if (end == nullptr || *end != '\0') return false;
  record.time = fields[0];
  record.source = fields[1];
  record.type = fields[2];
  record.eventId = static_cast<DWORD>(id);
  // Removes the "user=" prefix.
  record.user = fields[4].substr(5);
  record.strings.assign(fields.begin() + 5, fields.end());
  return true;
}

std::vector<EventLogRecord> ReadEventLog() {
  std::vector<EventLogRecord> records;
  // A missing file leaves the stream failed, giving an empty result; malformed lines are skipped
  // without notice.
  std::ifstream in(EventLogPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    EventLogRecord record;
    if (ParseEventLogLine(line, record)) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace platform
