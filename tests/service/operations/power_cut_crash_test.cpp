// Power cuts at every step of every operation's file life. Each case runs
// once whole to learn its steps (the record of changes and syncs the layer
// keeps, platform/disk_calls.h) and what it leaves; then, for every step N,
// afresh: a run that loses the power just before step N, the cut played on
// the disk (all that no sync covered is forgotten, tests/support/power_cut.h),
// and a restart (the take-back and a full cycle). Every input must then be in
// one of its places, processed once with its outputs whole or in the error
// folder as it was, never gone, partial, done twice or left claimed, and
// named in the journals. A sync that fails with EIO, at each sync in turn,
// must leave the same, also when the power goes right after that run, and so
// must every sync of a kind failing.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "service/core/claim_records.h"
#include "service/core/file_pipeline.h"
#include "service/operations/operations.h"
#include "tests/service/operations/archive_test_files.h"
#include "tests/service/operations/crypto_operation_fixture.h"
#include "tests/support/power_cut.h"
#include "tests/support/shm_folder.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Utf8;
using testsupport::Wide;

// Every regular file below a folder with its bytes, by its path relative to
// it; empty for a folder that is not there.
using Files = std::map<std::string, std::string>;
Files Contents(const fs::path& folder) {
  Files files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[entry.path().lexically_relative(folder).generic_string()] = testsupport::ReadFileBytes(entry.path());
  return files;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The end of the BER element that begins at `at` (its content's end for a
// definite length, past its end-of-contents octets for an indefinite one),
// or npos when the bytes end before it does.
constexpr std::size_t kCut = std::string::npos;
std::size_t ElementEnd(const std::string& bytes, std::size_t at, int depth = 0) {
  if (depth > 64 || at + 2 > bytes.size()) return kCut;
  const auto tag = static_cast<unsigned char>(bytes[at]);
  if ((tag & 0x1F) == 0x1F) return kCut;  // no high tag numbers in these messages
  const auto first = static_cast<unsigned char>(bytes[at + 1]);
  std::size_t content = at + 2;
  if (first == 0x80) {
    if ((tag & 0x20) == 0) return kCut;  // only a constructed element has an indefinite length
    while (content + 2 <= bytes.size()) {
      if (bytes[content] == 0 && bytes[content + 1] == 0) return content + 2;
      content = ElementEnd(bytes, content, depth + 1);
      if (content == kCut) return kCut;
    }
    return kCut;
  }
  std::size_t length = first;
  if (first > 0x80) {
    const std::size_t count = first - 0x80;
    if (count > 4 || content + count > bytes.size()) return kCut;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length * 256 + static_cast<unsigned char>(bytes[content + i]);
    content += count;
  }
  return content + length <= bytes.size() ? content + length : kCut;
}

// A signed or enveloped message that ends where its outer element does: a
// DER one by its outer length, a stream-encoded (BER) one by its
// end-of-contents octets.
bool WholeMessage(const std::string& bytes) {
  return !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30 && ElementEnd(bytes, 0) == bytes.size();
}

// How a child process ended: its exit code, or 128 + the signal.
template <typename Prepare, typename Body>
int InChild(Prepare prepare, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    prepare();
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The two ends of what a journaling file system keeps of the name changes
// no sync covered: none, or all of them without the data written before.
constexpr testsupport::NameChanges kNameChanges[] = {testsupport::NameChanges::kForgotten,
                                                     testsupport::NameChanges::kAllKept};
std::string Told(testsupport::NameChanges names) {
  return names == testsupport::NameChanges::kForgotten ? "unsynced names forgotten" : "every name kept, data not";
}
std::string Tag(testsupport::NameChanges names) { return names == testsupport::NameChanges::kForgotten ? "f" : "k"; }

// Under the sanitizers every run takes several times as long, and what they
// look for (a wrong use of memory on the path a run or a take-back takes)
// shows whichever of the two ways the unsynced names are played. There a cut
// is played one way, the ways taking turns from one cut to the next, so
// that every step is still cut and both ways are still played; the ordinary
// build plays every cut both ways.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOneWayACut = true;
#else
constexpr bool kOneWayACut = false;
#endif
// Whether the cut numbered `turn` is played with `names` here, of `ways`
// the case plays.
bool PlayedThisWay(std::size_t turn, testsupport::NameChanges names,
                   const std::vector<testsupport::NameChanges>& ways) {
  if (std::find(ways.begin(), ways.end(), names) == ways.end()) return false;
  return !kOneWayACut || ways[turn % ways.size()] == names;
}

class PowerCutCrashTest : public cryptoops::CryptoOperationTest {
 protected:
  struct Case {
    const char* what;
    // The rule's settings and its inputs, in the case's folders.
    std::function<void()> setup;
    // One run of the operation over what its input folder lists.
    std::function<DWORD()> run;
    // The folders outputs land in, by a label (the output folder alone when
    // none are given).
    std::function<std::map<std::string, fs::path>()> outputFolders = nullptr;
    // Outputs that differ from run to run (signatures, envelopes): whole when
    // their outer element ends where they do. The others beside them (a copy
    // of the data, a report) are still the whole run's bytes.
    bool randomOutputs = false;
    // One output stands for every input (PACK, a pair).
    bool oneForAll = false;
    // The journals name the outputs, not the inputs (PACK).
    bool journalsOutputs = false;
    // The run without a cut puts its inputs in the error folder: a case of
    // the failing path (any other case must publish what it is about).
    bool inputsFail = false;
    // The inputs stay where they are, for an outside program to take (EXEC):
    // each must be in its folder as it was (or whole in the error folder, as
    // any input may be), unclaimed, and journaled.
    bool inputsStay = false;
    // Off for a case whose mending is still to come, so that the table
    // stays green meanwhile: the cuts played with the unsynced name changes
    // forgotten, the cuts played with every name change kept (the data
    // lost), and the syncs failing in turn.
    bool namesForgotten = true;
    bool namesKept = true;
    bool failedSyncs = true;
    // Off for a case whose mending is still to come: its inputs, outputs,
    // journals and claim records then share one file system.
    bool ownFileSystems = true;
    // null: a cut before every step, and every sync failing in turn. Else
    // whether to cut before step n (from 1) of the whole run's steps, and to
    // fail it where it is a sync: a case of many files plays the steps
    // around the moment it is about, not each file's alike.
    std::function<bool(const std::vector<std::string>& steps, std::size_t n)> cutBefore = nullptr;
  };

  void SetUp() override {
    CryptoOperationTest::SetUp();
    pristine_ = profile_;
  }

  // Fresh folders for one run of a case below cases/<tag>, each on a file
  // system of its own, as an administrator may place them: the input and
  // error folders, the output folder, the journals, and the service's state
  // (claim records). A sync of one then covers nothing of another, so that
  // a sync the service leaves out loses what it should have kept. Also a
  // folder on another file system (/dev/shm) when there is one.
  void Folders(const std::string& tag, bool ownFileSystems) {
    profile_ = pristine_;
    mounts_.clear();  // the case before's file systems go
    keep_.clear();
    base_ = root_.Dir("cases/" + tag);
    const auto own = [&](const std::string& name) {
      const fs::path at = root_.Dir("cases/" + tag + "/" + name + "-fs");
      if (!ownFileSystems) {
        fs::create_directories(at / name);
        return at / name;
      }
      mounts_.push_back(std::make_unique<testsupport::SmallTmpfs>(at, kFileSystemBytes));
      if (!mounts_.back()->Mounted())
        ADD_FAILURE() << "no tmpfs for the " << name << " on " << at << ": " << std::strerror(mounts_.back()->Error());
      // The record's links to deleted files must lie on their file system.
      fs::create_directories(at / "kept");
      keep_ += (keep_.empty() ? "" : ":") + (at / "kept").string();
      fs::create_directories(at / name);
      return at / name;
    };
    in_ = own("in");
    err_ = in_.parent_path() / "err";
    fs::create_directories(err_);
    out_ = own("out");
    journal_ = own("journal");
    const fs::path state = own("state");
    setenv("QELM_ROOT", state.c_str(), 1);
    // The claim records' folder is there before the run, as on a machine
    // that has run before.
    ASSERT_FALSE(ClaimRecordFolder().IsEmpty());
    // So is the machine store, with the copy users read: its first opening
    // publishes that copy, whose syncs are the store's, not the run's.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    other_ = shm_.path().empty() ? fs::path() : shm_.path() / tag;
    if (!other_.empty()) fs::create_directories(other_);
    // The record's links to deleted files, on that file system, apart.
    kept_ = shm_.path().empty() ? fs::path() : shm_.path() / ("kept-" + tag);
    if (!kept_.empty()) fs::create_directories(kept_);
    if (!kept_.empty()) keep_ += (keep_.empty() ? "" : ":") + kept_.string();
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(out_);
    Rule().pathError = Wide(err_);
    log_ = root_.Dir("records") / (tag + ".log");
  }
  bool TwoFileSystems() const { return shm_.OnAnotherFileSystemThan(root_.path()); }

  // Sets the case up in fresh folders; the inputs get one fixed time, so
  // that archives made of them are the same every time.
  Files Start(const Case& c, const std::string& tag) {
    Folders(std::to_string(walked_) + "-" + tag, c.ownFileSystems);
    c.setup();
    for (const auto& [name, bytes] : Contents(in_)) FixTime(in_ / name);
    return Contents(in_);
  }
  static void FixTime(const fs::path& file) {
    struct utimbuf times {1772960708, 1772960708};
    utime(file.c_str(), &times);
  }
  // An archive made in the case's folder of files written there first,
  // with the one fixed time, so that its bytes are the same every time.
  void Zip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path work = base_ / "work";
    std::vector<std::string> command{"zip", "-q", "-X", "made.zip"};
    for (const auto& [name, bytes] : entries) {
      testsupport::WriteBytes(work / name, bytes);
      FixTime(work / name);
      command.push_back(name);
    }
    ASSERT_EQ(fileops::Tool(work, command).exitCode, 0);
    // The input folder lies on a file system of its own.
    fs::copy_file(work / "made.zip", archive);
    fs::remove(work / "made.zip");
  }

  // Every output by its folder's label, the case's own folders named alike
  // in what the outputs say (a hash file names its own path).
  Files Outputs(const Case& c) const {
    std::map<std::string, fs::path> folders{{"out", out_}};
    if (c.outputFolders) folders = c.outputFolders();
    Files all;
    for (const auto& [label, folder] : folders)
      for (auto& [name, bytes] : Contents(folder)) all[label + "/" + name] = Neutral(bytes);
    return all;
  }
  std::string Neutral(std::string text) const {
    for (const auto& [folder, name] : {std::pair{base_.string(), "<case>"}, std::pair{other_.string(), "<other>"}}) {
      if (folder.empty()) continue;
      for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
        text.replace(at, folder.size(), name);
    }
    return text;
  }

  // A run of the case in a child process, with the record on and, when
  // asked, a cut before step `cut` or a failing sync.
  int Run(const Case& c, long cut, const std::string& eio = "") {
    return InChild(
        [&] {
          setenv("QELM_TEST_POWER_LOG", log_.c_str(), 1);
          setenv("QELM_TEST_POWER_KEEP", keep_.c_str(), 1);
          if (cut > 0) setenv("QELM_TEST_POWER_CUT", std::to_string(cut).c_str(), 1);
          if (!eio.empty()) setenv("QELM_TEST_POWER_EIO", eio.c_str(), 1);
        },
        [&] { _exit(c.run() == 0 ? 0 : 1); });
  }

  // The disk as the power cut leaves it.
  void Forget(testsupport::NameChanges names = testsupport::NameChanges::kForgotten) {
    std::vector<std::string> roots{base_.string()};
    if (!other_.empty()) roots.push_back(other_.string());
    for (const std::string& problem : testsupport::ForgetUnsynced(log_.string(), roots, names).problems)
      ADD_FAILURE() << "the cut could not be played: " << problem;
  }

  // The next start: the take-back, then full cycles until the input folder
  // is empty (a take-back gives a file back that the next cycle takes). A
  // start runs its first cycle whatever the folder holds: a claim record
  // whose file was moved out before the cut is the take-back's too.
  void Restart(const Case& c) {
    const int ended = InChild([] {}, [&] {
      for (int cycle = 0; cycle < 3 && (cycle == 0 || (!c.inputsStay && !Contents(in_).empty())); ++cycle)
        if (c.run() != 0) _exit(1);
    });
    EXPECT_EQ(ended, 0) << "the restart's runs failed";
  }

  std::string Owner(const Case& c, const std::string& output, const Files& inputs) const {
    if (c.oneForAll || inputs.size() == 1) return "";
    std::string owner;
    const std::string name = BaseName(output);
    for (const auto& [input, bytes] : inputs)
      if (name.compare(0, input.size(), input) == 0 && input.size() > owner.size()) owner = input;
    return owner;
  }

  // Where every input is after the restart, checked against the whole run.
  void Check(const Case& c, const Files& inputs, const Files& reference, const Files& referenceFailed) {
    const Files left = Contents(in_), failed = Contents(err_), outputs = Outputs(c);
    const std::string journals = Operations() + Errors();
    for (const Files* files : {&left, &failed, &outputs})
      for (const auto& [name, bytes] : *files) {
        EXPECT_FALSE(EndsWith(name, ".stp")) << "a claim left: " << name;
        EXPECT_NE(BaseName(name).rfind(".~", 0), 0u) << "a temporary output left: " << name;
      }
    EXPECT_TRUE(Contents(Utf8(ClaimRecordFolder())).empty()) << "a claim record left";
    std::map<std::string, bool> done;
    for (const auto& [name, bytes] : inputs) {
      if (c.inputsStay) {
        const Files& place = left.count(name) != 0 ? left : failed;
        EXPECT_EQ(place.count(name) != 0 ? place.at(name) : "<gone>", bytes)
            << name << " is neither in its folder nor in the error folder as it was";
        EXPECT_NE(journals.find(name), std::string::npos) << name << " is not journaled";
        continue;
      }
      const bool stuck = left.count(name) != 0, inError = failed.count(name) != 0;
      EXPECT_FALSE(stuck) << name << " is still in its folder after a full cycle";
      if (inError) {
        EXPECT_EQ(failed.at(name), bytes) << name << " reached the error folder changed";
      }
      done[name] = !stuck && !inError;
      if (done[name]) {
        EXPECT_EQ(referenceFailed.count(name), 0u) << name << " is gone, though it fails";
      }
      if (!stuck && !c.journalsOutputs) {
        EXPECT_NE(journals.find(name), std::string::npos) << name << " is not journaled";
      }
    }
    auto ownerDone = [&](const std::string& output) {
      const std::string owner = Owner(c, output, inputs);
      if (!owner.empty()) return done[owner];
      for (const auto& [name, isDone] : done)
        if (!isDone) return false;
      return true;
    };
    for (const auto& [name, bytes] : outputs) {
      const auto expected = reference.find(name);
      if (expected == reference.end()) {
        ADD_FAILURE() << "an output the whole run does not make (partial, or done twice): " << name;
        continue;
      }
      if (c.randomOutputs && WholeMessage(expected->second))
        EXPECT_TRUE(WholeMessage(bytes)) << name << " is not whole (" << bytes.size() << " bytes)";
      else
        EXPECT_EQ(bytes, expected->second) << name << " is not whole";
      EXPECT_TRUE(ownerDone(name)) << name << " is published, yet its input is not done" << journals;
      if (c.journalsOutputs) {
        EXPECT_NE(journals.find(BaseName(name)), std::string::npos) << name << " is not journaled";
      }
    }
    for (const auto& [name, bytes] : reference)
      if (ownerDone(name)) {
        EXPECT_EQ(outputs.count(name), 1u) << name << " is lost, though its input is done\n" << journals;
      }
  }

  // What the case does when nothing goes wrong: its inputs, what it leaves,
  // and its steps (the lines of its record).
  struct Whole {
    Files inputs, outputs, failed;
    std::vector<std::string> steps;
  };
  Whole RunWhole(const Case& c) {
    walked_ += 1;
    Whole whole;
    whole.inputs = Start(c, "whole");
    EXPECT_EQ(Run(c, 0), 0) << "the run without a cut fails";
    whole.outputs = Outputs(c);
    whole.failed = Contents(err_);
    std::ifstream record(log_);
    for (std::string line; std::getline(record, line);)
      if (line[0] != 'T' && line[0] != 't') whole.steps.push_back(line);  // a group's bounds are no steps
    EXPECT_FALSE(whole.steps.empty());
    EXPECT_EQ(!whole.failed.empty(), c.inputsFail) << "the run without a cut fails " << whole.failed.size()
                                                   << " inputs";
    // Exactly what was written is synced, never a whole file system (whose
    // other writers' dirty pages would hold the service up).
    for (const std::string& line : whole.steps) EXPECT_NE(line[0], 'F') << "a file system synced: " << line;
    return whole;
  }

  // A cut before each step of the whole run in turn, then each of its syncs
  // failing in turn.
  void Walk(const Case& c) {
    SCOPED_TRACE(c.what);
    const Whole whole = RunWhole(c);
    if (HasFailure()) return;
    WalkCuts(c, whole);
    if (!HasFailure() && c.failedSyncs) WalkFailedSyncs(c, whole);
  }

  // The ways of playing the unsynced names that a case plays.
  static std::vector<testsupport::NameChanges> Ways(const Case& c) {
    std::vector<testsupport::NameChanges> ways;
    if (c.namesForgotten) ways.push_back(testsupport::NameChanges::kForgotten);
    if (c.namesKept) ways.push_back(testsupport::NameChanges::kAllKept);
    return ways;
  }

  void WalkCuts(const Case& c, const Whole& whole) {
    const std::size_t steps = whole.steps.size();
    std::size_t played = 0;
    const std::vector<testsupport::NameChanges> ways = Ways(c);
    for (std::size_t n = 1; n <= steps; ++n) {
      if (c.cutBefore && !c.cutBefore(whole.steps, n)) continue;
      ++played;
      for (const testsupport::NameChanges names : kNameChanges) {
        if (!PlayedThisWay(played, names, ways)) continue;
        SCOPED_TRACE("the power cut before step " + std::to_string(n) + " of " + std::to_string(steps) + ", " +
                     Told(names) + ": " + whole.steps[n - 1]);
        Start(c, "cut" + std::to_string(n) + Tag(names));
        ASSERT_EQ(Run(c, static_cast<long>(n)), 128 + SIGKILL) << "the run did not reach the step";
        Forget(names);
        Restart(c);
        Check(c, whole.inputs, whole.outputs, whole.failed);
        if (HasFailure()) return;  // the first step that fails tells it all
      }
    }
    EXPECT_GT(played, 0u) << "no step of the " << steps << " was cut before";
  }

  // Each sync of the whole run fails in turn (of a case that names the
  // steps it cuts before, the syncs among those steps); the power goes right
  // after that run, and the next start must find every input in one place.
  void WalkFailedSyncs(const Case& c, const Whole& whole) {
    long syncs = 0;
    std::vector<long> failing;
    for (std::size_t n = 1; n <= whole.steps.size(); ++n) {
      const char kind = whole.steps[n - 1][0];
      if (kind != 'S' && kind != 'D' && kind != 'F') continue;
      ++syncs;
      if (!c.cutBefore || c.cutBefore(whole.steps, n)) failing.push_back(syncs);
    }
    if (c.cutBefore) {
      EXPECT_FALSE(failing.empty()) << "no sync of the " << syncs << " is among the steps cut before";
    }
    for (const long k : failing) {
      SCOPED_TRACE("sync " + std::to_string(k) + " of " + std::to_string(syncs) + " fails with EIO");
      Start(c, "eio" + std::to_string(k));
      Run(c, 0, "any:" + std::to_string(k));
      ExpectJournaledEio();
      Forget();
      Restart(c);
      Check(c, whole.inputs, whole.outputs, whole.failed);
      if (HasFailure()) return;
    }
    // Every sync of a kind failing, as a disk that went bad: the next start,
    // the disk well again, finds every input in one place.
    for (const auto& [kind, letter] : {std::pair{"file", 'S'}, std::pair{"folder", 'D'}, std::pair{"syncfs", 'F'}}) {
      if (std::none_of(whole.steps.begin(), whole.steps.end(), [&](const std::string& line) { return line[0] == letter; }))
        continue;
      SCOPED_TRACE(std::string("every ") + kind + " sync fails with EIO");
      Start(c, std::string("every-") + kind);
      Run(c, 0, kind);
      ExpectJournaledEio();
      Restart(c);
      Check(c, whole.inputs, whole.outputs, whole.failed);
      if (HasFailure()) return;
    }
  }

  void ExpectJournaledEio() const {
    EXPECT_NE((Operations() + Errors()).find(testsupport::ErrorCode(ERROR_IO_DEVICE)), std::string::npos)
        << "the failed sync is not journaled:\n"
        << Operations() << Errors();
  }

  DWORD WithCopy(const std::function<DWORD(const OperationCall&)>& operation) {
    ProfileRecord copy(profile_);
    return operation(Call(Names(testsupport::Tree(in_)), copy));
  }

  static constexpr std::size_t kFileSystemBytes = 32u << 20;
  ProfileRecord pristine_;
  testsupport::ShmFolder shm_;
  // The case's file systems; unmounted before the root goes.
  std::vector<std::unique_ptr<testsupport::SmallTmpfs>> mounts_;
  std::string keep_;  // QELM_TEST_POWER_KEEP: a folder on each of them
  fs::path base_, other_, kept_, log_;
  std::int64_t wait_ = 0;
  int walked_ = 0;  // the cases walked so far: each has folders of its own
};

TEST_F(PowerCutCrashTest, Base64) {
  Walk({.what = "B64E of two files",
        .setup =
            [&] {
              Put("a.txt", testsupport::Bytes(3000, 1));
              Put("b.txt", testsupport::Bytes(5, 2));
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return EncodeFilesBase64(call, L"b64"); }); }});
  Walk({.what = "B64D",
        .setup = [&] { Put("a.txt.b64", "Zm9vYmFy"); },
        .run = [&] { return WithCopy([](const OperationCall& call) { return DecodeFilesBase64(call, {L"b64"}); }); }});
}

