// The companions that carry a process's share modes and claims to our other
// processes: one description of each for all of a process's handles and
// claims on its file, each announcing exactly while it lasts, and the
// companion folder kept open yet followed by its name.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempRoot;
using Child = testsupport::ChildProcess;

using platformtest::W;

using platformtest::kShareAll;

using Handle = platform::FileHandle;

HANDLE OpenShared(const fs::path& file, DWORD access, DWORD share) {
  return CreateFileW(W(file).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string Holder() { return (testsupport::BuildDir() / "bin" / "file_share_holder").string(); }

// What another process of ours gets: an open for writing that shares
// everything, or a claim (0, or the refusal's code).
DWORD OtherProcessWrites(const fs::path& file) {
  char access[16];
  std::snprintf(access, sizeof access, "%x", GENERIC_WRITE);
  Child other({Holder(), file.string(), access, std::to_string(kShareAll), std::to_string(OPEN_EXISTING)});
  return static_cast<DWORD>(std::stoul(other.ReadLine()));
}
DWORD OtherProcessClaims(const fs::path& file) {
  Child other({Holder(), file.string(), "claim"});
  return static_cast<DWORD>(std::stoul(other.ReadLine()));
}
// The same, from a process that keeps what it got until it goes.
DWORD KeptAnswer(Child& holder) {
  const std::string line = holder.ReadLine();
  return line.empty() ? 0xFFFFFFFFu : static_cast<DWORD>(std::stoul(line));
}

// The descriptors of this process open on a file of the folder.
int DescriptorsInto(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.parent_path() == folder) ++count;
  }
  return count;
}

