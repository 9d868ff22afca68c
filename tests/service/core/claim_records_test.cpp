// Claim records as they are made: on disk before their claims' renames, a
// group at a time when the operation's names are known, never a claim
// without its record, readable by root alone, and kept when they cannot be
// read for the moment.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/kill_points.h"
#include "service/core/claim_records.h"
#include "service/core/file_pipeline.h"
#include "service/core/path_names.h"
#include "tests/support/claim_record_files.h"
#include "tests/support/crash_child.h"
#include "tests/support/failed_step.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/wide_text.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Utf8;
using testsupport::Wide;

using testsupport::ClaimRecords;
using testsupport::Contains;

class ClaimRecordsTest : public testsupport::OneRuleTest {
 protected:
  // A copying operation; work (when set) runs first, on each file.
  FileOperation Copying(std::function<void(const PipelineFile&)> work = nullptr) {
    FileOperation op;
    op.appended = L".out";
    op.work = [work](PipelineFile& f, WorkFailure& failure) -> DWORD {
      if (work) work(f);
      return CopyFileW(f.claimed, f.output, TRUE) ? 0 : (failure.code = GetLastError());
    };
    return op;
  }

  DWORD Run(const std::vector<std::string>& names, const FileOperation& op) {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    return RunFileOperation(pipeline, Names(names), op);
  }

  std::vector<std::string> Inputs(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(100 + i) + ".txt");
      Put(in_, names.back(), "content " + std::to_string(i));
    }
    return names;
  }
};

// The claims of an operation's names are recorded a group at a time: while
// the first file is worked on, the records of the next names are there
// already (one sync for the group, in place of one per claim), and every
// file of every group is done once.
TEST_F(ClaimRecordsTest, ClaimsAreRecordedAGroupAtATime) {
  const int kFiles = static_cast<int>(FilePipeline::BatchSize()) + 6;
  const std::vector<std::string> names = Inputs(kFiles);
  std::vector<std::size_t> recordsSeen;
  std::vector<std::size_t> filesSeen;
  ASSERT_EQ(Run(names, Copying([&](const PipelineFile&) {
              recordsSeen.push_back(testsupport::LiveClaimRecords());
              filesSeen.push_back(ClaimRecords().size());
            })),
            0u);
  ASSERT_EQ(recordsSeen.size(), names.size());
  EXPECT_EQ(recordsSeen.front(), FilePipeline::BatchSize());
  EXPECT_EQ(filesSeen.front(), 1u);  // one file for the group's records
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_).size(), names.size());
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / (names.back() + ".out")), "content " + std::to_string(kFiles - 1));
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Errors(), "");
}

// A group's records share a file that outlives the first of them: files
// done while the rest of their group is at work (their outputs reached the
// bytes of a batch before the group's last name) are over in it at once. A
// kill before the group's end finishes the one file left, and journals
// none of the others again.
TEST_F(ClaimRecordsTest, RecordsOverInALiveGroupStayOverAfterAKill) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  for (const std::string& name : names) Put(in_, name, std::string(5u << 20, name[0]));
  // a and b are published as one batch (10 MiB), and their inputs go with
  // the sync of c's: the kill comes at c's record.
  ASSERT_EQ(testsupport::RunKilledAt("outputs-published:3", [&] { Run(names, Copying()); }), SIGKILL);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"c.bin.stp"});
  EXPECT_EQ(ClaimRecords().size(), 1u);
  EXPECT_EQ(testsupport::LiveClaimRecords(), 1u);
  const std::string before = Operations();
  { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
  // c is finished: the record its run was about to write, as a success.
  const std::string taken = Operations().substr(before.size());
  EXPECT_TRUE(Contains(taken, "| Успех |")) << taken;
  EXPECT_FALSE(Contains(taken, "a.bin")) << taken;
  EXPECT_FALSE(Contains(taken, "b.bin")) << taken;
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.bin.out", "b.bin.out", "c.bin.out"}));
  EXPECT_TRUE(ClaimRecords().empty());
}