// More files than a batch: the records of the second group of claims go to
// disk with the first batch's sync. The cuts are played right around that
// sync and around the second group's first claim (a case of a batch and
// more is too long to cut before each of its steps).
TEST_F(PowerCutCrashTest, TheNextGroupsClaimRecordsGoToDiskWithABatch) {
  Walk({.what = "B64E of a batch and a file",
        .setup =
            [&] {
              for (std::size_t i = 0; i <= FilePipeline::BatchSize(); ++i)
                Put("f" + std::to_string(1000 + i) + ".txt", testsupport::Bytes(10, static_cast<unsigned>(i)));
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return EncodeFilesBase64(call, L"b64"); }); },
        .cutBefore = [](const std::vector<std::string>& steps, std::size_t n) {
          // The first batch's sync is the run of syncs that begins with the
          // data of an output under its temporary name; the first claim
          // after it, the second group's first.
          std::set<std::string> staged;
          std::size_t batchSync = 0, batchEnd = 0, firstClaim = 0;
          for (std::size_t i = 0; i < steps.size() && firstClaim == 0; ++i) {
            const std::string& line = steps[i];
            const std::string object = line.substr(2, line.find('\t', 2) - 2);
            if (line[0] == 'N' && line.find(".part\t") != std::string::npos) staged.insert(object);
            if (batchSync == 0 && line[0] == 'S' && staged.count(object) != 0) batchSync = i + 1;
            if (batchSync != 0 && batchEnd == 0 && line[0] != 'S' && line[0] != 'D') batchEnd = i;
            if (batchEnd != 0 && line[0] == 'R' && line.find(".txt.stp") != std::string::npos) firstClaim = i + 1;
          }
          if (batchSync == 0 || firstClaim == 0) return false;
          return (n + 2 >= batchSync && n <= batchSync + 2) || (n + 1 >= batchEnd && n <= batchEnd + 2) ||
                 n == firstClaim || n == firstClaim + 1;
        }});
}

