// The lock only its owner can hold: whatever was under the lock file's name
// before, the lock ends up on a file of the caller's alone, and another
// holder makes the wait end in ERROR_BUSY, not last for ever.

#include "platform/owner_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using platformtest::kNobody;

void Touch(const fs::path& file, const std::string& content) { std::ofstream(file) << content; }

struct stat StatOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What may lie under the lock file's name before the lock is taken.
struct Prepared {
  const char* what;
  std::function<void(const fs::path& lock, const fs::path& folder)> make;
};

TEST(OwnerLockTest, TheLockEndsOnAFileOfTheCallersAloneWhateverWasThere) {
  const Prepared cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file open to every user", [](const fs::path& lock, const fs::path&) {
         Touch(lock, "");
         fs::permissions(lock, fs::perms(0666));
       }},
      {"another user's file", [](const fs::path& lock, const fs::path&) {
         Touch(lock, "");
         fs::permissions(lock, fs::perms(0600));
         ASSERT_EQ(chown(lock.c_str(), kNobody, kNobody), 0);
       }},
      {"a second name of another file", [](const fs::path& lock, const fs::path& folder) {
         Touch(folder / "other", "");
         fs::permissions(folder / "other", fs::perms(0600));
         fs::create_hard_link(folder / "other", lock);
       }},
      {"a link", [](const fs::path& lock, const fs::path& folder) {
         Touch(folder / "target", "");
         fs::create_symlink(folder / "target", lock);
       }},
  };
  for (const Prepared& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempRoot root;
    const fs::path folder = root.Dir("locks");
    const fs::path lock = folder / "x.lock";
    c.make(lock, folder);
    const mode_t previous = umask(0);
    {
      platform::OwnerLock held(lock.string(), milliseconds(2000));
      umask(previous);
      ASSERT_TRUE(held.Held()) << held.Error();
      EXPECT_EQ(held.Error(), ERROR_SUCCESS);
      const struct stat st = StatOf(lock);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
    }
    umask(previous);
  }
}

// A user who opened the lock file while it was still open to them holds a
// lock on a file that no longer has the name: the owner's lock is had at once.
TEST(OwnerLockTest, AnotherUsersLockOnTheOldFileHoldsNobodyUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path lock = root.path() / "x.lock";
  Touch(lock, "");
  fs::permissions(lock, fs::perms(0644));
  testsupport::ChildProcess holder({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock", "-x",
                                    lock.string(), "sh", "-c", "echo locked; exec cat"});
  ASSERT_EQ(holder.ReadLine(), "locked");
  platform::OwnerLock held(lock.string(), milliseconds(10000));
  EXPECT_TRUE(held.Held()) << held.Error();
  EXPECT_EQ(StatOf(lock).st_mode & 07777, 0600u);
}

TEST(OwnerLockTest, ALockHeldElsewhereEndsTheWaitWithBusy) {
  testsupport::TempRoot root;
  const fs::path lock = root.path() / "x.lock";
  platform::OwnerLock first(lock.string(), milliseconds(1000));
  ASSERT_TRUE(first.Held());
  // flock locks belong to the open file: a second open in this process
  // contends as another process would.
  platform::OwnerLock second(lock.string(), milliseconds(50));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.Error(), ERROR_BUSY);
}

}  // namespace
