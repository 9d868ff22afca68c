// The record of changes and syncs behind platform/disk_calls.h, in the
// tests' build only. One line a change or a sync, written while the record
// is locked (flock), so that the lines of several processes and threads keep
// the order in which the changes happened and the N-th line is the same for
// all of them. Line forms (fields split by tabs; an object is "dev:ino"; a
// path is absolute, with %, tab and newline written as %25, %09, %0A):
//   N obj parent path kind     a new name (kind f file, d folder, l link, h a
//                              further name of a file that was there, linkat;
//                              a file made without a name, O_TMPFILE: f
//                              with its folder's path)
//   O obj size                 an existing file opened for writing
//   W obj size                 its size after a write or a cut
//   R obj fromParent toParent from to kept replaced
//                              a rename (kept: a link to the file it
//                              replaced, "-" when none, replaced its obj)
//   U obj parent path kept kind  a name removed (kept as above)
//   S obj size                 a file's data synced (fsync, fdatasync)
//   D obj                      a folder synced
//   F dev obj=size...          a file system synced (syncfs), with the size
//                              then of each file the record made that is
//                              still at its last name there (its bytes may
//                              have been written by calls the record does
//                              not see, as a stream's)
//   E S|D|F obj-or-dev errno   a sync that failed
//   T, t                       a group of syncs issued together begins,
//                              ends (SyncGroup): no change, and no step a
//                              cut is played before
#include "platform/disk_calls.h"

#if defined(QELM_TEST_HOOKS)
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Groups of syncs open now (SyncGroup), in any thread.
std::atomic<int>& SyncGroupOpen() {
  static std::atomic<int> open{0};
  return open;
}

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '\t')
      out += "%09";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Object(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string LinkTarget(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string FolderOfDescriptor(int dir) {
  if (dir == AT_FDCWD) {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  }
  return LinkTarget("/proc/self/fd/" + std::to_string(dir));
}

// The path as the disk knows it: a held folder's "/proc/self/fd/N/name"
// becomes the folder's own path and the name.
std::string Absolute(int dir, const char* path) {
  std::string text(path);
  static constexpr std::string_view kHeld = "/proc/self/fd/";
  if (text.compare(0, kHeld.size(), kHeld) == 0) {
    const std::size_t end = text.find('/', kHeld.size());
    const std::string base = LinkTarget(text.substr(0, end));
    text = base + (end == std::string::npos ? std::string() : text.substr(end));
  } else if (text.empty() || text.front() != '/') {
    text = FolderOfDescriptor(dir) + "/" + text;
  }
  while (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) text.resize(text.size() - 2);
  return text;
}

std::string ParentObject(int dir, const char* path) {
  const std::string text(path);
  const std::size_t slash = text.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  struct stat st {};
  if (fstatat(dir, parent.c_str(), &st, 0) != 0) return "-";
  return Object(st);
}

// What this process has read of the record so far: its lines are parsed
// once, and each change reads only what was added since (by this process or
// another), so a run's changes cost time in proportion to their number, not
// its square. Kept for the process's one record, and read anew from its
// start when the record is another file (a new QELM_TEST_POWER_LOG, the
// file made again).
struct ReadSoFar {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;
  long lines = 0;  // the changes and syncs (T lines left out)
  long syncs[3] = {0, 0, 0};
  long groups = 0;  // T lines
  std::map<std::string, std::string> names;  // obj -> the path of each file made
  static constexpr off_t kStart = 256;
  std::string opening;  // the record's first bytes (kStart at most)

  static int Index(char kind) { return kind == 'S' ? 0 : kind == 'D' ? 1 : 2; }

  // Taken while the record is locked, after its flock: the threads of one
  // process share what was read.
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }

  // What was read of the record at `path`, open as `fd`.
  static ReadSoFar& Of(const char* path, int fd) {
    // Never destroyed: a thread may still change the disk while the
    // process exits.
    static ReadSoFar& read = *new ReadSoFar;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0 && read.path == path && read.device == st.st_dev &&
                       read.inode == st.st_ino && read.offset <= st.st_size && read.SameStart(fd);
    if (!known) {
      read = ReadSoFar{};
      read.path = path;
      read.device = st.st_dev;
      read.inode = st.st_ino;
    }
    return read;
  }

  // Parses the whole lines added since the last call.
  void ReadOn(int fd) {
    std::string added;
    char buffer[1 << 14];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset + static_cast<off_t>(added.size()))) > 0)
      added.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = added.find('\n'); end != std::string::npos; end = added.find('\n', start)) {
      const char first = added[start];
      char kind = first == 'E' && end > start + 2 ? added[start + 2] : first;
      if (first == 'S' || first == 'D' || first == 'F' || first == 'E') ++syncs[Index(kind)];
      Follow(added.substr(start, end - start));
      if (first == 'T') ++groups;
      if (first != 'T' && first != 't') ++lines;
      start = end + 1;
    }
    offset += static_cast<off_t>(start);
    if (opening.size() < static_cast<std::size_t>(kStart)) opening = Bytes(fd, 0, std::min<off_t>(offset, kStart));
  }

  // Whether the record still begins as it did when read: a file made anew
  // under the same name may have been given the same inode.
  bool SameStart(int fd) const { return Bytes(fd, 0, static_cast<off_t>(opening.size())) == opening; }
  static std::string Bytes(int fd, off_t at, off_t count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const ssize_t n = pread(fd, bytes.data(), bytes.size(), at);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

  // Where each file the record made has its name now.
  void Follow(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      at = tab == std::string::npos ? tab : tab + 1;
    }
    if (fields[0] == "N" && fields.size() > 4 && fields[4] == "f") names[fields[1]] = Unescaped(fields[3]);
    if (fields[0] == "R" && fields.size() > 6) {
      if (names.count(fields[1]) != 0) names[fields[1]] = Unescaped(fields[5]);
      if (fields.size() > 7) names.erase(fields[7]);
    }
    if (fields[0] == "U" && fields.size() > 1) names.erase(fields[1]);
  }
};