TEST_F(PowerCutCrashTest, AFailedInputIsCopiedToAnErrorFolderOnAnotherFileSystem) {
  if (!TwoFileSystems()) GTEST_SKIP() << "no second file system (/dev/shm) here";
  Walk({.what = "B64D of a file that is no base64",
        .setup =
            [&] {
              Rule().pathError = Wide(other_);
              err_ = other_;
              Put("bad.b64", "!!!! not base64 ????");
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return DecodeFilesBase64(call, {L"b64"}); }); },
        .inputsFail = true});
}

TEST_F(PowerCutCrashTest, Hash) {
  Walk({.what = "HASH",
        .setup = [&] { Put("a.txt", testsupport::Bytes(4000, 3)); },
        .run = [&] { return WithCopy([](const OperationCall& call) { return HashFiles(call, L"hsh"); }); }});
}

TEST_F(PowerCutCrashTest, MoveAndDelete) {
  const auto move = [&] { return WithCopy([](const OperationCall& call) { return MoveFiles(call); }); };
  Walk({.what = "MOVE", .setup = [&] { Put("m.bin", testsupport::Bytes(2000, 4)); }, .run = move});
  Walk({.what = "MOVE with a copy in Path Out 2",
        .setup =
            [&] {
              fs::create_directories(base_ / "out2");
              Rule().pathOut2 = Wide(base_ / "out2");
              Put("m.bin", testsupport::Bytes(2000, 5));
            },
        .run = move,
        .outputFolders = [&] { return std::map<std::string, fs::path>{{"out", out_}, {"out2", base_ / "out2"}}; }});
  Walk({.what = "DELE",
        .setup = [&] { Put("d.bin", "gone for good"); },
        .run = [&] { return WithCopy([](const OperationCall& call) { return DeleteFiles(call); }); }});
}