// A claim and a handle of one process on one file: each announces to our
// other processes for exactly as long as it lasts, whichever goes first,
// through the one description of the companion they share, which goes with
// the last of them.
TEST(ShareCompanions, AClaimAndAHandleOfOneProcessEachAnnounceForExactlyAsLongAsItLasts) {
  TempRoot root;
  const fs::path file = root.WriteFile("in.bin", "x");
  const fs::path companions = root.path() / "share-locks";

  auto claim = std::make_unique<Handle>(platform::ClaimFile(W(file).c_str()));
  ASSERT_TRUE(claim->valid()) << GetLastError();
  Handle reader(OpenShared(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
  ASSERT_TRUE(reader.valid()) << GetLastError();
  EXPECT_EQ(DescriptorsInto(companions), 1) << "one description for the claim and the handle";
  EXPECT_EQ(OtherProcessClaims(file), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(OtherProcessWrites(file), ERROR_SHARING_VIOLATION);

  // The handle goes first: its share mode goes with it, the claim stays.
  reader.Close();
  EXPECT_EQ(OtherProcessWrites(file), 0u);
  EXPECT_EQ(OtherProcessClaims(file), ERROR_LOCK_VIOLATION);

  // The claim goes first: it goes with it, the share mode stays.
  Handle again(OpenShared(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
  ASSERT_TRUE(again.valid()) << GetLastError();
  claim.reset();
  EXPECT_EQ(OtherProcessClaims(file), 0u);
  EXPECT_EQ(OtherProcessWrites(file), ERROR_SHARING_VIOLATION);
  Handle reclaimed(platform::ClaimFile(W(file).c_str()));
  EXPECT_TRUE(reclaimed.valid()) << "this process claims the file again: " << GetLastError();
  reclaimed.Close();

  again.Close();
  EXPECT_EQ(DescriptorsInto(companions), 0);
  EXPECT_TRUE(fs::is_empty(companions)) << "the companion goes with its last user";
}

// A move asks about our other processes' handles through the companion
// this process's claim keeps open, which never shows the process's own locks:
// another's handle that does not share deletion still stops it.
TEST(ShareCompanions, AnotherProcessesHandleStopsTheMoveOfAFileThisProcessClaims) {
  TempRoot root;
  const fs::path file = root.WriteFile("in.bin", "x");
  Handle claim(platform::ClaimFile(W(file).c_str()));
  ASSERT_TRUE(claim.valid()) << GetLastError();
  const fs::path moved = root.path() / "moved.bin";
  {
    char access[16];
    std::snprintf(access, sizeof access, "%x", GENERIC_READ);
    Child reader({Holder(), file.string(), access, std::to_string(FILE_SHARE_READ), std::to_string(OPEN_EXISTING)});
    ASSERT_EQ(reader.ReadLine(), "0");
    EXPECT_FALSE(MoveFileW(W(file).c_str(), W(moved).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_TRUE(MoveFileW(W(file).c_str(), W(moved).c_str())) << GetLastError();
}

// Two files with one index number on two file systems (two fresh tmpfs
// mounts number their first files alike) are two files to our processes: a
// claim and a handle on one make the other look held to none of them, and
// when they go they leave the other's companion, and the holds on it, as
// they were.
TEST(ShareCompanions, FilesWithOneIndexNumberOnTwoFileSystemsAreHeldApart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  constexpr const char* kNumberedApart = "the two mounts numbered their files apart";
  TempRoot root;
  const fs::path one = root.Dir("one"), two = root.Dir("two");
  const std::string answer = testsupport::InPrivateMountNamespace([&]() -> std::string {
    for (const fs::path& folder : {one, two})
      if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
        return "cannot mount a tmpfs on " + folder.string() + ": " + std::strerror(errno);
    const fs::path a = one / "in.bin", b = two / "in.bin";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    struct stat onA {}, onB {};
    if (stat(a.c_str(), &onA) != 0 || stat(b.c_str(), &onB) != 0) return "the files were not made";
    if (onA.st_dev == onB.st_dev || onA.st_ino != onB.st_ino) return kNumberedApart;

    std::string wrong;
    const auto expect = [&wrong](DWORD got, DWORD due, const char* what) {
      if (got != due) wrong += std::string(what) + ": " + std::to_string(got) + " for " + std::to_string(due) + "; ";
    };
    auto claim = std::make_unique<Handle>(platform::ClaimFile(W(a).c_str()));
    Handle reader(OpenShared(a, GENERIC_READ, FILE_SHARE_READ));
    if (!claim->valid() || !reader.valid()) return "this process's claim and handle on the first file failed";
    expect(OtherProcessClaims(b), 0, "another's claim of the other file");
    expect(OtherProcessWrites(b), 0, "another's write to the other file");

    // Others hold the other file; this process lets its file go.
    Child claimant({Holder(), b.string(), "claim"});
    char access[16];
    std::snprintf(access, sizeof access, "%x", GENERIC_READ);
    Child opener({Holder(), b.string(), access, std::to_string(FILE_SHARE_READ), std::to_string(OPEN_EXISTING)});
    expect(KeptAnswer(claimant), 0, "a kept claim of the other file");
    expect(KeptAnswer(opener), 0, "a kept handle on the other file");
    claim.reset();
    reader.Close();
    expect(OtherProcessClaims(b), ERROR_LOCK_VIOLATION, "a claim of the other file, still claimed");
    expect(OtherProcessWrites(b), ERROR_SHARING_VIOLATION, "a write to the other file, still open");
    expect(OtherProcessClaims(a), 0, "a claim of the file let go");
    expect(OtherProcessWrites(a), 0, "a write to the file let go");
    return wrong;
  });
  if (answer == testsupport::kNoMountNamespace) GTEST_SKIP() << "this machine gives no mount namespace of our own";
  if (answer == kNumberedApart) GTEST_SKIP() << "this kernel numbers tmpfs files across mounts: no two files share one";
  EXPECT_EQ(answer, "");
}

// The companion folder is opened once and its descriptor kept; what is
// found under its name later decides where the next companion goes: a
// fresh folder of root's own is used from then on (as our other processes
// use it), and one that is no longer closed to others, or no folder, gets
// none.
TEST(ShareCompanions, TheKeptFolderIsLeftWhenItsNameNoLongerLeadsToAClosedFolderOfOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  struct Case {
    const char* name;
    void (*change)(const fs::path& folder, const fs::path& elsewhere);
    bool announced;  // a share mode of this process is seen by another
  };
  const Case cases[] = {
      {"replaced by a new folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(folder, elsewhere);
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
       },
       true},
      {"opened to everyone",
       [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms(0755)); }, false},
      {"given to another user",
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }, false},
      {"replaced by a link to a folder of ours",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const fs::path companions = root.path() / "share-locks";
    const fs::path elsewhere = root.path() / "elsewhere";
    const fs::path first = root.WriteFile("first.bin", "1");
    const fs::path second = root.WriteFile("second.bin", "2");
    Handle(OpenShared(first, GENERIC_READ, kShareAll)).Close();  // the folder is made and kept
    ASSERT_TRUE(fs::is_directory(companions));
    c.change(companions, elsewhere);

    Handle reader(OpenShared(second, GENERIC_READ, FILE_SHARE_READ));
    ASSERT_TRUE(reader.valid()) << GetLastError();
    EXPECT_EQ(OtherProcessWrites(second), c.announced ? ERROR_SHARING_VIOLATION : 0u);
    if (!c.announced) {
      EXPECT_TRUE(fs::is_empty(companions)) << "no companion where others may reach it";
      EXPECT_EQ(DescriptorsInto(companions), 0);
    }
    if (fs::is_directory(elsewhere) && !fs::is_symlink(companions)) {
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "no companion in the folder that was left";
    }
    reader.Close();
  }
}

}  // namespace