// The record, locked for one change or sync. Without QELM_TEST_POWER_LOG it
// holds nothing, and every call below does what the system call alone does.
class Record {
 public:
  Record() {
    const char* path = Variable("QELM_TEST_POWER_LOG");
    if (path == nullptr) return;
    const int error = errno;
    fd_ = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      held_ = std::unique_lock(ReadSoFar::Lock());
      read_ = &ReadSoFar::Of(path, fd_);
      read_->ReadOn(fd_);
    }
    errno = error;
  }
  ~Record() {
    if (fd_ >= 0) close(fd_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool On() const { return fd_ >= 0; }

  // Before the change that would be the next line: the power cut, when due.
  void CutWhenDue() const {
    const char* cut = Variable("QELM_TEST_POWER_CUT");
    if (On() && cut != nullptr && std::strtol(cut, nullptr, 10) == read_->lines + 1) kill(getpid(), SIGKILL);
  }

  // Whether the next sync of `kind` ('S', 'D' or 'F') is to fail with EIO.
  bool SyncFails(char kind) const {
    const char* wanted = Variable("QELM_TEST_POWER_EIO");
    if (wanted == nullptr) return false;
    const std::string text(wanted);
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (name == "alone") return SyncGroupOpen() == 0;
    if (name == "together") {
      if (SyncGroupOpen() == 0) return false;
      return colon == std::string::npos || (On() && read_->groups == std::strtol(text.c_str() + colon + 1, nullptr, 10));
    }
    const char wantedKind = name == "file" ? 'S' : name == "folder" ? 'D' : name == "syncfs" ? 'F' : 'A';
    if (wantedKind == 'A' && name != "any") return false;
    if (wantedKind != 'A' && wantedKind != kind) return false;
    if (colon == std::string::npos) return true;
    const long at = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    const long* syncs = On() ? read_->syncs : nullptr;
    return On() && (wantedKind == 'A' ? syncs[0] + syncs[1] + syncs[2] : syncs[ReadSoFar::Index(kind)]) + 1 == at;
  }

  void Add(const std::string& line) {
    if (!On()) return;
    const int error = errno;
    const std::string whole = line + "\n";
    // Read back with the next change's record, as another process's is.
    [[maybe_unused]] const ssize_t written = write(fd_, whole.data(), whole.size());
    errno = error;
  }

  // A hard link to the file at (dir, path), about to be unlinked or
  // replaced, on its own file system: the link's path, or "-".
  std::string Keep(int dir, const char* path, dev_t device) const {
    if (!On()) return "-";
    const std::string& log = read_->path;
    const std::size_t slash = log.rfind('/');
    std::string folders = slash == std::string::npos ? std::string(".") : log.substr(0, slash);
    if (const char* more = Variable("QELM_TEST_POWER_KEEP")) folders += std::string(":") + more;
    const std::string name = log.substr(slash == std::string::npos ? 0 : slash + 1) + ".kept-" +
                             std::to_string(read_->lines + 1);
    std::size_t at = 0;
    while (at <= folders.size()) {
      std::size_t end = folders.find(':', at);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = folders.substr(at, end - at);
      at = end + 1;
      struct stat st {};
      if (folder.empty() || stat(folder.c_str(), &st) != 0 || st.st_dev != device) continue;
      const std::string kept = Absolute(AT_FDCWD, (folder + "/" + name).c_str());
      if (linkat(dir, path, AT_FDCWD, kept.c_str(), 0) == 0) return kept;
    }
    return "-";
  }

  // "\tobj=size" for each file followed that still has its name, on device.
  std::string SizesOn(dev_t device) const {
    std::string sizes;
    if (!On()) return sizes;
    const std::string prefix = std::to_string(static_cast<unsigned long long>(device)) + ":";
    for (const auto& [object, path] : read_->names) {
      if (object.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Object(st) == object)
        sizes += "\t" + object + "=" + std::to_string(static_cast<long long>(st.st_size));
    }
    return sizes;
  }

 private:
  std::unique_lock<std::mutex> held_;
  ReadSoFar* read_ = nullptr;
  int fd_ = -1;
};

bool Regular(int fd, struct stat& st) { return fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

char KindOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f'; }

std::string NewName(int dir, const char* path, const struct stat& st) {
  return std::string("N\t") + Object(st) + "\t" + ParentObject(dir, path) + "\t" + Escaped(Absolute(dir, path)) +
         "\t" + KindOf(st);
}

std::string Sized(char what, const struct stat& st) {
  return std::string(1, what) + "\t" + Object(st) + "\t" + std::to_string(static_cast<long long>(st.st_size));
}

// A sync through the record: cut, failed on demand, or done and noted.
int Sync(int fd, int (*call)(int)) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return call(fd);
  const char kind = call == &syncfs ? 'F' : S_ISDIR(st.st_mode) ? 'D' : 'S';
  const std::string what = kind == 'F' ? std::to_string(static_cast<unsigned long long>(st.st_dev)) : Object(st);
  Record record;
  record.CutWhenDue();
  // With the record on, the record is the disk: what a sync makes lasting
  // is what a played cut keeps, and the real sync (slow on a busy disk) is
  // left out.
  int result = -1;
  if (record.SyncFails(kind))
    errno = EIO;
  else
    result = record.On() ? 0 : call(fd);
  if (result != 0) {
    record.Add(std::string("E\t") + kind + "\t" + what + "\t" + std::to_string(errno));
    return result;
  }
  if (kind == 'S' && fstat(fd, &st) == 0)
    record.Add(Sized('S', st));
  else if (kind == 'F')
    record.Add("F\t" + what + record.SizesOn(st.st_dev));
  else
    record.Add(std::string(1, kind) + "\t" + what);
  return result;
}

}  // namespace