TEST_F(PowerCutCrashTest, MoveToAnotherFileSystem) {
  if (!TwoFileSystems()) GTEST_SKIP() << "no second file system (/dev/shm) here";
  Walk({.what = "MOVE across file systems",
        .setup =
            [&] {
              Rule().pathOut = Wide(other_);
              Put("m.bin", testsupport::Bytes(2000, 6));
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return MoveFiles(call); }); },
        .outputFolders = [&] { return std::map<std::string, fs::path>{{"out", other_}}; }});
}

// The moves of one group are noted and put on disk together, then made one
// after another: cuts fall between the two files' moves (and between a
// copy and its move) too.
TEST_F(PowerCutCrashTest, MovesOfOneGroup) {
  const auto move = [&] { return WithCopy([](const OperationCall& call) { return MoveFiles(call); }); };
  const auto two = [&] {
    Put("m1.bin", testsupport::Bytes(2000, 11));
    Put("m2.bin", testsupport::Bytes(1500, 12));
  };
  Walk({.what = "MOVE of two files", .setup = two, .run = move});
  Walk({.what = "MOVE of two files with a copy in Path Out 2",
        .setup =
            [&] {
              fs::create_directories(base_ / "out2");
              Rule().pathOut2 = Wide(base_ / "out2");
              two();
            },
        .run = move,
        .outputFolders = [&] { return std::map<std::string, fs::path>{{"out", out_}, {"out2", base_ / "out2"}}; }});
}

