#pragma once
// Work run on a thread of its own that stands still at a pause point
// (platform::PausePoint, QELM_TEST_PAUSE) until the test lets it go, so that
// the test changes what the step meets at that very moment, as a user could,
// without sleeping. The test reads the FIFO <folder>/pause.here (held open
// for reading and writing before the work starts, so the point never waits
// for it and a read waits for the next byte) and opens <folder>/pause.go
// once done; work that ends writes 'e' there in place of the point's 'p',
// and Reached answers false.
//
// Every wait for the work is bounded: work that neither reaches its point
// nor ends within the bound (a fault that makes it wait for something that
// never comes) fails the test, naming the point, instead of hanging it until
// ctest's time-out. Work that still has not ended when the object goes
// cannot be joined, nor left running on the test's objects: the test
// program ends there, its failure told.
// Header only.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class PausedStep {
 public:
  // The work between two of its pause points, or from one to its end, is a
  // few calls on small files in this process: a minute is far beyond what
  // it takes on a loaded machine, and far short of ctest's hour.
  static constexpr std::chrono::milliseconds kBound{std::chrono::minutes(1)};

  PausedStep(const std::filesystem::path& folder, const std::string& step,
             std::chrono::milliseconds bound = kBound)
      : step_(step), here_((folder / "pause.here").string()), go_((folder / "pause.go").string()), bound_(bound) {
    const std::string base = (folder / "pause").string();
    if (mkfifo(here_.c_str(), 0600) == 0 && mkfifo(go_.c_str(), 0600) == 0)
      reader_ = open(here_.c_str(), O_RDWR | O_CLOEXEC);
    setenv("QELM_TEST_PAUSE", (step + "=" + base).c_str(), 1);
  }
  ~PausedStep() {
    // Every later pause of a test that ended early is let go too.
    LetTheWorkEnd();
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) close(reader_);
    unsetenv("QELM_TEST_PAUSE");
  }
  PausedStep(const PausedStep&) = delete;
  PausedStep& operator=(const PausedStep&) = delete;

  bool Ready() const { return reader_ >= 0; }
  // Bounds the waits from here on.
  void WaitAtMost(std::chrono::milliseconds bound) { bound_ = bound; }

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

  // Waits until the work stands at the point (true) or has ended (false);
  // false with the test failed when neither comes within the bound.
  bool Reached() {
    released_ = false;
    if (ended_ || reader_ < 0) return false;
    char byte = 0;
    if (!NextByte(byte)) {
      ADD_FAILURE() << "the work neither reached the pause point \"" << step_ << "\" nor ended within "
                    << bound_.count() << " ms";
      return false;
    }
    ended_ = byte == 'e';
    reached_ = byte == 'p';
    return reached_;
  }

  // Lets the work go on from the point (nothing when it does not stand there).
  void Release() {
    if (!reached_ || released_) return;
    const int writer = open(go_.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) close(writer);
    released_ = true;
  }

  // Waits for the work to end, letting go every later pause it reaches.
  void Join() {
    LetTheWorkEnd();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One byte from the work within the bound; false when none came.
  bool NextByte(char& byte) {
    pollfd ready{reader_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int polled = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (polled > 0) return read(reader_, &byte, 1) == 1;
      if (polled == 0 || errno != EINTR) return false;
    }
  }

  // Releases the work from where it stands and from every later pause until
  // it ends; ends the test program when it does not end within the bound.
  void LetTheWorkEnd() {
    if (!thread_.joinable()) return;
    Release();
    while (!ended_ && reader_ >= 0) {
      char byte = 0;
      if (!NextByte(byte)) {
        const std::string told = "the work paused at \"" + step_ + "\" did not end within " +
                                 std::to_string(bound_.count()) +
                                 " ms: the test program ends here, as its thread can be neither joined nor left";
        ADD_FAILURE() << told;
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", told.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      ended_ = byte == 'e';
      reached_ = byte == 'p';
      released_ = false;
      Release();
    }
  }

  std::string step_;
  std::string here_;
  std::string go_;
  std::chrono::milliseconds bound_;
  int reader_ = -1;
  bool reached_ = false;
  bool ended_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace testsupport