int platform::disk::Open(int dir, const char* path, int flags, mode_t mode) {
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 && (flags & O_PATH) == 0 &&
                      (flags & O_TMPFILE) != O_TMPFILE;
  if (!writes) return openat(dir, path, flags, mode);
  Record record;
  if (!record.On()) return openat(dir, path, flags, mode);
  record.CutWhenDue();
  struct stat before {};
  const bool existed = fstatat(dir, path, &before, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  const int fd = openat(dir, path, flags, mode);
  struct stat st {};
  if (fd < 0 || !Regular(fd, st)) return fd;
  if (!existed || (before.st_dev != st.st_dev || before.st_ino != st.st_ino)) {
    record.Add(NewName(dir, path, st));
  } else {
    record.Add(Sized('O', before));
    if (st.st_size != before.st_size) record.Add(Sized('W', st));
  }
  return fd;
}

int platform::disk::OpenUnnamed(int dir, int flags, mode_t mode) {
  Record record;
  if (!record.On()) return openat(dir, ".", flags | O_TMPFILE, mode);
  record.CutWhenDue();
  const int fd = openat(dir, ".", flags | O_TMPFILE, mode);
  struct stat st {};
  // Its "name" is its folder's: nothing a cut could unmake.
  if (fd >= 0 && Regular(fd, st)) record.Add(NewName(dir, ".", st));
  return fd;
}

ssize_t platform::disk::Write(int fd, const void* data, size_t size) {
  struct stat st {};
  Record record;
  if (!record.On() || !Regular(fd, st)) return write(fd, data, size);
  record.CutWhenDue();
  const ssize_t written = write(fd, data, size);
  if (written > 0 && fstat(fd, &st) == 0) record.Add(Sized('W', st));
  return written;
}

int platform::disk::Truncate(int fd, off_t length) {
  struct stat st {};
  Record record;
  if (!record.On() || !Regular(fd, st)) return ftruncate(fd, length);
  record.CutWhenDue();
  const int result = ftruncate(fd, length);
  if (result == 0 && fstat(fd, &st) == 0) record.Add(Sized('W', st));
  return result;
}

int platform::disk::Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Record record;
  if (!record.On()) return renameat2(fromDir, from, toDir, to, flags);
  record.CutWhenDue();
  struct stat moved {};
  struct stat replaced {};
  if (fstatat(fromDir, from, &moved, AT_SYMLINK_NOFOLLOW) != 0) return renameat2(fromDir, from, toDir, to, flags);
  const bool replaces = (flags & RENAME_NOREPLACE) == 0 && fstatat(toDir, to, &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                        !S_ISDIR(replaced.st_mode) && (replaced.st_dev != moved.st_dev || replaced.st_ino != moved.st_ino);
  const std::string kept = replaces ? record.Keep(toDir, to, replaced.st_dev) : "-";
  const std::string fromParent = ParentObject(fromDir, from);
  const std::string fromPath = Absolute(fromDir, from);
  const int result = renameat2(fromDir, from, toDir, to, flags);
  if (result != 0) {
    if (kept != "-") unlink(kept.c_str());
    return result;
  }
  record.Add("R\t" + Object(moved) + "\t" + fromParent + "\t" + ParentObject(toDir, to) + "\t" + Escaped(fromPath) +
             "\t" + Escaped(Absolute(toDir, to)) + "\t" + Escaped(kept) + "\t" + (replaces ? Object(replaced) : "-"));
  return result;
}

int platform::disk::Link(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Record record;
  if (!record.On()) return linkat(fromDir, from, toDir, to, flags);
  record.CutWhenDue();
  const int result = linkat(fromDir, from, toDir, to, flags);
  struct stat st {};
  // A further name of a file that was there: its bytes are no new file's.
  if (result == 0 && fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string line = NewName(toDir, to, st);
    if (S_ISREG(st.st_mode)) line.back() = 'h';
    record.Add(line);
  }
  return result;
}

int platform::disk::Unlink(int dir, const char* path, int flags) {
  Record record;
  struct stat st {};
  if (!record.On() || fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return unlinkat(dir, path, flags);
  record.CutWhenDue();
  const std::string kept = S_ISDIR(st.st_mode) ? "-" : record.Keep(dir, path, st.st_dev);
  const std::string parent = ParentObject(dir, path);
  const std::string absolute = Absolute(dir, path);
  const int result = unlinkat(dir, path, flags);
  if (result != 0) {
    if (kept != "-") unlink(kept.c_str());
    return result;
  }
  record.Add("U\t" + Object(st) + "\t" + parent + "\t" + Escaped(absolute) + "\t" + Escaped(kept) + "\t" +
             KindOf(st));
  return result;
}

int platform::disk::MakeFolder(int dir, const char* path, mode_t mode) {
  Record record;
  if (!record.On()) return mkdirat(dir, path, mode);
  record.CutWhenDue();
  const int result = mkdirat(dir, path, mode);
  struct stat st {};
  if (result == 0 && fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0) record.Add(NewName(dir, path, st));
  return result;
}

int platform::disk::MakeSymlink(const char* target, int dir, const char* path) {
  Record record;
  if (!record.On()) return symlinkat(target, dir, path);
  record.CutWhenDue();
  const int result = symlinkat(target, dir, path);
  struct stat st {};
  if (result == 0 && fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0) record.Add(NewName(dir, path, st));
  return result;
}

int platform::disk::SyncFile(int fd) { return Sync(fd, &fsync); }
int platform::disk::SyncData(int fd) { return Sync(fd, &fdatasync); }
int platform::disk::SyncFileSystem(int fd) { return Sync(fd, &syncfs); }

platform::disk::SyncGroup::SyncGroup() {
  Record record;
  record.Add("T");
  ++SyncGroupOpen();
}

platform::disk::SyncGroup::~SyncGroup() {
  --SyncGroupOpen();
  Record record;
  record.Add("t");
}
bool platform::disk::SyncsInOrder() { return Variable("QELM_TEST_POWER_LOG") != nullptr; }

void platform::disk::StartWriteback(int fd) {
  if (Variable("QELM_TEST_POWER_LOG") == nullptr) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

#endif