TEST_F(PowerCutCrashTest, Pack) {
  Walk({.what = "PACK",
        .setup =
            [&] {
              Rule().archName = L"batch";
              Put("p1.bin", testsupport::Bytes(1000, 7));
              Put("p2.bin", testsupport::Bytes(1500, 8));
            },
        .run =
            [&] {
              return WithCopy([&](const OperationCall& call) {
                return PackFiles(call, {.archExt = L"zip", .waitStart = &wait_});
              });
            },
        .oneForAll = true,
        .journalsOutputs = true});
}

// Two cycles of PACK, two files an archive, the inputs, the archives, the
// journals and the claim records each on a file system of its own: the
// second cycle's claim records put the records' folder on disk, and with it
// the removal of the first cycle's records, so the first cycle's inputs must
// be gone on disk before their records go. A power cut before every sync
// (what no sync covered forgotten): the next start leaves no input claimed,
// and each is in its folder or in exactly one whole archive.
TEST_F(PowerCutCrashTest, PackedInputsGoBeforeTheirClaimRecords) {
  const std::vector<std::string> names{"p1.bin", "p2.bin", "p3.bin", "p4.bin"};
  const Case c{.what = "PACK in two cycles",
               .setup =
                   [&] {
                     Rule().archName = L"batch";
                     Rule().archCount = 2;
                     profile_.renameConfFiles = 1;
                     for (std::size_t i = 0; i < names.size(); ++i)
                       Put(names[i], testsupport::Bytes(700 + 100 * i, static_cast<unsigned>(30 + i)));
                   },
               .run = [&] {
                 for (int cycle = 0; cycle < 2; ++cycle)
                   if (const DWORD rc = WithCopy([&](const OperationCall& call) {
                         return PackFiles(call, {.archExt = L"zip", .waitStart = &wait_});
                       }))
                     return rc;
                 return DWORD{0};
               }};
  const Whole whole = RunWhole(c);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Contents(out_).size(), 2u) << "the run without a cut makes two archives";
  std::size_t played = 0;
  for (std::size_t n = 1; n <= whole.steps.size(); ++n) {
    const char kind = whole.steps[n - 1][0];
    if (kind != 'S' && kind != 'D') continue;
    ++played;
    for (const testsupport::NameChanges changes : {testsupport::NameChanges::kForgotten}) {
      SCOPED_TRACE("the power cut before step " + std::to_string(n) + " of " + std::to_string(whole.steps.size()) +
                   ", " + Told(changes) + ": " + whole.steps[n - 1]);
      Start(c, "pack-cut" + std::to_string(n) + Tag(changes));
      ASSERT_EQ(Run(c, static_cast<long>(n)), 128 + SIGKILL) << "the run did not reach the step";
      Forget(changes);
      Restart(c);
      const Files left = Contents(in_);
      EXPECT_TRUE(Contents(Utf8(ClaimRecordFolder())).empty()) << "a claim record left";
      std::map<std::string, int> packed;
      for (const auto& [archive, bytes] : Contents(out_)) {
        ASSERT_FALSE(EndsWith(archive, ".part")) << "a temporary archive left: " << archive;
        ASSERT_TRUE(bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\5\6") == 0)
            << archive << " is not whole";
        for (std::size_t at = 0; (at = bytes.find("PK\1\2", at)) != std::string::npos; at += 4) {
          ASSERT_LE(at + 46, bytes.size());
          const std::size_t length = static_cast<unsigned char>(bytes[at + 28]) |
                                     static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 29])) << 8;
          ++packed[bytes.substr(at + 46, length)];
        }
      }
      for (const auto& [name, bytes] : left) EXPECT_FALSE(EndsWith(name, ".stp")) << "an input left claimed: " << name;
      for (const std::string& name : names) {
        const int places = (left.count(name) != 0 ? 1 : 0) + packed[name];
        EXPECT_EQ(places, 1) << name << " is in " << places << " places (" << packed[name] << " archives)";
        if (left.count(name) != 0) {
          EXPECT_EQ(left.at(name), whole.inputs.at(name)) << name << " changed";
        }
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(played, 0u);
}

