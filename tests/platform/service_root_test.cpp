// The one rule for what root's programs keep under the service root, and
// the folders made there: whose a folder is and who may write it decide
// whether it is used, and a folder made is made with its own mode whatever
// the process's mask.

#include "platform/service_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

using platformtest::kNobody;

using platformtest::ModeOf;

// Each case starts from no folder at the one path, builds it one way, and expects the code
// CheckNoOtherWriter gives for it; a missing folder passes.
TEST(ServiceRoot, AFolderAnotherUserOwnsOrMayWriteBreaksTheRule) {
  // Handing a folder or link to kNobody with chown needs root, so the whole table depends on this.
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  testsupport::TempRoot root;
  const fs::path folder = root.path() / "folder";
  // One link target serves every link case; "root's link to another user's folder" gives it away,
  // so the loop hands it back to root before each case.
  const fs::path target = root.Dir("target");
  struct Case {
    const char* what;
    std::function<void()> make;
    DWORD code;
  };
  const Case cases[] = {
      {"missing", [] {}, ERROR_SUCCESS},
      {"root's, written by root alone", [&] { fs::create_directory(folder); }, ERROR_SUCCESS},
      {"root's, open to the group's writing", [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0775));
       }, ERROR_ACCESS_DENIED},
      {"root's, open to every writer", [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0777));
       }, ERROR_ACCESS_DENIED},
      {"another user's", [&] {
         fs::create_directory(folder);
         ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
       }, ERROR_ACCESS_DENIED},
      {"root's link to root's folder", [&] { fs::create_directory_symlink(target, folder); }, ERROR_SUCCESS},
      {"root's link to another user's folder", [&] {
         fs::create_directory_symlink(target, folder);
         ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
       }, ERROR_ACCESS_DENIED},
      {"another user's link", [&] {
         fs::create_directory_symlink(target, folder);
         // lchown changes the owner of the link itself while the target stays root's, so the
         // link's own owner counts as well as the folder it leads to.
         ASSERT_EQ(lchown(folder.c_str(), kNobody, kNobody), 0);
       }, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove takes away a link without touching its target, and a missing path is no error.
    fs::remove(folder);
    ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
    c.make();
    EXPECT_EQ(platform::CheckNoOtherWriter(folder.string()), c.code);
  }
}

TEST(ServiceRoot, FoldersAreMadeWithTheirOwnModeAndNeverBelowOneThatBreaksTheRule) {
  testsupport::TempRoot root;
  const fs::path claims = root.path() / "ProgramData" / "TORVAK" / "qelmservice" / "Claims";
  // With a mask of 0, a folder made with the default 0777 would stay 0777, so the 0755 expected on
  // each parent shows each level is made with a mode of its own.
  const mode_t previous = umask(0);
  const DWORD made = platform::MakeServiceRootFolder(claims.string(), 0700);
  umask(previous);
  ASSERT_EQ(made, ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(claims), 0700u);
  // Walks up from Claims' parent to just below the temporary root, which here covers qelmservice,
  // TORVAK and ProgramData.
  for (fs::path level = claims.parent_path(); level != root.path(); level = level.parent_path())
    EXPECT_EQ(ModeOf(level), 0755u) << level;
  EXPECT_EQ(platform::MakeServiceRootFolder(claims.string(), 0700), ERROR_SUCCESS) << "there already";

  // Made by another user first: refused, and nothing is made below it.
  const fs::path services = root.Dir("services");
  ASSERT_EQ(chown(services.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(platform::MakeServiceRootFolder((services / "below").string(), 0755), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(services / "below"));
  std::string folder;
  // The out parameter names the first folder found breaking the rule, here services itself.
  EXPECT_EQ(platform::CheckServiceRootFolders(folder), ERROR_ACCESS_DENIED);
  EXPECT_EQ(folder, services.string());
  ASSERT_EQ(chown(services.c_str(), 0, 0), 0);
  EXPECT_EQ(platform::CheckServiceRootFolders(folder), ERROR_SUCCESS);

  // A name that is no folder.
  root.WriteFile("eventlog", "");
  // A regular file at the name is reported as ERROR_DIRECTORY, not as ERROR_ACCESS_DENIED, though
  // root owns it.
  EXPECT_EQ(platform::MakeServiceRootFolder((root.path() / "eventlog").string(), 0755), ERROR_DIRECTORY);
}

}  // namespace