// A group's records are the process's own work while any of them lives: a
// take-back meanwhile (this process's next cycle, another instance's first)
// leaves every one of them alone, those whose files are not renamed yet
// included.
TEST_F(ClaimRecordsTest, ATakeBackLeavesTheRecordsOfALiveGroupAlone) {
  const std::vector<std::string> names = Inputs(3);
  std::vector<std::size_t> before, after;
  ASSERT_EQ(Run(names, Copying([&](const PipelineFile&) {
              before.push_back(testsupport::LiveClaimRecords());
              EXPECT_TRUE(TakeBackAbandonedClaims(Wide(in_), true).empty());
              EXPECT_TRUE(TakeBackAbandonedClaims(Wide(in_), false).empty());
              after.push_back(testsupport::LiveClaimRecords());
            })),
            0u);
  EXPECT_EQ(before, (std::vector<std::size_t>{3, 3, 3}));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_).size(), names.size());
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Errors(), "");
}

// A claimed file holds a few descriptors until its input goes, two groups
// of them at once: where the process may open no more than 1,024, a folder
// of many small files is still done whole, none of them failed for want of
// a descriptor.
TEST_F(ClaimRecordsTest, AFolderOfManyFilesIsDoneWithinAThousandDescriptors) {
  const std::vector<std::string> names = Inputs(700);
  const int signal = testsupport::RunInChild(
      [] {
        const rlimit files{1024, 1024};
        setrlimit(RLIMIT_NOFILE, &files);
      },
      [&] { Run(names, Copying()); });
  ASSERT_EQ(signal, 0);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_).size(), names.size());
  EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  EXPECT_EQ(Errors(), "");
}

// A kill once a group is recorded and before any of its renames: the next
// run finds no claimed file for those records, deletes them and leaves
// every input where it was, without a record of its own. When the group's
// records and the batch's outputs go to disk and the outputs' names cannot
// (the third group of syncs, its names', fails), the outputs are withdrawn and
// each file keeps its claim until a later pipeline gives it back.
TEST_F(ClaimRecordsTest, AGroupRecordedButNotClaimedLeavesEveryInputInPlace) {
  const std::vector<std::string> names = Inputs(3);
  ASSERT_EQ(testsupport::RunKilledAt("claims-recorded", [&] { Run(names, Copying()); }), SIGKILL);
  EXPECT_EQ(testsupport::LiveClaimRecords(), 3u);
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(in_), names);
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Errors(), "");

  {
    const testsupport::FailedSyncs eio("together:3", (root_.path() / "syncs.log").string());
    ASSERT_EQ(Run(names, Copying()), 0u);
  }
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"f100.txt.stp", "f101.txt.stp", "f102.txt.stp"}));
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(testsupport::LiveClaimRecords(), names.size());
  // No file is recorded done: the names its record would stand for were
  // never known to be on disk.
  EXPECT_EQ(Operations().find("| Успех |"), std::string::npos) << Operations();
  { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(in_), names);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(ClaimRecords().empty());
}

// A group whose records cannot be put on disk (the sync of their file
// system fails with EIO) claims nothing, not even a file alone: after a
// failed sync the kernel may have dropped what it was to write, and a later
// sync that works proves nothing of it. Every file keeps its name in its
// folder, the failure is journaled once for the group with the files it
// leaves, and the rule's next pipeline, the disk well again, does them.
TEST_F(ClaimRecordsTest, AGroupWhoseRecordsCannotBePutOnDiskClaimsNothingAndIsJournaledOnce) {
  const std::vector<std::string> names = Inputs(3);
  {
    const testsupport::FailedSyncs eio("together");
    ASSERT_EQ(Run(names, Copying()), 0u);
  }
  EXPECT_EQ(Listing(in_), names);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(ClaimRecords().empty());
  const std::string errors = Errors();
  const std::size_t first = errors.find("Ошибка 0x45D - ");
  ASSERT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find("Ошибка 0x45D - ", first + 1), std::string::npos) << errors;
  EXPECT_NE(errors.find("Запись на диск записей о захвате файлов каталога '" + in_.string() + "'"),
            std::string::npos)
      << errors;
  for (const std::string& name : names)
    EXPECT_NE(errors.find("'" + (in_ / name).string() + "'"), std::string::npos) << name << " is not named";
  EXPECT_EQ(Operations().find("Успех"), std::string::npos) << Operations();

  ASSERT_EQ(Run(names, Copying()), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_).size(), names.size());
  EXPECT_TRUE(ClaimRecords().empty());
}

