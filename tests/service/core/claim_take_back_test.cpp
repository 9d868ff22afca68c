// Once and only once across a kill: a process killed at each moment
// between publishing a file's outputs (or its copy in the error folder) and
// deleting its input, and the next run's take-back that finishes the file
// or gives it back whole; an output cut short by a power loss; syncs that
// fail; and a stranger's file that a claim record would match by its index
// number alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/kill_points.h"
#include "service/core/claim_records.h"
#include "service/core/file_pipeline.h"
#include "service/core/path_names.h"
#include "tests/support/claim_record_files.h"
#include "tests/support/crash_child.h"
#include "tests/support/failed_step.h"
#include "tests/support/fuse_share.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/shm_folder.h"
#include "tests/support/wide_text.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Utf8;
using testsupport::Wide;

using testsupport::ClaimRecords;
using testsupport::Contains;

struct KillCase {
  const char* title;
  const char* killPoint;
  std::vector<std::string> inputs;  // written into the input folder
  bool pair = false;
  bool twoOutputs = false;
  bool failing = false;  // the work fails: the input goes to the error folder (another file system)
  // What the input, output and error folders hold after the take-back ...
  std::vector<std::string> inAfter;
  std::vector<std::string> outAfter;
  std::vector<std::string> errorAfter;
  const char* recordText;  // ... what its record says ...
  // ... and what the output and error folders hold once the files left
  // have been taken by the next run.
  std::vector<std::string> outAtLast;
  std::vector<std::string> errorAtLast;
};

class ClaimTakeBackTest : public testsupport::OneRuleTest {
 protected:
  // Each listed name through the case's gates, its work and CompleteFile
  // or FailFile, as an operation takes it.
  void RunOnce(const KillCase& c, const std::vector<std::string>& names) {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    CString second;
    Gates gates;
    if (c.pair) {
      gates.claim = Gates::Claim::kPair;
      gates.pairExtension = L"p7d";
      gates.passOver = [](const PipelineFile& file) { return !PathFileExistsW(file.source); };
    }
    if (c.twoOutputs) {
      gates.outputs = Gates::Outputs::kOwn;
      gates.ownOutputs = [&](PipelineFile& file) {
        file.output = JoinPath(Rule().pathOut, file.name + L".one");
        second = JoinPath(Rule().pathOut, file.name + L".two");
        const StemOutput outputs[] = {{L".one", &file.output}, {L".two", &second}};
        return pipeline.Intake().ResolveStemOutputs(file, Rule().pathOut, file.name, outputs);
      };
    }
    for (const std::string& name : names) {
      PipelineFile file = pipeline.Prepare(Wide(name), Wide(name), L".out", nullptr);
      if (pipeline.Admit(file, gates) != Admission::kProceed) continue;
      WorkFailure failure;
      DWORD code = c.failing ? (failure.code = ERROR_INVALID_DATA) : 0;
      if (code == 0) code = CopyTo(file.pair ? file.DataClaimed() : file.claimed, file.output, failure);
      if (code == 0 && c.twoOutputs) code = CopyTo(file.claimed, second, failure);
      if (code != 0) {
        pipeline.FailFile(file, failure);
        continue;
      }
      pipeline.CompleteFile(file);
    }
  }

  static DWORD CopyTo(const CString& from, const CString& to, WorkFailure& failure) {
    return CopyFileW(from, to, TRUE) ? 0 : (failure.code = GetLastError());
  }
};

// A kill after publishing and before deleting: the take-back finds all of
// it published whole and finishes the file (deletes its inputs) with a
// record in place of doing it again; a kill between a file's two outputs:
// the one published is withdrawn and the file is done again as a whole.
// Either way every file ends in exactly one place.
TEST_F(ClaimTakeBackTest, AKillBetweenPublishingAndDeletingLeavesEveryFileInOnePlace) {
  testsupport::ShmFolder shm;
  const bool twoFileSystems = shm.OnAnotherFileSystemThan(root_.path());
  const KillCase cases[] = {
      {"one output", "outputs-published", {"a.txt"}, false, false, false, {}, {"a.txt.out"}, {},
       "' остался от прерванной обработки, результат которой уже опубликован ('", {"a.txt.out"}, {}},
      {"a pair", "outputs-published", {"d.txt", "d.txt.p7d"}, true, false, false, {}, {"d.txt.out"}, {},
       "' остался от прерванной обработки, результат которой уже опубликован ('", {"d.txt.out"}, {}},
      {"two outputs, killed between them", "output-published:1", {"b.txt"}, false, true, false, {"b.txt"}, {}, {},
       "' остался от прерванной обработки; опубликованная часть результата ('", {"b.txt.one", "b.txt.two"}, {}},
      {"the error folder's copy", "copy-published", {"e.bin"}, false, false, true, {}, {}, {"e.bin"},
       "' остался от прерванной обработки, результат которой уже опубликован ('", {}, {"e.bin"}},
  };
  int round = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.failing && !twoFileSystems) continue;  // the error folder would take the file by a rename
    // Folders of its own for each case: a run takes claims back once per
    // folder.
    ++round;
    in_ = root_.Dir("in" + std::to_string(round));
    out_ = root_.Dir("out" + std::to_string(round));
    err_ = root_.Dir("err" + std::to_string(round));
    const fs::path errorFolder = c.failing ? shm.path() / std::to_string(round) : err_;
    fs::create_directories(errorFolder);
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(out_);
    Rule().pathError = Wide(errorFolder);
    for (const std::string& name : c.inputs) Put(in_, name, "content of " + name);

    const std::size_t errorsBefore = Errors().size();
    const std::size_t successesBefore = RecordsWith("| Успех |").size();
    ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
    ASSERT_EQ(ClaimRecords().size(), c.pair ? 2u : 1u);
    { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), c.inAfter);
    EXPECT_EQ(Listing(out_), c.outAfter);
    EXPECT_EQ(Listing(errorFolder), c.errorAfter);
    EXPECT_TRUE(ClaimRecords().empty());
    // A file finished (its outputs whole) is a success: the one record its
    // operation was about to write, and no error; a file given back, or
    // one that failed, gets the take-back's error record, which the
    // operations journal (the monitor's) shows too.
    const bool finished = std::string(c.recordText).find("уже опубликован") != std::string::npos;
    if (finished && c.errorAtLast.empty()) {
      EXPECT_EQ(Errors().size(), errorsBefore) << Errors();
      EXPECT_EQ(RecordsWith("| Успех |").size(), successesBefore + 1) << Operations();
    } else {
      EXPECT_NE(Errors().find(c.recordText), std::string::npos) << Errors();
      EXPECT_NE(Operations().find(std::string(finished ? "Удаление файла '" : "Возврат файла '") +
                                  (in_ / c.inputs[0]).string()),
                std::string::npos)
          << Operations();
    }

    RunOnce(c, Listing(in_));
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(out_), c.outAtLast);
    EXPECT_EQ(Listing(errorFolder), c.errorAtLast);
    for (const std::string& name : c.outAtLast) {
      const std::string input = name.substr(0, name.find(".txt") + 4);
      EXPECT_EQ(testsupport::ReadFileBytes(out_ / name), "content of " + input) << name;
    }
    EXPECT_TRUE(ClaimRecords().empty());
  }
}

