// The record of changes and syncs (platform/disk_calls.h) and the power cut
// played from it (tests/support/power_cut.h): what no sync covered is
// forgotten, what one covered stays, a cut ends the process before the
// chosen change, and a sync fails on demand.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "tests/platform/platform_test_helpers.h"
#include "tests/support/crash_child.h"
#include "tests/support/power_cut.h"
#include "tests/support/shm_folder.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ForgetUnsynced;
using testsupport::ReadFileBytes;

using platformtest::W;

// Sets a variable for the scope, and takes it away again.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

class PowerCutTest : public ::testing::Test {
 protected:
  fs::path Log() const { return root_.path() / "power.log"; }
  fs::path Data() const { return root_.Dir("data"); }

  // Writes a whole new file through the layer; optionally syncs its data.
  void Write(const fs::path& file, const std::string& bytes, bool syncData) {
    HANDLE h = CreateFileW(W(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    if (syncData) {
      ASSERT_TRUE(FlushFileBuffers(h));
    }
    CloseHandle(h);
  }

  void Append(const fs::path& file, const std::string& bytes, bool syncData) {
    HANDLE h = CreateFileW(W(file).c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    if (syncData) {
      ASSERT_TRUE(FlushFileBuffers(h));
    }
    CloseHandle(h);
  }

  // Plays the cut on the data folder (and more roots); no problem allowed.
  void Forget(std::vector<std::string> more = {}) {
    more.push_back(Data().string());
    const testsupport::ForgetResult result = ForgetUnsynced(Log().string(), more);
    for (const std::string& problem : result.problems) ADD_FAILURE() << problem;
  }

  testsupport::TempRoot root_;
};

TEST_F(PowerCutTest, ANewFileKeepsItsNameAndBytesOnlyAsFarAsSyncsCoverThem) {
  struct Case {
    const char* name;
    bool syncData;
    bool syncFolder;
    bool syncFileSystem;
    bool named;
    const char* bytes;  // when named
  };
  const Case cases[] = {
      {"nothing synced", false, false, false, false, ""},
      {"data alone", true, false, false, false, ""},
      {"folder alone", false, true, false, true, ""},
      {"data and folder", true, true, false, true, "payload"},
      {"the file system", false, false, true, true, "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log());
    const fs::path file = Data() / (std::string(c.name) + ".bin");
    {
      ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
      Write(file, "payload", c.syncData);
      if (c.syncFolder) {
        ASSERT_TRUE(platform::FlushFolder(W(Data()).c_str()));
      }
      if (c.syncFileSystem) {
        ASSERT_TRUE(platform::FlushFileSystemOf(W(Data()).c_str()));
      }
    }
    Forget();
    EXPECT_EQ(fs::exists(file), c.named);
    if (c.named) {
      EXPECT_EQ(ReadFileBytes(file), c.bytes);
    }
  }
}

TEST_F(PowerCutTest, AnAppendIsCutBackToTheLastSyncedEnd) {
  const fs::path journal = root_.WriteFile("data/journal.log", "first\n");
  ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
  Append(journal, "second\n", true);
  Append(journal, "third\n", false);
  Forget();
  EXPECT_EQ(ReadFileBytes(journal), "first\nsecond\n");
}

TEST_F(PowerCutTest, RenamesAndDeletionsWithoutAFolderSyncAreUndoneWithTheSameFiles) {
  const fs::path in = root_.WriteFile("data/in/a.txt", "input");
  const fs::path gone = root_.WriteFile("data/in/b.txt", "deleted");
  const fs::path old = root_.WriteFile("data/out/a.txt", "replaced");
  const fs::path kept = root_.WriteFile("data/in/c.txt", "moved for good");
  platform::FileIdentity goneBefore{}, oldBefore{}, inBefore{};
  ASSERT_TRUE(platform::GetFileIdentityAt(W(gone).c_str(), &goneBefore));
  ASSERT_TRUE(platform::GetFileIdentityAt(W(old).c_str(), &oldBefore));
  ASSERT_TRUE(platform::GetFileIdentityAt(W(in).c_str(), &inBefore));
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    ASSERT_TRUE(MoveFileExW(W(kept).c_str(), W(Data() / "out" / "c.txt").c_str(), 0));
    ASSERT_TRUE(platform::FlushFolder(W(Data() / "out").c_str()));
    ASSERT_TRUE(MoveFileExW(W(in).c_str(), W(old).c_str(), MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(DeleteFileW(W(gone).c_str()));
    // The input folder is synced, but not the output folder that holds the
    // rename's new name.
    ASSERT_TRUE(platform::FlushFolder(W(Data() / "in").c_str()));
  }
  Forget();
  platform::FileIdentity now{};
  ASSERT_TRUE(platform::GetFileIdentityAt(W(in).c_str(), &now));
  EXPECT_TRUE(now.SameFile(inBefore));
  ASSERT_TRUE(platform::GetFileIdentityAt(W(old).c_str(), &now));
  EXPECT_TRUE(now.SameFile(oldBefore));
  EXPECT_EQ(ReadFileBytes(old), "replaced");
  // The deletion's folder was synced after it: it stays.
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(ReadFileBytes(Data() / "out" / "c.txt"), "moved for good");
}

TEST_F(PowerCutTest, AnUnsyncedDeletionBringsTheVeryFileBack) {
  const fs::path file = root_.WriteFile("data/x.txt", "still here");
  platform::FileIdentity before{}, after{};
  ASSERT_TRUE(platform::GetFileIdentityAt(W(file).c_str(), &before));
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    ASSERT_TRUE(DeleteFileW(W(file).c_str()));
  }
  Forget();
  ASSERT_TRUE(platform::GetFileIdentityAt(W(file).c_str(), &after));
  EXPECT_TRUE(after.SameFile(before));
  EXPECT_EQ(ReadFileBytes(file), "still here");
}

// A move to another file system is a copy and a deletion: the copy is on
// disk, data and name, before the source goes, so that a power loss after
// the move finds the file at least at its new place; the source's deletion
// lasts once its folder is synced.
TEST_F(PowerCutTest, AMoveToAnotherFileSystemPutsTheCopyOnDiskBeforeTheSourceGoes) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(Data())) GTEST_SKIP() << "no second file system (/dev/shm) here";
  const fs::path target = shm.path() / "moved.txt";
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "source folder synced" : "source folder not synced");
    fs::remove(Log());
    fs::remove(target);
    const fs::path source = root_.WriteFile("data/moving.txt", "across");
    {
      ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
      ScopedVariable keep("QELM_TEST_POWER_KEEP", shm.path().string());
      ASSERT_TRUE(MoveFileExW(W(source).c_str(), W(target).c_str(), MOVEFILE_COPY_ALLOWED));
      if (synced) {
        ASSERT_TRUE(platform::FlushFolder(W(Data()).c_str()));
      }
    }
    Forget({shm.path().string()});
    EXPECT_EQ(fs::exists(source), !synced);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(ReadFileBytes(target), "across");
  }
}

