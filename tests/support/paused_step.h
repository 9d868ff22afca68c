#pragma once
// Work run on a thread of its own that stands still at a pause point
// (platform::PausePoint, QELM_TEST_PAUSE) until the test lets it go, so that
// the test changes what the step meets at that very moment, as a user could,
// without sleeping. The test reads the FIFO <folder>/pause.here (held open
// for reading and writing before the work starts, so the point never waits
// for it and a read waits for the next byte) and opens <folder>/pause.go
// once done; work that ends writes 'e' there in place of the point's 'p',
// and Reached answers false.
// Header only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class PausedStep {
 public:
  PausedStep(const std::filesystem::path& folder, const std::string& step)
      : here_((folder / "pause.here").string()), go_((folder / "pause.go").string()) {
    const std::string base = (folder / "pause").string();
    if (mkfifo(here_.c_str(), 0600) == 0 && mkfifo(go_.c_str(), 0600) == 0)
      reader_ = open(here_.c_str(), O_RDWR | O_CLOEXEC);
    setenv("QELM_TEST_PAUSE", (step + "=" + base).c_str(), 1);
  }
  ~PausedStep() {
    // Every later pause of a test that ended early is let go too.
    if (reached_ && !released_) Release();
    while (thread_.joinable() && !ended_ && Reached()) Release();
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) close(reader_);
    unsetenv("QELM_TEST_PAUSE");
  }
  PausedStep(const PausedStep&) = delete;
  PausedStep& operator=(const PausedStep&) = delete;

  bool Ready() const { return reader_ >= 0; }

  // Starts the work; it stands still at each pause point it reaches.
  void Start(std::function<void()> work) {
    thread_ = std::thread([this, work = std::move(work)] {
      work();
      // Ended: a test still waiting for the point learns that it was not reached.
      const int writer = open(here_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) return;
      [[maybe_unused]] const ssize_t written = write(writer, "e", 1);
      close(writer);
    });
  }

  // Waits until the work stands at the point (true) or has ended (false).
  bool Reached() {
    released_ = false;
    char byte = 0;
    if (ended_ || reader_ < 0 || read(reader_, &byte, 1) != 1) return false;
    ended_ = byte == 'e';
    reached_ = byte == 'p';
    return reached_;
  }

  // Lets the work go on from the point.
  void Release() {
    const int writer = open(go_.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) close(writer);
    released_ = true;
  }

  // Waits for the work to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string here_;
  std::string go_;
  int reader_ = -1;
  bool reached_ = false;
  bool ended_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace testsupport
