// Held folders and held names (see files.h): the folders a caller opened for
// a while, and the names of claimed files, through which the path calls of
// the layer work.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <unordered_map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/utf16.h"

namespace platform::files {
namespace {

// A link is followed no further than the kernel would follow it.
constexpr int kMaxLinks = 40;

struct HeldFolder {
  std::uint64_t owner;
  std::string key;  // the folded text of the folder
  // O_PATH descriptor of the folder as it was opened, shared with the calls
  // that work from it (WorkPath), so that one ending hold never closes it
  // under a call.
  std::shared_ptr<const Descriptor> descriptor;
  int fd() const { return descriptor->get(); }
  // Folders below it whose descriptor paths were given out to code that
  // opens by name (PathThroughHeld), by their text after key: such a path
  // must stay valid until the hold ends. The layer's own calls open the
  // folders below afresh for each call and close them with it.
  std::map<std::string, int> givenOut;
  // Descriptors given out of folders that were removed or moved away since:
  // a path given out earlier may still name one, so they close with the hold.
  std::vector<int> retired;
};

struct HeldName {
  FileKey file;
  int claimFd;  // the claim's descriptor: its name goes with it
};

struct HeldTable {
  std::mutex lock;
  std::vector<HeldFolder> folders;
  // Held names by their folded text, and the names of each claim's
  // descriptor: a claim may be looked up on every call of thousands held.
  std::unordered_map<std::string, HeldName> names;
  std::unordered_multimap<int, std::string> namesOfClaim;
  std::uint64_t nextOwner = 1;
};

HeldTable& Held() {
  static HeldTable* const table = [] {
    auto* made = new HeldTable;  // lives as long as the process
    // A child forked while another thread looks a path up (a test's child,
    // which goes on with the layer's calls) gets the table whole and
    // unlocked: the lock is held across the fork.
    pthread_atfork([] { Held().lock.lock(); }, [] { Held().lock.unlock(); }, [] { Held().lock.unlock(); });
    return made;
  }();
  return *table;
}

std::vector<std::string> SplitNames(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether the path is its own folded text: no empty, "." or ".." name and no
// trailing separator. Nearly every path looked up is, and needs no copy
// taken apart.
bool Folded(const std::string& path) {
  if (path.empty() || path == "/") return true;
  if (path.back() == '/') return false;
  for (std::size_t start = path.front() == '/' ? 1 : 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name(path.data() + start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

// "." and ".." and repeated separators folded as Windows folds them, a
// trailing separator dropped: the text a path is looked up by.
std::string Fold(const std::string& path) {
  if (Folded(path)) return path;
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (std::string& part : SplitNames(path)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (part != ".." || !absolute) {
      kept.push_back(std::move(part));
    }
  }
  std::string folded = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) folded += (i == 0 ? "" : "/") + kept[i];
  return folded;
}

constexpr const char* kDescriptorFolder = "/proc/self/fd/";
std::string DescriptorPath(int fd) { return kDescriptorFolder + std::to_string(fd); }

// A link that only root could have made or changed: owned by root, in a
// folder owned by root that neither its group nor others may write.
bool OnlyRootCouldMake(int folderFd, const struct stat& link) {
  struct stat folder {};
  if (fstat(folderFd, &folder) != 0) return false;
  return link.st_uid == 0 && folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One name below the open folder `at`, never through a link: the folder's
// descriptor, or -1 with the code (3 missing, 3 not a folder, 1921 a link).
int OpenFolderBelow(int at, const std::string& name, DWORD& code) {
  const int fd = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    code = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(errno);
    return -1;
  }
  struct stat st {};
  code = fstat(fd, &st) != 0 ? WinErrorFromErrno(errno)
         : S_ISLNK(st.st_mode) ? ERROR_CANT_RESOLVE_FILENAME
         : !S_ISDIR(st.st_mode) ? ERROR_PATH_NOT_FOUND
                                : ERROR_SUCCESS;
  if (code == ERROR_SUCCESS) return fd;
  close(fd);
  return -1;
}

// Whether name in the open folder `at` is still the folder fd was opened on.
bool StillNamed(int at, const std::string& name, int fd) {
  struct stat now {}, opened {};
  return fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

// How a walk meets a missing name: as a failure, or by making the folder.
enum class Missing { kFail, kMake };

// Walks to a folder one name at a time from the open folder `start` (owned
// by the walk), following a link only where `followLinks` and
// OnlyRootCouldMake, and with kMake making each missing folder (a folder
// made meanwhile by another caller is taken as found). The O_PATH
// descriptor, or -1 with the code: 2 the folder missing, 3 a folder on the
// way missing, 267 not a folder (with kMake: 80 the last name a file, 3 one
// on the way), 1921 a link another user could have made (or too many links,
// or any link where none is followed).
int WalkFrom(int start, const std::string& path, bool followLinks, Missing missing, DWORD& code,
             bool* madeLast = nullptr) {
  std::deque<std::string> rest;
  for (std::string& part : SplitNames(path))
    if (!part.empty() && part != ".") rest.push_back(std::move(part));
  int current = start;
  int links = 0;
  auto fail = [&](DWORD failure) {
    close(current);
    code = failure;
    return -1;
  };
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    if (next < 0 && errno == ENOENT && missing == Missing::kMake) {
      made = disk::MakeFolder(current, name.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) return fail(WinErrorFromErrno(errno));
      next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (madeLast != nullptr) *madeLast = made;
    if (next < 0) {
      if (errno == ENOENT) return fail(rest.empty() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(errno));
    }
    struct stat st {};
    if (fstat(next, &st) != 0) {
      close(next);
      return fail(WinErrorFromErrno(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t length = readlinkat(next, "", target.data(), target.size());
      close(next);
      if (!followLinks || !OnlyRootCouldMake(current, st) || ++links > kMaxLinks || length <= 0)
        return fail(ERROR_CANT_RESOLVE_FILENAME);
      target.resize(static_cast<std::size_t>(length));
      std::vector<std::string> parts = SplitNames(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty() && *it != ".") rest.push_front(*it);
      if (target.front() == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(WinErrorFromErrno(errno));
        close(current);
        current = root;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(next);
      if (missing == Missing::kMake) return fail(rest.empty() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND);
      return fail(rest.empty() ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    }
    close(current);
    current = next;
  }
  code = ERROR_SUCCESS;
  return current;
}

// Opens a folder name by name from "/" (or the current folder), following a
// link only where OnlyRootCouldMake: WalkFrom's descriptor, or -1 with its code.
int WalkToFolder(const std::string& path, Missing missing, DWORD& code, bool* madeLast = nullptr) {
  const int start = open(!path.empty() && path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) {
    code = WinErrorFromErrno(errno);
    return -1;
  }
  return WalkFrom(start, path, true, missing, code, madeLast);
}

// The held folder whose text begins `key` for the longest run, or null.
HeldFolder* FolderHolding(HeldTable& table, const std::string& key) {
  HeldFolder* best = nullptr;
  for (HeldFolder& folder : table.folders) {
    const std::string& held = folder.key;
    const bool inside = key == held || (key.size() > held.size() && key.compare(0, held.size(), held) == 0 &&
                                        (held.back() == '/' || key[held.size()] == '/'));
    if (inside && (best == nullptr || held.size() > best->key.size())) best = &folder;
  }
  return best;
}

// The text of key below the held folder, without its leading separators.
std::string TextBelow(const HeldFolder& folder, const std::string& key) {
  std::string rest = key.substr(folder.key.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest;
}

// The descriptor of the held folder that holds key, shared with the caller
// (who may work on after the hold ends), and key's text below it. Null when
// none holds key.
std::shared_ptr<const Descriptor> HeldFolderOf(const std::string& key, std::string& below) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  const HeldFolder* folder = FolderHolding(table, key);
  if (folder == nullptr) return nullptr;
  below = TextBelow(*folder, key);
  return folder->descriptor;
}

// A descriptor of its own of the folder, for a walk that closes what it
// starts from: -1 with the code when the copy failed.
int CopyOf(const Descriptor& folder, DWORD& code) {
  const int fd = fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  code = fd < 0 ? WinErrorFromErrno(errno) : ERROR_SUCCESS;
  return fd;
}

// Removes the index entry of one name of a claim.
void ForgetIndex(HeldTable& table, int claimFd, const std::string& key) {
  auto [first, last] = table.namesOfClaim.equal_range(claimFd);
  for (auto it = first; it != last; ++it) {
    if (it->second != key) continue;
    table.namesOfClaim.erase(it);
    return;
  }
}

// Removes the held name key, when there is one.
void EraseName(HeldTable& table, const std::string& key) {
  const auto found = table.names.find(key);
  if (found == table.names.end()) return;
  ForgetIndex(table, found->second.claimFd, key);
  table.names.erase(found);
}

}  // namespace

WorkPath::~WorkPath() {
  if (at >= 0 && heldAt == nullptr) close(at);
}

DWORD ResolveHeld(const std::string& given, WorkPath& out) {
  if (out.at >= 0 && out.heldAt == nullptr) close(out.at);
  out.heldAt = nullptr;
  out.at = AT_FDCWD;
  out.given = given;
  out.name = given;
  out.heldName = false;
  out.lastNameHeld = false;
  if (given.empty()) return ERROR_SUCCESS;
  std::string key;
  {
    HeldTable& table = Held();
    std::lock_guard guard(table.lock);
    if (table.folders.empty() && table.names.empty()) return ERROR_SUCCESS;
    key = Fold(given);
    if (const auto name = table.names.find(key); name != table.names.end()) {
      out.heldName = true;
      out.heldFile = name->second.file;
      out.heldFd = name->second.claimFd;
    }
  }
  std::string below;
  std::shared_ptr<const Descriptor> held = HeldFolderOf(key, below);
  if (held == nullptr) return ERROR_SUCCESS;
  if (below.empty()) {
    out.heldAt = std::move(held);
    out.at = out.heldAt->get();
    out.name = ".";
    return ERROR_SUCCESS;
  }
  // The folders between, one name at a time and never through a link; each
  // is let go as soon as the next is open, so that a call holds one folder
  // however deep the name lies.
  const std::size_t slash = below.rfind('/');
  if (slash == std::string::npos) {
    out.heldAt = std::move(held);
    out.at = out.heldAt->get();
  } else {
    DWORD code = ERROR_SUCCESS;
    out.at = -1;
    int at = CopyOf(*held, code);
    if (at < 0) return code;
    at = WalkFrom(at, below.substr(0, slash), false, Missing::kFail, code);
    if (at < 0) return code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : code;
    out.at = at;
  }
  out.name = slash == std::string::npos ? below : below.substr(slash + 1);
  out.lastNameHeld = true;
  return ERROR_SUCCESS;
}

DWORD MakeFolderPath(const std::string& path) {
  if (path.empty()) return ERROR_BAD_PATHNAME;
  const std::string key = Fold(path);
  std::string below;
  DWORD code = ERROR_SUCCESS;
  const std::shared_ptr<const Descriptor> folder = HeldFolderOf(key, below);
  const int held = folder != nullptr ? CopyOf(*folder, code) : -1;
  if (held < 0 && code != ERROR_SUCCESS) return code;
  bool madeLast = false;
  const int fd = held >= 0 ? WalkFrom(held, below, false, Missing::kMake, code, &madeLast)
                           : WalkToFolder(key, Missing::kMake, code, &madeLast);
  if (fd < 0) return code;
  close(fd);
  return madeLast ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

DWORD WidePathToWork(LPCWSTR path, WorkPath& out) {
  std::string native;
  if (DWORD code = WidePathToNative(path, native)) return code;
  return ResolveHeld(native, out);
}

DWORD HeldNameCheck(const WorkPath& path, dev_t dev, ino_t ino) {
  if (!path.heldName) return ERROR_SUCCESS;
  return path.heldFile.dev == dev && path.heldFile.ino == ino ? ERROR_SUCCESS : ERROR_FILE_INVALID;
}

void HoldName(const std::string& given, const FileKey& file, int claimFd) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  std::string key = Fold(given);
  EraseName(table, key);  // the newer claim of a name is the one that holds it
  table.namesOfClaim.emplace(claimFd, key);
  table.names.emplace(std::move(key), HeldName{file, claimFd});
}

void FollowHeldName(const std::string& from, const std::string& to) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  const std::string key = Fold(from);
  const auto found = table.names.find(key);
  if (found == table.names.end()) return;
  const HeldName name = found->second;
  ForgetIndex(table, name.claimFd, key);
  table.names.erase(found);
  std::string target = Fold(to);
  EraseName(table, target);
  table.namesOfClaim.emplace(name.claimFd, target);
  table.names.emplace(std::move(target), name);
}

void RekeyHeldNamesOf(int claimFd, const FileKey& file) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  auto [first, last] = table.namesOfClaim.equal_range(claimFd);
  for (auto it = first; it != last; ++it) {
    const auto name = table.names.find(it->second);
    if (name != table.names.end() && name->second.claimFd == claimFd) name->second.file = file;
  }
}

void DropHeldName(const std::string& given) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  EraseName(table, Fold(given));
}

void DropHeldNamesOf(int claimFd) {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  auto [first, last] = table.namesOfClaim.equal_range(claimFd);
  for (auto it = first; it != last; ++it) {
    const auto found = table.names.find(it->second);
    if (found != table.names.end() && found->second.claimFd == claimFd) table.names.erase(found);
  }
  table.namesOfClaim.erase(claimFd);
}

}  // namespace platform::files

using namespace platform::files;

platform::HeldFolders::HeldFolders() {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  id_ = table.nextOwner++;
}

platform::HeldFolders::~HeldFolders() {
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  std::erase_if(table.folders, [this](const HeldFolder& folder) {
    if (folder.owner != id_) return false;
    for (const auto& [text, fd] : folder.givenOut) close(fd);
    for (const int fd : folder.retired) close(fd);
    return true;  // its own descriptor closes with the last call that shares it
  });
}

DWORD platform::HeldFolders::Hold(LPCWSTR folder) {
  std::string native;
  if (DWORD code = WidePathToNative(folder, native)) return code;
  if (native.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string key = Fold(native);
  DWORD code = ERROR_SUCCESS;
  const int fd = WalkToFolder(key, Missing::kFail, code);
  if (fd < 0) return code;
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  table.folders.push_back({id_, key, std::make_shared<const Descriptor>(fd), {}, {}});
  return ERROR_SUCCESS;
}

std::wstring platform::PathThroughHeld(LPCWSTR path) {
  std::string native;
  if (WidePathToNative(path, native) != ERROR_SUCCESS) return path != nullptr ? path : L"";
  if (native.empty()) return L"";
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  const std::string key = Fold(native);
  if (const auto name = table.names.find(key); name != table.names.end())
    return Utf8ToWide(DescriptorPath(name->second.claimFd));
  HeldFolder* folder = FolderHolding(table, key);
  if (folder == nullptr) return Utf8ToWide(native);
  const std::string rest = TextBelow(*folder, key);
  if (rest.empty()) return Utf8ToWide(DescriptorPath(folder->fd()) + "/.");
  // The folders between are opened once and kept with the hold: the path
  // given out must stay valid while the other code works by name.
  const std::vector<std::string> names = SplitNames(rest);
  int at = folder->fd();
  std::string below;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    below += "/" + names[i];
    auto found = folder->givenOut.find(below);
    if (found != folder->givenOut.end() && !StillNamed(at, names[i], found->second)) {
      // Removed or moved away by whoever may write there since it was
      // given out: the name is looked up again.
      folder->retired.push_back(found->second);
      folder->givenOut.erase(found);
      found = folder->givenOut.end();
    }
    if (found == folder->givenOut.end()) {
      DWORD code = ERROR_SUCCESS;
      const int fd = OpenFolderBelow(at, names[i], code);
      if (fd < 0) return L"";
      found = folder->givenOut.emplace(below, fd).first;
    }
    at = found->second;
  }
  return Utf8ToWide(DescriptorPath(at) + "/" + names.back());
}

std::wstring platform::ShownHeldPaths(LPCWSTR text) {
  if (text == nullptr) return L"";
  const std::wstring all = text;
  const std::wstring marker = Utf8ToWide(kDescriptorFolder);
  HeldTable& table = Held();
  std::lock_guard guard(table.lock);
  // The path that a descriptor stands for; empty when none is held.
  auto shown = [&table](int fd) -> std::string {
    for (const HeldFolder& folder : table.folders) {
      if (folder.fd() == fd) return folder.key;
      for (const auto& [below, belowFd] : folder.givenOut)
        if (belowFd == fd) return folder.key + below;
    }
    const auto name = table.namesOfClaim.find(fd);
    return name != table.namesOfClaim.end() ? name->second : std::string();
  };
  std::wstring result;
  std::size_t at = 0;
  for (std::size_t found = all.find(marker); found != std::wstring::npos; found = all.find(marker, at)) {
    std::size_t end = found + marker.size();
    int fd = 0;
    while (end < all.size() && all[end] >= L'0' && all[end] <= L'9' && fd < 1'000'000) fd = fd * 10 + (all[end++] - L'0');
    const std::string path = end > found + marker.size() ? shown(fd) : std::string();
    result += all.substr(at, found - at);
    result += path.empty() ? all.substr(found, end - found) : Utf8ToWide(path);
    at = end;
  }
  return result + all.substr(at);
}

std::FILE* platform::OpenInputFileStream(const char* nativePath) {
  WorkPath path;
  if (nativePath == nullptr || ResolveHeld(nativePath, path) != ERROR_SUCCESS) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (path.heldName || path.lastNameHeld) flags |= O_NOFOLLOW;
  const int fd = openat(path.at, path.c_str(), flags);
  if (fd < 0) return nullptr;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || HeldNameCheck(path, st.st_dev, st.st_ino) != ERROR_SUCCESS)
    err = EINVAL;
  else if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)  // the status flags alone change
    err = errno;
  std::FILE* stream = err == 0 ? fdopen(fd, "rb") : nullptr;
  if (stream == nullptr) {
    if (err == 0) err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

bool platform::DeleteNativeFile(const char* nativePath) {
  WorkPath path;
  if (nativePath == nullptr || ResolveHeld(nativePath, path) != ERROR_SUCCESS) {
    errno = EINVAL;
    return false;
  }
  if (path.empty() || platform::disk::Unlink(path.at, path.c_str(), 0) != 0) return false;
  DropHeldName(path.given);
  return true;
}
