// An instance whose rule reads and writes on a FUSE share loses the share
// in the middle of its work, keeps running on the folders it can no longer
// reach, is stopped, and finishes once the share is mounted again at its
// place (under another device number, as a remount gives): every input ends
// once, as its output or in the error folder with its record, and nothing
// the instance stages, claims or deletes while open is left on the share.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/claim_record_files.h"
#include "tests/support/fuse_share.h"
#include "tests/support/paused_step.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::FuseShare;
using testsupport::Listed;
using testsupport::RunMirelservice;
using testsupport::WaitUntil;

// Per output name in the folder out (as the records name it), the success
// records naming it: the operation's own, or the take-back's for a file it
// found done.
std::map<std::string, int> SuccessesByOutput(const std::string& journals, const std::string& out) {
  std::map<std::string, int> counts;
  std::istringstream lines(journals);
  const std::string folder = out + "/";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Успех |") == std::string::npos) continue;
    for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder, at + 1)) {
      const std::size_t start = at + folder.size();
      const std::size_t end = line.find_first_of(" ')", start);
      ++counts[line.substr(start, end == std::string::npos ? std::string::npos : end - start)];
    }
  }
  return counts;
}

// The bytes that Base64 text stands for, line breaks left out.
std::string DecodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// How the share goes: detached (a lazy unmount: the folders' names lead
// nowhere any more, while what the instance holds open still reaches the
// share), or cut (its connection ended as well, as when the other end is
// gone: every call on the share fails, also on what is open).
enum class Loss { kDetached, kCut };

// The share's kind (bindfs, or sshfs over an SSH server of the test's own)
// and how it goes.
struct ShareLoss {
  FuseShare::Kind kind;
  Loss loss;
};

class ShareLostService : public servicetest::FileRulesServiceTest, public ::testing::WithParamInterface<ShareLoss> {
 protected:
  ShareLostService() : FileRulesServiceTest("ShareLost") {}

  void SetUp() override {
    if (!FuseShare::MountableOrSkipped(GetParam().kind)) return;
    FileRulesServiceTest::SetUp();
    shared_ = root_.Dir("shared");
    fs::create_directories(shared_ / "in");
    fs::create_directories(shared_ / "out");
    mountPoint_ = root_.path() / "mount";
    share_ = std::make_unique<testsupport::MountedShare>(GetParam().kind, shared_, mountPoint_);
    ASSERT_TRUE(share_->Mounted()) << share_->Error();
  }
  void TearDown() override {
    FileRulesServiceTest::TearDown();
    share_.reset();
    others_.clear();
  }

  dev_t ShareDevice() const {
    struct stat status {};
    return stat(mountPoint_.c_str(), &status) == 0 ? status.st_dev : 0;
  }
  void LoseShare() {
    if (GetParam().loss == Loss::kCut) {
      // A forced unmount of a FUSE file system ends its connection first.
      ASSERT_EQ(umount2(mountPoint_.c_str(), MNT_FORCE | MNT_DETACH), 0) << std::strerror(errno);
    }
    share_->Unmount();
  }
  // Mounted again at its place under another device number than `before`:
  // a number freed may come back at once, so other mounts take it first.
  void MountAgain(dev_t before) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      share_->Unmount();
      const std::string other = "other-" + std::to_string(attempt);
      others_.push_back(
          std::make_unique<FuseShare>(FuseShare::Kind::kBindfs, root_.Dir(other), root_.path() / (other + "-mount")));
      ASSERT_TRUE(others_.back()->Mounted()) << others_.back()->Error();
      share_->MountAgain();
      ASSERT_TRUE(share_->Mounted()) << share_->Error();
      if (ShareDevice() != before) return;
    }
    FAIL() << "the share kept its device number";
  }

  void CutMoveBatchAt(const std::string& step, const std::function<bool()>& due);
  // Stops the instance once `accounted` holds (or the wait for it ends) and
  // takes the runs' journals; fails, with what the folders held when the
  // share was lost (`lost`) and now, when it never held.
  void StopWhenAccounted(const std::function<bool()>& accounted, const std::string& lost,
                         const std::vector<fs::path>& folders, std::string& journals) {
    const bool done = WaitUntil(accounted);
    ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
    journals = testsupport::ReadJournals(logs_);
    std::string now;
    for (const fs::path& folder : folders) now += Listed(folder) + "\n";
    ASSERT_TRUE(done) << "when the share was lost:\n" << lost << "\nnow:\n" << now << journals;
  }

  fs::path shared_, mountPoint_;
  std::unique_ptr<testsupport::MountedShare> share_;
  std::vector<std::unique_ptr<FuseShare>> others_;
};