// A file whose outputs were all published is done, even when somebody took
// its output away before the killed process deleted its input: the
// take-back deletes the input with the record, and nothing is done twice.
TEST_F(ClaimTakeBackTest, AFilePublishedWholeIsFinishedAlsoWhenItsOutputWasTakenAway) {
  const KillCase c{"one output", "outputs-published", {"a.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  Put(in_, "a.txt", "content of a.txt");
  ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
  ASSERT_TRUE(fs::remove(out_ / "a.txt.out"));
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(ClaimRecords().empty());
  // Finished: its operation's one success record, no error.
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(RecordsWith("| Успех |").size(), 1u) << Operations();
}

// A publishing that its claim record cannot announce (the record could not
// be written: here it is gone) publishes nothing: a take-back after a kill
// would not know the outputs for the file's. The file fails to the error
// folder whole instead.
TEST_F(ClaimTakeBackTest, OutputsTheRecordCannotNoteAreNotPublished) {
  Put(in_, "a.txt", "content of a.txt");
  FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
  PipelineFile file = pipeline.Prepare(L"a.txt", L"a.txt", L".out", nullptr);
  ASSERT_EQ(pipeline.Admit(file, Gates{}), Admission::kProceed);
  WorkFailure failure;
  ASSERT_EQ(CopyTo(file.claimed, file.output, failure), 0u);
  const std::vector<fs::path> records = ClaimRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(fs::remove(records[0]));
  EXPECT_EQ(pipeline.CompleteFile(file), 0u);  // a failed file, no fatal result
  pipeline.Publishing().DeletePendingInputs();
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "content of a.txt");
  EXPECT_NE(Errors().find("a.txt.out"), std::string::npos) << Errors();
}

// The outputs wait for the batch: their inputs go once they are on disk,
// at the latest when the pipeline goes; a kill before that is a kill before
// the deletion, which the take-back finishes.
TEST_F(ClaimTakeBackTest, InputsOfCompletedFilesGoWithTheirBatch) {
  Put(in_, "a.txt", "a");
  Put(in_, "b.txt", "b");
  {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    for (const char* name : {"a.txt", "b.txt"}) {
      PipelineFile file = pipeline.Prepare(Wide(name), Wide(name), L".out", nullptr);
      ASSERT_EQ(pipeline.Admit(file, Gates{}), Admission::kProceed);
      WorkFailure failure;
      ASSERT_EQ(CopyTo(file.claimed, file.output, failure), 0u);
      ASSERT_EQ(pipeline.CompleteFile(file), 0u);
    }
    EXPECT_EQ(Listing(in_), (std::vector<std::string>{"a.txt.stp", "b.txt.stp"}));
    EXPECT_EQ(ClaimRecords().size(), 2u);
    pipeline.Publishing().DeletePendingInputs();
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_TRUE(ClaimRecords().empty());
  }
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.txt.out", "b.txt.out"}));
}

// A claim is known by its file's birth time too: a user who deletes a
// killed instance's claimed file and writes their own under that name, on
// the index number the file system gave the old one, keeps it untouched.
TEST_F(ClaimTakeBackTest, AStrangersFileOnARecycledIndexIsNotTakenBack) {
  Put(in_, "x.bin", "claimed");
  ASSERT_EQ(testsupport::RunKilledAt("outputs-published", [&] {
              FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
              PipelineFile file = pipeline.Prepare(L"x.bin", L"x.bin", L".out", nullptr);
              if (!pipeline.Intake().ClaimInputFile(file)) return;
              platform::KillPoint("outputs-published");
            }),
            SIGKILL);
  const fs::path claimed = in_ / "x.bin.stp";
  ASSERT_TRUE(fs::exists(claimed));
  platform::FileIdentity old;
  ASSERT_TRUE(platform::GetFileIdentityAt(Wide(claimed.string()), &old));
  if (old.birth == 0 && old.tag == 0) GTEST_SKIP() << "the file system keeps no birth time and takes no tag";
  fs::remove(claimed);
  Put(in_, "x.bin.stp", "a user's own file");
  // The file system may give the new file the old index number or another:
  // the record is made to name the new one's, as a recycled index would.
  struct stat now {};
  ASSERT_EQ(stat(claimed.c_str(), &now), 0);
  const std::vector<fs::path> records = ClaimRecords();
  ASSERT_EQ(records.size(), 1u);
  {
    std::fstream record(records[0], std::ios::in | std::ios::out | std::ios::binary);
    const unsigned long long device = now.st_dev, index = now.st_ino;
    record.seekp(4);  // past the record's tag: the device and index numbers
    record.write(reinterpret_cast<const char*>(&device), sizeof device);
    record.write(reinterpret_cast<const char*>(&index), sizeof index);
  }
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(testsupport::ReadFileBytes(claimed), "a user's own file");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"x.bin.stp"});
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Errors(), "");
}

// FNV-1a, as a claim record's entries are checked.
std::uint32_t EntryChecksum(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// A checked entry of a claim record: its length, the payload, its checksum.
std::string CheckedEntry(const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t hash = EntryChecksum(payload);
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + payload +
         std::string(reinterpret_cast<const char*>(&hash), sizeof hash);
}

// A claim record's device numbers changed to `was` wherever they name the
// file system numbered `now` (the claimed file's identity, the record's own
// file system, every note), as a record written before a boot that found
// the disks in another order reads; with forgetVolume, the file system's
// own identifier is wiped too, as a file system that keeps none leaves it.
// The records' file: its tag, then checked entries (length, payload, FNV-1a
// of it), a payload being the number of its record, its kind and then, for
// a header ('H') or a note ('N', 'R', 'I'), an identity (device, index,
// birth, tag, size), a header's followed by the file system's identifier
// and the records' own device number. With recordsDevice (not 0), the
// records' own device number is set to it instead.
constexpr std::size_t kFirstVolume = 4 + 4 + 4 + 1 + 40;  // the first header's file-system identifier

void RenumberRecord(const fs::path& path, unsigned long long now, unsigned long long was, bool forgetVolume,
                    unsigned long long recordsDevice = 0) {
  std::string bytes = testsupport::ReadFileBytes(path);
  ASSERT_EQ(bytes.substr(0, 4), "QCG1");
  const auto patch = [&](std::size_t at) {
    unsigned long long device = 0;
    std::memcpy(&device, bytes.data() + at, sizeof device);
    if (device == now) std::memcpy(bytes.data() + at, &was, sizeof was);
  };
  for (std::size_t at = 4; at + 8 <= bytes.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, sizeof length);
    const std::size_t payload = at + 4;
    ASSERT_LE(payload + length + 4, bytes.size());
    const std::size_t body = payload + 4;  // past the record's number
    const char kind = length > 4 ? bytes[body] : '\0';
    if (kind == 'H' && length > 4 + 1 + 56) {
      patch(body + 1);
      patch(body + 1 + 48);
      if (recordsDevice != 0) std::memcpy(bytes.data() + body + 1 + 48, &recordsDevice, sizeof recordsDevice);
      if (forgetVolume) std::memset(bytes.data() + body + 1 + 40, 0, 8);
    }
    if ((kind == 'N' || kind == 'R' || kind == 'I') && length > 4 + 9) patch(body + 1);
    const std::uint32_t hash = EntryChecksum(std::string_view(bytes).substr(payload, length));
    std::memcpy(bytes.data() + payload + length, &hash, sizeof hash);
    at = payload + length + 4;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A checked entry of a group's records' file: its length, the number of
// its record and the payload, FNV-1a of those.
std::string GroupFileEntry(std::uint32_t record, const std::string& payload) {
  return CheckedEntry(std::string(reinterpret_cast<const char*>(&record), sizeof record) + payload);
}

// A group's file holds every note its records wrote, over or not, and may
// be far larger than what a take-back needs of it: it is read to its end
// however large (here megabytes of records over before the last one's
// notes, entries split across every piece read), and the file published
// whole before the kill is finished, not done again.
TEST_F(ClaimTakeBackTest, AGroupsFileIsReadToItsEndWhateverItsRecordsOverHold) {
  const KillCase run{"one output", "outputs-published", {"x.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  Put(in_, "x.txt", "content of x.txt");
  ASSERT_EQ(testsupport::RunKilledAt(run.killPoint, [&] { RunOnce(run, run.inputs); }), SIGKILL);
  const std::vector<fs::path> records = ClaimRecords();
  ASSERT_EQ(records.size(), 1u);
  const std::string bytes = testsupport::ReadFileBytes(records[0]);
  ASSERT_EQ(bytes.substr(0, 4), "QCG1");
  std::uint32_t headerLength = 0;
  std::memcpy(&headerLength, bytes.data() + 4, sizeof headerLength);
  const std::size_t afterHeader = 4 + 4 + headerLength + 4;
  ASSERT_LT(afterHeader, bytes.size());
  // Records of other claims, each with a long name and over, between the
  // record's header and its notes.
  std::string others;
  for (std::uint32_t record = 1000; others.size() < (5u << 20); ++record) {
    std::string header(1, 'H');
    header += std::string(56, '\1');
    header += '0';
    header += (in_ / ("other-" + std::to_string(record) + "-" + std::string(300000, 'n') + ".stp")).string();
    others += GroupFileEntry(record, header) + GroupFileEntry(record, "G");
  }
  std::ofstream(records[0], std::ios::binary | std::ios::trunc)
      << bytes.substr(0, afterHeader) << others << bytes.substr(afterHeader);
  const std::string errorsBefore = Errors();
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"x.txt.out"});
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "x.txt.out"), "content of x.txt");
  // Finished: a success record, no error.
  EXPECT_EQ(Errors().substr(errorsBefore.size()), "");
  EXPECT_EQ(RecordsWith("| Успех |").size(), 1u) << Operations();
  EXPECT_TRUE(ClaimRecords().empty());
}

