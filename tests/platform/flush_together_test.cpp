// What a step wrote, put on disk together (platform::FlushTogether): the
// data of each file and then each folder, nothing else of the file system,
// a file gone passed over, and a failure reported once every sync was tried.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cstring.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "tests/support/crash_child.h"
#include "tests/support/power_cut.h"
#include "tests/support/power_log.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

CString C(const fs::path& path) { return CString(platform::Utf8ToWide(path.string()).c_str()); }

// The record of disk changes and syncs for the scope (platform/disk_calls.h).
class RecordedSyncs {
 public:
  RecordedSyncs(const fs::path& log, const char* eio = nullptr) : log_(log) {
    fs::remove(log_);
    setenv("QELM_TEST_POWER_LOG", log_.c_str(), 1);
    if (eio != nullptr) setenv("QELM_TEST_POWER_EIO", eio, 1);
  }
  ~RecordedSyncs() {
    unsetenv("QELM_TEST_POWER_LOG");
    unsetenv("QELM_TEST_POWER_EIO");
  }
  RecordedSyncs(const RecordedSyncs&) = delete;
  RecordedSyncs& operator=(const RecordedSyncs&) = delete;

  // The files whose data the record's sync lines say were synced, in order,
  // as device:index.
  std::vector<std::string> SyncedFiles() const {
    std::ifstream in(log_);
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("S\t", 0) != 0) continue;
      const std::size_t end = line.find('\t', 2);
      files.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    }
    return files;
  }

  // The folders the record's sync lines say were synced, in order.
  std::vector<std::string> SyncedFolders() const {
    std::vector<std::string> folders;
    for (const testsupport::PowerLogLine& line : testsupport::ReadPowerLog(log_))
      if (line.kind == 'D' && !line.fields.empty()) folders.push_back(line.fields[0]);
    return folders;
  }

  // The kinds of the record's sync lines in order ("S", "D", "F", "E").
  std::string Kinds() const {
    std::ifstream in(log_);
    std::string kinds;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && std::string("SDFE").find(line[0]) != std::string::npos) kinds += line[0];
    return kinds;
  }

 private:
  fs::path log_;
};

class FlushTogetherTest : public ::testing::Test {
 protected:
  // count new files of a few bytes in each of folders new folders.
  void Make(int folders, int count) {
    for (int f = 0; f < folders; ++f) {
      const fs::path folder = root_.Dir("f" + std::to_string(f));
      folders_.push_back(C(folder));
      for (int i = 0; i < count; ++i) {
        const fs::path file = folder / ("x" + std::to_string(i));
        std::ofstream(file) << "bytes " << i;
        files_.push_back(C(file));
      }
    }
  }

  testsupport::TempRoot root_;
  std::vector<CString> files_;
  std::vector<CString> folders_;
};

TEST_F(FlushTogetherTest, EachFilesDataThenEachFolderAndNothingElse) {
  Make(2, 3);
  std::atomic<int> besides{0};
  const RecordedSyncs record(root_.path() / "power.log");
  ASSERT_TRUE(platform::FlushTogether(files_, folders_, [&] {
    ++besides;
    return DWORD{0};
  }));
  EXPECT_EQ(record.Kinds(), "SSSSSSDD");
  EXPECT_EQ(besides, 1);
}

TEST_F(FlushTogetherTest, AFileOrFolderGoneHoldsNothingToSync) {
  Make(1, 2);
  files_.push_back(C(root_.path() / "f0" / "never made"));
  folders_.push_back(C(root_.path() / "no folder"));
  const RecordedSyncs record(root_.path() / "power.log");
  ASSERT_TRUE(platform::FlushTogether(files_, folders_));
  EXPECT_EQ(record.Kinds(), "SSD");
}

