#pragma once
// Work run in a child process with a mount namespace of its own, every mount
// in it private: what it mounts or unmounts there (a tmpfs, /proc taken
// away) reaches neither the machine nor the other tests. The child's answer
// comes back as text: empty when all went well, else what failed, or
// kNoMountNamespace where none can be made (a container that withholds the
// privilege even from root), which the test skips on.
// Header only.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

inline constexpr const char* kNoMountNamespace = "no mount namespace";

inline std::string InPrivateMountNamespace(const std::function<std::string()>& work) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return "no child process";
  }
  if (child == 0) {
    close(pipeFds[0]);
    std::string answer;
    if (unshare(CLONE_NEWNS) != 0)
      answer = kNoMountNamespace;
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      answer = "cannot make the namespace's mounts private";
    else
      answer = work();
    [[maybe_unused]] const ssize_t written = write(pipeFds[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the child did not end well)";
  return answer;
}

}  // namespace testsupport