TEST_P(ShareLostService, NothingIsLostAndNothingStrayIsLeft) {
  Rule(1, "B64E", "mount/in", "mount/out");
  // Two publishing batches and more: when the first outputs appear, the
  // instance is at work on the rest.
  // Fewer over sshfs, whose every call is a round trip to the server: its
  // first outputs are published a second after its first claims all the same.
  const int kFiles = GetParam().kind == FuseShare::Kind::kSshfs ? 300 : 600;
  std::map<std::string, std::string> inputs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    inputs[name] = "contents of " + name + std::string(static_cast<std::size_t>(i % 97), 'x');
    Write("shared/in/" + name, inputs[name]);
  }
  const fs::path in = shared_ / "in", out = shared_ / "out", err = Path("err");
  const dev_t before = ShareDevice();
  Start();
  const auto published = [&] {
    for (const std::string& name : Entries(out))
      if (name.ends_with(".b64") && !name.starts_with(".")) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(published));
  LoseShare();
  // The next cycles find the folders gone, and say so.
  ASSERT_TRUE(WaitUntil([&] {
    return testsupport::ReadJournals(logs_).find("Проверка входного каталога") != std::string::npos;
  })) << testsupport::ReadJournals(logs_);
  ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string lost = Listed(in) + "\n" + Listed(out);
  // Nothing went to the host's own disk under the share's place meanwhile.
  EXPECT_TRUE(fs::is_empty(mountPoint_)) << Listed(mountPoint_);
  // Detached, the share is still reached through what the instance holds
  // open, its rule's folders among them (held from the listing to the end
  // of the rule's work): the cycle at work when the share went finishes
  // every file it listed, and nothing is left claimed for the remount.
  if (GetParam().loss == Loss::kDetached) {
    EXPECT_TRUE(fs::is_empty(in)) << lost;
    EXPECT_EQ(testsupport::LiveClaimRecords(), 0u);
  }
  MountAgain(before);
  const auto started = RunMirelservice({"start", profile_.profile()});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  // On sshfs, which keeps no claim tag and numbers every file anew at a
  // mount, a file the loss left claimed (its failure could not reach the
  // error folder) cannot be told for the one claimed after the remount: it
  // stays under its claimed name with its record, and the run says so
  // (0x3EE). Anywhere else nothing stays claimed.
  const bool sshfs = GetParam().kind == FuseShare::Kind::kSshfs;
  const auto keptAndSaid = [&](const std::string& journals) {
    std::set<std::string> kept;
    for (const std::string& name : Entries(in))
      if (sshfs && name.ends_with(".stp") &&
          journals.find("/in/" + name + "' остался от прерванной обработки, но его файловая система смонтирована") !=
              std::string::npos)
        kept.insert(name);
    return kept;
  };
  const auto accounted = [&] {
    const std::set<std::string> kept = keptAndSaid(testsupport::ReadJournals(logs_));
    if (Entries(in) != kept) return false;
    for (const auto& [name, bytes] : inputs)
      if (!fs::exists(out / (name + ".b64")) && !fs::exists(err / name) && !kept.contains(name + ".stp")) return false;
    return true;
  };
  std::string journals;
  ASSERT_NO_FATAL_FAILURE(StopWhenAccounted(accounted, lost, {in, out, err}, journals));

  // Every input once: as its output, whole, with one success record across
  // the runs' journals, or in the error folder with a record naming it, or
  // kept as it came under its claimed name with its claim record and one
  // 0x3EE record of the errors journal.
  const std::set<std::string> kept = keptAndSaid(journals);
  std::set<std::string> expected, failed;
  const std::map<std::string, int> successes = SuccessesByOutput(journals, (mountPoint_ / "out").string());
  for (const auto& [name, bytes] : inputs) {
    const std::string output = name + ".b64";
    if (kept.contains(name + ".stp")) {
      EXPECT_EQ(testsupport::ReadFileBytes(in / (name + ".stp")), bytes) << name;
      // Done before the loss, its input not yet deleted: its output, and
      // the record it got then, stay as they were; nothing more is done.
      EXPECT_FALSE(fs::exists(err / name)) << name << " both kept and failed";
      const auto found = successes.find(output);
      EXPECT_LE(found == successes.end() ? 0 : found->second, 1) << output;
      if (fs::exists(out / output)) {
        expected.insert(output);
        EXPECT_EQ(DecodeBase64(testsupport::ReadFileBytes(out / output)), bytes) << output;
      }
      std::size_t records = 0;
      std::istringstream lines(journals);
      for (std::string line; std::getline(lines, line);)
        records += line.find("| Профиль: ") == std::string::npos && line.find("Ошибка 0x3EE - ") != std::string::npos &&
                   line.find("/in/" + name + ".stp' ") != std::string::npos;
      EXPECT_EQ(records, 1u) << name;
      continue;
    }
    if (fs::exists(err / name)) {
      failed.insert(name);
      EXPECT_EQ(testsupport::ReadFileBytes(err / name), bytes) << name;
      EXPECT_NE(journals.find("/in/" + name + " ("), std::string::npos) << name << " has no record";
      EXPECT_FALSE(fs::exists(out / output)) << name << " both failed and done";
      continue;
    }
    expected.insert(output);
    EXPECT_EQ(DecodeBase64(testsupport::ReadFileBytes(out / output)), bytes) << output;
    const auto found = successes.find(output);
    EXPECT_EQ(found == successes.end() ? 0 : found->second, 1) << output;
  }
  // Nothing else on the share: no input still claimed, no staged or stray
  // copy of an output, no name kept for a file deleted while open.
  EXPECT_EQ(Entries(in), kept);
  EXPECT_EQ(Entries(out), expected);
  EXPECT_EQ(Entries(err), failed);
  for (const auto& [output, count] : successes) EXPECT_TRUE(expected.contains(output)) << output;
  if (kept.empty())
    EXPECT_TRUE(testsupport::ClaimRecords().empty());
  else
    EXPECT_EQ(testsupport::LiveClaimRecords(), kept.size());
  // Failed inputs are not expected; when one is, it is said.
  EXPECT_EQ(failed, std::set<std::string>{}) << journals;
}