// A record of the layout an earlier version wrote, a file of its own: its
// tag, the claimed file's identity, the file system's identifier and the
// records' device number (0: not known), then checked entries (length,
// payload, FNV-1a of it): whether it was held and the claimed name, then
// its notes.
std::string EarlierRecord(const platform::FileIdentity& claimed, const std::string& claimedName,
                          const std::vector<std::string>& notes) {
  const auto put = [](std::string& to, unsigned long long value) {
    to.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  std::string bytes = "QCL3";
  for (const unsigned long long field : {claimed.device, claimed.index, claimed.birth, claimed.tag, claimed.size})
    put(bytes, field);
  put(bytes, 0);
  put(bytes, 0);
  bytes += CheckedEntry("0" + claimedName);
  for (const std::string& note : notes) bytes += CheckedEntry(note);
  return bytes;
}

// A note of the earlier layout: 'N', the file's identity, its path.
std::string EarlierNote(const platform::FileIdentity& file, const std::string& path) {
  std::string note = "N";
  for (const unsigned long long field : {file.device, file.index, file.birth, file.tag, file.size})
    note.append(reinterpret_cast<const char*>(&field), sizeof field);
  return note + path;
}

// Claims that an earlier version, killed, left with a record each are
// taken back as before: a file only claimed gets its name back, one whose
// output its record says was published is finished, and the records go.
TEST_F(ClaimTakeBackTest, RecordsAnEarlierVersionLeftAreTakenBack) {
  struct Case {
    const char* title;
    bool published;
    std::vector<std::string> inAfter;
    const char* recordText;
  };
  const Case cases[] = {
      {"claimed", false, {"x.txt"}, "' остался от прерванной обработки и возвращен под исходным именем '"},
      {"published", true, {}, "' остался от прерванной обработки, результат которой уже опубликован ('"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    UseFreshFolders(++round);
    Put(in_, "x.txt.stp", "content of x.txt");
    platform::FileIdentity claimed, output;
    ASSERT_TRUE(platform::GetFileIdentityAt(Wide(in_ / "x.txt.stp"), &claimed));
    std::vector<std::string> notes;
    if (c.published) {
      Put(out_, "x.txt.out", "content of x.txt");
      ASSERT_TRUE(platform::GetFileIdentityAt(Wide(out_ / "x.txt.out"), &output));
      notes = {"S", EarlierNote(output, (out_ / "x.txt.out").string()), "P"};
    }
    const CString folder = ClaimRecordFolder();
    ASSERT_FALSE(folder.IsEmpty());
    std::ofstream(fs::path(Utf8(folder)) / "00000001DEADBEEF00000001.claim", std::ios::binary)
        << EarlierRecord(claimed, (in_ / "x.txt.stp").string(), notes);
    const std::string errorsBefore = Errors();
    const std::string operationsBefore = Operations();
    { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), c.inAfter);
    EXPECT_TRUE(ClaimRecords().empty());
    // Given back: an error record; finished: a success record (no note of
    // its operation's own record in a record of that version: the
    // take-back's text).
    const std::string fresh =
        c.published ? Operations().substr(operationsBefore.size()) : Errors().substr(errorsBefore.size());
    EXPECT_TRUE(Contains(fresh, c.recordText)) << fresh;
    if (c.published) {
      EXPECT_EQ(Listing(out_), std::vector<std::string>{"x.txt.out"});
    }
  }
}

// A claim made before a boot that numbered the disks otherwise (a restore
// onto another disk, a btrfs subvolume remounted) is still known for ours:
// by its file system's own identifier, or, where the claimed file lay on
// the claim records' file system, by lying on it still. Its file comes
// back, or, published whole before the kill, is finished: its outputs are
// known by the new number too. Where nothing lasting names the file system,
// the claimed file is not known for the one claimed: it is left as it is,
// and so is its record, with a record of the take-back that says why.
TEST_F(ClaimTakeBackTest, AClaimMadeUnderAnotherDeviceNumberIsKnownForOurs) {
  struct Case {
    const char* title;
    bool published;      // killed once its output was published, else right after the claim
    bool forgetVolume;   // no identifier of the file system in the record
    bool recordsMoved;   // the claim records' file system numbered otherwise too
    std::vector<std::string> inAfter;
    std::vector<std::string> outAfter;
  };
  const Case cases[] = {
      {"by the file system's identifier, claimed", false, false, false, {"x.txt"}, {}},
      {"by the file system's identifier, published", true, false, false, {}, {"x.txt.out"}},
      {"on the records' file system, claimed", false, true, true, {"x.txt"}, {}},
      {"on the records' file system, published", true, true, true, {}, {"x.txt.out"}},
      {"nothing lasting names the file system", false, true, false, {"x.txt.stp"}, {}},
  };
  const KillCase run{"one output", "outputs-published", {"x.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    UseFreshFolders(++round);
    Put(in_, "x.txt", "content of x.txt");
    ASSERT_EQ(testsupport::RunKilledAt(run.killPoint, [&] {
                if (c.published) return RunOnce(run, run.inputs);
                FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
                PipelineFile file = pipeline.Prepare(L"x.txt", L"x.txt", L".out", nullptr);
                if (pipeline.Intake().ClaimInputFile(file)) platform::KillPoint("outputs-published");
              }),
              SIGKILL);
    const std::vector<fs::path> records = ClaimRecords();
    ASSERT_EQ(records.size(), 1u);
    struct stat input {}, folder {};
    ASSERT_EQ(stat((in_ / "x.txt.stp").c_str(), &input), 0);
    ASSERT_EQ(stat(records[0].parent_path().c_str(), &folder), 0);
    if (c.recordsMoved && folder.st_dev != input.st_dev) continue;  // the records lie elsewhere here
    if (!c.forgetVolume) {
      const std::string bytes = testsupport::ReadFileBytes(records[0]);
      if (bytes.size() < kFirstVolume + 8 || bytes.substr(kFirstVolume, 8) == std::string(8, '\0'))
        continue;  // a file system without one
    }
    const unsigned long long was = input.st_dev + 0x1000;
    // Unless the records' own file system was numbered otherwise too, it
    // kept its number.
    const unsigned long long own =
        c.recordsMoved ? 0 : (folder.st_dev == input.st_dev ? input.st_dev + 0x2000 : folder.st_dev);
    RenumberRecord(records[0], input.st_dev, was, c.forgetVolume, own);
    const std::string errorsBefore = Errors();
    const std::size_t successesBefore = RecordsWith("| Успех |").size();
    { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), c.inAfter);
    EXPECT_EQ(Listing(out_), c.outAfter);
    const bool kept = c.inAfter == std::vector<std::string>{"x.txt.stp"};
    EXPECT_EQ(ClaimRecords().size(), kept ? 1u : 0u);
    const std::string fresh = Errors().substr(errorsBefore.size());
    if (c.inAfter == std::vector<std::string>{"x.txt"}) {
      EXPECT_EQ(testsupport::ReadFileBytes(in_ / "x.txt"), "content of x.txt");
      EXPECT_NE(fresh.find("' остался от прерванной обработки и возвращен под исходным именем '"), std::string::npos)
          << fresh;
    } else if (c.published) {
      EXPECT_EQ(testsupport::ReadFileBytes(out_ / "x.txt.out"), "content of x.txt");
      // Finished: a success record, no error.
      EXPECT_EQ(fresh, "");
      EXPECT_EQ(RecordsWith("| Успех |").size(), successesBefore + 1) << Operations();
    } else {
      // Nothing ties the file to the record but its index number and birth
      // time on a file system numbered otherwise: left claimed with its
      // record, and said so, never forgotten without a word.
      EXPECT_NE(fresh.find("Ошибка 0x3EE - Файл '" + (in_ / "x.txt.stp").string() +
                           "' остался от прерванной обработки, но его файловая система смонтирована заново"),
                std::string::npos)
          << fresh;
    }
  }
}

// Neither "Path Out" nor "Path Error" takes a failed file (both full): it
// stays claimed, and the running instance gives its own claim back in the
// next cycle and tries the file again, so that once space returns the file
// is done with no restart. While the error folder stays full the file's
// failure is journaled once, its give-back once, and nothing more in later
// cycles; once the folder has taken a file (it is full no longer) and the
// file fails there again, it is journaled again.
TEST_F(ClaimTakeBackTest, AFileNeitherFullFolderTookIsDoneInTheSameRunOnceSpaceReturns) {
  bool outputFull = true;
  std::set<std::string> refused;  // the names the error folder refuses as full
  // One cycle of the rule: its pipeline, then every listed name.
  const auto cycle = [&] {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    for (const std::string& name : Listing(in_)) {
      PipelineFile file = pipeline.Prepare(Wide(name), Wide(name), L".out", nullptr);
      if (pipeline.Admit(file, Gates{}) != Admission::kProceed) continue;
      WorkFailure failure;
      if (!outputFull) {
        ASSERT_EQ(CopyTo(file.claimed, file.output, failure), 0u);
        pipeline.CompleteFile(file);
        continue;
      }
      failure.code = ERROR_DISK_FULL;
      failure.stageText = L"Запись в выходной каталог";
      if (refused.count(name) != 0) {
        const testsupport::FailedStep errorFolderFull("error-folder-move=112");
        pipeline.FailFile(file, failure);
      } else {
        pipeline.FailFile(file, failure);
      }
    }
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // The mover's record of a file that stays claimed (in the errors journal;
  // the file's own failure record says so in the operations journal).
  const auto stays = [&](const char* name) {
    return "Файл остается во входном каталоге под именем '" + (in_ / name).string() + ".stp'";
  };
  const std::string givenBack = "Возврат файла '" + (in_ / "a.txt.stp").string();
  Put(in_, "a.txt", "content of a.txt");
  refused = {"a.txt", "c.txt"};
  cycle();
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
  EXPECT_EQ(ClaimRecords().size(), 1u);
  EXPECT_NE(Errors().find("Ошибка 0x70 - "), std::string::npos) << Errors();
  EXPECT_EQ(count(Errors(), stays("a.txt")), 1u) << Errors();
  EXPECT_EQ(count(Operations(), stays("a.txt")), 1u) << Operations();
  cycle();  // given back, tried again, claimed again
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
  EXPECT_EQ(count(Operations(), givenBack), 1u) << Operations();
  const std::string errors = Errors();
  const std::string operations = Operations();
  cycle();
  cycle();
  EXPECT_EQ(Errors(), errors);
  EXPECT_EQ(Operations(), operations);

  outputFull = false;  // space returns
  cycle();
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.txt.out"});
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.out"), "content of a.txt");
  EXPECT_TRUE(ClaimRecords().empty());

  // Another file held up the same way, until the folder takes b.txt: it is
  // full no longer, and c.txt failing there after that is journaled again.
  outputFull = true;
  Put(in_, "c.txt", "content of c.txt");
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(count(Errors(), stays("c.txt")), 1u) << Errors();
  Put(in_, "b.txt", "content of b.txt");
  cycle();  // b.txt taken (listed first), then c.txt held up again
  EXPECT_EQ(Listing(err_), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(count(Errors(), stays("c.txt")), 2u) << Errors();
  EXPECT_EQ(count(Operations(), stays("c.txt")), 2u) << Operations();
  cycle();
  EXPECT_EQ(count(Errors(), stays("c.txt")), 2u) << Errors();
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"c.txt.stp"});
}

// What a take-back finds published it puts on disk before the input goes,
// the outputs' data and then their folder: when either sync fails, the
// input stays claimed with its record, the failure is journaled, and a
// later run finishes the file. Whether the record says the set was
// published or every output is found whole.
TEST_F(ClaimTakeBackTest, ATakeBackThatCannotPutTheOutputsOnDiskKeepsTheInput) {
  const KillCase published{"recorded as published", "outputs-published", {"a.txt"}, false, false, false, {}, {}, {},
                           "", {}, {}};
  const KillCase whole{"every output whole", "output-published:2", {"a.txt"}, false, true, false, {}, {}, {},
                       "", {}, {}};
  struct Case {
    const KillCase& kill;
    const char* failingSyncs;
  };
  const Case cases[] = {{published, "file"}, {published, "folder"}, {whole, "file"}, {whole, "folder"}};
  int round = 0;
  for (const Case& failing : cases) {
    const KillCase& c = failing.kill;
    SCOPED_TRACE(std::string(c.title) + ", " + failing.failingSyncs);
    UseFreshFolders(++round);
    Put(in_, "a.txt", "content of a.txt");
    ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
    std::vector<std::string> published;  // the reservation the killed writer left goes at the take-back
    for (const std::string& name : Listing(out_)) {
      if (name.rfind(".~", 0) != 0) published.push_back(name);
    }
    const std::string before = Errors();
    {
      const testsupport::FailedSyncs eio(failing.failingSyncs);
      FilePipeline first(Journal(), profile_, worker_, L"P", 0);
    }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
    EXPECT_EQ(Listing(out_), published);
    EXPECT_EQ(ClaimRecords().size(), 1u);
    EXPECT_NE(Errors().substr(before.size()).find("Ошибка 0x45D - "), std::string::npos) << Errors();

    worker_.writtenOnce.clear();  // the next run
    { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(out_), published);
    EXPECT_TRUE(ClaimRecords().empty());
    // Finished at last: a success record.
    EXPECT_EQ(RecordsWith("| Успех |").size(), static_cast<std::size_t>(round)) << Operations();
  }
}

// A take-back whose own work is not known to be on disk (the folder's sync
// fails with EIO) keeps the record and journals the failure: a withdrawal
// that a power loss could undo leaves the file claimed (done again beside
// an output of its first try, it would fail or be done twice), and a name
// given back keeps its record until a later run. Either way the next run
// ends it with nothing left claimed.
TEST_F(ClaimTakeBackTest, ATakeBackThatCannotPutItsOwnWorkOnDiskKeepsTheRecord) {
  // Killed between two outputs: the first is there to withdraw, unless a
  // user took it away, when only the name is given back.
  const KillCase killed{"", "output-published:1", {"a.txt"}, false, true, false, {}, {}, {}, "", {}, {}};
  struct Case {
    const char* title;
    bool outputTakenAway;
    std::vector<std::string> inAfterFailure;
  };
  const Case cases[] = {
      {"the first output withdrawn", false, {"a.txt.stp"}},
      {"nothing to withdraw, the name given back", true, {"a.txt"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    UseFreshFolders(++round);
    Put(in_, "a.txt", "content of a.txt");
    ASSERT_EQ(testsupport::RunKilledAt(killed.killPoint, [&] { RunOnce(killed, killed.inputs); }), SIGKILL);
    ASSERT_TRUE(fs::exists(out_ / "a.txt.one"));
    if (c.outputTakenAway) fs::remove(out_ / "a.txt.one");
    const std::string before = Errors();
    {
      const testsupport::FailedSyncs eio("folder");
      FilePipeline first(Journal(), profile_, worker_, L"P", 0);
    }
    EXPECT_EQ(Listing(in_), c.inAfterFailure);
    EXPECT_EQ(ClaimRecords().size(), 1u);
    EXPECT_NE(Errors().substr(before.size()).find("Ошибка 0x45D - "), std::string::npos) << Errors();

    worker_.writtenOnce.clear();  // the next run
    { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(ClaimRecords().empty());
    for (const std::string& name : Listing(out_)) EXPECT_EQ(name.rfind(".~", 0), 0u) << name << " is left";
  }
}

// A power loss that kept an output's name but not all of its data leaves
// the file of ours cut short under the name its record notes, even where
// the record says the set was published: the take-back withdraws what is
// there of the set and gives the input back, and the file is done again
// with nothing of its first try in the way (with "Rename conf files" 0 a
// leftover output would fail it with 80).
TEST_F(ClaimTakeBackTest, AnOutputCutShortIsWithdrawnAndItsFileDoneAgain) {
  const KillCase cases[] = {
      {"recorded as published", "outputs-published", {"a.txt"}, false, false, false, {}, {}, {}, "", {}, {}},
      {"one of two outputs", "output-published:2", {"a.txt"}, false, true, false, {}, {}, {}, "", {}, {}},
  };
  profile_.renameConfFiles = 0;
  int round = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.title);
    UseFreshFolders(++round);
    Put(in_, "a.txt", "content of a.txt");
    ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
    const fs::path cut = out_ / (c.twoOutputs ? "a.txt.two" : "a.txt.out");
    platform::FileIdentity identity;
    ASSERT_TRUE(platform::GetFileIdentityAt(Wide(cut.string()), &identity));
    if (identity.birth == 0) GTEST_SKIP() << "the file system keeps no birth time: a file cut short is not known for ours";
    fs::resize_file(cut, 3);  // the same file, short of its data

    { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Listing(out_), std::vector<std::string>{});
    EXPECT_TRUE(ClaimRecords().empty());
    EXPECT_NE(Errors().find("' остался от прерванной обработки; опубликованная часть результата ('"),
              std::string::npos)
        << Errors();

    RunOnce(c, Listing(in_));
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    for (const std::string& name : Listing(out_)) EXPECT_EQ(testsupport::ReadFileBytes(out_ / name), "content of a.txt");
    EXPECT_EQ(Listing(out_).size(), c.twoOutputs ? 2u : 1u);
    EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  }
}

// The outputs named but not known to be on disk (the sync of the batch's
// names fails) are untrusted: withdrawn, their notes forgotten, no success
// recorded; each input stays claimed with its record, journaled once with
// the sync's error (the file's text as the message, the step and where the
// file stays as the extra), and the rule's next pipeline (not only the next
// start) gives it back, to be done again.
// Outputs whose data cannot be put on disk (the first sync, before any of
// them is named) are never named: their files fail, each input to the error
// folder with the sync's error, its record kept until the move is on disk.
// An input that went to the error folder keeps its record too until the
// move is on disk.
TEST_F(ClaimTakeBackTest, ABatchThatCannotBePutOnDiskKeepsItsInputsUntilTheNextPipeline) {
  const KillCase done{"done", "", {"a.txt", "b.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  // The groups of syncs counted (the record on), the n-th failing:
  // the outputs' data with their notes (1), their names (2).
  const auto runFailingSync = [&](const KillCase& c, const char* failing) {
    const testsupport::FailedSyncs eio(failing, (root_.path() / (std::string(c.title) + ".log")).string());
    RunOnce(c, c.inputs);
  };
  Put(in_, "a.txt", "content of a.txt");
  Put(in_, "b.txt", "content of b.txt");
  runFailingSync(done, "together:2");
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"a.txt.stp", "b.txt.stp"}));
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(ClaimRecords().size(), 2u);
  std::string errors = Errors();
  const std::string operations = Operations();
  // One record a file, with the file's own text as its message.
  EXPECT_TRUE(RecordsWith("| Успех |").empty()) << operations;
  EXPECT_EQ(RecordsWith("| Ошибка | Правило 1 ('Тест'). ").size(), 2u) << operations;
  EXPECT_TRUE(RecordsWith("Запись на диск").empty()) << operations;
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string step = "Запись на диск результата обработки файла '" + (in_ / name).string() +
                             "'. Файл остается во входном каталоге под именем '" + (in_ / name).string() + ".stp'";
    EXPECT_NE(errors.find("Ошибка 0x45D - "), std::string::npos) << errors;
    EXPECT_NE(errors.find(step), std::string::npos) << errors;
  }

  { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }  // the next cycle, the same run
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(ClaimRecords().empty());
  RunOnce(done, done.inputs);  // done again, the disk well
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.txt.out", "b.txt.out"}));
  EXPECT_TRUE(ClaimRecords().empty());

  const KillCase unnamed{"unnamed", "", {"d.txt", "e.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  Put(in_, "d.txt", "content of d.txt");
  Put(in_, "e.txt", "content of e.txt");
  runFailingSync(unnamed, "together:1");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.txt.out", "b.txt.out"}));
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"d.txt", "e.txt"}));
  errors = Errors();
  for (const char* name : {"d.txt", "e.txt"}) {
    EXPECT_EQ(testsupport::ReadFileBytes(err_ / name), std::string("content of ") + name);
    EXPECT_NE(errors.find("Запись на диск результата обработки файла '" + (in_ / name).string() + "'"),
              std::string::npos)
        << errors;
  }
  { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"d.txt", "e.txt"}));

  const KillCase failing{"failing", "", {"c.txt"}, false, false, true, {}, {}, {}, "", {}, {}};
  Put(in_, "c.txt", "content of c.txt");
  {
    const testsupport::FailedSyncs eio("together");
    RunOnce(failing, failing.inputs);
  }
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(ClaimRecords().size(), 1u);
}