TEST_F(PowerCutTest, AFolderMadeWithoutItsParentSyncedIsGone) {
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    ASSERT_TRUE(CreateDirectoryW(W(Data() / "kept").c_str(), nullptr));
    ASSERT_TRUE(platform::FlushFolder(W(Data()).c_str()));
    ASSERT_TRUE(CreateDirectoryW(W(Data() / "lost").c_str(), nullptr));
  }
  Forget();
  EXPECT_TRUE(fs::is_directory(Data() / "kept"));
  EXPECT_FALSE(fs::exists(Data() / "lost"));
}

// A stream's writes pass the record by; a sync of the file system still
// keeps what they wrote, and only that.
TEST_F(PowerCutTest, ASyncOfTheFileSystemKeepsWhatAStreamWrote) {
  const fs::path file = Data() / "stream.bin";
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    std::FILE* stream = platform::CreateNewFileStream(file.c_str());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite("synced", 1, 6, stream), 6u);
    ASSERT_EQ(std::fflush(stream), 0);
    ASSERT_TRUE(platform::FlushFileSystemOf(W(Data()).c_str()));
    ASSERT_EQ(std::fwrite(" and lost", 1, 9, stream), 9u);
    std::fclose(stream);
  }
  Forget();
  EXPECT_EQ(ReadFileBytes(file), "synced");
}