TEST_F(PowerCutCrashTest, UnpackAndArchives) {
  Walk({.what = "UNPK",
        .setup =
            [&] {
              // An empty entry too: it has no data to sync, only its name.
              Zip(in_ / "a.zip", {{"e1.bin", testsupport::Bytes(1200, 9)},
                                  {"e0.bin", ""},
                                  {"e2.bin", testsupport::Bytes(800, 10)}});
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return UnpackArchives(call); }); }});
  Walk({.what = "ARCH",
        .setup =
            [&] {
              Rule().zipFile = 1;
              Put("r.txt", testsupport::Bytes(3000, 11));
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return ArchiveFiles(call, L"zip"); }); }});
  Walk({.what = "UNAR",
        .setup =
            [&] {
              Rule().zipFile = 1;
              Zip(in_ / "u.bin.zip", {{"u.bin", testsupport::Bytes(2500, 12)}});
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return UnarchiveFiles(call, L"zip"); }); }});
}

// The signing and encrypting operations, a case each, so that ctest plays
// them side by side.
TEST_F(PowerCutCrashTest, SignAttached) {
  Walk({.what = "SIGN",
        .setup = [&] { Put("s.txt", testsupport::Bytes(2000, 13)); },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return SignFiles(call, {.sigExt = L"p7s", .kind = SignatureKind::kAttached});
              });
            },
        .randomOutputs = true});
}

TEST_F(PowerCutCrashTest, EncryptInBlocks) {
  const std::vector<CertRecord> recipients = Recipients({"user1"});
  Walk({.what = "ENCR",
        .setup = [&] { Put("e.txt", testsupport::Bytes(2000, 14)); },
        .run =
            [&] {
              return WithCopy([&](const OperationCall& call) {
                return EncryptFiles(call, {L"p7e", L"", TransferMode::kBlock, recipients});
              });
            },
        .randomOutputs = true});
}

TEST_F(PowerCutCrashTest, EncryptInStreams) {
  const std::vector<CertRecord> recipients = Recipients({"user1"});
  Walk({.what = "LENC",
        .setup = [&] { Put("l.txt", testsupport::Bytes(2000, 17)); },
        .run =
            [&] {
              return WithCopy([&](const OperationCall& call) {
                return EncryptFiles(call, {L"p7e", L"", TransferMode::kStream, recipients});
              });
            },
        .randomOutputs = true});
}