// The failure lasts from cycle to cycle: it is journaled once while it
// lasts, however many cycles meet it again, and again once records went to
// disk in between and it comes back.
TEST_F(ClaimRecordsTest, ClaimRecordsThatCannotBePutOnDiskAreJournaledOnceWhileItLasts) {
  const auto failures = [&] {
    const std::string errors = Errors();
    std::size_t count = 0;
    for (std::size_t at = errors.find("Ошибка 0x45D - "); at != std::string::npos;
         at = errors.find("Ошибка 0x45D - ", at + 1))
      ++count;
    return count;
  };
  std::vector<std::string> names = Inputs(3);
  {
    const testsupport::FailedSyncs eio("together");
    for (int cycle = 0; cycle < 4; ++cycle) ASSERT_EQ(Run(names, Copying()), 0u);
  }
  EXPECT_EQ(failures(), 1u) << Errors();
  EXPECT_EQ(Listing(in_), names);
  ASSERT_EQ(Run(names, Copying()), 0u);  // the records go to disk: it cleared
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  names = {"g.txt"};
  Put(in_, "g.txt", "g");
  {
    const testsupport::FailedSyncs eio("together");
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_EQ(Run(names, Copying()), 0u);
  }
  EXPECT_EQ(failures(), 2u) << Errors();
  EXPECT_EQ(Listing(in_), names);
}

// A file written anew under its name after its group was recorded (a
// producer that replaced it) is claimed as it is now, with a record of its
// own: a kill while it is worked on leaves a claim the next run gives back,
// never one that no record knows.
TEST_F(ClaimRecordsTest, AFileReplacedAfterItsGroupWasRecordedIsClaimedAsItIsNow) {
  const std::vector<std::string> names = Inputs(2);
  // Killed the second time the step is met: the first is the group's own.
  ASSERT_EQ(testsupport::RunKilledAt("claims-recorded:2", [&] {
              Run(names, Copying([&](const PipelineFile& file) {
                if (file.name == L"f100.txt") {
                  Put(in_, "new.tmp", "written anew");
                  fs::rename(in_ / "new.tmp", in_ / "f101.txt");
                } else {
                  platform::KillPoint("claims-recorded");
                }
              }));
            }),
            SIGKILL);
  ASSERT_EQ(Listing(in_), (std::vector<std::string>{"f100.txt.stp", "f101.txt.stp"}));
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  // The first one's output was still waiting for its name.
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"f100.txt", "f101.txt"}));
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "f101.txt"), "written anew");
  EXPECT_TRUE(ClaimRecords().empty());
}

// A claim whose record cannot be put on disk (its data or the folder's
// entry) is not taken: a claimed file that no record names would never be
// given back after a power loss. The file keeps its name and the failure
// is journaled, once per run.
TEST_F(ClaimRecordsTest, AClaimWhoseRecordCannotBePutOnDiskIsNotTaken) {
  int round = 0;
  for (const char* failing : {"file", "folder"}) {
    SCOPED_TRACE(failing);
    UseFreshFolders(++round);
    Put(in_, "a.txt", "a");
    const std::string before = Errors();
    {
      const testsupport::FailedSyncs eio(failing);
      for (int cycle = 0; cycle < 2; ++cycle) {
        FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
        PipelineFile file = pipeline.Prepare(L"a.txt", L"a.txt", L".out", nullptr);
        EXPECT_FALSE(pipeline.Intake().ClaimInputFile(file));
      }
    }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(ClaimRecords().empty());
    const std::string errors = Errors().substr(before.size());
    const std::size_t first = errors.find("Ошибка 0x45D - ");
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("Ошибка 0x45D - ", first + 1), std::string::npos) << errors;
    EXPECT_NE(errors.find("во временный формат '" + (in_ / "a.txt.stp").string() + "'"), std::string::npos)
        << errors;

    ASSERT_EQ(Run({"a.txt"}, Copying()), 0u);
    EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.txt.out"});
  }
}

