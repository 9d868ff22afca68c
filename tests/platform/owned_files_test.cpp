// A file the program keeps for itself, written whole: what is already under
// its name decides whether it is replaced, nothing is ever written through
// a link, and nothing of the writing is left behind.

#include "platform/owned_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

using platformtest::kNobody;

// Each case empties the folder, rewrites root's secret, plants something under list.crl and then
// writes. On success the file must hold the new bytes with one name and read-only bits for others.
// On failure the planted link or file stays as it was. Either way exactly one name is left in the
// folder.
TEST(OwnedFiles, WhatIsUnderTheNameDecidesWhetherItIsReplaced) {
  // Root is needed to hand a planted file to kNobody with chown.
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  testsupport::TempRoot root;
  const fs::path folder = root.Dir("local");
  const fs::path secret = root.Dir("private") / "secret";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;  // what is under the name before
    // Whether the program's own file may be replaced. Another user's file, a second name of root's
    // file and any link are refused whatever this is.
    bool replaceOwn;
    DWORD code;
  };
  // Made by the running root, so the file counts as the program's own.
  const auto ownFile = [](const fs::path& name) { std::ofstream(name) << "old"; };
  const Case cases[] = {
      {"a free name", [](const fs::path&) {}, false, ERROR_SUCCESS},
      {"a free name, replacing", [](const fs::path&) {}, true, ERROR_SUCCESS},
      {"its own file", ownFile, true, ERROR_SUCCESS},
      {"its own file, not replacing", ownFile, false, ERROR_ALREADY_EXISTS},
      {"another user's file", [&](const fs::path& name) {
         ownFile(name);
         ASSERT_EQ(chown(name.c_str(), kNobody, kNobody), 0);
       }, true, ERROR_ALREADY_EXISTS},
      {"a second name of root's file", [&](const fs::path& name) { fs::create_hard_link(secret, name); }, true,
       ERROR_ALREADY_EXISTS},
      {"a link to root's file", [&](const fs::path& name) { fs::create_symlink(secret, name); }, true,
       ERROR_ALREADY_EXISTS},
      {"a link, not replacing", [&](const fs::path& name) { fs::create_symlink(secret, name); }, false,
       ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first lets the final count of one name belong to this case alone.
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    { std::ofstream(secret) << "root's"; }
    const fs::path name = folder / "list.crl";
    c.plant(name);
    const bool linked = fs::is_symlink(name);
    // Only a plain file is read beforehand; a link's target is never read, and a free name gives
    // an empty string.
    const std::string before = fs::exists(fs::symlink_status(name)) && !linked ? testsupport::ReadFileBytes(name) : "";
    EXPECT_EQ(platform::WriteOwnedFile(folder.string(), "list.crl", "new list", 8, c.replaceOwn), c.code);
    // The hard link and the symlink both reach the secret, so it must be unchanged even when the
    // write was refused.
    EXPECT_EQ(testsupport::ReadFileBytes(secret), "root's");
    if (c.code == ERROR_SUCCESS) {
      EXPECT_EQ(testsupport::ReadFileBytes(name), "new list");
      struct stat st {};
      ASSERT_EQ(lstat(name.c_str(), &st), 0);
      // One link shows the new file is no second name of another file.
      EXPECT_EQ(st.st_nlink, 1u);
      // The mask drops the owner bits, so 0644 & 07077 gives 0044: group and others read only,
      // with no set-id or sticky bit.
      EXPECT_EQ(st.st_mode & 07077, 0044u) << "readable by all, written by its owner alone";
    } else if (linked) {
      EXPECT_TRUE(fs::is_symlink(name));
    } else {
      EXPECT_EQ(testsupport::ReadFileBytes(name), before);
    }
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++names;
    EXPECT_EQ(names, 1u) << "nothing of the writing is left behind";
  }
}

TEST(OwnedFiles, ANameThatIsNoBareNameOrAMissingFolderWritesNothing) {
  testsupport::TempRoot root;
  const fs::path folder = root.Dir("local");
  // The empty name, the dot names, a parent step and a slash are each refused before anything is
  // written.
  for (const char* name : {"", ".", "..", "../escaped", "sub/name"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::WriteOwnedFile(folder.string(), name, "x", 1, true), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(platform::WriteOwnedFile((root.path() / "missing").string(), "list.crl", "x", 1, true),
            ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(fs::is_empty(folder));
  // The "../escaped" case made nothing beside the folder.
  EXPECT_FALSE(fs::exists(root.path() / "escaped"));
}

// A held folder swapped for a link (or renamed away) after it was opened:
// its files go into the folder that was opened, never where the name
// reaches now; one that could not be opened writes nothing, anywhere.
TEST(OwnedFiles, AHeldFolderIsWrittenAsOpenedWhateverItsNameReachesLater) {
  testsupport::TempRoot root;
  const fs::path parent = root.Dir("parent");
  const fs::path folder = parent / "local";
  fs::create_directory(folder);
  // The folder is opened once here, and Error() reports that opening.
  const platform::OwnedFolder held(folder.string());
  ASSERT_EQ(held.Error(), ERROR_SUCCESS);
  const fs::path opened = parent / "opened";
  const fs::path elsewhere = root.Dir("root-only");
  fs::rename(folder, opened);
  // The name now reaches a different folder, but writes must still go to the one that was opened.
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(held.Write("signer-00.cer", "cert", 4, false), ERROR_SUCCESS);
  EXPECT_EQ(testsupport::ReadFileBytes(opened / "signer-00.cer"), "cert");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  const platform::OwnedFolder missing((root.path() / "missing").string());
  EXPECT_EQ(missing.Error(), ERROR_PATH_NOT_FOUND);
  // A folder that failed to open gives back the same error on every Write.
  EXPECT_EQ(missing.Write("signer-00.cer", "cert", 4, false), ERROR_PATH_NOT_FOUND);
  // A default-made OwnedFolder has no folder open and answers ERROR_INVALID_HANDLE.
  EXPECT_EQ(platform::OwnedFolder().Write("signer-00.cer", "cert", 4, false), ERROR_INVALID_HANDLE);
}

}  // namespace