TEST_F(PowerCutCrashTest, SignDetachedInStreamMode) {
  Walk({.what = "CDSG in stream mode",
        .setup =
            [&] {
              Rule().stream = 1;
              Put("c.txt", testsupport::Bytes(2000, 18));
            },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return SignFiles(call, {.sigExt = L"p7d", .kind = SignatureKind::kDetached});
              });
            },
        .randomOutputs = true});
}

TEST_F(PowerCutCrashTest, AddSignatureToAPairSignedInStreamEncoding) {
  // Made once: every case gets the same data, so its copy is the same.
  const fs::path made = root_.Dir("made");
  testsupport::WriteBytes(made / "plain.txt", testsupport::Bytes(2500, 19));
  SignWith("user2", made / "plain.txt", made / "detached.p7d", true, true);
  const std::string plain = testsupport::Read(made / "plain.txt");
  const std::string detached = testsupport::Read(made / "detached.p7d");
  Walk({.what = "DSIG of a pair signed in stream encoding",
        .setup =
            [&] {
              Put("k.txt", plain);
              Put("k.txt.p7d", detached);
            },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return SignFiles(call, {.sigExt = L"p7d", .kind = SignatureKind::kAddedToDetached});
              });
            },
        .randomOutputs = true,
        .oneForAll = true});
}

TEST_F(PowerCutCrashTest, SignAndEncryptInStreamMode) {
  const std::vector<CertRecord> recipients = Recipients({"user1"});
  Walk({.what = "SGEN in stream mode",
        .setup =
            [&] {
              Rule().stream = 1;
              Rule().recipients = {Wide(pki_.Dn("user1"))};
              Put("g.txt", testsupport::Bytes(2000, 20));
            },
        .run =
            [&] {
              return WithCopy([&](const OperationCall& call) {
                return SignAndEncryptFiles(
                    call, {.sigExt = L"p7s", .archExt = L"", .encExt = L"p7e", .recipients = recipients});
              });
            },
        .randomOutputs = true});
}

// The decrypting and checking operations, a case each on the same made
// messages, so that ctest plays them side by side.
class PowerCutOfCheckTest : public PowerCutCrashTest {
 protected:
  void SetUp() override {
    PowerCutCrashTest::SetUp();
    // Made once a case: every run gets the same bytes, so its outputs are the same.
    const fs::path made = root_.Dir("made");
    testsupport::WriteBytes(made / "plain.txt", testsupport::Bytes(2500, 15));
    EnvelopeOf(made / "plain.txt", made / "enveloped.p7e");
    SignWith("user1", made / "plain.txt", made / "signed.p7s", false);
    SignWith("user1", made / "plain.txt", made / "detached.p7d", true);
    enveloped_ = testsupport::Read(made / "enveloped.p7e");
    plain_ = testsupport::Read(made / "plain.txt");
    signed_ = testsupport::Read(made / "signed.p7s");
    detached_ = testsupport::Read(made / "detached.p7d");
    SignWith("user1", made / "plain.txt", made / "streamed.p7s", false, true);
    EnvelopeOf(made / "streamed.p7s", made / "sealed.p7e");
    streamed_ = testsupport::Read(made / "streamed.p7s");
    sealed_ = testsupport::Read(made / "sealed.p7e");
  }

  Case DetachedCheck(const char* what) {
    return {.what = what,
            .setup =
                [&] {
                  Put("k.txt", plain_);
                  Put("k.txt.p7d", detached_);
                },
            .run =
                [&] {
                  return WithCopy(
                      [](const OperationCall& call) { return VerifyDetachedSignatures(call, {L"p7d", true, L"vrf"}); });
                },
            .oneForAll = true};
  }

  std::string enveloped_, plain_, signed_, detached_, streamed_, sealed_;
};

TEST_F(PowerCutOfCheckTest, DecryptInBlocks) {
  Walk({.what = "DECR",
        .setup = [&] { Put("d.txt.p7e", enveloped_); },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return DecryptFiles(call, {L"p7e", L"", nullptr, TransferMode::kBlock});
              });
            }});
}

TEST_F(PowerCutOfCheckTest, DecryptInStreams) {
  Walk({.what = "LDEC",
        .setup = [&] { Put("l.txt.p7e", enveloped_); },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return DecryptFiles(call, {L"p7e", L"", nullptr, TransferMode::kStream});
              });
            }});
}

TEST_F(PowerCutOfCheckTest, CheckAttachedWithReports) {
  Walk({.what = "CHCK with reports",
        .setup = [&] { Put("c.txt.p7s", signed_); },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return VerifyAttachedSignatures(call, {L"p7s", false, true, L"vrf"});
              });
            }});
}

TEST_F(PowerCutOfCheckTest, CheckAndExtractAStreamEncodedSignatureWithReports) {
  Walk({.what = "CHKX with reports, of a stream-encoded signature",
        .setup = [&] { Put("x.txt.p7s", streamed_); },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return VerifyAttachedSignatures(call, {L"p7s", true, true, L"vrf"});
              });
            }});
}

TEST_F(PowerCutOfCheckTest, RemoveAStreamEncodedSignature) {
  Walk({.what = "DELS of a stream-encoded signature",
        .setup = [&] { Put("r.txt.p7s", streamed_); },
        .run = [&] { return WithCopy([](const OperationCall& call) { return RemoveSignatures(call, L"p7s"); }); }});
}

TEST_F(PowerCutOfCheckTest, DecryptAndVerifyInStreamModeWithReports) {
  Walk({.what = "DCCX with reports in stream mode",
        .setup =
            [&] {
              Rule().stream = 1;
              Put("v.txt.p7s.p7e", sealed_);
            },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return DecryptAndVerifyFiles(call, {.sigExt = L"p7s",
                                                    .archExt = L"",
                                                    .encExt = L"p7e",
                                                    .extExt = nullptr,
                                                    .writeReport = true,
                                                    .verifyFileExt = L"vrf"});
              });
            }});
}

