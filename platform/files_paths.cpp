// Paths, folders, attributes and the well-known folders of the layer.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <wchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/random_number.h"
#include "platform/service_root.h"
#include "platform/utf16.h"

namespace platform {

// Gives QELM_ROOT when it is set and not empty, else the fixed default, so an empty variable never
// roots the service's folders at a relative path.
const char* QelmRoot() {
  const char* root = std::getenv("QELM_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/qelmservice";
}

namespace files {

// `out` is cleared first, so on every failure the caller holds an empty string rather than a
// partial conversion.
DWORD WidePathToNative(LPCWSTR path, std::string& out) {
  out.clear();
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  // Counting stops at kMaxWidePath + 1, so an unterminated or huge buffer is read no further than
  // one character past the limit; exactly that count means "too long".
  const std::size_t length = wcsnlen(path, kMaxWidePath + 1);
  if (length > kMaxWidePath) return ERROR_FILENAME_EXCED_RANGE;
  for (std::size_t i = 0; i < length; ++i) {
    const auto ch = static_cast<std::uint32_t>(path[i]);
    if (ch > 0x10FFFF) return ERROR_INVALID_NAME;
    // With a 32-bit wchar_t each unit is checked. A high surrogate must be followed by a low one,
    // and `++i` then skips the low half of the pair. A lone low surrogate, or a unit above
    // 0x10FFFF, is rejected with 123.
    if (ch >= 0xD800 && ch <= 0xDBFF) {  // a high surrogate must have its low one
      const auto next = i + 1 < length ? static_cast<std::uint32_t>(path[i + 1]) : 0u;
      if (next < 0xDC00 || next > 0xDFFF) return ERROR_INVALID_NAME;
      ++i;
    } else if (ch >= 0xDC00 && ch <= 0xDFFF) {
      return ERROR_INVALID_NAME;
    }
  }
  out = WideToUtf8(std::wstring_view(path, length));
  // The second limit is on the UTF-8 bytes. A path within kMaxWidePath characters can still pass
  // PATH_MAX once encoded, for example when most characters take three bytes.
  if (out.size() >= PATH_MAX) {
    out.clear();
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return ERROR_SUCCESS;
}

// Works on the parent of the last name. Trailing slashes are dropped first: "a/b/" gives "a", "/x"
// gives "/", and a bare "x" gives ".". The parent is statted with links followed, and only a
// parent that is an existing folder makes the code 2 (file not found).
DWORD MissingPathCode(int at, const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos)
    folder = ".";
  else
    folder.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  if (fstatat(at, folder.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

DWORD ErrnoToCode(int err, int at, const std::string& path) {
  return err == ENOENT ? MissingPathCode(at, path) : WinErrorFromErrno(err);
}

DWORD ErrnoToCode(int err, const WorkPath& path) { return ErrnoToCode(err, path.at, path.name); }

// Both the basic fields and the birth time are asked for. stx_mask tells whether the file system
// actually returned the birth time.
bool StatFacts(int dirfd, const char* path, int flags, FileFacts& out) {
  struct statx sx {};
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  auto toFileTime = [](const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return FileTimeFromTimespec(ts);
  };
  out.mode = sx.stx_mode;
  out.size = sx.stx_size;
  out.nlink = sx.stx_nlink;
  // statx gives the device as major and minor numbers; makedev joins them into the dev_t that
  // stat-based callers compare in FileKey.
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.ino = sx.stx_ino;
  out.lastAccess = toFileTime(sx.stx_atime);
  out.lastWrite = toFileTime(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) {
    out.creation = toFileTime(sx.stx_btime);
  } else {
    const FILETIME change = toFileTime(sx.stx_ctime);
    // Without a birth time the earlier of change and modification time stands in. For example,
    // ctime 10 and mtime 20 make the creation time 10.
    out.creation = CompareFileTime(&change, &out.lastWrite) < 0 ? change : out.lastWrite;
  }
  return true;
}

bool DescribeEntry(int dirfd, const char* path, FileFacts& facts, DWORD& attributes) {
  // The entry itself is described first, without following a link. A link therefore keeps its
  // reparse-point bit, and the target is looked at only to decide the folder bit.
  if (!StatFacts(dirfd, path, AT_SYMLINK_NOFOLLOW, facts)) return false;
  attributes = AttributesFromMode(facts.mode, LastComponent(path));
  if (S_ISLNK(facts.mode)) {
    FileFacts target;
    // A dangling link, or one whose target cannot be statted, keeps the attributes of a plain link
    // (archive and reparse point). Only a link to a folder trades archive for directory.
    if (StatFacts(dirfd, path, 0, target) && S_ISDIR(target.mode))
      attributes = (attributes & ~FILE_ATTRIBUTE_ARCHIVE) | FILE_ATTRIBUTE_DIRECTORY;
  }
  return true;
}

// "/a/b//" gives "b", "a" gives "a", and "/" stays "/" because the loop never strips the last
// character.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

DWORD AttributesFromMode(mode_t mode, std::string_view lastComponent) {
  // Folders map to directory, regular files and links to archive, and anything else (devices,
  // pipes, sockets) to device.
  DWORD attributes = S_ISDIR(mode) ? FILE_ATTRIBUTE_DIRECTORY
                     : S_ISREG(mode) || S_ISLNK(mode) ? FILE_ATTRIBUTE_ARCHIVE
                                                      : FILE_ATTRIBUTE_DEVICE;
  if (S_ISLNK(mode))
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;  // a link's own bits say nothing of read-only
  else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    attributes |= FILE_ATTRIBUTE_READONLY;
  // Dot-names such as ".profile" are hidden, as the Unix convention has it. "." and ".." are
  // excluded so folder listings do not mark them.
  if (!lastComponent.empty() && lastComponent[0] == '.' && lastComponent != "." && lastComponent != "..")
    attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes;
}

DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD length) {
  // The needed size counts the NUL. For "abc", a buffer of 3 returns 4 and writes nothing, while a
  // buffer of 4 writes it and returns 3. Callers tell success by a result smaller than the buffer
  // length.
  const std::size_t needed = text.size() + 1;
  if (buffer == nullptr || length < needed) return static_cast<DWORD>(needed);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

namespace {

std::wstring CurrentDirectory() {
  std::vector<char> buffer(256);
  // The buffer doubles on ERANGE until the path fits. Any other failure returns an empty string,
  // with errno left from getcwd for GetCurrentDirectoryW to report.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return L"";
    buffer.resize(buffer.size() * 2);
  }
  return Utf8ToWide(buffer.data());
}

// Folds "." and ".." and repeated separators, as Windows does lexically.
std::wstring NormalizeAbsolute(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  // `<=` lets the text after the last slash, possibly empty, be handled as a part too.
  while (start <= path.size()) {
    std::size_t end = path.find(L'/', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring part = path.substr(start, end - start);
    if (part == L"..") {
      // ".." at the root drops nothing, so "/.." folds to "/". Example: "/a/./b/../c//" keeps the
      // parts "a" and "c" and gives "/a/c/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::wstring result;
  for (const std::wstring& part : parts) result += L"/" + part;
  if (result.empty()) return L"/";
  // A trailing slash of the input is kept, but "/" alone is never doubled.
  const bool trailing = path.size() > 1 && path.back() == L'/';
  if (trailing) result += L'/';
  return result;
}

}  // namespace
}  // namespace files
}  // namespace platform

using namespace platform::files;
using platform::Utf8ToWide;

DWORD GetFileAttributesW(LPCWSTR fileName) {
  WorkPath work;
  if (DWORD code = WidePathToWork(fileName, work)) return Fail(code, INVALID_FILE_ATTRIBUTES);
  // An empty path gives 3, as a missing path would.
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
  FileFacts facts;
  DWORD attributes = 0;
  if (!DescribeEntry(work.at, work.c_str(), facts, attributes))
    return Fail(ErrnoToCode(errno, work), INVALID_FILE_ATTRIBUTES);
  // For a held name, the entry found must be the claimed file, else the call fails as if the
  // attributes were unreadable.
  if (DWORD code = HeldNameCheck(work, facts.dev, facts.ino)) return Fail(code, INVALID_FILE_ATTRIBUTES);
  return attributes;
}

namespace {

// The read-only attribute set or cleared on mode; the new permission bits.
mode_t WithReadOnly(mode_t mode, DWORD attributes) {
  // Only the permission bits are kept, so the result compares directly with `st_mode & 07777`.
  // Example: 0644 with READONLY gives 0444; 0444 without it gives 0644.
  mode &= 07777;
  const mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;
  if (attributes & FILE_ATTRIBUTE_READONLY) return mode & ~writeBits;
  if ((mode & writeBits) == 0) return mode | S_IWUSR;  // clearing read-only gives the owner write permission back
  return mode;
}

}  // namespace

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  WorkPath work;
  if (DWORD code = WidePathToWork(fileName, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  struct stat st {};
  // Of all attribute bits only read-only is acted on. Outside held folders the name is statted and
  // changed with links followed, so a link's target gets the new bits.
  if (!work.lastNameHeld) {
    if (fstatat(work.at, work.c_str(), &st, 0) != 0) return Fail(ErrnoToCode(errno, work), FALSE);
    const mode_t mode = WithReadOnly(st.st_mode, attributes);
    // chmod is skipped when the bits would not change.
    if (mode != (st.st_mode & 07777) && fchmodat(work.at, work.c_str(), mode, 0) != 0)
      return Fail(ErrnoToCode(errno, work), FALSE);
    return TRUE;
  }
  // In a held folder the name is opened without following a link (1921),
  // and the bits are set on what was opened.
  const int fd = openat(work.at, work.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : ErrnoToCode(errno, work), FALSE);
  DWORD code = ERROR_SUCCESS;
  // Once the file is open its errors come straight from errno. MissingPathCode is not asked, since
  // the name was there.
  if (fstat(fd, &st) != 0) {
    code = WinErrorFromErrno(errno);
  } else {
    const mode_t mode = WithReadOnly(st.st_mode, attributes);
    if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) code = WinErrorFromErrno(errno);
  }
  close(fd);
  if (code != ERROR_SUCCESS) return Fail(code, FALSE);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  WorkPath work;
  if (DWORD code = WidePathToWork(pathName, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  // ENOENT means some parent is missing, so it always gives 3 without checking which folder.
  if (platform::disk::MakeFolder(work.at, work.c_str(), 0777) != 0) {
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    return Fail(WinErrorFromErrno(errno), FALSE);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  WorkPath work;
  if (DWORD code = WidePathToWork(pathName, work)) return Fail(code, FALSE);
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (platform::disk::Unlink(work.at, work.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    struct stat st {};
    // ENOTDIR is reported as ERROR_DIRECTORY only when the name itself exists, followed through
    // links, and is not a folder. When a parent is no folder, the fstatat fails and the usual
    // mapping applies.
    if (err == ENOTDIR && fstatat(work.at, work.c_str(), &st, 0) == 0) return Fail(ERROR_DIRECTORY, FALSE);
    return Fail(ErrnoToCode(err, work), FALSE);
  }
  return TRUE;
}

int SHCreateDirectoryExW(void*, LPCWSTR pathName, const SECURITY_ATTRIBUTES*) {
  std::string path;
  // The result is the error code itself, not a BOOL: 0 on success. Any non-zero code, including
  // 183 for an existing folder, is also set as the last error.
  if (DWORD code = WidePathToNative(pathName, path)) return static_cast<int>(Fail(code, code));
  const DWORD code = MakeFolderPath(path);
  if (code != ERROR_SUCCESS) SetLastError(code);
  return static_cast<int>(code);
}

BOOL PathFileExistsW(LPCWSTR pathName) {
  WorkPath work;
  if (DWORD code = WidePathToWork(pathName, work)) return Fail(code, FALSE);
  struct stat st {};
  if (work.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  // Links are not followed, so a dangling link still counts as existing.
  if (fstatat(work.at, work.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoToCode(errno, work), FALSE);
  return TRUE;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used unless unset or empty, and the result always ends in a slash.
  std::wstring path = Utf8ToWide(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (path.back() != L'/') path += L'/';
  // A null buffer with length 0 is allowed and returns the size needed.
  if (buffer == nullptr && bufferLength != 0) return Fail(ERROR_INVALID_PARAMETER, 0u);
  return CopyOut(path, buffer, bufferLength);
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, 0u);
  std::string folder;
  // The native conversion only validates the folder; names are built from the caller's wide text.
  if (DWORD code = WidePathToNative(pathName, folder)) return Fail(code, 0u);
  std::wstring stem = pathName;
  if (stem.empty() || stem.back() != L'/') stem += L'/';
  // At most three prefix characters are used, as on Windows.
  if (prefix != nullptr) stem.append(prefix, wcsnlen(prefix, 3));
  auto nameFor = [&stem](UINT number) {
    wchar_t hex[8];
    std::swprintf(hex, 8, L"%X", number);
    return stem + hex + L".tmp";
  };
  // 0xFFFF gives the longest hex part, so passing this check means every number's name fits in
  // MAX_PATH.
  if (nameFor(0xFFFF).size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, 0u);

  // Only the low 16 bits count: 0x12345 becomes 0x2345. A non-zero number just names the file,
  // nothing is created, and a number whose low bits are 0 goes to the search below.
  unique &= 0xFFFF;
  if (unique != 0) {
    CopyOut(nameFor(unique), tempFileName, MAX_PATH);
    return unique;
  }
  // Start at a random number so that parallel callers rarely meet; O_EXCL
  // makes each name belong to exactly one of them.
  const UINT start = static_cast<UINT>(platform::RandomNumber() % 0xFFFF);
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // The numbers run over 1 to 0xFFFF, each once, starting after `start`. For example, start
    // 0xFFFE with i 1 gives 1.
    const UINT number = (start + i) % 0xFFFF + 1;
    const std::wstring name = nameFor(number);
    WorkPath work;
    // Each candidate goes through WidePathToWork, so in a held folder it is created from the
    // folder's descriptor.
    if (DWORD code = WidePathToWork(name.c_str(), work)) return Fail(code, 0u);
    const int fd = platform::disk::Open(work.at, work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      close(fd);
      CopyOut(name, tempFileName, MAX_PATH);
      return number;
    }
    if (errno == EEXIST) continue;
    // A missing folder, or a file where the folder should be, gives ERROR_DIRECTORY.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_DIRECTORY, 0u);
    return Fail(WinErrorFromErrno(errno), 0u);
  }
  return Fail(ERROR_FILE_EXISTS, 0u);
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  std::string native;
  if (DWORD code = WidePathToNative(fileName, native)) return Fail(code, 0u);
  // The empty path is refused here, since WidePathToNative leaves its meaning to callers.
  if (native.empty()) return Fail(ERROR_INVALID_NAME, 0u);
  std::wstring path = fileName;
  // Relative paths are joined to the current folder before folding. With cwd "/w", "a/../b" gives
  // "/w/b".
  if (path[0] != L'/') path = CurrentDirectory() + L"/" + path;
  const std::wstring full = NormalizeAbsolute(path);
  const DWORD result = CopyOut(full, buffer, bufferLength);
  // The file part is set only when the copy succeeded, and to null when the full path ends in a
  // slash.
  if (filePart != nullptr && result == full.size()) {
    const std::size_t slash = full.rfind(L'/');
    *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  return result;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  const std::wstring cwd = CurrentDirectory();
  if (cwd.empty()) return Fail(WinErrorFromErrno(errno), 0u);
  // A null buffer with length 0 returns the size needed, including the NUL.
  if (buffer == nullptr && bufferLength != 0) return Fail(ERROR_INVALID_PARAMETER, 0u);
  return CopyOut(cwd, buffer, bufferLength);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (fileName == nullptr || size == 0) return Fail(ERROR_INVALID_PARAMETER, 0u);
  // Only the process's own executable (a null module) is known.
  if (module != nullptr) return Fail(ERROR_MOD_NOT_FOUND, 0u);
  std::vector<char> target(PATH_MAX + 1);
  // readlink writes no terminator, so only `length` bytes are converted. The spare byte keeps the
  // read within PATH_MAX.
  const ssize_t length = readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (length < 0) return Fail(WinErrorFromErrno(errno), 0u);
  const std::wstring path = Utf8ToWide(std::string_view(target.data(), static_cast<std::size_t>(length)));
  if (path.size() >= size) {
    // Cut to the buffer with a terminator, as Windows does.
    path.copy(fileName, size - 1);
    fileName[size - 1] = L'\0';
    // Example: size 5 and "/usr/bin/x" leave "/usr" and a NUL, and return 5 with
    // ERROR_INSUFFICIENT_BUFFER.
    return Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  return CopyOut(path, fileName, size);
}

HRESULT SHGetFolderPathW(void*, int folder, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  std::string native;
  // The create flag is masked off so both folders are recognized with or without it; any other
  // folder is E_INVALIDARG.
  switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_COMMON_APPDATA:
      native = std::string(platform::QelmRoot()) + "/ProgramData";
      break;
    case CSIDL_APPDATA: {
      const char* config = std::getenv("XDG_CONFIG_HOME");
      const char* home = std::getenv("HOME");
      if (config != nullptr && *config != '\0')
        native = config;
      else if (home != nullptr && *home != '\0')
        native = std::string(home) + "/.config";
      else
        return E_FAIL;
      break;
    }
    default:
      return E_INVALIDARG;
  }
  const std::wstring wide = Utf8ToWide(native);
  // A length below MAX_PATH makes the CopyOut at the end fit with its NUL.
  if (wide.size() >= MAX_PATH) return E_FAIL;
  if ((folder & CSIDL_FLAG_CREATE) && (folder & ~CSIDL_FLAG_CREATE) == CSIDL_COMMON_APPDATA) {
    // The service's own folders lie below it: made with their own mode, and
    // one another user owns or may write is refused.
    if (DWORD code = platform::MakeServiceRootFolder(native, 0755))
      return static_cast<HRESULT>(0x80070000u | code);
  } else if (folder & CSIDL_FLAG_CREATE) {
    int code = SHCreateDirectoryExW(nullptr, wide.c_str(), nullptr);
    // For the user's folder an existing folder counts as success, like the one just made.
    if (code != ERROR_SUCCESS && code != static_cast<int>(ERROR_ALREADY_EXISTS))
      return static_cast<HRESULT>(0x80070000u | static_cast<DWORD>(code));
  }
  CopyOut(wide, path, MAX_PATH);
  return S_OK;
}