TEST_F(FlushTogetherTest, AFailureIsReportedOnceEverySyncWasTried) {
  struct Case {
    const char* name;
    const char* eio;
    const char* kinds;
  };
  const Case cases[] = {
      {"a file's", "file:2", "SESSDD"},
      {"a folder's", "folder:1", "SSSSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.clear();
    folders_.clear();
    Make(1, 4);
    folders_.push_back(C(root_.Dir("g")));
    const RecordedSyncs record(root_.path() / (std::string(c.eio) + ".log"), c.eio);
    EXPECT_FALSE(platform::FlushTogether(files_, folders_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(record.Kinds(), c.kinds);
    fs::remove_all(root_.path() / "f0");
  }
}

// The folders that inputs left are synced last, once every other folder
// is: a move made as a link in its new folder and an unlink in its old one
// never has the unlink on disk alone. After a failed sync they are not
// synced at all.
TEST_F(FlushTogetherTest, FoldersInputsLeftAreSyncedOnlyAfterAllTheOthers) {
  Make(3, 1);
  const std::vector<CString> named{folders_[1], folders_[2]}, left{folders_[0]};
  std::vector<std::string> objects;
  for (const char* folder : {"f1", "f2", "f0"}) objects.push_back(testsupport::LogObjectOf(root_.path() / folder));
  {
    const RecordedSyncs record(root_.path() / "order.log");
    ASSERT_TRUE(platform::FlushTogether(files_, named, nullptr, left));
    EXPECT_EQ(record.Kinds(), "SSSDDD");
    EXPECT_EQ(record.SyncedFolders(), objects);
  }
  const RecordedSyncs record(root_.path() / "failed.log", "folder:1");
  EXPECT_FALSE(platform::FlushTogether(files_, named, nullptr, left));
  EXPECT_EQ(record.Kinds(), "SSSED");
  EXPECT_EQ(record.SyncedFolders(), std::vector<std::string>{objects[1]});
}

// Files given a piece at a time are synced with the others, each once,
// before any folder; pieces are asked for until none are left (an empty
// piece included), and a failed sync in a piece is reported once every
// sync was tried.
TEST_F(FlushTogetherTest, FilesGivenInPiecesAreSyncedWithTheOthersBeforeTheFolders) {
  struct Case {
    const char* name;
    const char* eio;
    const char* kinds;
  };
  const Case cases[] = {
      {"all synced", nullptr, "SSSSSSSDD"},
      {"a piece's file failing", "file:5", "SSSSESSDD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "f0");
    fs::remove_all(root_.path() / "f1");
    files_.clear();
    folders_.clear();
    Make(2, 3);
    files_.push_back(C(root_.path() / "f1" / "x9"));
    std::ofstream(root_.path() / "f1" / "x9") << "more";
    // Two files given whole, then pieces of two, one and none.
    const std::vector<CString> given(files_.begin(), files_.begin() + 2);
    const std::vector<std::vector<CString>> pieces{{files_[2], files_[3]}, {files_[4]}, {}, {files_[5], files_[6]}};
    std::size_t asked = 0;
    const platform::PathPieces more = [&](std::vector<CString>& piece) {
      EXPECT_TRUE(piece.empty());
      piece = pieces.at(asked++);
      return asked < pieces.size();
    };
    std::vector<std::string> objects;
    for (const CString& file : files_) objects.push_back(testsupport::LogObjectOf(platform::WideToUtf8(file.str())));
    const RecordedSyncs record(root_.path() / (std::string(c.name) + ".log"), c.eio);
    EXPECT_EQ(platform::FlushTogether(given, folders_, nullptr, {}, more), c.eio == nullptr);
    EXPECT_EQ(asked, pieces.size());
    EXPECT_EQ(record.Kinds(), c.kinds);
    if (c.eio == nullptr) {
      EXPECT_EQ(record.SyncedFiles(), objects);
    }
  }
}

// Without a record the syncs go side by side, at most a thousand or so
// descriptors at a time: every one is still made, and what beside returns
// counts.
TEST_F(FlushTogetherTest, ManyFilesSideBySide) {
  Make(3, 800);
  std::atomic<int> besides{0};
  EXPECT_TRUE(platform::FlushTogether(files_, folders_, [&] {
    ++besides;
    return DWORD{0};
  }));
  EXPECT_EQ(besides, 1);
  EXPECT_FALSE(platform::FlushTogether(files_, folders_, [] { return DWORD{ERROR_DISK_FULL}; }));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  // A name that is no file or folder to sync (a pipe) fails, the rest are
  // still synced.
  const fs::path pipe = root_.path() / "f1" / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  files_.push_back(C(pipe));
  EXPECT_FALSE(platform::FlushTogether(files_, folders_));
  EXPECT_NE(GetLastError(), 0u);
}

// With few descriptors left the syncs go in groups that fit what is free
// (counted then): every file is synced, none refused for want of a
// descriptor.
TEST_F(FlushTogetherTest, FewDescriptorsLeftStillSyncEveryFile) {
  Make(1, 200);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 512;  // a quarter of it, 128, is more than is left below
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
  for (int i = 0; i < 40 && !held.empty(); ++i) {
    close(held.back());
    held.pop_back();
  }
  const bool synced = platform::FlushTogether(files_, folders_);
  const DWORD error = GetLastError();
  for (const int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(synced) << error;
}

// The threads the syncs go side by side on are shared by every caller and
// kept between calls: callers at once each get their own result (one of
// them meets a pipe, which cannot be synced), and a record made after them
// still finds its syncs in order, none of them left to those threads.
TEST_F(FlushTogetherTest, CallersAtOnceKeepTheirOwnResultsAndARecordLaterItsOrder) {
  constexpr int kCallers = 4;
  Make(kCallers, 300);
  const fs::path pipe = root_.path() / "f1" / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::vector<std::vector<CString>> sets(kCallers);
  for (int i = 0; i < kCallers; ++i) sets[i].assign(files_.begin() + i * 300, files_.begin() + (i + 1) * 300);
  sets[1].insert(sets[1].begin() + 150, C(pipe));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<BOOL> results(kCallers, FALSE);
    std::vector<DWORD> codes(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        results[i] = platform::FlushTogether(sets[i], {folders_[i]});
        codes[i] = results[i] ? 0 : GetLastError();
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(results, (std::vector<BOOL>{TRUE, FALSE, TRUE, TRUE}));
    EXPECT_NE(codes[1], 0u);
  }
  // Files from the end of the list first: an order the threads would not
  // keep by chance.
  std::vector<CString> few;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string path = platform::WideToUtf8(files_[files_.size() - 1 - 7 * i].GetString());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    few.push_back(files_[files_.size() - 1 - 7 * i]);
    expected.push_back(std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                       std::to_string(static_cast<unsigned long long>(st.st_ino)));
  }
  const RecordedSyncs record(root_.path() / "power.log");
  ASSERT_TRUE(platform::FlushTogether(few, {folders_[0], folders_[2]}));
  EXPECT_EQ(record.SyncedFiles(), expected);
  EXPECT_EQ(record.Kinds(), std::string(40, 'S') + "DD");
}

// A child forked while other threads of the process are syncing (a test's
// child, which goes on with the service's steps) has none of those threads
// and a copy of their state, taken at any moment: its own syncs are all
// still made, none waits for a thread or a lock that did not come with it.
TEST_F(FlushTogetherTest, AChildForkedMidSyncMakesItsOwnSyncs) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator is not safe to fork while other threads allocate: "
                  "the child may wait for ever on a lock of it that one of them held";
#endif
  Make(5, 16);
  // The threads and the layer's tables made before anyone forks: a child
  // forked while another thread makes a static of the process waits for it
  // for ever, whatever the layer does.
  ASSERT_TRUE(platform::FlushTogether(files_, folders_));
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&, i] {
      const std::vector<CString> theirs(files_.begin() + i * 16, files_.begin() + (i + 1) * 16);
      while (!done) platform::FlushTogether(theirs, {});
    });
  }
  const std::vector<CString> mine(files_.begin() + 64, files_.end());
  const testsupport::ChildRounds rounds = testsupport::RunChildrenUntilOneFails(200, 20, [&] {
    if (!platform::FlushTogether(mine, {folders_[4]})) abort();
  });
  done = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(rounds.signal, 0) << rounds.forked << " children forked, the last ended by that signal";
}

// The threads a process's first syncs start are all waiting for work by
// the time those syncs return, so that a child forked right then (the crash
// tests fork as soon as their process has synced) finds no lock of the
// process held by a thread still starting. The address sanitizer's
// allocator, which keeps no fork handlers, is where a child would wait on
// one for ever: the test means most under it.
TEST_F(FlushTogetherTest, AChildForkedJustAfterTheFirstSyncsAllocatesFreely) {
  Make(1, 1);
  // A process of its own each round, whose first syncs start the threads.
  const testsupport::ChildRounds rounds = testsupport::RunChildrenUntilOneFails(40, 60, [&] {
    if (!platform::FlushTogether(files_, {})) abort();
    const int grandchild = testsupport::RunInChild([] { alarm(20); }, [] {
      std::vector<std::vector<char>> blocks;
      for (std::size_t i = 0; i < 20000; ++i) {
        blocks.emplace_back(i * 7919 % 16384 + 1);
        if (blocks.size() > 64) blocks.erase(blocks.begin());
      }
    });
    if (grandchild != 0) abort();
  });
  EXPECT_EQ(rounds.signal, 0) << rounds.forked << " rounds, the last ended by that signal";
}

}  // namespace