TEST_F(PowerCutOfCheckTest, CheckDetachedWithReports) { Walk(DetachedCheck("DCHK with reports")); }

TEST_F(PowerCutOfCheckTest, CheckDetachedWithReportsOnOneFileSystem) {
  Case c = DetachedCheck("DCHK with reports, one file system");
  c.ownFileSystems = false;
  Walk(c);
}

// RESG signs anew with the rule's second directory profile: a pair signed
// in stream encoding goes out as a pair with its report.
TEST_F(PowerCutCrashTest, Resign) {
  LibraryContext resigner = nullptr;
  DirectoryProfileContext entry;
  entry.name = L"Второй";
  ASSERT_EQ(OpenHolderContext("user2", &resigner, entry), 0u);
  const std::unique_ptr<void, void (*)(void*)> closeResigner(
      resigner, [](void* context) { ORLAX_Uninitialize(static_cast<LibraryContext>(context)); });
  table_.push_back(entry);
  state_.resignTableIndex = 1;
  // Made once: every case gets the same pair, so its data and report are
  // the same.
  const fs::path made = root_.Dir("made");
  testsupport::WriteBytes(made / "plain.txt", testsupport::Bytes(2500, 21));
  SignWith("user1", made / "plain.txt", made / "detached.p7d", true, true);
  const std::string plain = testsupport::Read(made / "plain.txt");
  const std::string detached = testsupport::Read(made / "detached.p7d");
  Walk({.what = "RESG of a pair signed in stream encoding, with reports",
        .setup =
            [&] {
              profile_.zcsProfiles.push_back(L"Второй");
              profile_.verifyResignFile = 1;
              Rule().resignProfile = L"Второй";
              Rule().inFormatDet = 1;
              Rule().outFormatDet = 1;
              Put("k.txt", plain);
              Put("k.txt.p7d", detached);
            },
        .run =
            [&] {
              return WithCopy([](const OperationCall& call) {
                return ResignFiles(call, {.sigExt = L"p7s", .dsigExt = L"p7d", .writeReport = true, .verifyFileExt = L"vrf"});
              });
            },
        .randomOutputs = true,
        .oneForAll = true});
}

// EXEC hands each file to its program where it lies: the service claims,
// writes and deletes nothing, and what the program does with the file is
// its own, beyond the service's syncs. The program here leaves the file.
TEST_F(PowerCutCrashTest, ExecuteProgram) {
  Walk({.what = "EXEC per file",
        .setup =
            [&] {
              Rule().execName = L"/bin/true :|$F|";
              Put("x.txt", testsupport::Bytes(1000, 22));
            },
        .run = [&] { return WithCopy([](const OperationCall& call) { return ExecuteProgram(call); }); },
        .inputsStay = true});
}

// A power cut during the take-back itself: after a first cut at each step
// that leaves a claim for the next start, that start loses the power at
// each of its own steps in turn, and the one after it must still find every
// input in one place. The first cuts that leave a claim are shared out
// among kTakeBackShares cases in turn, so that ctest plays them side by
// side; each case makes every first cut, which is quick, to learn which
// leave one, and all of them together play every pair of cuts.
constexpr int kTakeBackShares = 8;
class PowerCutOfTheTakeBackTest : public PowerCutCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(PowerCutOfTheTakeBackTest, TheTakeBackItself) {
  const Case c{.what = "B64E, then its take-back",
               .setup = [&] { Put("a.txt", testsupport::Bytes(3000, 16)); },
               .run = [&] {
                 return WithCopy([](const OperationCall& call) { return EncodeFilesBase64(call, L"b64"); });
               }};
  const Whole whole = RunWhole(c);
  ASSERT_FALSE(HasFailure());
  const long steps = static_cast<long>(whole.steps.size());
  const std::vector<testsupport::NameChanges> ways = Ways(c);
  int takeBacks = 0;
  for (long n = 1; n <= steps; ++n) {
    // The start after this cut, whole: how many steps its take-back takes.
    Start(c, "cut" + std::to_string(n));
    ASSERT_EQ(Run(c, n), 128 + SIGKILL);
    Forget();
    if (Contents(Utf8(ClaimRecordFolder())).empty()) continue;  // nothing for a take-back
    if (takeBacks++ % kTakeBackShares != GetParam()) continue;  // another case's share
    log_ += ".restart";
    ASSERT_EQ(Run(c, 0), 0);
    const long restartSteps = testsupport::PowerLogLines(log_.string());
    for (long m = 1; m <= restartSteps; ++m) {
      for (const testsupport::NameChanges names : kNameChanges) {
        if (!PlayedThisWay(static_cast<std::size_t>(n + m), names, ways)) continue;
        SCOPED_TRACE("cut before step " + std::to_string(n) + ", then before step " + std::to_string(m) + " of " +
                     std::to_string(restartSteps) + " of the next start, " + Told(names));
        Start(c, "cut" + std::to_string(n) + "-" + std::to_string(m) + Tag(names));
        ASSERT_EQ(Run(c, n), 128 + SIGKILL);
        Forget();
        log_ += ".restart";
        ASSERT_EQ(Run(c, m), 128 + SIGKILL);
        Forget(names);
        Restart(c);
        Check(c, whole.inputs, whole.outputs, whole.failed);
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(takeBacks, GetParam()) << "no cut left a claim for this case's share";
}

INSTANTIATE_TEST_SUITE_P(ShareOfTheCuts, PowerCutOfTheTakeBackTest, ::testing::Range(0, kTakeBackShares));

}  // namespace
