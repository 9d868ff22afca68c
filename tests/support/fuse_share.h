#pragma once
// One folder reached through a FUSE mount, as another host reaches a shared
// folder: bindfs (FUSE without a network, numbering files as the folder
// does) or sshfs over SFTP to an SSH server of the test's own on 127.0.0.1
// (a real network file system: no rename that never replaces, a new number
// for every name, no extended attributes). Mounted for as long as the object
// lives and unmounted on every path (the suite runs as root). Unusable()
// says why a mount cannot be made here, for the test's skip.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/service_runner.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace testsupport {

// The names of a folder's entries, whatever they are (on a share: stray
// names such as ".fuse_hidden…" included).
inline std::set<std::string> Entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The names of a folder, for a failure's message.
inline std::string Listed(const std::filesystem::path& folder) {
  std::string text = folder.string() + ":";
  for (const std::string& name : Entries(folder)) text += " " + name;
  return text;
}

// Runs a program that leaves a daemon behind (a FUSE file system), its
// output into the file `log` rather than a pipe, which the daemon would keep
// open for ever; its exit code, or -1.
inline int RunLeavingDaemon(const std::vector<std::string>& args, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The SSH server of sshfs mounts: sshd on a free port of 127.0.0.1 with a
// configuration, host key and client key made in `folder`, no system
// service, root allowed by that key alone. Stopped with the object.
class LocalSshServer {
 public:
  explicit LocalSshServer(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    for (const char* key : {"host", "client"}) {
      const ProgramResult made =
          RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (folder_ / key).string()});
      if (made.exitCode != 0) {
        error_ = "ssh-keygen: " + made.output;
        return;
      }
    }
    std::filesystem::copy_file(folder_ / "client.pub", folder_ / "authorized_keys");
    port_ = FreePort();
    std::ofstream(folder_ / "sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (folder_ / "host").string()
        << "\nAuthorizedKeysFile " << (folder_ / "authorized_keys").string()
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password"
           "\nUsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n";
    // The privilege separation folder sshd insists on (root's, as Debian's
    // own service would make it).
    std::filesystem::create_directories("/run/sshd");
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/sbin/sshd", "-D", "-e", "-f", (folder_ / "sshd_config").string()});
    if (!server_->started()) error_ = "sshd did not start";
  }
  ~LocalSshServer() {
    if (server_) server_->Stop();
  }
  LocalSshServer(const LocalSshServer&) = delete;
  LocalSshServer& operator=(const LocalSshServer&) = delete;

  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  std::filesystem::path ClientKey() const { return folder_ / "client"; }

 private:
  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    close(s);
    return port;
  }

  std::filesystem::path folder_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// The names in folder, sorted, once none is a FUSE hidden name: a file that
// a killed process still held open when it was deleted is kept under
// ".fuse_hidden…" until the kernel has told the file system of the close,
// a moment after the process is gone, and then removed.
inline std::vector<std::string> ListingOnceReleased(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  const auto released = [&] {
    names.clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return std::none_of(names.begin(), names.end(),
                        [](const std::string& name) { return name.starts_with(".fuse_hidden"); });
  };
  WaitUntil(released, std::chrono::seconds(10));
  std::sort(names.begin(), names.end());
  return names;
}

class FuseShare {
 public:
  enum class Kind { kBindfs, kSshfs };

  // Why FUSE mounts of this kind cannot be made here; empty when they can.
  static std::string Unusable(Kind kind) {
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return "/dev/fuse cannot be opened here (no FUSE in this machine or container)";
    close(fuse);
    if (geteuid() != 0) return "FUSE mounts of other users' folders need root";
    if (kind == Kind::kBindfs && access("/usr/bin/bindfs", X_OK) != 0) return "bindfs is not installed";
    if (kind == Kind::kSshfs) {
      for (const char* program : {"/usr/bin/sshfs", "/usr/sbin/sshd", "/usr/bin/ssh-keygen"})
        if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
    }
    return {};
  }
  // True where mounts of this kind can be made; elsewhere the test fails,
  // saying why, so that a case that must run on a share never passes unseen.
  static bool MountableOrFailed(Kind kind) {
    const std::string unusable = Unusable(kind);
    if (unusable.empty()) return true;
    ADD_FAILURE() << "a FUSE mount cannot be made here: " << unusable;
    return false;
  }
  // True where mounts of this kind can be made; elsewhere the test is
  // skipped, saying why. A skip ends only the function it is in: the
  // caller returns on false.
  static bool MountableOrSkipped(Kind kind) {
    const std::string unusable = Unusable(kind);
    if (unusable.empty()) return true;
    [&] { GTEST_SKIP() << unusable; }();
    return false;
  }