// Two hosts on one shared folder (two mounts of it: no lock of one guards
// the other's claims) race for one file: the loser's record is written
// after the winner's, and is left behind as by a kill before it ended. The loser never wrote on the winner's file, so its take-back leaves
// that file alone; the winner's gives it back.
TEST_F(ClaimTakeBackTest, ARecordOfAClaimLostToAnotherHostNeverMatchesTheWinnersFile) {
  if (!testsupport::FuseShare::MountableOrSkipped(testsupport::FuseShare::Kind::kBindfs)) return;
  const fs::path shared = root_.Dir("shared");
  Put(shared, "f.txt", "the file");
  const fs::path hostA = root_.path() / "host-a", hostB = root_.path() / "host-b";
  testsupport::FuseShare mountA(testsupport::FuseShare::Kind::kBindfs, shared, hostA);
  testsupport::FuseShare mountB(testsupport::FuseShare::Kind::kBindfs, shared, hostB);
  ASSERT_TRUE(mountA.Mounted()) << mountA.Error();
  ASSERT_TRUE(mountB.Mounted()) << mountB.Error();
  const CString a = Wide((hostA / "f.txt").string()), b = Wide((hostB / "f.txt").string());
  HANDLE claimA = platform::ClaimFile(a);
  HANDLE claimB = platform::ClaimFile(b);
  ASSERT_NE(claimA, INVALID_HANDLE_VALUE);
  ASSERT_NE(claimB, INVALID_HANDLE_VALUE);
  {
    // Both record their claims before either renames; the loser records
    // last.
    ClaimRecord winner(claimA, a + L".stp");
    ASSERT_EQ(winner.Error(), 0u);
    ClaimRecord loser(claimB, b + L".stp");
    ASSERT_EQ(loser.Error(), 0u);
    ASSERT_TRUE(MoveFileW(a, a + L".stp"));
    winner.Won(claimA);
    EXPECT_FALSE(MoveFileW(b, b + L".stp"));
    loser.Keep();   // killed before its record ended
    winner.Keep();  // killed too
  }
  CloseHandle(claimA);
  CloseHandle(claimB);
  platform::FileIdentity tagged;
  ASSERT_TRUE(platform::GetFileIdentityAt(a + L".stp", &tagged));
  if (tagged.tag == 0) GTEST_SKIP() << "the shared folder's file system takes no claim tag";
  ASSERT_EQ(ClaimRecords().size(), 2u);
  EXPECT_TRUE(TakeBackAbandonedClaims(Wide(hostB.string())).empty());
  EXPECT_EQ(Listing(shared), std::vector<std::string>{"f.txt.stp"});
  const std::vector<TakenBackClaim> given = TakeBackAbandonedClaims(Wide(hostA.string()));
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].error, 0u);
  EXPECT_EQ(Listing(shared), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(testsupport::ReadFileBytes(shared / "f.txt"), "the file");
  EXPECT_TRUE(ClaimRecords().empty());
}

