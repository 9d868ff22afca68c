/*
 * Gives a test a private machine by pointing three environment variables at a fresh temporary
 * folder, and puts back their earlier values when it goes away. The constructor saves each
 * variable before setting it. The destructor restores the same list, then deletes the folder.
 * MachineForTheRun builds one TempRoot for the whole run unless a root is already set.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// The variables a TempRoot takes over; the constructor saves exactly these, and the destructor
// restores them.
constexpr const char* kVariables[] = {"QELM_ROOT", "XDG_CONFIG_HOME", "TMPDIR"};

}  // namespace

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qelmtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's path; the folder is made
  // under TMPDIR as it stands at this moment.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  for (const char* name : kVariables) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
  }
  setenv("QELM_ROOT", path_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
  // Only tmp is created here, since TMPDIR is pointed at it; config is left to whatever writes
  // below it.
  std::filesystem::create_directories(path_ / "tmp");
  setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
}

TempRoot::~TempRoot() {
  for (const Saved& s : saved_) {
    if (s.had)
      setenv(s.name.c_str(), s.value.c_str(), 1);
    else
      unsetenv(s.name.c_str());
  }
  std::error_code ignored;
  // Owner permissions are added back on the root folder itself so that remove_all can open it;
  // errors in both steps are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempRoot::Dir(const std::string& name) const {
  std::filesystem::path dir = path_ / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path TempRoot::WriteFile(const std::string& relative, const std::string& content) const {
  std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

std::vector<std::string> TempRoot::Environment() const {
  return {"QELM_ROOT=" + path_.string(), "XDG_CONFIG_HOME=" + (path_ / "config").string(),
          "TMPDIR=" + (path_ / "tmp").string()};
}

std::unique_ptr<TempRoot> MachineForTheRun() {
  // A non-empty QELM_ROOT means a parent test already handed this process its root.
  if (const char* root = std::getenv("QELM_ROOT"); root != nullptr && *root != '\0') return nullptr;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
  auto machine = std::make_unique<TempRoot>();
  // The new root pointed TMPDIR at its own tmp folder. Putting TMPDIR back means later TempRoots
  // are made in the system's temporary folder, not inside this one.
  if (tmpdir != nullptr)
    setenv("TMPDIR", savedTmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  return machine;
}

std::string ReadFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path BuildDir() {
  if (const char* dir = std::getenv("QELM_BUILD_DIR")) return dir;
  // When QELM_BUILD_DIR is not in the environment, the path fixed when the tests were built.
  return QELM_BUILD_DIR;
}

}  // namespace testsupport