// A record that cannot be read for the moment (an I/O error, no
// descriptors left) stays, and a later run gives its claimed file back: the
// record is the file's only way back.
TEST_F(ClaimRecordsTest, ARecordThatCannotBeReadNowStaysForALaterRun) {
  Put(in_, "a.txt", "a");
  ASSERT_EQ(testsupport::RunKilledAt("outputs-published", [&] {
              FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
              PipelineFile file = pipeline.Prepare(L"a.txt", L"a.txt", L".out", nullptr);
              if (pipeline.Intake().ClaimInputFile(file)) platform::KillPoint("outputs-published");
            }),
            SIGKILL);
  ASSERT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
  {
    const testsupport::FailedStep failing("claim-record-read=1117");
    FilePipeline first(Journal(), profile_, worker_, L"P", 0);
  }
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
  EXPECT_EQ(ClaimRecords().size(), 1u);

  worker_.writtenOnce.clear();  // the next run
  { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(ClaimRecords().empty());
}

// The records name the users' files: the folder is root's alone (0700) and
// each record 0600 whatever the mask the service was started with, and the
// start takes those of an earlier version (0755, 0644) to the same.
TEST_F(ClaimRecordsTest, RecordsAreReadableByRootAloneWhateverTheMask) {
  const mode_t mask = umask(0);
  Put(in_, "a.txt", "a");
  FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
  PipelineFile file = pipeline.Prepare(L"a.txt", L"a.txt", L".out", nullptr);
  const bool claimed = pipeline.Intake().ClaimInputFile(file);
  umask(mask);
  ASSERT_TRUE(claimed);
  const std::vector<fs::path> records = ClaimRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto bits = [](const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const fs::path folder = Utf8(ClaimRecordFolder());
  EXPECT_EQ(bits(folder), 0700u);
  EXPECT_EQ(bits(records[0]), 0600u);

  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(records[0].c_str(), 0644), 0);
  TightenClaimRecords();
  EXPECT_EQ(bits(folder), 0700u);
  EXPECT_EQ(bits(records[0]), 0600u);
}

}  // namespace

// Once a batch of outputs is full and more names follow, the records of the
// next group of claims go to disk with the batch's sync instead of one of
// their own. When that sync fails, the batch's files go to the error folder
// and the group claims nothing: its files keep their names, journaled once,
// the group after it is done, and the next pipeline does the rest.
TEST_F(ClaimRecordsTest, TheNextGroupsRecordsGoToDiskWithTheBatchAndFailWithIt) {
  // A batch, the next group and two files more.
  const std::size_t kBatch = FilePipeline::BatchSize();
  const std::vector<std::string> names = Inputs(2 * kBatch + 2);
  {
    // The first sync is the first group's; the second, the first batch's.
    const testsupport::FailedSyncs eio("together:2", (root_.path() / "syncs.log").string());
    ASSERT_EQ(Run(names, Copying()), 0u);
  }
  const std::vector<std::string> batch(names.begin(), names.begin() + kBatch);
  const std::vector<std::string> group(names.begin() + kBatch, names.begin() + 2 * kBatch);
  EXPECT_EQ(Listing(err_), batch);
  EXPECT_EQ(Listing(in_), group);
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{names[2 * kBatch] + ".out", names[2 * kBatch + 1] + ".out"}));
  const std::string errors = Errors();
  const std::string refused = "Запись на диск записей о захвате файлов каталога '" + in_.string() + "'";
  const std::size_t first = errors.find(refused);
  ASSERT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(refused, first + 1), std::string::npos) << errors;
  EXPECT_NE(errors.find("'" + (in_ / group.front()).string() + "'"), std::string::npos) << errors;

  ASSERT_EQ(Run(group, Copying()), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_).size(), kBatch + 2);
  EXPECT_TRUE(ClaimRecords().empty());
}