// A host killed while it held claims on a shared folder, the share mounted
// again before its restart: FUSE gives the mount a new device number and
// keeps no identifier of its own. Where the file takes the claim's tag
// (bindfs) the take-back knows it by that. Where nothing else tells the file
// (sshfs: no attributes, a new index number at every mount) it is known by
// its claimed name, size and modification time, noted once the claim's
// rename was won, and only while its record says the file never left that
// name: a record of a claim that never won its rename, a file that left its
// claimed name (deleted, given back) or changed, or outputs noted on the
// share but not all published, keep the file claimed with its record, and
// the take-back says so (1006), never forgetting the record.
TEST_F(ClaimTakeBackTest, AClaimOnAShareMountedAgainIsGivenBackOrKeptWithItsRecord) {
  using Kind = testsupport::FuseShare::Kind;
  // What became of a claim before the kill, and what its take-back after
  // the remount must do.
  enum class Outcome { kGivenBack, kFinished, kKept };
  struct Case {
    std::string name;
    std::function<void(ClaimRecord&, const CString& claimed, const fs::path& host)> beforeKill;
    bool won;
    Outcome sshfs;
  };
  const auto nothing = [](ClaimRecord&, const CString&, const fs::path&) {};
  const auto noteOutput = [](ClaimRecord& record, const fs::path& host, const std::string& output) {
    std::ofstream(host / output) << "its output";
    const CString path = Wide((host / output).string());
    ASSERT_TRUE(record.NotePublishing({PublishedFile(path, path)}));
  };
  const std::vector<Case> cases{
      {"given.txt", nothing, true, Outcome::kGivenBack},
      {"published.txt",
       [&](ClaimRecord& record, const CString&, const fs::path& host) {
         record.BeginPublishing();
         noteOutput(record, host, "published.txt.out");
         record.NotePublished();
       },
       true, Outcome::kFinished},
      // Its output named and noted again with its time (as a file system
      // that numbers names has it noted), the set not yet noted published:
      // the output is known by its name, size and time, whole.
      {"named.txt",
       [&](ClaimRecord& record, const CString&, const fs::path& host) {
         record.BeginPublishing();
         noteOutput(record, host, "named.txt.out");
         const CString path = Wide((host / "named.txt.out").string());
         PublishedFile named(path, path);
         ASSERT_TRUE(platform::GetFileModifiedAt(path, &named.modified));
         ASSERT_TRUE(record.NotePublishing({named}));
       },
       true, Outcome::kFinished},
      // Its output noted on the share before its name, not yet all
      // published: what lies under the output's name cannot be told for
      // ours after the remount.
      {"noted.txt",
       [&](ClaimRecord& record, const CString&, const fs::path& host) {
         record.BeginPublishing();
         noteOutput(record, host, "noted.txt.out");
       },
       true, Outcome::kKept},
      // Its deletion begun: the name may hold another claimant's file now.
      {"leaving.txt",
       [](ClaimRecord& record, const CString&, const fs::path&) {
         bool noted = false;
         ASSERT_TRUE(record.NoteLeaving(noted));
       },
       true, Outcome::kKept},
      // Written since its claim: not the file the claim won.
      {"changed.txt",
       [](ClaimRecord&, const CString& claimed, const fs::path&) {
         const fs::path path = fs::path(Utf8(claimed));
         fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
       },
       true, Outcome::kKept},
      // Killed before its rename: another claimant's file took the claimed
      // name, with the very name, size and time.
      {"lost.txt", nothing, false, Outcome::kKept},
  };
  for (const Kind kind : {Kind::kBindfs, Kind::kSshfs}) {
    const char* title = kind == Kind::kBindfs ? "bindfs" : "sshfs";
    SCOPED_TRACE(title);
    if (!testsupport::FuseShare::MountableOrFailed(kind)) continue;
    const fs::path shared = root_.Dir(std::string("shared-") + title);
    for (const Case& one : cases) Put(shared, one.name, "the file " + one.name);
    const fs::path host = root_.path() / (std::string("host-") + title);
    testsupport::MountedShare mount(kind, shared, host);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    platform::FileIdentity before;
    for (const Case& one : cases) {
      SCOPED_TRACE(one.name);
      const CString file = Wide((host / one.name).string());
      HANDLE claim = platform::ClaimFile(file);
      ASSERT_NE(claim, INVALID_HANDLE_VALUE);
      {
        ClaimRecord record(claim, file + L".stp");
        ASSERT_EQ(record.Error(), 0u);
        ASSERT_TRUE(MoveFileW(file, file + L".stp"));
        if (one.won) record.Won(claim);
        one.beforeKill(record, file + L".stp", host);
        record.Keep();  // killed before its record ended
      }
      CloseHandle(claim);
    }
    ASSERT_TRUE(platform::GetFileIdentityAt(Wide((host / "given.txt.stp").string()), &before));
    // Unmounted at once, not lazily, so that its number is free again
    // when the call returns.
    ASSERT_EQ(umount2(host.c_str(), 0), 0) << std::strerror(errno);
    // Mounted again under another device number, as after the other file
    // systems of a boot came up in another order: the number it had is
    // taken by other mounts first (other tests mount file systems too, so
    // a number freed may come back: tried again until it differs).
    std::vector<std::unique_ptr<testsupport::FuseShare>> others;
    platform::FileIdentity after;
    for (int attempt = 0; attempt < 8 && (attempt == 0 || after.device == before.device); ++attempt) {
      mount.Unmount();  // unmounted before the next mount at its place
      const std::string other = std::string(title) + "-" + std::to_string(attempt);
      others.push_back(std::make_unique<testsupport::FuseShare>(Kind::kBindfs, root_.Dir("other-" + other),
                                                                root_.path() / ("other-mount-" + other)));
      ASSERT_TRUE(others.back()->Mounted()) << others.back()->Error();
      mount.MountAgain();
      ASSERT_TRUE(mount.Mounted()) << mount.Error();
      ASSERT_TRUE(platform::GetFileIdentityAt(Wide((host / "given.txt.stp").string()), &after));
    }
    ASSERT_NE(after.device, before.device) << "the mount kept its device number";
    if (kind == Kind::kBindfs) {
      ASSERT_NE(before.tag, 0u) << "bindfs took no claim tag";
    }
    std::map<std::string, TakenBackClaim> taken;
    for (const TakenBackClaim& claim : TakeBackAbandonedClaims(Wide(host.string())))
      taken[fs::path(Utf8(claim.original)).filename().string()] = claim;
    std::set<std::string> kept;
    for (const Case& one : cases) {
      SCOPED_TRACE(one.name);
      // bindfs knows each file of ours by its tag, and the outputs by
      // their numbers, which it keeps; another claimant's file carries no
      // tag of ours.
      const bool bindfsFinishes = one.name == "published.txt" || one.name == "noted.txt" || one.name == "named.txt";
      const Outcome outcome = kind == Kind::kSshfs ? one.sshfs
                              : !one.won           ? Outcome::kKept
                              : bindfsFinishes     ? Outcome::kFinished
                                                   : Outcome::kGivenBack;
      ASSERT_TRUE(taken.contains(one.name));
      const TakenBackClaim& claim = taken[one.name];
      switch (outcome) {
        case Outcome::kGivenBack:
          EXPECT_EQ(claim.error, 0u);
          EXPECT_FALSE(claim.finished);
          EXPECT_EQ(testsupport::ReadFileBytes(shared / one.name), "the file " + one.name);
          EXPECT_FALSE(fs::exists(shared / (one.name + ".stp")));
          break;
        case Outcome::kFinished:
          EXPECT_EQ(claim.error, 0u);
          EXPECT_TRUE(claim.finished);
          EXPECT_FALSE(fs::exists(shared / one.name));
          EXPECT_FALSE(fs::exists(shared / (one.name + ".stp")));
          EXPECT_EQ(testsupport::ReadFileBytes(shared / (one.name + ".out")), "its output");
          ForgetClaimRecord(claim.record);  // as once its journal record is on disk
          break;
        case Outcome::kKept:
          EXPECT_EQ(claim.error, static_cast<DWORD>(ERROR_FILE_INVALID));
          EXPECT_TRUE(claim.undecided);
          EXPECT_EQ(testsupport::ReadFileBytes(shared / (one.name + ".stp")), "the file " + one.name);
          EXPECT_FALSE(fs::exists(shared / one.name));
          kept.insert(one.name);
          break;
      }
    }
    EXPECT_EQ(ClaimRecords().size() > 0, !kept.empty());
    // Kept for the next run, which says so again; given their names back
    // by hand, the records go with nothing more to say.
    EXPECT_EQ(TakeBackAbandonedClaims(Wide(host.string())).size(), kept.size());
    for (const std::string& name : kept) fs::rename(shared / (name + ".stp"), shared / name);
    for (const TakenBackClaim& gone : TakeBackAbandonedClaims(Wide(host.string()))) EXPECT_NE(gone.error, 0u);
    EXPECT_TRUE(ClaimRecords().empty());
    for (const std::string& name : Listing(shared)) EXPECT_FALSE(name.ends_with(".stp")) << name;
  }
}