// The other end of what a journaling file system keeps: every name change,
// without the bytes written before it.
TEST_F(PowerCutTest, WithEveryNameKeptOnlyTheUnsyncedBytesAreLost) {
  const fs::path gone = root_.WriteFile("data/gone.txt", "deleted");
  const fs::path part = Data() / "out.part";
  const fs::path published = Data() / "out.txt";
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    Write(part, "never synced", false);
    ASSERT_TRUE(MoveFileExW(W(part).c_str(), W(published).c_str(), 0));
    ASSERT_TRUE(DeleteFileW(W(gone).c_str()));
  }
  const testsupport::ForgetResult result =
      ForgetUnsynced(Log().string(), {Data().string()}, testsupport::NameChanges::kAllKept);
  EXPECT_TRUE(result.problems.empty());
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE(fs::exists(published));
  EXPECT_EQ(ReadFileBytes(published), "");
}

// The cut ends the process before the chosen line's change: the lines
// before it are all there, the change itself never happened.
TEST_F(PowerCutTest, TheCutEndsTheProcessJustBeforeTheChosenChange) {
  const fs::path file = Data() / "cut.bin";
  const int signal = testsupport::RunInChild(
      [&] {
        setenv("QELM_TEST_POWER_LOG", Log().c_str(), 1);
        setenv("QELM_TEST_POWER_CUT", "3", 1);
      },
      [&] {
        // Line 1 names the file, line 2 writes it, line 3 would sync it.
        HANDLE h = CreateFileW(W(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, "abc", 3, &written, nullptr);
        FlushFileBuffers(h);
      });
  EXPECT_EQ(signal, SIGKILL);
  EXPECT_EQ(testsupport::PowerLogLines(Log().string()), 2);
  EXPECT_EQ(ReadFileBytes(file), "abc");
  Forget();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PowerCutTest, ASyncFailsWithEioOnDemand) {
  struct Case {
    const char* wanted;
    std::vector<bool> fileSyncs;  // each of three data syncs passes
    bool folderSync;
    bool fileSystemSync;
  };
  const Case cases[] = {
      {"file", {false, false, false}, true, true},
      {"file:2", {true, false, true}, true, true},
      {"folder", {true, true, true}, false, true},
      {"syncfs", {true, true, true}, true, false},
      {"any:4", {true, true, true}, false, true},
  };
  const fs::path file = root_.WriteFile("data/synced.bin", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    fs::remove(Log());
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    ScopedVariable eio("QELM_TEST_POWER_EIO", c.wanted);
    for (std::size_t i = 0; i < c.fileSyncs.size(); ++i) {
      SetLastError(0);
      EXPECT_EQ(platform::FlushFileData(W(file).c_str()) != FALSE, c.fileSyncs[i]) << "sync " << i + 1;
      if (!c.fileSyncs[i]) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
      }
    }
    EXPECT_EQ(platform::FlushFolder(W(Data()).c_str()) != FALSE, c.folderSync);
    EXPECT_EQ(platform::FlushFileSystemOf(W(Data()).c_str()) != FALSE, c.fileSystemSync);
  }
}

// A failed sync covers nothing: what it was to make lasting is forgotten.
TEST_F(PowerCutTest, AFailedSyncCoversNothing) {
  const fs::path file = Data() / "unlucky.bin";
  {
    ScopedVariable log("QELM_TEST_POWER_LOG", Log().string());
    ScopedVariable eio("QELM_TEST_POWER_EIO", "folder");
    Write(file, "bytes", true);
    EXPECT_FALSE(platform::FlushFolder(W(Data()).c_str()));
  }
  Forget();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
