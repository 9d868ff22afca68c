// Keeps descriptors of files as another user's program would, and tries to
// open them again for writing through /proc, as that user could once the
// file is published.
//
//   descriptor_keeper
//
// Reads commands, one a line, and answers each with one line:
//   path <file>   opens the file as a path only (O_PATH): its number, or -errno
//   read <file>   opens it for reading: its number, or -errno
//   write <n>     opens /proc/self/fd/<n> for writing: 0, or -errno
// Ends at end of input.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

int Answer(const std::string& command, const std::string& argument) {
  int fd = -1;
  if (command == "path") {
    fd = open(argument.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else if (command == "read") {
    fd = open(argument.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else if (command == "write") {
    const std::string through = "/proc/self/fd/" + argument;
    const int writer = open(through.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) return -errno;
    close(writer);
    return 0;
  } else {
    return -EINVAL;
  }
  return fd < 0 ? -errno : fd;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    std::printf("%d\n", Answer(command, argument));
    std::fflush(stdout);
  }
  return 0;
}