// A file done on an sshfs share whose record outlived its input (a kill
// after the deletion, before the record ended), and whose claimed name then
// holds another claimant's file of the same name, size and time (the same
// bytes dropped again with their times kept, and claimed through another
// mount): the record said that its file was leaving before it went, so the
// take-back neither finishes (deletes) nor gives back that file as ours. It
// is kept, with its record, and said so.
TEST_F(ClaimTakeBackTest, AnSshfsRecordWhoseFileWasDeletedNeverTakesTheNextClaimantsFile) {
  using Kind = testsupport::FuseShare::Kind;
  if (!testsupport::FuseShare::MountableOrFailed(Kind::kSshfs)) return;
  const fs::path shared = root_.Dir("shared");
  Put(shared, "a.txt", "content of a.txt");
  const fs::file_time_type modified = fs::last_write_time(shared / "a.txt");
  const fs::path host = root_.path() / "host";
  testsupport::MountedShare mount(Kind::kSshfs, shared, host);
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  Rule().pathIn = Wide(host.string());
  const KillCase c{"one output", "inputs-deleted", {"a.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
  const auto listed = [&] {
    std::string text;
    for (const fs::path& folder : {shared, out_}) {
      text += folder.string() + ":";
      for (const std::string& name : Listing(folder)) text += " " + name;
      text += "\n";
    }
    return text;
  };
  ASSERT_FALSE(fs::exists(shared / "a.txt.stp")) << listed();
  ASSERT_FALSE(fs::exists(shared / "a.txt")) << listed();
  EXPECT_TRUE(fs::exists(out_ / "a.txt.out")) << listed();
  ASSERT_EQ(ClaimRecords().size(), 1u) << listed();
  std::ofstream(host / "a.txt") << "content of a.txt";
  fs::last_write_time(host / "a.txt", modified);
  fs::rename(host / "a.txt", host / "a.txt.stp");

  const std::vector<TakenBackClaim> taken = TakeBackAbandonedClaims(Wide(host.string()));
  ASSERT_EQ(taken.size(), 1u) << listed();
  EXPECT_TRUE(taken[0].undecided) << listed();
  EXPECT_EQ(taken[0].error, static_cast<DWORD>(ERROR_FILE_INVALID));
  EXPECT_EQ(testsupport::ListingOnceReleased(shared), std::vector<std::string>{"a.txt.stp"});
  EXPECT_EQ(testsupport::ReadFileBytes(shared / "a.txt.stp"), "content of a.txt");
  EXPECT_EQ(ClaimRecords().size(), 1u);
}

// A file on an sshfs share given its own name back, the process killed just
// after, before its record went: by a take-back, or by the pipeline whose
// claim failed (another instance took the file's work). Another host then
// claims that very file (the same name, size and time under the claimed
// name). The record said that its file was leaving before the give-back,
// so the next take-back leaves the other host's claim alone: the file stays
// claimed, with the record, and is said so.
TEST_F(ClaimTakeBackTest, AnSshfsFileGivenBackBeforeAKillIsNeverTakenFromItsNextClaimant) {
  using Kind = testsupport::FuseShare::Kind;
  if (!testsupport::FuseShare::MountableOrFailed(Kind::kSshfs)) return;
  for (const bool byTheClaim : {false, true}) {
    SCOPED_TRACE(byTheClaim ? "given back by its failed claim" : "given back by a take-back");
    const std::string tag = byTheClaim ? "claim" : "take-back";
    const fs::path shared = root_.Dir("shared-" + tag);
    Put(shared, "f.txt", "the file");
    const fs::path host = root_.path() / ("host-" + tag);
    testsupport::MountedShare mount(Kind::kSshfs, shared, host);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    const CString file = Wide((host / "f.txt").string());
    if (byTheClaim) {
      Rule().pathIn = Wide(host.string());
      ASSERT_EQ(testsupport::RunKilledAt("claim-given-back",
                                         [&] {
                                           FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
                                           PipelineFile claimed = pipeline.Prepare(L"f.txt", L"f.txt", L".out", nullptr);
                                           if (pipeline.Admit(claimed, Gates{}) != Admission::kProceed) return;
                                           WorkFailure failure;
                                           failure.takenByAnother = true;
                                           pipeline.FailFile(claimed, failure);
                                         }),
                SIGKILL);
    } else {
      HANDLE claim = platform::ClaimFile(file);
      ASSERT_NE(claim, INVALID_HANDLE_VALUE);
      {
        ClaimRecord record(claim, file + L".stp");
        ASSERT_EQ(record.Error(), 0u);
        ASSERT_TRUE(MoveFileW(file, file + L".stp"));
        record.Won(claim);
        record.Keep();  // killed before its record ended
      }
      CloseHandle(claim);
      ASSERT_EQ(testsupport::RunKilledAt("claim-given-back", [&] { TakeBackAbandonedClaims(Wide(host.string())); }),
                SIGKILL);
    }
    ASSERT_TRUE(fs::exists(shared / "f.txt"));
    ASSERT_EQ(ClaimRecords().size(), 1u);
    fs::rename(host / "f.txt", host / "f.txt.stp");  // the other host's claim

    const std::vector<TakenBackClaim> taken = TakeBackAbandonedClaims(Wide(host.string()));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].undecided);
    EXPECT_EQ(taken[0].error, static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(testsupport::ListingOnceReleased(shared), std::vector<std::string>{"f.txt.stp"});
    EXPECT_EQ(ClaimRecords().size(), 1u);
    for (const fs::path& record : ClaimRecords()) fs::remove(record);
  }
}

// A host killed while it held claims on an sshfs share, started again on
// the same mount. The claim's rename is a link and an unlink there, and the
// new name gets an index number of its own: the claims are still known for
// ours, the files left under their claimed names keep their records while
// they are held, and the take-back gives every one its name back. A record
// that lost its note of the new number (a power loss before its group's
// sync) keeps its file claimed and says so, never forgetting it.
TEST_F(ClaimTakeBackTest, ClaimsOnAnSshfsShareAreTakenBackOnTheSameMount) {
  using Kind = testsupport::FuseShare::Kind;
  if (!testsupport::FuseShare::MountableOrFailed(Kind::kSshfs)) return;
  const fs::path shared = root_.Dir("shared");
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) Put(shared, name, "content of " + name);
  Put(shared, "d.txt", "content of d.txt");
  const fs::path host = root_.path() / "host";
  testsupport::MountedShare mount(Kind::kSshfs, shared, host);
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  Rule().pathIn = Wide(host.string());
  {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    std::vector<PipelineFile> held;
    for (const std::string& name : names) {
      held.push_back(pipeline.Prepare(Wide(name), Wide(name), L".out", nullptr));
      ASSERT_EQ(pipeline.Admit(held.back(), Gates{}), Admission::kProceed) << name;
    }
  }  // dropped unfinished, as a kill leaves them
  EXPECT_EQ(ClaimRecords().size(), names.size());
  // The note of the new number lost: the record names the file as it was
  // before its rename.
  const CString lost = Wide((host / "d.txt").string());
  HANDLE claim = platform::ClaimFile(lost);
  ASSERT_NE(claim, INVALID_HANDLE_VALUE);
  platform::FileIdentity was, now;
  ASSERT_TRUE(platform::GetClaimedFileIdentity(claim, &was));
  {
    ClaimRecord record(claim, lost + L".stp");
    ASSERT_EQ(record.Error(), 0u);
    ASSERT_TRUE(MoveFileW(lost, lost + L".stp"));
    record.Keep();  // killed before its rename was noted
  }
  CloseHandle(claim);
  ASSERT_TRUE(platform::GetFileIdentityAt(lost + L".stp", &now));
  ASSERT_EQ(now.device, was.device);
  ASSERT_NE(now.index, was.index) << "the share's rename kept the index number";

  std::vector<TakenBackClaim> taken = TakeBackAbandonedClaims(Wide(host.string()));
  std::vector<std::string> givenBack;
  for (const TakenBackClaim& claimed : taken) {
    SCOPED_TRACE(Utf8(claimed.claimed));
    if (claimed.claimed == lost + L".stp") {
      EXPECT_TRUE(claimed.undecided);
      EXPECT_EQ(claimed.error, static_cast<DWORD>(ERROR_FILE_INVALID));
      continue;
    }
    EXPECT_EQ(claimed.error, 0u);
    EXPECT_FALSE(claimed.renamed);
    givenBack.push_back(Utf8(BareName(claimed.restored)));
  }
  std::sort(givenBack.begin(), givenBack.end());
  EXPECT_EQ(givenBack, names);
  EXPECT_EQ(taken.size(), names.size() + 1);
  EXPECT_EQ(Listing(shared), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt.stp"}));
  for (const std::string& name : names) EXPECT_EQ(testsupport::ReadFileBytes(shared / name), "content of " + name);
  EXPECT_EQ(ClaimRecords().size(), 1u);
}

// A host killed on an sshfs share just after an output took its name, with
// its file's record not yet written: sshfs gives the output another index
// number under that name than it had under its temporary one. The claim's
// record knows it as it lies there, so the take-back on the same mount
// finishes the file with one success record, rather than giving it back to
// be done again into an output name that its first try holds.
TEST_F(ClaimTakeBackTest, AnOutputNamedOnAnSshfsShareBeforeAKillIsKnownForOurs) {
  using Kind = testsupport::FuseShare::Kind;
  if (!testsupport::FuseShare::MountableOrFailed(Kind::kSshfs)) return;
  const fs::path shared = root_.Dir("shared");
  fs::create_directories(shared / "in");
  fs::create_directories(shared / "out");
  Put(shared / "in", "a.txt", "content of a.txt");
  const fs::path host = root_.path() / "host";
  testsupport::MountedShare mount(Kind::kSshfs, shared, host);
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  Rule().pathIn = Wide((host / "in").string());
  Rule().pathOut = Wide((host / "out").string());
  const KillCase c{"one output", "output-published:1", {"a.txt"}, false, false, false, {}, {}, {}, "", {}, {}};
  ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { RunOnce(c, c.inputs); }), SIGKILL);
  ASSERT_EQ(Listing(shared / "in"), std::vector<std::string>{"a.txt.stp"});
  ASSERT_TRUE(fs::exists(shared / "out" / "a.txt.out"));  // beside its reservation, which the kill left
  { FilePipeline first(Journal(), profile_, worker_, L"P", 0); }
  EXPECT_EQ(Listing(shared / "in"), std::vector<std::string>{});
  // The reservation the kill left goes; the killed process's hold on it
  // ends a moment after it died.
  EXPECT_EQ(testsupport::ListingOnceReleased(shared / "out"), std::vector<std::string>{"a.txt.out"});
  EXPECT_EQ(testsupport::ReadFileBytes(shared / "out" / "a.txt.out"), "content of a.txt");
  EXPECT_TRUE(ClaimRecords().empty());
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(RecordsWith("| Успех |").size(), 1u) << Operations();
}

}  // namespace
