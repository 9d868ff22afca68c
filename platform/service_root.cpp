/*
 * Creates and checks folders under the service root so that only root or the process's own user
 * could have written them. MakeServiceRootFolder builds a path one level at a time: each level is
 * made 0755, except the last, which gets the mode asked for whatever the umask. It refuses any
 * level at or below the root that fails CheckNoOtherWriter. CheckServiceRootFolders runs that same
 * test over a fixed list of folders and names the first that fails.
 */
#include "platform/service_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace {

constexpr mode_t kParentMode = 0755;

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Whether level lies at or below the service root, where the rule holds
// for every folder (above it, /var/lib and the like are the system's).
bool WithinServiceRoot(const std::filesystem::path& level) {
  const std::filesystem::path root = std::filesystem::path(platform::QelmRoot()).lexically_normal();
  const std::filesystem::path normal = level.lexically_normal();
  auto r = root.begin();
  auto l = normal.begin();
  // A trailing '\' or '/' on the root leaves an empty last component, which ends the loop. With
  // root /var/lib/qelmservice, the level /var/lib runs out first and gives false, while
  // /var/lib/qelmservice/registry gives true.
  for (; r != root.end() && !r->empty(); ++r, ++l) {
    if (l == normal.end() || *l != *r) return false;
  }
  return true;
}

// mkdir with the mode asked for, then the mode itself: the mask can only
// have narrowed what mkdir made, never widened it.
DWORD MakeLevel(const std::filesystem::path& level, mode_t mode, bool& made) {
  made = mkdir(level.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return WinErrorFromErrno(errno);
  // Only a level made here is chmod-ed; one that already existed keeps its mode and is judged
  // below instead.
  if (made && chmod(level.c_str(), mode) != 0) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD platform::CheckNoOtherWriter(const std::string& path) {
  struct stat st {};
  // A path that does not exist passes.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (!TrustedOwner(st.st_uid)) return ERROR_ACCESS_DENIED;
  // The link's own owner must pass first, and then its target's owner and mode are judged.
  if (S_ISLNK(st.st_mode)) {
    // A link's own bits mean nothing: what it leads to is judged.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : WinErrorFromErrno(errno);
    if (!TrustedOwner(st.st_uid)) return ERROR_ACCESS_DENIED;
  }
  // The owner's own write bit is allowed; only group or other write is refused.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD platform::MakeServiceRootFolder(const std::string& path, DWORD mode) {
  // Bits beyond 0777 (setuid, setgid, sticky) are refused.
  if (path.empty() || (mode & ~0777u) != 0) return ERROR_INVALID_PARAMETER;
  const std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  std::filesystem::path level;
  for (auto part = folder.begin(); part != folder.end(); ++part) {
    if (part->empty()) continue;
    level /= *part;
    // With a trailing separator the last component is empty, so the level before it counts as the
    // last.
    const bool last = std::next(part) == folder.end() || std::next(part)->empty();
    bool made = false;
    if (DWORD code = MakeLevel(level, last ? static_cast<mode_t>(mode) : kParentMode, made)) return code;
    struct stat st {};
    if (stat(level.c_str(), &st) != 0) return WinErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    // Levels above the root are made but not checked.
    if (WithinServiceRoot(level)) {
      if (DWORD code = CheckNoOtherWriter(level.string())) return code;
    }
  }
  return ERROR_SUCCESS;
}

DWORD platform::MakeServiceRootFolder(LPCWSTR path, DWORD mode) {
  std::string native;
  if (DWORD code = files::WidePathToNative(path, native)) return code;
  return MakeServiceRootFolder(native, mode);
}

DWORD platform::CheckServiceRootFolders(std::string& folder) {
  const std::filesystem::path root = QelmRoot();
  const std::filesystem::path common = root / "ProgramData";
  const std::vector<std::filesystem::path> folders{root,
                                                   root / "services",
                                                   root / "registry",
                                                   root / "eventlog",
                                                   common,
                                                   common / "TORVAK",
                                                   common / "TORVAK" / "qelmservice",
                                                   common / "TORVAK" / "qelmservice" / "Claims"};
  // The folders are checked from the root down, so the outermost failing one is reported.
  for (const std::filesystem::path& each : folders) {
    if (DWORD code = CheckNoOtherWriter(each.string())) {
      folder = each.string();
      return code;
    }
  }
  return ERROR_SUCCESS;
}