  // Mounts folder at mountPoint (made when missing); sshfs through server,
  // with more of its options when `options` (e.g. "allow_other") says so;
  // bindfs with the command-line options in `options` (e.g. "--xattr-none").
  FuseShare(Kind kind, const std::filesystem::path& folder, const std::filesystem::path& mountPoint,
            const LocalSshServer* server = nullptr, const std::string& options = {})
      : mountPoint_(mountPoint) {
    std::filesystem::create_directories(mountPoint_);
    const std::filesystem::path log = mountPoint_.string() + ".log";
    int rc = -1;
    if (kind == Kind::kBindfs) {
      std::vector<std::string> command{"/usr/bin/bindfs", folder.string(), mountPoint_.string()};
      if (!options.empty()) command.insert(command.begin() + 1, options);
      rc = RunLeavingDaemon(command, log);
    } else {
      // The server may still be starting: a few tries.
      for (int attempt = 0; attempt < 50 && rc != 0; ++attempt) {
        if (attempt > 0) usleep(100 * 1000);  // sshd binds its port a moment after it starts
        rc = RunLeavingDaemon({"/usr/bin/sshfs", "root@127.0.0.1:" + folder.string(), mountPoint_.string(), "-p",
                               std::to_string(server->Port()), "-o",
                               "IdentityFile=" + server->ClientKey().string() +
                                   ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,"
                                   "LogLevel=ERROR" + (options.empty() ? "" : "," + options)},
                              log);
      }
    }
    if (rc == 0)
      mounted_ = true;
    else
      error_ = ReadFileBytes(log);
  }
  ~FuseShare() { Unmount(); }
  FuseShare(const FuseShare&) = delete;
  FuseShare& operator=(const FuseShare&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  // Gone at once for new calls (a lazy unmount: what the instances hold
  // open lets go as they close it), as a share lost mid-work.
  void Unmount() {
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
  std::string error_;
};

// A share of either kind mounted at mountPoint as FuseShare mounts it, an
// sshfs one through an SSH server of its own made beside the mount point.
// The server outlives the mount, so that MountAgain() mounts the share by
// it at its place once more (under another device number, as any mount).
class MountedShare {
 public:
  MountedShare(FuseShare::Kind kind, const std::filesystem::path& folder, const std::filesystem::path& mountPoint,
               const std::string& options = {})
      : kind_(kind), folder_(folder), mountPoint_(mountPoint), options_(options) {
    if (kind_ == FuseShare::Kind::kSshfs) {
      server_ = std::make_unique<LocalSshServer>(mountPoint_.string() + ".sshd");
      if (!server_->Error().empty()) {
        error_ = "the SSH server: " + server_->Error();
        return;
      }
    }
    MountAgain();
  }
  MountedShare(const MountedShare&) = delete;
  MountedShare& operator=(const MountedShare&) = delete;

  bool Mounted() const { return share_ && share_->Mounted(); }
  const std::string& Error() const { return share_ ? share_->Error() : error_; }
  // As FuseShare::Unmount: gone at once for new calls.
  void Unmount() {
    if (share_) share_->Unmount();
  }
  // Unmounted, when it still is, and mounted again.
  void MountAgain() {
    share_.reset();
    share_ = std::make_unique<FuseShare>(kind_, folder_, mountPoint_, server_.get(), options_);
  }

 private:
  FuseShare::Kind kind_;
  std::filesystem::path folder_, mountPoint_;
  std::string options_, error_;
  std::unique_ptr<LocalSshServer> server_;  // before share_: stopped after the unmount
  std::unique_ptr<FuseShare> share_;
};

}  // namespace testsupport
