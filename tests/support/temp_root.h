#pragma once
// A private machine for one test: a fresh temporary folder that serves as
// QELM_ROOT (machine registry, event log, services, ProgramData), as
// XDG_CONFIG_HOME (user registry) and as TMPDIR. The previous environment is
// restored and the folder removed when the object goes away, so tests never
// touch the real store and can run in parallel (one test program per process).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A folder below the root, created on first use.
  std::filesystem::path Dir(const std::string& name) const;
  // Writes a file below the root (folders created) and returns its path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;
  // The environment assignments that hand this root to a child program.
  std::vector<std::string> Environment() const;

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::filesystem::path path_;
  std::vector<Saved> saved_;
};

// The private machine a test program's main gives its whole run, so that a
// test without a TempRoot of its own never reaches the machine's store (a
// text conversion reads the code page from it, and opening the store creates
// it). Nothing when the program was started with a root already: a child
// that a test starts from its own program works on that test's store. The
// temporary folder stays the system's, which other users reach.
std::unique_ptr<TempRoot> MachineForTheRun();

// Reads a whole file as bytes ("" when missing).
std::string ReadFileBytes(const std::filesystem::path& file);

// The build folder (bin/, lib/) of the programs under test.
std::filesystem::path BuildDir();

}  // namespace testsupport