// A MOVE batch whose share goes at the pause point `step`, once `due` says
// so: the instance is let go on, sees the loss and is stopped; the share is
// mounted again (under another device number, which sshfs gives every file
// anew too) and the instance started again. Then each input lies in the
// output folder, whole, with one success record across the runs' journals:
// the next start records each file whose move landed, and every other
// input is moved then.
void ShareLostService::CutMoveBatchAt(const std::string& step, const std::function<bool()>& due) {
  Rule(1, "MOVE", "mount/in", "mount/out");
  std::map<std::string, std::string> inputs;
  for (int i = 70; i < 76; ++i) {
    const std::string name = "move" + std::to_string(i) + ".txt";
    inputs[name] = "moved " + name + std::string(static_cast<std::size_t>(i), 'm');
    Write("shared/in/" + name, inputs[name]);
  }
  const fs::path in = shared_ / "in", out = shared_ / "out", err = Path("err");
  // The instance stands still at every pass of the point; the test lets it
  // go until `due`, and takes the share away there.
  const std::string pause = (root_.path() / "pause").string();
  const std::string here = pause + ".here", go = pause + ".go";
  ASSERT_EQ(mkfifo(here.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const int reader = open(here.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const dev_t before = ShareDevice();
  Start({"QELM_TEST_PAUSE=" + step + "=" + pause});
  bool cut = false;
  for (int reached = 0; reached < 100 && !cut; ++reached) {
    pollfd waiting{.fd = reader, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&waiting, 1, 60 * 1000), 1) << "the instance never reached " << step;
    char byte = 0;
    ASSERT_EQ(read(reader, &byte, 1), 1);
    cut = due();
    if (cut) LoseShare();
    // Let go; after the loss the point is taken away first, so that the
    // instance never stands there again.
    const int writer = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    if (cut) {
      unlink(here.c_str());
      unlink(go.c_str());
    }
    close(writer);
  }
  close(reader);
  ASSERT_TRUE(cut);
  // The instance sees the loss, and is stopped.
  ASSERT_TRUE(WaitUntil([&] {
    return testsupport::ReadJournals(logs_).find("Проверка входного каталога") != std::string::npos;
  })) << testsupport::ReadJournals(logs_);
  ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string lost = Listed(in) + "\n" + Listed(out);
  MountAgain(before);
  const auto started = RunMirelservice({"start", profile_.profile()});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const auto accounted = [&] {
    if (!Entries(in).empty()) return false;
    for (const auto& [name, bytes] : inputs)
      if (!fs::exists(out / name) && !fs::exists(err / name)) return false;
    return true;
  };
  std::string journals;
  ASSERT_NO_FATAL_FAILURE(StopWhenAccounted(accounted, lost, {in, out, err}, journals));
  // Success records naming each output, a line each.
  std::map<std::string, int> successes;
  std::istringstream lines(journals);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Успех |") == std::string::npos) continue;
    for (const auto& [name, bytes] : inputs)
      successes[name] += line.find((mountPoint_ / "out" / name).string() + "'") != std::string::npos;
  }
  std::set<std::string> names;
  for (const auto& [name, bytes] : inputs) {
    names.insert(name);
    EXPECT_EQ(testsupport::ReadFileBytes(out / name), bytes) << name;
    EXPECT_EQ(successes[name], 1) << name << "\nwhen the share was lost:\n" << lost << "\n" << journals;
  }
  EXPECT_EQ(Entries(out), names);
  EXPECT_TRUE(fs::is_empty(err)) << Listed(err);
  EXPECT_EQ(testsupport::LiveClaimRecords(), 0u);
}

// Lost when the batch's moves are made and their names are about to be put
// on disk, before any of them is recorded.
TEST_P(ShareLostService, AMoveBatchLostBeforeItsRecordsRecordsEveryMovedFileOnce) {
  const fs::path out = shared_ / "out";
  CutMoveBatchAt("outputs-sync", [&] { return !Entries(out).empty(); });
}

// Lost in the middle of a move: where a rename that never replaces is
// missing (sshfs), the file is linked in at its target and its own name
// then removed, and the share goes between the two.
TEST_P(ShareLostService, AMoveLostBetweenItsLinkAndItsUnlinkIsRecordedOnce) {
  if (GetParam().kind == FuseShare::Kind::kBindfs)
    GTEST_SKIP() << "bindfs renames without replacing: its moves make no link";
  CutMoveBatchAt("held-name-linked", [] { return true; });
}

// Lost the moment a file's claim is won, before its work reads it. Cut, the
// work fails and its failure cannot reach the error folder: the file stays
// under its claimed name, and so does its record, which the claimed name
// could not be looked at to end. The next start after the remount gives it
// back, and it is done, once. Detached, the work goes on through the
// folders it holds.
TEST_P(ShareLostService, AFileClaimedAsTheShareGoesIsDoneOnceTheShareIsBack) {
  Rule(1, "B64E", "mount/in", "mount/out");
  Write("shared/in/f.txt", "the file claimed as the share goes");
  const fs::path in = shared_ / "in", out = shared_ / "out", err = Path("err");
  const dev_t before = ShareDevice();
  testsupport::PausedStep pause(root_.Dir("pause"), "claim-won");
  ASSERT_TRUE(pause.Ready());
  Start({"QELM_TEST_PAUSE=claim-won=" + (root_.path() / "pause" / "pause").string()});
  ASSERT_TRUE(pause.Reached());
  LoseShare();
  pause.Release();
  // No point stands still from here on, in this run or the next.
  fs::remove(Path("pause/pause.here"));
  fs::remove(Path("pause/pause.go"));
  ASSERT_TRUE(WaitUntil([&] {
    return testsupport::ReadJournals(logs_).find("Проверка входного каталога") != std::string::npos;
  })) << testsupport::ReadJournals(logs_);
  ASSERT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
  const std::string lost = Listed(in) + "\n" + Listed(out);
  if (GetParam().loss == Loss::kCut) {
    EXPECT_EQ(Entries(in), std::set<std::string>{"f.txt.stp"}) << lost;
    EXPECT_EQ(testsupport::LiveClaimRecords(), 1u) << lost;
  }
  MountAgain(before);
  const auto started = RunMirelservice({"start", profile_.profile()});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  std::string journals;
  ASSERT_NO_FATAL_FAILURE(StopWhenAccounted([&] { return fs::is_empty(in) && fs::exists(out / "f.txt.b64"); }, lost,
                                            {in, out, err}, journals));
  EXPECT_EQ(DecodeBase64(testsupport::ReadFileBytes(out / "f.txt.b64")), "the file claimed as the share goes");
  EXPECT_EQ(SuccessesByOutput(journals, (mountPoint_ / "out").string())["f.txt.b64"], 1) << journals;
  EXPECT_TRUE(fs::is_empty(err)) << Listed(err);
  EXPECT_EQ(testsupport::LiveClaimRecords(), 0u);
}

std::string LossName(const ::testing::TestParamInfo<ShareLoss>& info) {
  return info.param.loss == Loss::kDetached ? std::string("Detached") : std::string("Cut");
}

INSTANTIATE_TEST_SUITE_P(Bindfs, ShareLostService,
                         ::testing::Values(ShareLoss{FuseShare::Kind::kBindfs, Loss::kDetached},
                                           ShareLoss{FuseShare::Kind::kBindfs, Loss::kCut}),
                         LossName);
INSTANTIATE_TEST_SUITE_P(Sshfs, ShareLostService,
                         ::testing::Values(ShareLoss{FuseShare::Kind::kSshfs, Loss::kDetached},
                                           ShareLoss{FuseShare::Kind::kSshfs, Loss::kCut}),
                         LossName);

}  // namespace
