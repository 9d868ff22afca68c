// Takes every lock its user can take on every file it can open under the
// given paths, as a hostile local user would, so that tests can check that
// no such lock stops or slows the service.
//
//   file_locker <path>...
//
// Each path that is a folder is gone through (never through a link), and
// watched: a file made or moved into it later is locked as soon as it
// appears. On every file and folder it can open read-only it takes a shared
// flock, a process-associated read lock and an open-file-description read
// lock, each over every byte. Prints "ready <count locked>" once the paths
// are locked, then keeps its locks until its standard input reaches end of
// file.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Every lock on one descriptor, which stays open so that they last.
bool LockEverything(const std::string& path, std::vector<int>& held) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = flock(fd, LOCK_SH | LOCK_NB) == 0;
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // every byte, however far
  any = fcntl(fd, F_SETLK, &whole) == 0 || any;
  // A second descriptor: a process-associated lock and an open-file-description
  // lock of one descriptor would merge into each other's places.
  const int ofd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (ofd >= 0) {
    any = fcntl(ofd, F_OFD_SETLK, &whole) == 0 || any;
    held.push_back(ofd);
  }
  held.push_back(fd);
  return any;
}

int LockTree(const std::string& path, std::vector<int>& held) {
  int count = LockEverything(path, held) ? 1 : 0;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return count;
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return count;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") count += LockTree(path + "/" + name, held);
  }
  closedir(folder);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_locker <path>...\n");
    return 2;
  }
  const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::map<int, std::string> watched;
  std::vector<int> held;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (watcher >= 0 && lstat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      const int watch = inotify_add_watch(watcher, argv[i], IN_CREATE | IN_MOVED_TO);
      if (watch >= 0) watched[watch] = argv[i];
    }
    count += LockTree(argv[i], held);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  pollfd waits[2] = {{0, POLLIN, 0}, {watcher, POLLIN, 0}};
  for (;;) {
    if (poll(waits, watcher >= 0 ? 2 : 1, -1) < 0) continue;
    if (waits[0].revents != 0) {
      char byte;
      if (read(0, &byte, 1) <= 0) break;
    }
    if (watcher < 0 || (waits[1].revents & POLLIN) == 0) continue;
    alignas(inotify_event) char events[8192];
    const ssize_t length = read(watcher, events, sizeof events);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && watched.count(event->wd) != 0) LockEverything(watched[event->wd] + "/" + event->name, held);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  for (int fd : held) close(fd);
  return 0;
}
