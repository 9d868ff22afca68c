// The per-file steps every operation runs, against real files: claim,
// passing over, the exclusive-open probe (also against another process),
// output conflicts, the error-folder movers with their conflict names, pairs
// and the stop poll.

#include "service/core/file_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/journal_reader.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/writer_identity.h"
#include "service/core/claim_records.h"
#include "service/core/conflict_names.h"
#include "service/core/error_folder.h"
#include "service/core/find_files.h"
#include "service/core/journal.h"
#include "service/core/path_names.h"
#include "service/core/staged_outputs.h"
#include "tests/support/crash_child.h"
#include "tests/support/driven_clock.h"
#include "tests/support/fuse_share.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/paused_step.h"
#include "tests/support/power_log.h"
#include "tests/support/shm_folder.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/wide_text.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Utf8;
using testsupport::Wide;

// The conflict mark ("~" and 1 to 8 lower-case hex digits) of a name made of
// stem + mark + rest; "" when the name is not of that form.
std::string MarkOf(const std::string& name, const std::string& stem, const std::string& rest) {
  if (name.size() < stem.size() + rest.size() + 2 || name.compare(0, stem.size(), stem) != 0 ||
      name.compare(name.size() - rest.size(), rest.size(), rest) != 0)
    return "";
  std::string mark = name.substr(stem.size(), name.size() - stem.size() - rest.size());
  if (mark[0] != '~' || mark.size() > 9) return "";
  for (size_t i = 1; i < mark.size(); ++i)
    if (!((mark[i] >= '0' && mark[i] <= '9') || (mark[i] >= 'a' && mark[i] <= 'f'))) return "";
  return mark;
}

class PipelineTest : public testsupport::OneRuleTest {
 protected:
  // A copying operation: "Копирование '<source>' (размер: <in>) в '<output>' (размер: <out>)".
  FileOperation Copying(DWORD failWith = 0) {
    FileOperation op;
    op.appended = L".out";
    op.describe = [](const PipelineFile& f, const CString& in, const CString& out) {
      CString text;
      text.Format(L"Копирование '%s' (размер: %s) в '%s' (размер: %s)", f.source.GetString(),
                  in.GetString(), f.output.GetString(), out.GetString());
      return text;
    };
    op.work = [failWith](PipelineFile& f, WorkFailure& failure) -> DWORD {
      if (failWith != 0) {
        failure.code = failWith;
        failure.stageText = L"Работа";
        failure.description = L"Своя причина";
        failure.detail = L"стек\r\n";
        return failWith;
      }
      return CopyFileW(f.claimed, f.output, TRUE) ? 0 : (failure.code = GetLastError());
    };
    return op;
  }

  DWORD Run(const std::vector<std::string>& names, const FileOperation& op) {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    return RunFileOperation(pipeline, Names(names), op);
  }
};

TEST_F(PipelineTest, SuccessWritesOutputRecordsRealSizesAndDeletesTheClaimedInput) {
  Put(in_, "a.txt", "hello");
  ASSERT_EQ(Run({"a.txt"}, Copying()), 0u);
  EXPECT_FALSE(fs::exists(in_ / "a.txt"));
  EXPECT_FALSE(fs::exists(in_ / "a.txt.stp"));
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.out"), "hello");
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Копирование '" +
                              (in_ / "a.txt").string() + "' (размер: 5) в '" + (out_ / "a.txt.out").string() +
                              "' (размер: 5)\r\n");
  EXPECT_EQ(Errors(), "");
}

// The input's size is the one taken at the claim: a work step that moves the
// claimed input on (as the output itself) still has it in the record.
TEST_F(PipelineTest, RecordKeepsTheInputSizeTakenAtTheClaim) {
  Put(in_, "a.txt", "hello");
  FileOperation op = Copying();
  op.work = [](PipelineFile& f, WorkFailure& failure) -> DWORD {
    return MoveFileW(f.claimed, f.output) ? 0 : (failure.code = GetLastError());
  };
  ASSERT_EQ(Run({"a.txt"}, op), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.out"), "hello");
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Копирование '" +
                              (in_ / "a.txt").string() + "' (размер: 5) в '" + (out_ / "a.txt.out").string() +
                              "' (размер: 5)\r\n");
}

// A name ending in ".stp" that no claim explains, met again by a later cycle
// (in the first, it may be another host's claim between its rename and its
// tag), and a file gone since the listing with no claimed name of it, get
// their records. Another instance's work does not: a ".stp" file its claim
// holds (its lock, seen on this machine, or its tag, seen through a share),
// and a file gone since the listing that lies under its claimed name. Nor,
// once such work was seen in the folder, does a file gone without a trace:
// that instance has taken it and finished it before this one came to it.
TEST_F(PipelineTest, TemporaryAndVanishedNamesArePassedOverWithTheirRecords) {
  Put(in_, "b.txt.stp", "x");
  Put(in_, "c.STP", "y");
  Put(in_, "held.txt.stp", "z");
  Put(in_, "tagged.txt.stp", "t");
  Put(in_, "taken.txt.stp", "w");
  // A claim that a live process (another instance) holds.
  HANDLE live = platform::ClaimFile(Wide((in_ / "held.txt.stp").string()));
  ASSERT_NE(live, INVALID_HANDLE_VALUE);
  // The tag of a claim made by another host: no lock of it is seen here.
  HANDLE other = platform::ClaimFile(Wide((in_ / "tagged.txt.stp").string()));
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(platform::TagClaimedFile(other, 0x1234567));
  CloseHandle(other);
  ASSERT_EQ(Run({"b.txt.stp", "gone.txt", "c.STP", "held.txt.stp", "tagged.txt.stp"}, Copying()), 0u);
  EXPECT_EQ(Errors().find((in_ / "b.txt.stp").string()), std::string::npos) << Errors();
  NextCycle();
  ASSERT_EQ(Run({"b.txt.stp", "held.txt.stp", "tagged.txt.stp", "taken.txt", "gone-after.txt"}, Copying()), 0u);
  CloseHandle(live);
  EXPECT_TRUE(fs::exists(in_ / "b.txt.stp"));     // untouched
  EXPECT_TRUE(fs::exists(out_ / "c.STP.out"));    // another case is an ordinary name
  for (const char* name : {"held.txt.stp", "tagged.txt.stp", "taken.txt.stp"}) EXPECT_TRUE(fs::exists(in_ / name));
  const std::string errors = Errors();
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE171800A - Файл '" + (in_ / "b.txt.stp").string() +
                        "' с временным расширением stp был пропущен. \r\n"),
            std::string::npos);
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE171800B - Файл '" + (in_ / "gone.txt").string() +
                        "' был выбран для обработки но не был найден. \r\n"),
            std::string::npos);
  for (const char* name : {"held.txt", "tagged.txt", "taken.txt", "gone-after.txt"})
    EXPECT_EQ(errors.find((in_ / name).string()), std::string::npos) << errors;
  std::size_t records = 0;
  for (std::size_t at = errors.find("Ошибка"); at != std::string::npos; at = errors.find("Ошибка", at + 1)) ++records;
  EXPECT_EQ(records, 2u) << errors;
  // The skipped file's record shows its real size; the vanished one "0".
  EXPECT_NE(Operations().find("Ошибка | Правило 1 ('Тест'). Копирование '" + (in_ / "b.txt.stp").string() +
                              "' (размер: 1)"),
            std::string::npos);
}

// A handle that refuses the claim's rename (no delete sharing: a reader)
// leaves the file under its name, with one record of the system error
// however many times it is met in a run, and it is taken once the handle is
// closed. A file gone between the listing and the claim (another instance
// took it) gets the record of a vanished file, not a bare system error.
TEST_F(PipelineTest, ClaimRefusedByAnotherHandleWaitsWithOneRecordAndAGoneFileIsVanished) {
  fs::path file = Put(in_, "held.txt", "data");
  HANDLE holder = CreateFileW(Wide(file.string()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Run({"held.txt"}, Copying()), 0u);
  ASSERT_EQ(Run({"held.txt"}, Copying()), 0u);
  CloseHandle(holder);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Errors(), Prefix() + "Ошибка 0x20 - Процесс не может получить доступ к файлу, так как этот файл занят "
                                 "другим процессом. Правило 1 ('Тест'). Переименование файла '" +
                          file.string() + "' (размер: 4) во временный формат '" + file.string() + ".stp'\r\n");
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Копирование '" + file.string() +
                              "' (размер: 4) в '" + (out_ / "held.txt.out").string() + "' (размер: 0)\r\n");
  ASSERT_EQ(Run({"held.txt"}, Copying()), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "held.txt.out"), "data");

  FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0);
  PipelineFile gone = pipeline.Prepare(L"gone.txt", L"gone.txt", L".out", nullptr);
  EXPECT_FALSE(pipeline.Intake().ClaimInputFile(gone));
  EXPECT_FALSE(pipeline.Fatal());
  EXPECT_NE(Errors().find("Ошибка ORLAX 0xE171800B - Файл '" + (in_ / "gone.txt").string() +
                          "' был выбран для обработки но не был найден. "),
            std::string::npos)
      << Errors();
}

// A program outside the layer holding the input open, started as a shell
// whose descriptor 3 holds file with the redirection ("<" reads, ">>"
// writes) until a line comes on its input.
FILE* HoldOutside(const fs::path& file, const char* redirection, const fs::path& ready) {
  const std::string command =
      std::string("exec 3") + redirection + "'" + file.string() + "'; : > '" + ready.string() + "'; read line";
  FILE* child = popen(command.c_str(), "w");
  if (child == nullptr) return nullptr;
  while (!fs::exists(ready)) std::this_thread::yield();
  fs::remove(ready);
  return child;
}

void LetGo(FILE* child) {
  fputs("done\n", child);
  pclose(child);
}

// A reader outside the layer holding the input open holds nothing back: the
// file is taken in the same run, without a record of the reader.
TEST_F(PipelineTest, FileHeldOpenOnlyForReadingIsTakenInTheSameRun) {
  const fs::path file = Put(in_, "read.txt", "data");
  FILE* reader = HoldOutside(file, "<", root_.path() / "ready");
  ASSERT_NE(reader, nullptr);
  const DWORD rc = Run({"read.txt"}, Copying());
  LetGo(reader);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "read.txt.out"), "data");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Errors(), "");
}

// A writer outside the layer that opens the input after its claim (one that
// holds it before refuses the claim's rename): the probe finds the writer,
// and the file is neither worked nor failed, without a record (another
// instance sizing the file looks the same for an instant). Its name cannot
// be given back while the writer holds it: a later run takes the claimed
// file back, and takes it once the writer has let go.
TEST_F(PipelineTest, FileOpenedForWritingAfterTheClaimIsHeldBackWithoutARecord) {
  const fs::path file = Put(in_, "busy.txt", "data");
  FILE* writer = nullptr;
  {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    Gates gates;
    gates.afterClaim = [&](PipelineFile& claimed) {
      writer = HoldOutside(Utf8(claimed.claimed), ">>", root_.path() / "ready");
    };
    PipelineFile busy = pipeline.Prepare(L"busy.txt", L"busy.txt", L".out", nullptr);
    EXPECT_EQ(pipeline.Admit(busy, gates), Admission::kSkip);
  }
  ASSERT_NE(writer, nullptr);
  LetGo(writer);
  EXPECT_TRUE(fs::exists(file) || fs::exists(in_ / "busy.txt.stp"));
  EXPECT_FALSE(fs::exists(out_ / "busy.txt.out"));
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Operations(), "");
  EXPECT_TRUE(fs::is_empty(err_));

  for (int run = 0; run < 2 && !fs::exists(out_ / "busy.txt.out"); ++run)
    ASSERT_EQ(Run({fs::exists(file) ? "busy.txt" : "busy.txt.stp"}, Copying()), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "busy.txt.out"), "data");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(err_));
}

// Another host on a shared folder (its own mount: no lock of this host
// guards its claims) claims the file while this one stands just before its
// own claim's rename: its rename made whole; or only its link under the
// claimed name, its removal of the name listed coming after this one's
// rename failed (a file system without a rename that never replaces
// renames so); or its claim made whole and the file's mode changed since
// (a check takes the write bits of others away), while this mount's cache
// still shows the name listed as it was. The claim lost to the other is
// passed over without a record, and the other's claimed file is left as it
// is.
TEST_F(PipelineTest, AClaimsRenameLostToAnotherHostIsPassedOverWithoutARecord) {
  using Kind = testsupport::FuseShare::Kind;
  int round = 0;
  for (const Kind kind : {Kind::kBindfs, Kind::kSshfs}) {
    const std::string title = kind == Kind::kBindfs ? "bindfs" : "sshfs";
    SCOPED_TRACE(title);
    if (!testsupport::FuseShare::MountableOrFailed(kind)) continue;
    const fs::path shared = root_.Dir("shared-" + title);
    std::unique_ptr<testsupport::LocalSshServer> server;
    if (kind == Kind::kSshfs) server = std::make_unique<testsupport::LocalSshServer>(root_.path() / "sshd");
    const fs::path hostA = root_.path() / ("a-" + title), hostB = root_.path() / ("b-" + title);
    testsupport::FuseShare mountA(kind, shared, hostA, server.get());
    testsupport::FuseShare mountB(kind, shared, hostB, server.get());
    ASSERT_TRUE(mountA.Mounted()) << mountA.Error();
    ASSERT_TRUE(mountB.Mounted()) << mountB.Error();
    enum class Other { kRenamed, kLinkedOnly, kRenamedAndChanged };
    for (const Other step : {Other::kRenamed, Other::kLinkedOnly, Other::kRenamedAndChanged}) {
      const bool linkOnly = step == Other::kLinkedOnly;
      SCOPED_TRACE(linkOnly ? "linked only" : step == Other::kRenamed ? "renamed whole" : "renamed and changed");
      const std::string in = "in" + std::to_string(++round);
      fs::permissions(Put(shared / in, "f.txt", "data"), fs::perms(0666));
      Rule().pathIn = Wide((hostA / in).string());
      const fs::path other = hostB / in / "f.txt";
      const std::string before = Errors();
      testsupport::PausedStep pause(root_.Dir("pause" + std::to_string(round)), "claim-rename");
      ASSERT_TRUE(pause.Ready());
      DWORD result = ERROR_GEN_FAILURE;
      pause.Start([&] { result = Run({"f.txt"}, Copying()); });
      ASSERT_TRUE(pause.Reached());
      if (linkOnly) {
        fs::create_hard_link(other, other.string() + ".stp");
      } else {
        fs::rename(other, other.string() + ".stp");
        if (step == Other::kRenamedAndChanged) fs::permissions(other.string() + ".stp", fs::perms(0644));
      }
      pause.Release();
      while (pause.Reached()) pause.Release();
      if (linkOnly) fs::remove(other);

      EXPECT_EQ(result, 0u);
      EXPECT_EQ(Errors().substr(before.size()), "");
      EXPECT_EQ(Listing(shared / in), std::vector<std::string>{"f.txt.stp"});
      EXPECT_EQ(testsupport::ReadFileBytes(shared / in / "f.txt.stp"), "data");
      EXPECT_TRUE(fs::is_empty(out_));
      EXPECT_TRUE(fs::is_empty(err_));
    }
  }
}

// On a share that shows no other host's claim (bindfs without extended
// attributes stands for sshfs here: no claim tag, and no other host's lock
// is seen), another host's claimed name cannot be told from a stranger's
// file that ends so: it is passed over without a record while it could be
// a claim at work, and journaled once it has been listed, cycle after
// cycle, for longer than a claim lasts; a name missing for a whole cycle
// starts again. A file gone since the listing while another claimant was
// seen at work in its folder (a claimed name gone since the listing, or a
// name listed after it claimed since), or whose output under the rule's
// name is there, was taken and finished by another claimant: no record. Once none has been seen there for a while, or in
// another folder, it gets its record.
TEST_F(PipelineTest, AnotherHostsWorkOnAShareThatShowsNoClaimsIsNotJournaledAsErrors) {
  using Kind = testsupport::FuseShare::Kind;
  if (!testsupport::FuseShare::MountableOrFailed(Kind::kBindfs)) return;
  const testsupport::DrivenClock clock(root_, kNow);
  const fs::path shared = root_.Dir("shared"), in = root_.path() / "mount";
  testsupport::FuseShare mount(Kind::kBindfs, shared, in, nullptr, "--xattr-none");
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  Put(shared, "stays.txt.stp", "s");
  Put(shared, "back.txt.stp", "b");
  Put(in_, "local.txt.stp", "l");
  ASSERT_FALSE(platform::FileSystemShowsClaims(Wide((in / "stays.txt.stp").string())));
  ASSERT_TRUE(platform::FileSystemShowsClaims(Wide((in_ / "local.txt.stp").string())));
  const auto cycle = [&](std::int64_t at, const fs::path& folder, const std::vector<std::string>& names) {
    clock.Set(at);
    worker_.otherClaimants.NewCycle();
    Rule().pathIn = Wide(folder.string());
    return Run(names, Copying());
  };
  const auto records = [&](const fs::path& folder, const std::string& name) {
    const std::string errors = Errors(), path = "Файл '" + (folder / name).string() + "'";
    std::size_t count = 0;
    for (std::size_t at = errors.find(path); at != std::string::npos; at = errors.find(path, at + 1)) ++count;
    return count;
  };
  const std::int64_t lasts = OtherClaimants::kClaimLastsAtMost / 1000;
  ASSERT_EQ(cycle(kNow, in, {"back.txt.stp", "stays.txt.stp"}), 0u);
  ASSERT_EQ(cycle(kNow + lasts - 1, in, {"stays.txt.stp"}), 0u);
  EXPECT_EQ(Errors(), "");
  ASSERT_EQ(cycle(kNow + lasts, in, {"back.txt.stp", "stays.txt.stp"}), 0u);
  EXPECT_EQ(records(in, "stays.txt.stp"), 1u) << Errors();
  EXPECT_EQ(records(in, "back.txt.stp"), 0u) << Errors();
  ASSERT_EQ(cycle(kNow + 2 * lasts, in, {"back.txt.stp", "stays.txt.stp"}), 0u);
  EXPECT_EQ(records(in, "back.txt.stp"), 1u) << Errors();
  EXPECT_EQ(records(in, "stays.txt.stp"), 1u) << Errors();
  // A name of this machine's own disk, where a claim shows: in the next
  // cycle that meets it (a claim of another host's shows its tag a moment
  // after its rename).
  ASSERT_EQ(cycle(kNow + 2 * lasts, in_, {"local.txt.stp"}), 0u);
  EXPECT_EQ(records(in_, "local.txt.stp"), 0u) << Errors();
  ASSERT_EQ(cycle(kNow + 2 * lasts, in_, {"local.txt.stp"}), 0u);
  EXPECT_EQ(records(in_, "local.txt.stp"), 1u) << Errors();

  const std::int64_t later = kNow + 3 * lasts, atWork = OtherClaimants::kAtWorkFor / 1000;
  // The held records whose time is up at `at` (every one: the worker stops).
  const auto heldRecords = [&](std::int64_t at, bool every) {
    clock.Set(at);
    return WriteHeldVanishedRecords(worker_, every);
  };
  ASSERT_EQ(cycle(later, in, {"done.txt.stp", "gone1.txt"}), 0u);
  ASSERT_EQ(cycle(later + atWork, in, {"gone2.txt"}), 0u);
  ASSERT_EQ(cycle(later + atWork, in_, {"gone3.txt"}), 0u);
  EXPECT_EQ(records(in_, "gone3.txt"), 1u) << Errors();
  // Gone from the share with no sign of another claimant, before or since:
  // recorded once a sign that came would no longer tell of its taking.
  ASSERT_EQ(cycle(later + atWork + 1, in, {"gone4.txt"}), 0u);
  ASSERT_EQ(heldRecords(later + 2 * atWork + 1, false), 0u);
  EXPECT_EQ(records(in, "gone4.txt"), 0u) << Errors();
  ASSERT_EQ(heldRecords(later + 2 * atWork + 2, false), 0u);
  EXPECT_EQ(records(in, "gone4.txt"), 1u) << Errors();
  // Nothing seen for a while, but a name listed after the vanished one
  // lies under its claimed name: another claimant is at work there now.
  Put(shared, "next.txt.stp", "n");
  ASSERT_EQ(cycle(later + 3 * atWork, in, {"gone5.txt", "next.txt"}), 0u);
  // Nor anything claimed, but its output under this rule's name is there:
  // another instance of the rule has done it and gone on to other work.
  Put(out_, "gone6.txt.out", "o");
  ASSERT_EQ(cycle(later + 5 * atWork, in, {"gone6.txt"}), 0u);
  // The first file another claimant takes from a listing shows nothing of
  // it: the sign it gives a while later (here a name listed after another
  // file, claimed since) drops the record held meanwhile. One held with no
  // such sign is written when the worker stops.
  const std::int64_t quiet = later + 7 * atWork;
  ASSERT_EQ(cycle(quiet, in, {"gone7.txt"}), 0u);
  ASSERT_EQ(cycle(quiet + atWork / 2, in, {"gone8.txt"}), 0u);
  Put(shared, "next2.txt.stp", "n");
  ASSERT_EQ(cycle(quiet + atWork, in, {"gone9.txt", "next2.txt"}), 0u);
  ASSERT_EQ(cycle(quiet + 3 * atWork, in, {"gone10.txt"}), 0u);
  ASSERT_EQ(heldRecords(quiet + 3 * atWork + 1, true), 0u);
  for (const char* name : {"done.txt.stp", "gone1.txt", "gone2.txt", "gone5.txt", "next.txt", "gone6.txt",
                           "gone7.txt", "gone8.txt", "gone9.txt", "next2.txt"})
    EXPECT_EQ(records(in, name), 0u) << name;
  EXPECT_EQ(records(in_, "gone3.txt"), 1u) << Errors();
  EXPECT_EQ(records(in, "gone4.txt"), 1u) << Errors();
  EXPECT_EQ(records(in, "gone10.txt"), 1u) << Errors();
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"gone6.txt.out"});
}

// Claims as this service takes them, in a child process that is killed
// while it holds them (it writes past its file-size limit).
void ClaimAndDie(const fs::path& journal, ProfileRecord& profile, const std::vector<std::string>& names) {
  const int signal = testsupport::RunKilledMidWrite(64 * 1024, [&] {
    WorkerState worker;
    worker.journalFiles.settings = MakeJournalSettings(L"P", 4000);
    FilePipeline pipeline(Wide(journal.string()), profile, worker, L"P", 0);
    std::vector<PipelineFile> files;
    for (const std::string& name : names) {
      files.push_back(pipeline.Prepare(Wide(name), Wide(name), L".out", nullptr));
      if (!pipeline.Intake().ClaimInputFile(files.back())) return;
    }
    std::ofstream(journal / "past-the-limit", std::ios::binary) << std::string(256 * 1024, 'x');
  });
  EXPECT_EQ(signal, SIGKILL);
}

std::size_t ClaimRecordsLeft() {
  const CString folder = ClaimRecordFolder();
  return folder.IsEmpty() ? 0 : static_cast<std::size_t>(std::distance(fs::directory_iterator(Utf8(folder)),
                                                                        fs::directory_iterator()));
}

// Claims of a killed process are taken back when a rule first meets its
// folder, whatever the rule's masks would list: under their own names, or,
// when a new file took that name meanwhile, under a conflict-free one, so
// that neither blocks the other. A file that only ends in ".stp" (a user's
// CAD model), or that took a claimed name after the crash, is never
// renamed: it is passed over with one record per run.
TEST_F(PipelineTest, ClaimsOfAKilledProcessAreTakenBackAndNoOtherStpFileIs) {
  Put(in_, "a.bin", "a");
  Put(in_, "x.bin", "old x");
  Put(in_, "c.bin", "c");
  Put(in_, "model.stp", "a user's model");
  ClaimAndDie(journal_, profile_, {"a.bin", "x.bin", "c.bin"});
  for (const char* name : {"a.bin.stp", "x.bin.stp", "c.bin.stp"}) ASSERT_TRUE(fs::exists(in_ / name)) << name;
  Put(in_, "x.bin", "new x");  // dropped again while the old one was claimed
  // The claimed file taken away, another put under its name.
  fs::rename(in_ / "c.bin.stp", root_.path() / "c.bin.kept");
  Put(in_, "c.bin.stp", "another file");
  ASSERT_EQ(Errors(), "");

  { FilePipeline first(Wide(journal_.string()), profile_, worker_, L"P", 0); }
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "a.bin"), "a");
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "x.bin"), "new x");
  std::string renamed;
  for (const auto& entry : fs::directory_iterator(in_)) {
    const std::string name = entry.path().filename().string();
    if (!MarkOf(name, "x", ".bin").empty()) renamed = name;
  }
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / renamed), "old x");
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "c.bin.stp"), "another file");
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "model.stp"), "a user's model");
  EXPECT_EQ(std::distance(fs::directory_iterator(in_), fs::directory_iterator()), 5);
  EXPECT_EQ(ClaimRecordsLeft(), 0u);
  const std::string errors = Errors();
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE1718021 - Файл '" + (in_ / "a.bin.stp").string() +
                        "' остался от прерванной обработки и возвращен под исходным именем '" +
                        (in_ / "a.bin").string() + "' для повторной обработки. \r\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE1718021 - Файл '" + (in_ / "x.bin.stp").string() +
                        "' остался от прерванной обработки; его исходное имя '" + (in_ / "x.bin").string() +
                        "' занято, и он возвращен под именем '" + (in_ / renamed).string() +
                        "' для повторной обработки. \r\n"),
            std::string::npos)
      << errors;
  // The operations journal (the monitor's) says what was done with each.
  const std::string operations = Operations();
  for (const auto& [claimed, restored] : {std::pair{in_ / "a.bin.stp", in_ / "a.bin"}, {in_ / "x.bin.stp", in_ / renamed}})
    EXPECT_NE(operations.find(Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Возврат файла '" + claimed.string() +
                              "', оставшегося от прерванной обработки, под именем '" + restored.string() + "'\r\n"),
              std::string::npos)
        << operations;
  EXPECT_EQ(std::count(operations.begin(), operations.end(), '\n'), 2) << operations;

  for (int cycle = 0; cycle < 3; ++cycle) {
    NextCycle();
    ASSERT_EQ(Run({"model.stp", "c.bin.stp", "a.bin", "x.bin", renamed}, Copying()), 0u);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "model.stp"), "a user's model");
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "c.bin.stp"), "another file");
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.bin.out"), "a");
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "x.bin.out"), "new x");
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / (renamed + ".out")), "old x");
  const std::string after = Errors();
  for (const char* name : {"model.stp", "c.bin.stp"}) {
    const std::string skipped =
        "Ошибка ORLAX 0xE171800A - Файл '" + (in_ / name).string() + "' с временным расширением stp был пропущен";
    EXPECT_NE(after.find(skipped), std::string::npos) << after;
    EXPECT_EQ(after.find(skipped), after.rfind(skipped)) << after;
  }
  EXPECT_EQ(ClaimRecordsLeft(), 0u);
}

// A claim of a live process (another instance at work) is never taken back;
// a claimed file that stays under its claimed name when its claim ends (the
// mover could not move it) keeps its record, and a later run gives it back.
TEST_F(PipelineTest, ALiveClaimStaysAndOneLeftClaimedIsGivenBackByALaterRun) {
  Put(in_, "b.bin", "b");
  {
    FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0);
    PipelineFile held = pipeline.Prepare(L"b.bin", L"b.bin", L".out", nullptr);
    ASSERT_TRUE(pipeline.Intake().ClaimInputFile(held));
    EXPECT_EQ(ClaimRecordsLeft(), 1u);
    EXPECT_TRUE(TakeBackAbandonedClaims(Wide(in_.string())).empty());
    EXPECT_TRUE(fs::exists(in_ / "b.bin.stp"));
  }
  EXPECT_EQ(ClaimRecordsLeft(), 1u);
  const std::vector<TakenBackClaim> taken = TakeBackAbandonedClaims(Wide(in_.string()));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(Utf8(taken[0].restored), (in_ / "b.bin").string());
  EXPECT_EQ(taken[0].error, 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "b.bin"), "b");
  EXPECT_EQ(ClaimRecordsLeft(), 0u);

  // Done, failed or given back: no record stays.
  Put(in_, "busy.bin", "busy");
  HANDLE holder = CreateFileW(Wide((in_ / "busy.bin").string()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_EQ(Run({"b.bin", "busy.bin"}, Copying()), 0u);
  CloseHandle(holder);
  Put(in_, "bad.bin", "bad");
  ASSERT_EQ(Run({"bad.bin"}, Copying(ERROR_INVALID_DATA)), 0u);
  EXPECT_TRUE(fs::exists(err_ / "bad.bin"));
  EXPECT_TRUE(fs::exists(out_ / "b.bin.out"));
  EXPECT_TRUE(fs::exists(in_ / "busy.bin"));
  EXPECT_EQ(ClaimRecordsLeft(), 0u);
}

// A ".stp" name no claim explains and a name that cannot be claimed (too
// long for the suffix) would be met every cycle: each is recorded once per
// run.
TEST_F(PipelineTest, RepeatingConditionsAreRecordedOncePerRun) {
  fs::path held = Put(in_, "held.txt.stp", "x");
  const std::string longName(252, 'n');
  Put(in_, longName, "y");
  for (int cycle = 0; cycle < 3; ++cycle) {
    NextCycle();
    ASSERT_EQ(Run({"held.txt.stp", longName}, Copying()), 0u);
  }
  const std::string errors = Errors();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Ошибка ORLAX 0xE171800A"), 1u) << errors;
  const std::string longPath = (in_ / longName).string();
  EXPECT_EQ(count("Ошибка ORLAX 0xE1718024 - Имя файла '" + longPath + "' слишком длинное для временного имени '" +
                  longPath + ".stp': файл не обрабатывается и остается во входном каталоге. "),
            1u)
      << errors;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(in_ / longName));
}

// A full folder of claim records fails every claim alike: the files stay in
// the input folder under their own names, one record says so however many
// files and cycles meet it, and one record says when it has room again,
// after which every file is done.
TEST_F(PipelineTest, AFullClaimsFolderIsJournaledOnceWhileItLastsAndOnceWhenItClears) {
  const CString claimsFolder = ClaimRecordFolder();
  ASSERT_FALSE(claimsFolder.IsEmpty());
  const fs::path claims = Utf8(claimsFolder);
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  for (const std::string& name : names) Put(name, "x");
  {
    testsupport::SmallTmpfs tmpfs(claims, 64 * 1024);
    if (!tmpfs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(tmpfs.Error());
    {
      std::ofstream filler(claims / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    for (int cycle = 0; cycle < 2; ++cycle) ASSERT_EQ(Run(names, Copying()), 0u);
    EXPECT_EQ(Listing(in_).size(), names.size());
    EXPECT_TRUE(Listing(out_).empty());
  }
  ASSERT_EQ(Run(names, Copying()), 0u);
  EXPECT_TRUE(Listing(in_).empty());
  EXPECT_EQ(Listing(out_).size(), names.size());
  EXPECT_TRUE(Listing(err_).empty());
  const std::string full = "Запись записей о захвате файлов в каталог '" + claims.string() + "'";
  const std::string free = "Записи о захвате файлов снова записываются в каталог '" + claims.string() + "'";
  EXPECT_EQ(RecordsWith(full).size(), 1u) << Operations();
  EXPECT_EQ(RecordsWith(free).size(), 1u) << Operations();
  EXPECT_LT(Operations().find(full), Operations().find(free));
  EXPECT_NE(Errors().find("Ошибка 0x70 - Недостаточно места на диске"), std::string::npos) << Errors();
  EXPECT_EQ(Records().size(), names.size() + 2);
}

// An allocation that fails while a file is worked on fails that file, never
// the operation: before the claim the file stays in the input folder, after
// it the file goes whole to the error folder with nothing of its outputs
// left; each record names the shortage, and the next file is taken.
TEST_F(PipelineTest, RunningOutOfMemoryFailsTheFileAndTheOperationGoesOn) {
  const struct {
    const char* step;
    bool stays;
  } cases[] = {{"file-prepare", true}, {"file-claimed", false}, {"file-outputs", false}, {"file-work", false}};
  int round = 0;
  for (const auto& c : cases) {
    UseFreshFolders(++round);
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& name : names) Put(name, "data");
    const std::size_t before = Records().size();
    setenv("QELM_TEST_FAIL_ALLOC", c.step, 1);
    const DWORD rc = Run(names, Copying());
    unsetenv("QELM_TEST_FAIL_ALLOC");
    ASSERT_EQ(rc, 0u) << c.step;
    EXPECT_TRUE(testsupport::Tree(out_).empty()) << c.step;
    EXPECT_EQ(testsupport::Tree(c.stays ? in_ : err_), names) << c.step;
    EXPECT_TRUE(testsupport::Tree(c.stays ? err_ : in_).empty()) << c.step;
    EXPECT_EQ(Records().size() - before, names.size()) << c.step;
    // The next run, with memory enough, does what was left.
    if (c.stays) {
      ASSERT_EQ(Run(names, Copying()), 0u);
      EXPECT_EQ(testsupport::Tree(out_).size(), names.size());
    }
  }
  const std::string errors = Errors();
  std::size_t shortages = 0;
  const std::string shortage = "Ошибка 0x8 - Недостаточно памяти для обработки команды";
  for (std::size_t at = errors.find(shortage); at != std::string::npos; at = errors.find(shortage, at + 1))
    ++shortages;
  EXPECT_EQ(shortages, 3 * std::size(cases)) << errors;
}

// A name written in another code page cannot be opened by any call: it stays
// where it is with one record per run, shown byte by byte, however many
// cycles list it; the names beside it are processed as usual.
TEST_F(PipelineTest, NamesNotInTheFileNameEncodingStayWithOneRecordPerRun) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"\xCF\xF0\xE8.txt", "\\xCF\\xF0\\xE8.txt"},         // written in 1251
      {"a\xFF\nb.txt", "a\\xFF\\x0Ab.txt"},                     // a line break as well: still one line
      {"\xED\xA0\x80.txt", "\\xED\\xA0\\x80.txt"},         // an encoded surrogate
      {"\xD0.txt", "\\xD0.txt"},                               // a sequence cut short
  };
  for (const Case& c : cases) Put(in_, c.name, "stray");
  Put(in_, "good.txt", "data");
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    CStringArray names;
    ASSERT_EQ(FindFiles(Wide(in_.string()), names, {L"*.txt"}), 0u);
    ASSERT_EQ(names.GetSize(), cycle == 0 ? 5 : 4);
    FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0);
    ASSERT_TRUE(pipeline.Intake().SetAsideUnencodableNames(names));
    ASSERT_EQ(names.GetSize(), cycle == 0 ? 1 : 0);
    if (cycle == 0) {
      EXPECT_EQ(names[0], CString(L"good.txt"));
    }
    ASSERT_EQ(RunFileOperation(pipeline, names, Copying()), 0u);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "good.txt.out"), "data");
  const std::string operations = Operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), '\n'), 5) << operations;
  const std::string errors = Errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(testsupport::ReadFileBytes(in_ / c.name), "stray");
    const std::string path = in_.string() + "/" + c.shown;
    const std::string record = "Ошибка ORLAX 0xE1718024 - Имя файла '" + path +
                               "' недопустимо в кодировке имен файлов: файл не обрабатывается и остается во "
                               "входном каталоге. Правило 1 ('Тест'). Проверка файла '" + path + "'\r\n";
    const std::size_t at = errors.find(record);
    EXPECT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(record, at + 1), std::string::npos) << errors;
    EXPECT_NE(operations.find(" | Правило 1 ('Тест'). Проверка файла '" + path + "'\r\n"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(err_));
}

// Nothing is read through a link in the input folder: the link itself goes
// to the error folder (its target stays where and what it was).
TEST_F(PipelineTest, LinksInTheInputFolderGoToTheErrorFolderUnread) {
  const fs::path secret = Put(root_.path(), "secret.txt", "root only");
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {{"live.txt", secret}, {"dangling.txt", root_.path() / "nowhere"}};
  for (const Case& c : cases) fs::create_symlink(c.target, in_ / c.name);
  ASSERT_EQ(Run({"live.txt", "dangling.txt"}, Copying()), 0u);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(fs::is_empty(in_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::is_symlink(err_ / c.name));
    EXPECT_EQ(fs::read_symlink(err_ / c.name), c.target);
    EXPECT_NE(Errors().find("Ошибка ORLAX 0xE1718020 - Файл '" + (in_ / c.name).string() +
                            "' является символической ссылкой: файлы по ссылкам не обрабатываются. " +
                            "Правило 1 ('Тест'). Проверка файла '" + (in_ / c.name).string() + "'\r\n"),
              std::string::npos)
        << Errors();
  }
  EXPECT_EQ(testsupport::ReadFileBytes(secret), "root only");
}

// An output is never more readable than its input, and never writable by
// anyone but its owner nor set-ID, whatever the input allows.
TEST_F(PipelineTest, OutputTakesTheInputsPermissionBits) {
  struct Case {
    DWORD input;
    DWORD output;
  };
  for (const Case c : {Case{0600u, 0600u}, Case{0640u, 0640u}, Case{0644u, 0644u}, Case{0666u, 0644u},
                       Case{0777u, 0755u}, Case{06777u, 0755u}}) {
    const DWORD mode = c.input;
    SCOPED_TRACE(mode);
    const std::string name = "m" + std::to_string(mode) + ".txt";
    fs::path input = Put(in_, name, "plain");
    ASSERT_TRUE(platform::SetFilePermissions(Wide(input.string()), mode));
    FileOperation op = Copying();
    op.work = [](PipelineFile& f, WorkFailure& failure) -> DWORD {
      // Written the way a careless writer would: readable by everybody.
      if (!CopyFileW(f.claimed, f.output, TRUE)) return failure.code = GetLastError();
      return platform::SetFilePermissions(f.output, 0666) ? 0 : (failure.code = GetLastError());
    };
    ASSERT_EQ(Run({name}, op), 0u);
    EXPECT_EQ(platform::GetFilePermissions(Wide((out_ / (name + ".out")).string())), c.output);
  }
}

// A crafted name cannot forge a record: each file gives one line per
// record, its control characters written escaped.
TEST_F(PipelineTest, NameWithALineBreakGivesOneJournalLine) {
  // A name cannot hold '/', so the forged date has none either.
  const std::string name = "a\r\n14:05:09 09-12-2026 | Профиль: P | Успех | forged.txt";
  Put(in_, name, "x");
  ASSERT_EQ(Run({name}, Copying()), 0u);
  EXPECT_TRUE(fs::exists(out_ / (name + ".out")));
  const std::string operations = Operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), '\n'), 1) << operations;
  EXPECT_NE(operations.find("a\\x0D\\x0A14:05:09 09-12-2026 | Профиль: P | Успех | forged.txt"), std::string::npos);
}

TEST_F(PipelineTest, ReadOnlyInputFailsTheProbeAndSaysWhy) {
  fs::path file = Put(in_, "ro.txt", "data");
  ASSERT_TRUE(SetFileAttributesW(Wide(file.string()), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(Run({"ro.txt"}, Copying()), 0u);
  EXPECT_TRUE(fs::exists(err_ / "ro.txt"));
  EXPECT_FALSE(fs::exists(out_ / "ro.txt.out"));
  EXPECT_NE(Errors().find("Ошибка 0x5 - "), std::string::npos);
  EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Открытие файла " + file.string() +
                          " (размер: 4). Файл доступен только для чтения\r\n"),
            std::string::npos);
}

TEST_F(PipelineTest, ExistingOutputFailsWithCode80UnlessConflictFilesAreRenamed) {
  Put(in_, "a.txt", "new");
  Put(out_, "a.txt.out", "old");
  ASSERT_EQ(Run({"a.txt"}, Copying()), 0u);
  EXPECT_TRUE(fs::exists(err_ / "a.txt"));
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.out"), "old");
  EXPECT_NE(Errors().find("Ошибка 0x50 - "), std::string::npos);
  EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Создание файла " + (out_ / "a.txt.out").string() + "\r\n"),
            std::string::npos);

  profile_.renameConfFiles = 1;
  Put(in_, "a.txt", "new");
  ASSERT_EQ(Run({"a.txt"}, Copying()), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.out"), "old");
  int renamed = 0;
  for (const auto& entry : fs::directory_iterator(out_)) {
    std::string name = entry.path().filename().string();
    if (!MarkOf(name, "a", ".txt.out").empty()) {
      ++renamed;
      EXPECT_EQ(testsupport::ReadFileBytes(entry.path()), "new");
      EXPECT_NE(Operations().find("в '" + entry.path().string() + "' (размер: 3)\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(renamed, 1);
}

// The output is written under a temporary name in its folder, which the
// listing never offers, and gets its name only when the file is done, never
// replacing what took that name meanwhile (a file or a dangling link).
TEST_F(PipelineTest, OutputIsWrittenUnderATemporaryNameAndPublishedWithoutReplacing) {
  struct Row {
    const char* what;
    const char* planted;  // "", "file" or "link": what takes the name during the work
    int renameConfFiles;
    bool published;       // under its own name (else under a mark, or failed)
    bool failed;
  };
  const Row rows[] = {{"free name", "", 0, true, false},
                      {"file planted, no renaming", "file", 0, false, true},
                      {"link planted, no renaming", "link", 0, false, true},
                      {"file planted, renaming", "file", 1, false, false},
                      {"link planted, renaming", "link", 1, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& folder : {in_, out_, err_, journal_}) fs::remove_all(folder), fs::create_directories(folder);
    profile_.renameConfFiles = row.renameConfFiles;
    Put(in_, "a.txt", "hello");
    const fs::path final = out_ / "a.txt.out", elsewhere = root_.path() / "elsewhere";
    FileOperation op = Copying();
    op.work = [&](PipelineFile& f, WorkFailure& failure) -> DWORD {
      EXPECT_EQ(fs::path(Utf8(f.output)).parent_path(), out_);
      EXPECT_TRUE(IsStagedOutputName(BareName(f.output)));
      if (!CopyFileW(f.claimed, f.output, TRUE)) return failure.code = GetLastError();
      CStringArray listed;
      EXPECT_EQ(FindFiles(Wide(out_.string()), listed, {L"*"}), 0u);
      EXPECT_EQ(listed.GetSize(), 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(final)));  // nothing under the name while it is written
      if (std::string(row.planted) == "file") Put(out_, "a.txt.out", "theirs");
      if (std::string(row.planted) == "link") fs::create_symlink(elsewhere, final);
      return 0;
    };
    ASSERT_EQ(Run({"a.txt"}, op), 0u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_FALSE(fs::exists(elsewhere));
    if (row.published) {
      EXPECT_EQ(left, std::vector<std::string>{"a.txt.out"});
      EXPECT_EQ(testsupport::ReadFileBytes(final), "hello");
      continue;
    }
    if (std::string(row.planted) == "file") {
      EXPECT_EQ(testsupport::ReadFileBytes(final), "theirs");
    } else {
      EXPECT_TRUE(fs::is_symlink(final));
    }
    if (row.failed) {
      EXPECT_EQ(left, std::vector<std::string>{"a.txt.out"});  // theirs only, no temporary file
      EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "hello");
      EXPECT_NE(Errors().find("Ошибка 0x50 - "), std::string::npos) << Errors();
      EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Создание файла " + final.string() + "\r\n"),
                std::string::npos)
          << Errors();
      EXPECT_EQ(Errors().find(".part"), std::string::npos) << Errors();
      continue;
    }
    ASSERT_EQ(left.size(), 2u);
    const std::string marked = left[0] == "a.txt.out" ? left[1] : left[0];
    EXPECT_FALSE(MarkOf(marked, "a", ".txt.out").empty()) << marked;
    EXPECT_EQ(testsupport::ReadFileBytes(out_ / marked), "hello");
    EXPECT_NE(Operations().find("в '" + (out_ / marked).string() + "' (размер: 5)\r\n"), std::string::npos)
        << Operations();
  }
}

// Another process that writes an output under its temporary name and then
// either ends without publishing it (a killed instance) or stays at work
// until End; with serviceRoot, an instance of a service root of its own,
// whose locks this process does not see.
class OtherWriter {
 public:
  OtherWriter(const fs::path& folder, const std::string& finalName, bool staysAlive,
              const fs::path& serviceRoot = fs::path()) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      if (!serviceRoot.empty()) setenv("QELM_ROOT", serviceRoot.c_str(), 1);
      auto* staged = new StagedFile;  // never destroyed: the process ends as a crash ends it
      staged->Stage(Wide((folder / finalName).string()), Wide(folder.string()));
      std::ofstream(Utf8(staged->Path()), std::ios::binary) << "half";
      const std::string path = Utf8(staged->Path()) + "\n";
      if (write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(1);
      char byte;
      while (staysAlive && read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char buffer[4096];
    ssize_t got;
    while ((got = read(ready[0], buffer, sizeof buffer)) > 0) {
      temporary_.append(buffer, static_cast<size_t>(got));
      if (temporary_.back() == '\n') break;
    }
    close(ready[0]);
    if (!temporary_.empty()) temporary_.pop_back();
    if (!staysAlive) End();
  }
  ~OtherWriter() { End(); }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  void End() {
    if (pid_ <= 0) return;
    EndUnreaped();
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets the writer end without reaping it: a zombie until End, as a
  // detached instance whose parent never reaps it stays.
  void EndUnreaped() {
    if (hold_ < 0) return;
    close(hold_);
    hold_ = -1;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  const std::string& Temporary() const { return temporary_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string temporary_;
};

// The input folder is often the output folder of another rule or instance:
// a gone writer's temporary output left there is removed as in an output
// folder, a live writer's stays, and neither is taken as an input.
TEST_F(PipelineTest, TemporaryOutputsOfAGoneWriterInTheInputFolderAreRemovedToo) {
  OtherWriter gone(in_, "a.txt.p7e", false);
  OtherWriter live(in_, "b.txt.p7e", true);
  Put(in_, "c.txt", "an input");
  { FilePipeline first(Wide(journal_.string()), profile_, worker_, L"P", 0); }
  EXPECT_FALSE(fs::exists(gone.Temporary()));
  EXPECT_TRUE(fs::exists(live.Temporary()));
  EXPECT_EQ(Errors(), Prefix() + "Ошибка ORLAX 0xE1718025 - Временный файл '" + gone.Temporary() +
                          "' остался от прерванной обработки и удален. \r\n");
  ASSERT_EQ(Run({"c.txt"}, Copying()), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "c.txt.out"), "an input");
  EXPECT_TRUE(fs::exists(live.Temporary()));
}

// Temporary outputs left by a process that is gone are removed when a rule
// first meets its output folder, with the work files the library wrote
// beside them and one record each; those of a live writer (another instance
// sharing the folder, or this one) stay, and so do names that only look
// alike. None of them is ever listed as an input.
TEST_F(PipelineTest, TemporaryOutputsOfAGoneWriterAreRemovedAndLiveOnesStay) {
  OtherWriter gone(out_, "a.txt.p7e", false);
  OtherWriter live(out_, "b.txt.p7e", true);
  StagedFile own;
  own.Stage(Wide((out_ / "c.txt.p7e").string()), Wide(out_.string()));
  std::ofstream(Utf8(own.Path()), std::ios::binary) << "mine";
  Put(out_, ".~d.txt.part", "not ours");
  Put(out_, "e.txt.part", "a user's");
  Put(out_, "f.txt.~0123456789abcdef", "a user's");
  const std::string goneWork = gone.Temporary() + ".~0123456789abcdef";
  const std::string liveWork = live.Temporary() + ".~fedcba9876543210";
  std::ofstream(goneWork, std::ios::binary) << "work";
  std::ofstream(liveWork, std::ios::binary) << "work";
  ASSERT_TRUE(fs::exists(gone.Temporary()));
  ASSERT_TRUE(fs::exists(live.Temporary()));
  CStringArray listed;
  ASSERT_EQ(FindFiles(Wide(out_.string()), listed, {L"*"}), 0u);
  std::vector<std::string> inputs;
  for (const CString& name : listed) inputs.push_back(Utf8(name));
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{".~d.txt.part", "e.txt.part", "f.txt.~0123456789abcdef"}));

  { FilePipeline first(Wide(journal_.string()), profile_, worker_, L"P", 0); }
  EXPECT_FALSE(fs::exists(gone.Temporary()));
  EXPECT_FALSE(fs::exists(goneWork));
  size_t staged = 0;
  for (const auto& entry : fs::directory_iterator(out_)) staged += IsStagedOutputName(Wide(entry.path().filename().string()));
  EXPECT_EQ(staged, 5u);  // the live writers' files, a work file and their reservations
  EXPECT_TRUE(fs::exists(live.Temporary()));
  EXPECT_TRUE(fs::exists(liveWork));
  EXPECT_TRUE(fs::exists(Utf8(own.Path())));
  EXPECT_TRUE(fs::exists(out_ / ".~d.txt.part"));
  EXPECT_TRUE(fs::exists(out_ / "e.txt.part"));
  EXPECT_EQ(Errors(), Prefix() + "Ошибка ORLAX 0xE1718025 - Временный файл '" + goneWork +
                          "' остался от прерванной обработки и удален. \r\n" + Prefix() +
                          "Ошибка ORLAX 0xE1718025 - Временный файл '" + gone.Temporary() +
                          "' остался от прерванной обработки и удален. \r\n");
  const auto removedStep = [&](const std::string& path) {
    return Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Удаление временного файла '" + path +
           "', оставшегося от прерванной обработки\r\n";
  };
  EXPECT_EQ(Operations(), removedStep(goneWork) + removedStep(gone.Temporary()));

  // Once per run: a writer gone since is met by the next run, or directly.
  live.End();
  { FilePipeline again(Wide(journal_.string()), profile_, worker_, L"P", 0); }
  EXPECT_TRUE(fs::exists(live.Temporary()));
  const std::vector<CString> removed = RemoveAbandonedStagedOutputs(Wide(out_.string()));
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(Utf8(removed[0]), liveWork);
  EXPECT_EQ(Utf8(removed[1]), live.Temporary());
  EXPECT_EQ(own.Publish(Wide((out_ / "c.txt.p7e").string())), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "c.txt.p7e"), "mine");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".~d.txt.part", "c.txt.p7e", "e.txt.part", "f.txt.~0123456789abcdef"}));
}

// A temporary output names its writer: the process, this host (and its
// process-number space) and the process's run. Only one whose writer is
// known to be gone is removed: a live writer of another service root (whose
// reservation's lock this instance cannot see) keeps its file, and so does
// one of another host, which no look of this host can tell gone; a process
// number taken up by another run is gone. Names of before, without the
// writer, are still told by their reservation.
TEST_F(PipelineTest, ATemporaryOutputIsRemovedOnlyWhenItsWriterIsKnownGone) {
  const fs::path otherRoot = root_.Dir("other-root");
  OtherWriter liveElsewhere(out_, "a.txt.p7e", true, otherRoot);
  OtherWriter goneElsewhere(out_, "b.txt.p7e", false, otherRoot);
  const auto named = [](std::uint32_t process, std::uint32_t host, std::uint32_t run) {
    char digits[48];
    std::snprintf(digits, sizeof digits, "%08X%08X%08X0123456789ABCDEF", static_cast<unsigned>(process),
                  static_cast<unsigned>(host), static_cast<unsigned>(run));
    return std::string(digits);
  };
  const std::uint32_t self = platform::ProcessNumber();
  // Another host's writer, with this process's very number and run.
  const fs::path otherHost =
      Put(out_, ".~c.txt.p7e." + named(self, platform::HostStamp() ^ 1, platform::ProcessStamp()) + ".part", "c");
  // This host, the number of a process that runs, of another run.
  const fs::path reused =
      Put(out_, ".~d.txt.p7e." + named(self, platform::HostStamp(), platform::ProcessStamp() ^ 1) + ".part", "d");
  // Of before: its reservation gone, its writer gone.
  const fs::path before = Put(out_, ".~e.txt.p7e.00000001FEDCBA9876543210.part", "e");
  for (const fs::path& path : {otherHost, reused, before}) EXPECT_TRUE(IsStagedOutputName(Wide(path.filename().string())));
  ASSERT_TRUE(fs::exists(liveElsewhere.Temporary()));
  ASSERT_TRUE(fs::exists(goneElsewhere.Temporary()));

  std::vector<std::string> removed;
  for (const CString& path : RemoveAbandonedStagedOutputs(Wide(out_.string()))) removed.push_back(Utf8(path));
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected{goneElsewhere.Temporary(), reused.string(), before.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(liveElsewhere.Temporary()));
  EXPECT_TRUE(fs::exists(otherHost));

  // Gone since, though not yet reaped: the next look removes it.
  liveElsewhere.EndUnreaped();
  EXPECT_EQ(RemoveAbandonedStagedOutputs(Wide(out_.string())).size(), 1u);
  EXPECT_FALSE(fs::exists(liveElsewhere.Temporary()));
  EXPECT_TRUE(fs::exists(otherHost));
}

// The outputs of one input in one folder share one reservation, however
// many they are: a writer that is gone leaves them all to be removed, a live
// one keeps them all. The file's record finds each by its name in one step,
// and publishing under a conflict name is what records show.
TEST_F(PipelineTest, OutputsOfOneInputShareOneReservationPerFolder) {
  auto stageThree = [this](StagedOutputs& staged) {
    std::vector<CString> temporaries;
    for (const char* name : {"a/x.txt", "b/x.txt", "y.txt"}) {
      temporaries.push_back(staged.Stage(Wide((out_ / name).string()), Wide(fs::path(name).stem().string()),
                                         L".txt", Wide(out_.string())));
      std::ofstream(Utf8(temporaries.back()), std::ios::binary) << name;
    }
    return temporaries;
  };
  auto leftInOut = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const bool staysAlive : {false, true}) {
    SCOPED_TRACE(staysAlive ? "a live writer" : "a gone writer");
    fs::remove_all(out_);
    fs::create_directories(out_);
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(hold[1]);
      auto* staged = new StagedOutputs;  // never destroyed: the process ends as a crash ends it
      stageThree(*staged);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      char byte;
      while (staysAlive && read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (!staysAlive) waitpid(child, nullptr, 0);
    const std::vector<std::string> written = leftInOut();
    ASSERT_EQ(written.size(), 4u) << ::testing::PrintToString(written);
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [](const std::string& name) { return name.ends_with(".lock"); }),
              1);
    for (const std::string& name : written) EXPECT_TRUE(IsStagedOutputName(Wide(name))) << name;

    const std::vector<CString> removed = RemoveAbandonedStagedOutputs(Wide(out_.string()));
    if (staysAlive) {
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(leftInOut(), written);
      close(hold[1]);
      waitpid(child, nullptr, 0);
    } else {
      close(hold[1]);
      EXPECT_EQ(removed.size(), 3u);
      EXPECT_TRUE(leftInOut().empty()) << ::testing::PrintToString(leftInOut());
    }
  }

  // This process's own outputs: found by name, published, shown by the names they get.
  fs::remove_all(out_);
  fs::create_directories(out_ / "a");
  fs::create_directories(out_ / "b");
  Put(out_ / "b", "x.txt", "taken");
  StagedOutputs staged;
  const std::vector<CString> temporaries = stageThree(staged);
  EXPECT_TRUE(staged.Holds(Wide((out_ / "a" / "x.txt").string())));
  EXPECT_TRUE(staged.Holds(Wide((out_ / "y.txt").string())));
  EXPECT_FALSE(staged.Holds(Wide((out_ / "x.txt").string())));
  EXPECT_FALSE(staged.Holds(Wide((out_ / "a" / "y.txt").string())));
  EXPECT_EQ(staged.Count(), 3);
  const CString text = L"'" + temporaries[1] + L"', '" + temporaries[0] + L"'";
  CString failed;
  ASSERT_EQ(staged.Publish(1, failed), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a" / "x.txt"), "a/x.txt");
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "y.txt"), "y.txt");
  std::string aside;
  for (const auto& entry : fs::directory_iterator(out_ / "b")) {
    if (entry.path().filename() != "x.txt") aside = entry.path().filename().string();
  }
  EXPECT_FALSE(MarkOf(aside, "x", ".txt").empty()) << aside;
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "b" / aside), "b/x.txt");
  EXPECT_TRUE(staged.Holds(Wide((out_ / "b" / aside).string())));
  EXPECT_EQ(Utf8(staged.Shown(text)), "'" + (out_ / "b" / aside).string() + "', '" + (out_ / "a" / "x.txt").string() + "'");
  EXPECT_EQ(leftInOut(), (std::vector<std::string>{"a", "b", "y.txt"}));  // the reservation went too
}

// Names are kept compactly while staged: every character comes back as it
// went in, whether it takes one byte, two, four or is no Unicode character
// at all, in the name published, the conflict mark placed between stem and
// suffix, the look-up and the names shown.
TEST_F(PipelineTest, StagedNamesKeepEveryCharacterThroughPublishing) {
  struct Name {
    std::wstring stem, suffix;
  };
  const std::vector<Name> names = {{L"plain", L".txt"}, {L"отчёт", L"_итог.тхт"}, {L"\U0001D4B3\U0001D4B4", L".dat"}};
  Put(out_, "отчёт_итог.тхт", "taken");
  StagedOutputs staged;
  std::vector<CString> temporaries;
  for (const Name& name : names) {
    const CString final = Wide(out_.string()) + L"/" + CString(name.stem + name.suffix);
    temporaries.push_back(staged.Stage(final, CString(name.stem), CString(name.suffix)));
    std::ofstream(Utf8(temporaries.back()), std::ios::binary) << Utf8(final);
  }
  // Characters no UTF-8 holds (a lone surrogate, a value past Unicode's
  // last), which no file name takes: staged only to be looked up.
  const std::wstring strange = std::wstring(L"x") + wchar_t(0xD800) + wchar_t(0x110000) + L".bin";
  StagedOutputs unnamed;
  unnamed.Stage(Wide(out_.string()) + L"/" + CString(strange), L"x", L".bin");
  for (const Name& name : names)
    EXPECT_TRUE(staged.Holds(Wide(out_.string()) + L"/" + CString(name.stem + name.suffix)));
  EXPECT_TRUE(unnamed.Holds(Wide(out_.string()) + L"/" + CString(strange)));
  std::wstring near = strange;
  near[1] = wchar_t(0xD801);
  for (const std::wstring& other : {near, std::wstring(L"отчёт.txt"), std::wstring(L"\U0001D4B3.dat")}) {
    EXPECT_FALSE(staged.Holds(Wide(out_.string()) + L"/" + CString(other))) << Utf8(CString(other));
    EXPECT_FALSE(unnamed.Holds(Wide(out_.string()) + L"/" + CString(other))) << Utf8(CString(other));
  }

  CString failed;
  ASSERT_EQ(staged.Publish(true, failed), 0u) << Utf8(failed);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "plain.txt"), (out_ / "plain.txt").string());
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "\U0001D4B3\U0001D4B4.dat"), (out_ / "\U0001D4B3\U0001D4B4.dat").string());
  std::string aside;
  for (const auto& entry : fs::directory_iterator(out_)) {
    const std::string name = entry.path().filename().string();
    if (!MarkOf(name, "отчёт", "_итог.тхт").empty()) aside = name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / aside), (out_ / "отчёт_итог.тхт").string());
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "отчёт_итог.тхт"), "taken");
  EXPECT_TRUE(staged.Holds(Wide((out_ / aside).string())));
  EXPECT_EQ(Utf8(staged.Shown(L"[" + temporaries[1] + L"] [" + temporaries[2] + L"]")),
            "[" + (out_ / aside).string() + "] [" + (out_ / "\U0001D4B3\U0001D4B4.dat").string() + "]");
}

// An input with tens of thousands of outputs (an archive's entries) keeps
// their records, names and look-up table beyond memory: every output is
// still found by its final name, and only by it (not by the same name in
// another folder, another case, or the same bytes in the other form a name
// is kept in), published, given a conflict name, and shown by the name it
// got.
TEST_F(PipelineTest, TensOfThousandsOfStagedOutputsAreFoundPublishedAndShownAsAFewAre) {
  constexpr int kOutputs = 20000;
  const auto folderOf = [this](int i) { return out_ / ("d" + std::to_string(i / 1000)); };
  const auto stemOf = [](int i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "f%05d", i);
    return std::string(stem);
  };
  const auto finalOf = [&](int i) { return Wide((folderOf(i) / (stemOf(i) + ".txt")).string()); };
  for (int i = 0; i < kOutputs; i += 1000) fs::create_directories(folderOf(i));
  // reserveAt: where room is made for all of them, the look-up table made
  // for that many with the outputs staged so far in it.
  const auto stageAll = [&](StagedOutputs& staged, std::vector<CString>& temporaries, int reserveAt = -1) {
    for (int i = 0; i < kOutputs; ++i) {
      if (i == reserveAt) staged.Reserve(kOutputs);
      temporaries.push_back(staged.Stage(finalOf(i), Wide(stemOf(i)), L".txt", Wide(out_.string())));
    }
  };
  StagedOutputs staged;
  std::vector<CString> temporaries;
  stageAll(staged, temporaries, kOutputs / 2);
  EXPECT_EQ(staged.Count(), kOutputs);
  int found = 0;
  for (int i = 0; i < kOutputs; ++i) found += staged.Holds(finalOf(i)) ? 1 : 0;
  EXPECT_EQ(found, kOutputs);
  // One character past Unicode's last (no file name takes it: a set only
  // looked up in): kept as its own four bytes, "DCBA" as UTF-8.
  StagedOutputs unnamed;
  std::vector<CString> unused;
  stageAll(unnamed, unused);
  const CString strange = Wide(folderOf(0).string()) + L"/" + CString(std::wstring(1, wchar_t(0x41424344)));
  unnamed.Stage(strange, strange.Mid(strange.ReverseFind(L'/') + 1), CString(), Wide(out_.string()));
  EXPECT_TRUE(unnamed.Holds(strange));
  EXPECT_FALSE(unnamed.Holds(Wide((folderOf(0) / "DCBA").string())));
  for (const int i : {0, 7777, kOutputs - 1}) {
    SCOPED_TRACE(i);
    const std::string other = i + 1000 < kOutputs ? folderOf(i + 1000).string() : folderOf(0).string();
    EXPECT_FALSE(staged.Holds(Wide(other + "/" + stemOf(i) + ".txt")));
    EXPECT_FALSE(staged.Holds(Wide(folderOf(i).string() + "/F" + stemOf(i).substr(1) + ".txt")));
    EXPECT_FALSE(staged.Holds(Wide(folderOf(i).string() + "/" + stemOf(i) + ".tx")));
  }

  // A few written; the last one's name taken meanwhile.
  for (const int i : {0, kOutputs / 2, kOutputs - 1}) Put(out_, Utf8(temporaries[i]).substr(out_.string().size() + 1), Utf8(finalOf(i)));
  Put(folderOf(kOutputs - 1), stemOf(kOutputs - 1) + ".txt", "taken");
  CString failed;
  ASSERT_EQ(staged.Publish(true, failed), 0u) << Utf8(failed);
  for (const int i : {0, kOutputs / 2})
    EXPECT_EQ(testsupport::ReadFileBytes(Utf8(finalOf(i))), Utf8(finalOf(i)));
  EXPECT_EQ(testsupport::ReadFileBytes(Utf8(finalOf(kOutputs - 1))), "taken");
  std::string aside;
  for (const auto& entry : fs::directory_iterator(folderOf(kOutputs - 1))) {
    if (!MarkOf(entry.path().filename().string(), stemOf(kOutputs - 1), ".txt").empty()) aside = entry.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(testsupport::ReadFileBytes(aside), Utf8(finalOf(kOutputs - 1)));
  EXPECT_TRUE(staged.Holds(Wide(aside)));
  EXPECT_TRUE(staged.Holds(finalOf(kOutputs - 2)));
  EXPECT_EQ(Utf8(staged.Shown(L"[" + temporaries[kOutputs - 1] + L"] [" + temporaries[kOutputs / 2] + L"]")),
            "[" + aside + "] [" + Utf8(finalOf(kOutputs / 2)) + "]");
  EXPECT_EQ(staged.PublishedFolders().size(), 3u);
}

// Short of descriptors, an output's reservation that was created but could
// not be claimed goes at once: staged with every descriptor taken but a few,
// then let go, the outputs leave nothing in their folder.
TEST_F(PipelineTest, AReservationThatCannotBeClaimedIsNotLeftBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' check of an object's type reads its memory through a pipe of their own, which "
                  "cannot be made with every descriptor taken and is then reported as a fault of the code under "
                  "test; the plain build runs this case";
#endif
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> taken;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
  for (int spare = 0; spare < 4 && !taken.empty(); ++spare) {
    {
      StagedOutputs staged;
      staged.Stage(Wide((out_ / ("x" + std::to_string(spare) + ".txt")).string()), L"x", L".txt");
    }
    close(taken.back());
    taken.pop_back();
  }
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_)) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A move across file systems copies: the copy is written under a temporary
// name and given the target's name only when complete, so a crash in the
// middle leaves the source whole and nothing under the target's name.
TEST_F(PipelineTest, AMoveAcrossFileSystemsNeverLeavesAPartialTarget) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path()))
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as the temporary root";
  const std::string content(256 * 1024, 'm');
  const fs::path source = Put(in_, "big.bin", content);
  const fs::path target = shm.path() / "big.bin";
  const int signal = testsupport::RunKilledMidWrite(64 * 1024, [&] {
    MoveFileStaged(Wide(source.string()), Wide(target.string()));
  });
  ASSERT_EQ(signal, SIGKILL);
  EXPECT_EQ(testsupport::ReadFileBytes(source), content);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(RemoveAbandonedStagedOutputs(Wide(shm.path().string())).size(), 1u);
  EXPECT_TRUE(fs::is_empty(shm.path()));

  ASSERT_TRUE(MoveFileStaged(Wide(source.string()), Wide(target.string())));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testsupport::ReadFileBytes(target), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(shm.path()), fs::directory_iterator()), 1);

  // Never replacing, across file systems too.
  Put(in_, "big.bin", "other");
  EXPECT_FALSE(MoveFileStaged(Wide(source.string()), Wide(target.string())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(testsupport::ReadFileBytes(target), content);
  EXPECT_EQ(testsupport::ReadFileBytes(source), "other");
  EXPECT_EQ(std::distance(fs::directory_iterator(shm.path()), fs::directory_iterator()), 1);
}

// A failed file leaves nothing in the output folder, under no name; its
// record names the output by its own name.
TEST_F(PipelineTest, FailedWorkLeavesNoTemporaryOutput) {
  Put(in_, "a.txt", "hello");
  FileOperation op = Copying();
  op.work = [](PipelineFile& f, WorkFailure& failure) -> DWORD {
    EXPECT_TRUE(CopyFileW(f.claimed, f.output, TRUE));
    failure.stageText = L"Запись файла " + f.output;
    return failure.code = ERROR_WRITE_FAULT;
  };
  ASSERT_EQ(Run({"a.txt"}, op), 0u);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Запись файла " + (out_ / "a.txt.out").string()), std::string::npos)
      << Errors();
}

TEST_F(PipelineTest, FailedWorkMovesTheInputUnderAConflictNameWhenItsNameIsTaken) {
  Put(in_, "a.b.txt", "in");
  Put(err_, "a.b.txt", "earlier");
  ASSERT_EQ(Run({"a.b.txt"}, Copying(0xE0700053)), 0u);
  std::string moved;
  for (const auto& entry : fs::directory_iterator(err_)) {
    std::string name = entry.path().filename().string();
    if (!MarkOf(name, "a", ".b.txt").empty()) moved = entry.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(testsupport::ReadFileBytes(moved), "in");
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.b.txt"), "earlier");
  const std::string errors = Errors();
  // The move record: errors journal only, code 183 and the renaming.
  EXPECT_NE(errors.find(Prefix() + "Перемещение файла '" + (in_ / "a.b.txt").string() +
                        "' (размер: 0) в каталог ошибок '" + (err_ / "a.b.txt").string() +
                        "' (размер: 2). Ошибка 0xB7 - "),
            std::string::npos);
  EXPECT_NE(errors.find(". . Переименование файла '" + (err_ / "a.b.txt").string() + "' (размер: 0) в '" +
                        moved + "' (размер: 2). \r\n"),
            std::string::npos);
  // The failure record names the file where it now is, with the operation's
  // own description, step text and detail.
  EXPECT_NE(Operations().find(". Файл перемещен в каталог ошибок под именем " + moved + "\r\n"),
            std::string::npos);
  EXPECT_NE(errors.find(Prefix() + "Ошибка ORLAX 0xE0700053 - Своя причина. Правило 1 ('Тест'). Работа\r\nстек\r\n"),
            std::string::npos);
}

TEST_F(PipelineTest, InputThatCannotBeMovedStaysClaimedAndTheRecordSaysSo) {
  profile_.rules[0].pathError = Wide((root_.path() / "missing-folder").string());
  Put(in_, "a.txt", "in");
  ASSERT_EQ(Run({"a.txt"}, Copying(5)), 0u);
  EXPECT_TRUE(fs::exists(in_ / "a.txt.stp"));
  const std::string stays = ". Файл остается во входном каталоге под именем '" + (in_ / "a.txt.stp").string() + "'";
  EXPECT_NE(Errors().find(stays + ". \r\n"), std::string::npos);      // the move record
  EXPECT_NE(Operations().find(stays + "\r\n"), std::string::npos);    // the failure record
  EXPECT_EQ(Operations().find("Файл перемещен"), std::string::npos);
}

// A conflict-name retry that fails for another reason than a taken name (here
// a name grown past the file-name limit) leaves the file where it is.
TEST_F(PipelineTest, RetryFailingOtherwiseLeavesTheFileAndSaysWhereItIs) {
  const std::string longName(250, 'n');
  fs::path source = Put(in_, longName + ".stp", "x");
  Put(err_, longName, "taken");
  JournalFiles files{.settings = worker_.journalFiles.settings};
  CString target = Wide((err_ / longName).string());
  bool moved = true;
  ASSERT_EQ(MoveToErrorFolder(Wide(journal_.string()), files, Wide(source.string()), target, CString(), &moved), 0u);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(fs::exists(source));
  EXPECT_NE(Errors().find(". Файл остается во входном каталоге под именем '" + source.string() + "'. \r\n"),
            std::string::npos);
  EXPECT_EQ(Operations(), "");
}

TEST_F(PipelineTest, PartialOutputIsDeletedBeforeTheMove) {
  fs::path partial = Put(out_, "half.out", "par");
  fs::path source = Put(in_, "a.txt.stp", "x");
  JournalFiles files{.settings = worker_.journalFiles.settings};
  CString target = Wide((err_ / "a.txt").string());
  ASSERT_EQ(MoveToErrorFolder(Wide(journal_.string()), files, Wide(source.string()), target,
                              Wide(partial.string())),
            0u);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(err_ / "a.txt"));
  EXPECT_EQ(Errors(), "");  // a plain move writes no record
}

class PairMoveTest : public PipelineTest {
 protected:
  // Moves doc.txt.stp and doc.txt.p7d.stp; returns the bare error names.
  std::pair<std::string, std::string> MovePair() {
    fs::path data = Put(in_, "doc.txt.stp", "data");
    fs::path sig = Put(in_, "doc.txt.p7d.stp", "sig");
    JournalFiles files{.settings = worker_.journalFiles.settings};
    ErrorFolderMove first{.source = Wide(data.string()), .target = Wide((err_ / "doc.txt").string())};
    ErrorFolderMove second{.source = Wide(sig.string()), .target = Wide((err_ / "doc.txt.p7d").string())};
    EXPECT_EQ(MovePairToErrorFolder(Wide(journal_.string()), files, first, second), 0u);
    EXPECT_TRUE(first.moved && second.moved);
    EXPECT_EQ(testsupport::ReadFileBytes(Utf8(first.target)), "data");
    EXPECT_EQ(testsupport::ReadFileBytes(Utf8(second.target)), "sig");
    return {fs::path(Utf8(first.target)).filename().string(), fs::path(Utf8(second.target)).filename().string()};
  }
};

TEST_F(PairMoveTest, PairWithoutConflictKeepsItsNames) {
  auto [data, sig] = MovePair();
  EXPECT_EQ(data, "doc.txt");
  EXPECT_EQ(sig, "doc.txt.p7d");
}

TEST_F(PairMoveTest, DataConflictGivesBothFilesTheSameMark) {
  Put(err_, "doc.txt", "old");
  auto [data, sig] = MovePair();
  std::string mark = MarkOf(data, "doc", ".txt");
  ASSERT_FALSE(mark.empty()) << data;
  EXPECT_EQ(sig, "doc" + mark + ".txt.p7d");
}

TEST_F(PairMoveTest, SignatureConflictRenamesTheDataFileToItsMark) {
  Put(err_, "doc.txt.p7d", "old");
  auto [data, sig] = MovePair();
  std::string mark = MarkOf(sig, "doc", ".txt.p7d");
  ASSERT_FALSE(mark.empty()) << sig;
  EXPECT_EQ(data, "doc" + mark + ".txt");
  EXPECT_FALSE(fs::exists(err_ / "doc.txt"));
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "doc.txt.p7d"), "old");
}

TEST_F(PipelineTest, PairClaimTakesBothFilesWhicheverWasListedAndPassesOverAnIncompletePair) {
  Put(in_, "doc.txt", "d");
  Put(in_, "doc.txt.p7d", "s");
  Put(in_, "lone.txt.p7d", "s");
  FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0, RecordStyle::kClaimTextUntilClaimed);

  PipelineFile lone = pipeline.Prepare(L"lone.txt.p7d", L"lone.txt", L".vrf", nullptr);
  EXPECT_FALSE(pipeline.Intake().ClaimPair(lone, L"p7d"));
  EXPECT_FALSE(pipeline.Fatal());
  EXPECT_TRUE(fs::exists(in_ / "lone.txt.p7d"));

  PipelineFile pair = pipeline.Prepare(L"doc.txt.p7d", L"doc.txt", L".vrf", nullptr);
  ASSERT_TRUE(pipeline.Intake().ClaimPair(pair, L"p7d"));
  EXPECT_FALSE(pair.listedIsData);
  EXPECT_EQ(Utf8(pair.DataClaimed()), (in_ / "doc.txt.stp").string());
  EXPECT_EQ(Utf8(pair.SignatureClaimed()), (in_ / "doc.txt.p7d.stp").string());
  EXPECT_TRUE(fs::exists(in_ / "doc.txt.stp"));
  EXPECT_TRUE(fs::exists(in_ / "doc.txt.p7d.stp"));
  ASSERT_TRUE(pipeline.Intake().ProbeInputFile(pair));

  WorkFailure failure;
  failure.code = 0xE1718001;
  failure.stageText = L"Проверка";
  failure.description = L"Нет в списке";
  ASSERT_EQ(pipeline.FailFile(pair, failure), 0u);
  EXPECT_TRUE(fs::exists(err_ / "doc.txt"));
  EXPECT_TRUE(fs::exists(err_ / "doc.txt.p7d"));
  EXPECT_NE(Operations().find(". Файлы перемещены в каталог ошибок под именами " + (err_ / "doc.txt.p7d").string() +
                              " ; " + (err_ / "doc.txt").string() + "\r\n"),
            std::string::npos);
  EXPECT_EQ(Errors().find("lone"), std::string::npos);  // passed over without a record
}

TEST_F(PipelineTest, PairClaimGivesTheListedFileItsNameBackWhenThePartnerIsHeld) {
  Put(in_, "doc.txt", "d");
  fs::path sig = Put(in_, "doc.txt.p7d", "s");
  HANDLE holder = CreateFileW(Wide(sig.string()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0, RecordStyle::kClaimTextUntilClaimed);
  PipelineFile pair = pipeline.Prepare(L"doc.txt", L"doc.txt", L".vrf", nullptr);
  EXPECT_FALSE(pipeline.Intake().ClaimPair(pair, L"p7d"));
  CloseHandle(holder);
  EXPECT_TRUE(fs::exists(in_ / "doc.txt"));
  EXPECT_TRUE(fs::exists(sig));
  // The claim record of the partner, with the system error of its rename.
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Переименование файла '" +
                              sig.string() + "' (размер: 1) во временный формат '" + sig.string() + ".stp'\r\n");
  EXPECT_NE(Errors().find("Ошибка 0x20 - "), std::string::npos) << Errors();
  PipelineFile again = pipeline.Prepare(L"doc.txt", L"doc.txt", L".vrf", nullptr);
  EXPECT_TRUE(pipeline.Intake().ClaimPair(again, L"p7d"));
  EXPECT_TRUE(fs::exists(sig.string() + ".stp"));
}

// Admit runs the steps its gates name in their order and stops at the first
// that refuses the file: a name passed over is never claimed, the
// operation's own naming sees the claimed file before the probe, and its own
// output step comes last. A refusal is a skip unless the journal failed.
TEST_F(PipelineTest, AdmitTakesTheGatedStepsInOrderAndStopsAtTheFirstRefusal) {
  Put(in_, "kept.txt", "k");
  Put(in_, "pass.txt", "p");
  Put(in_, "taken.txt", "t");
  Put(in_, "x.stp", "x");
  ASSERT_EQ(Run({"x.stp"}, Copying()), 0u);  // met by a cycle before
  NextCycle();
  FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
  std::vector<std::string> steps;
  Gates gates;
  gates.passOver = [&](const PipelineFile& file) {
    steps.push_back("passOver");
    return file.name == L"pass.txt";
  };
  gates.afterClaim = [&](PipelineFile& file) {
    steps.push_back(fs::exists(Utf8(file.claimed)) ? "afterClaim on the claimed file" : "afterClaim unclaimed");
  };
  gates.outputs = Gates::Outputs::kOwn;
  gates.ownOutputs = [&](PipelineFile& file) {
    steps.push_back("ownOutputs");
    // A refusing step ends the file itself.
    WorkFailure failure;
    failure.code = ERROR_FILE_EXISTS;
    failure.stageText = L"Выходы";
    pipeline.FailFile(file, failure);
    return false;
  };

  PipelineFile stp = pipeline.Prepare(L"x.stp", L"x", L".out", nullptr);
  EXPECT_EQ(pipeline.Admit(stp, gates), Admission::kSkip);
  // A claimed name gone since the listing was another instance's, finished
  // meanwhile: passed over as the live one is, without a record.
  PipelineFile done = pipeline.Prepare(L"done.txt.stp", L"done.txt", L".out", nullptr);
  EXPECT_EQ(pipeline.Admit(done, gates), Admission::kSkip);
  PipelineFile pass = pipeline.Prepare(L"pass.txt", L"pass.txt", L".out", nullptr);
  EXPECT_EQ(pipeline.Admit(pass, gates), Admission::kSkip);
  EXPECT_TRUE(fs::exists(in_ / "pass.txt"));
  PipelineFile taken = pipeline.Prepare(L"taken.txt", L"taken.txt", L".out", nullptr);
  EXPECT_EQ(pipeline.Admit(taken, gates), Admission::kSkip);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"passOver", "passOver", "afterClaim on the claimed file", "ownOutputs"}));
  EXPECT_TRUE(fs::exists(err_ / "taken.txt"));

  // Only the skip and the vanished check: the file is neither claimed nor probed.
  PipelineFile kept = pipeline.Prepare(L"kept.txt", L"kept.txt", L".out", nullptr);
  EXPECT_EQ(pipeline.Admit(kept, {.claim = Gates::Claim::kNone, .probe = false, .outputs = Gates::Outputs::kNone}),
            Admission::kProceed);
  EXPECT_TRUE(fs::exists(in_ / "kept.txt"));
  EXPECT_FALSE(kept.claim);
  EXPECT_EQ(Errors().find("pass.txt"), std::string::npos);  // passed over without a record
  EXPECT_NE(Errors().find("x.stp"), std::string::npos);
  EXPECT_EQ(Errors().find("done.txt"), std::string::npos) << Errors();

  // A vanished file's record that cannot be written is fatal: asked of a
  // worker that has seen no other instance at work (the claimed name gone
  // above tells of one, whose work is passed over without a record).
  journal_ = root_.path() / "no-such-folder";
  WorkerState fresh;
  fresh.journalFiles.settings = worker_.journalFiles.settings;
  FilePipeline failing(Journal(), profile_, fresh, L"P", 0);
  PipelineFile gone = failing.Prepare(L"gone.txt", L"gone.txt", L".out", nullptr);
  EXPECT_EQ(failing.Admit(gone, Gates{}), Admission::kFatal);
}

// A passing over asked before the temporary name's step (a partner already
// taken whose name merely ends in the claim suffix) leaves no record; asked
// after it, the temporary name is recorded first.
TEST_F(PipelineTest, APassOverAskedFirstComesBeforeTheTemporaryNameRecord) {
  Put(in_, "data.stp", "d");
  ASSERT_EQ(Run({"data.stp"}, Copying()), 0u);  // met by a cycle before
  NextCycle();
  // Asked first before asked after: the record is written once per run.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "asked first" : "asked after the temporary name");
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    int asked = 0;
    Gates gates;
    gates.passOver = [&asked](const PipelineFile&) {
      ++asked;
      return true;
    };
    gates.passOverFirst = first;
    Put(in_, "data.stp", "d");
    PipelineFile file = pipeline.Prepare(L"data.stp", L"data.stp", L".out", nullptr);
    EXPECT_EQ(pipeline.Admit(file, gates), Admission::kSkip);
    EXPECT_EQ(asked, first ? 1 : 0);
    EXPECT_EQ(Errors().find("0xE171800A") != std::string::npos, !first) << Errors();
  }
}

// The appended extension may depend on the listed name.
TEST_F(PipelineTest, AppendedExtensionCanFollowTheListedName) {
  Put(in_, "a.txt", "x");
  Put(in_, "b.sig", "y");
  FileOperation op = Copying();
  op.appendedFor = [](const CString& name) { return HasLastExtension(name, L"sig") ? CString() : CString(L".sig"); };
  ASSERT_EQ(Run({"a.txt", "b.sig"}, op), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt.sig"), "x");
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "b.sig"), "y");
  EXPECT_FALSE(fs::exists(out_ / "a.txt.out"));
}

TEST_F(PipelineTest, SetStopEventEndsTheOperationBeforeTheNextFile) {
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(stop, nullptr);
  worker_.stopEvent = stop;
  Put(in_, "a.txt", "x");
  EXPECT_EQ(Run({"a.txt"}, Copying()), 0u);
  EXPECT_TRUE(fs::exists(in_ / "a.txt"));
  EXPECT_EQ(Operations(), "");
  worker_.stopEvent = nullptr;
  CloseHandle(stop);
}

// A step of the operation's own before the gates fails its file unadmitted
// (here the file under its own name, unclaimed), and the run goes on.
TEST_F(PipelineTest, AFailureRightAfterPrepareFailsTheFileBeforeAnyGate) {
  Put(in_, "a.txt", "x");
  Put(in_, "b.txt", "y");
  FileOperation op = Copying();
  op.afterPrepare = [](PipelineFile& f, WorkFailure& failure) -> DWORD {
    if (f.name != L"a.txt") return 0;
    f.claimed = f.source;
    failure.stageText = L"Создание каталога";
    return ERROR_ACCESS_DENIED;
  };
  ASSERT_EQ(Run({"a.txt", "b.txt"}, op), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "x");
  EXPECT_FALSE(fs::exists(out_ / "a.txt.out"));
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "b.txt.out"), "y");
  EXPECT_NE(Errors().find("Ошибка 0x5 - "), std::string::npos) << Errors();
  EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Создание каталога"), std::string::npos) << Errors();
}

// A failure that ends the operation and a work step of its own that asks to
// end it both leave the names not yet taken untouched for the next cycle.
TEST_F(PipelineTest, AFileThatEndsTheOperationLeavesTheRestForTheNextCycle) {
  struct Case {
    const char* what;
    void (*shape)(FileOperation& op, int& completed, FilePipeline*& pipeline);
    bool firstFailed;
  };
  const Case cases[] = {
      {"failure that ends the operation",
       [](FileOperation& op, int&, FilePipeline*&) {
         op.work = [](PipelineFile&, WorkFailure& failure) -> DWORD {
           failure.endsOperation = true;
           return failure.code = ERROR_WRITE_FAULT;
         };
       },
       true},
      {"own work step that ends the operation",
       [](FileOperation& op, int& completed, FilePipeline*& pipeline) {
         op.ownWork = [&completed, &pipeline](PipelineFile& f) {
           EXPECT_EQ(pipeline->CompleteFile(f, false), 0u);
           ++completed;
           return false;
         };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in_);
    fs::remove_all(err_);
    fs::create_directories(in_);
    fs::create_directories(err_);
    Put(in_, "a.txt", "x");
    Put(in_, "b.txt", "y");
    FileOperation op = Copying();
    int completed = 0;
    FilePipeline* current = nullptr;
    c.shape(op, completed, current);
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    current = &pipeline;
    ASSERT_EQ(RunFileOperation(pipeline, Names({"a.txt", "b.txt"}), op), 0u);
    EXPECT_EQ(fs::exists(err_ / "a.txt"), c.firstFailed);
    EXPECT_EQ(completed, c.firstFailed ? 0 : 1);
    EXPECT_FALSE(fs::exists(in_ / "a.txt"));
    EXPECT_EQ(testsupport::ReadFileBytes(in_ / "b.txt"), "y");
  }
}

TEST_F(PipelineTest, JournalFailureEndsTheOperationAtOnce) {
  Put(in_, "a.txt", "x");
  Put(in_, "b.txt", "y");
  journal_ = root_.path() / "no-such-folder";
  DWORD rc = Run({"a.txt", "b.txt"}, Copying());
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(fs::exists(in_ / "b.txt"));  // the next name is never taken
}

// Outputs get their names a batch at a time, after one sync of their data
// and claim-record notes; the records keep the files' order, a failure in
// between recording the files completed before it first.
TEST_F(PipelineTest, CompletedFilesAreNamedTogetherAndRecordedInTheirOrderAroundAFailure) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) Put(in_, name, name);
  FileOperation op = Copying();
  std::map<std::string, std::vector<std::string>> namedBefore;  // outputs named when a file's work began
  const auto copy = op.work;
  op.work = [&](PipelineFile& f, WorkFailure& failure) -> DWORD {
    std::vector<std::string>& named = namedBefore[Utf8(f.name)];
    for (const char* output : {"a.txt.out", "c.txt.out"})
      if (fs::exists(out_ / output)) named.push_back(output);
    if (f.name == L"b.txt") return failure.code = ERROR_WRITE_FAULT;
    return copy(f, failure);
  };
  ASSERT_EQ(Run({"a.txt", "b.txt", "c.txt", "d.txt"}, op), 0u);
  // a waits for its name while b is worked on; b's failure names a first.
  EXPECT_TRUE(namedBefore["b.txt"].empty());
  EXPECT_EQ(namedBefore["c.txt"], std::vector<std::string>{"a.txt.out"});
  EXPECT_EQ(namedBefore["d.txt"], std::vector<std::string>{"a.txt.out"});
  for (const char* name : {"a.txt", "c.txt", "d.txt"})
    EXPECT_EQ(testsupport::ReadFileBytes(out_ / (std::string(name) + ".out")), name);
  EXPECT_TRUE(fs::exists(err_ / "b.txt"));
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 4u) << Operations();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i)) + ".txt'";
    EXPECT_NE(records[i].find(name), std::string::npos) << "record " << i << ": " << records[i];
    EXPECT_EQ(records[i].find("Успех") != std::string::npos, i != 1) << records[i];
  }
  EXPECT_TRUE(fs::is_empty(Utf8(ClaimRecordFolder())));
}

TEST_F(PipelineTest, AnOutputWaitsForItsNameNoLongerThanASecondOfTheClock) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) Put(in_, name, name);
  FileOperation op = Copying();
  std::map<std::string, bool> aNamedBefore;
  const auto copy = op.work;
  op.work = [&](PipelineFile& f, WorkFailure& failure) -> DWORD {
    aNamedBefore[Utf8(f.name)] = fs::exists(out_ / "a.txt.out");
    // b's work takes the clock past the wait of a's output.
    if (f.name == L"b.txt") clock_.Set(kNow + 2);
    return copy(f, failure);
  };
  ASSERT_EQ(Run({"a.txt", "b.txt", "c.txt"}, op), 0u);
  EXPECT_FALSE(aNamedBefore["b.txt"]);
  EXPECT_TRUE(aNamedBefore["c.txt"]);
  EXPECT_TRUE(fs::exists(out_ / "c.txt.out"));
}

// An input goes only once the record that says what became of it is on
// disk, in every batch of a run: in the record of the disk's changes, each
// claimed input's removal follows a sync of the operations journal that
// covers its line. A batch each file here (every work step takes the clock
// past the wait), so that the inputs of one batch go with the next one's
// sync.
TEST_F(PipelineTest, AnInputGoesOnlyAfterASyncOfTheJournalHoldingItsRecord) {
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const std::string& name : names) Put(in_, name, name);
  FileOperation op = Copying();
  const auto copy = op.work;
  int worked = 0;
  op.work = [&](PipelineFile& f, WorkFailure& failure) -> DWORD {
    clock_.Set(kNow + 2 * ++worked);
    return copy(f, failure);
  };
  const fs::path log = root_.path() / "power.log";
  setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
  const DWORD rc = Run(names, op);
  unsetenv("QELM_TEST_POWER_LOG");
  ASSERT_EQ(rc, 0u);
  const std::string journal = Operations();
  const std::string object = testsupport::LogObjectOf(journal_ / (std::string(kDay) + " P.txt"));
  const std::vector<testsupport::PowerLogLine> lines = testsupport::ReadPowerLog(log);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::string quoted = "'" + (in_ / name).string() + "'";
    const std::string claimed = (in_ / name).string() + ".stp";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != 'U' || lines[i].fields.size() < 3 || lines[i].fields[2] != claimed) continue;
      ++removed;
      // The records the journal's last sync before the removal put on disk.
      const JournalRecords onDisk =
          ReadJournalText(JournalKind::Operations, journal.substr(0, testsupport::SyncedSize(lines, i, object)));
      bool recorded = false;
      for (int r = 0; r < onDisk.size(); ++r)
        recorded = recorded || testsupport::Contains(std::string(onDisk.Column(r, 2)), quoted);
      EXPECT_TRUE(recorded) << name << " went before its record was on disk";
    }
  }
  EXPECT_EQ(removed, names.size());
  EXPECT_TRUE(fs::is_empty(in_));
}

// A sync that fails before the outputs are named fails every file of the
// batch: nothing named, each input in the error folder as it was, and the
// failure recorded for each.
TEST_F(PipelineTest, AFailedSyncBeforeTheNamesFailsEveryFileOfTheBatch) {
  for (const char* name : {"a.txt", "b.txt"}) Put(in_, name, name);
  FileOperation op = Copying();
  const auto copy = op.work;
  op.work = [&](PipelineFile& f, WorkFailure& failure) -> DWORD {
    // The claims are on disk already; from here every group of syncs (the
    // batch's) fails.
    setenv("QELM_TEST_POWER_EIO", "together", 1);
    return copy(f, failure);
  };
  const DWORD rc = Run({"a.txt", "b.txt"}, op);
  unsetenv("QELM_TEST_POWER_EIO");
  ASSERT_EQ(rc, 0u);
  EXPECT_TRUE(fs::is_empty(out_));
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_EQ(testsupport::ReadFileBytes(err_ / name), name);
    const std::string step = "Запись на диск результата обработки файла '" + (in_ / name).string() + "'";
    EXPECT_NE(Errors().find(step), std::string::npos);
  }
  EXPECT_GE(RecordsWith("| Ошибка |").size(), 2u) << Operations();
  EXPECT_TRUE(RecordsWith("| Успех |").empty()) << Operations();
  EXPECT_NE(Errors().find(" 0x45D - "), std::string::npos) << Errors();
}

// A file whose outputs are published and recorded is done: a sync that
// fails afterwards, before its input goes (short of descriptors, say),
// adds no second outcome. The input stays claimed with its record, and the
// next pipeline's take-back finishes it: never in the error folder, never
// done again.
TEST_F(PipelineTest, AFailedSyncAfterTheSuccessAddsNoSecondOutcome) {
  for (const char* name : {"a.txt", "b.txt"}) Put(in_, name, name);
  {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    ASSERT_EQ(RunFileOperation(pipeline, Names({"a.txt", "b.txt"}), Copying()), 0u);
    ASSERT_EQ(RecordsWith("| Успех |").size(), 2u) << Operations();
    // From here every group of syncs fails: the one before the inputs go.
    setenv("QELM_TEST_POWER_EIO", "together", 1);
  }
  unsetenv("QELM_TEST_POWER_EIO");
  EXPECT_EQ(Run({}, Copying()), 0u);
  for (const char* name : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testsupport::ReadFileBytes(out_ / (std::string(name) + ".out")), name);
    EXPECT_FALSE(fs::exists(err_ / name));
    EXPECT_FALSE(fs::exists(in_ / name));
    EXPECT_FALSE(fs::exists(in_ / (std::string(name) + ".stp")));
    EXPECT_EQ(RecordsWith((in_ / name).string() + "' (размер").size(), 1u) << Operations();
  }
  EXPECT_EQ(RecordsWith("| Успех |").size(), 2u) << Operations();
  // The failure itself is recorded, once.
  EXPECT_EQ(RecordsWith("Запись на диск удаления обработанных файлов из каталога '" + in_.string() + "'").size(), 1u)
      << Operations();
}

// The disk stays bad through the rule's next pipelines: their take-backs
// cannot put the files' outputs on disk, so the files stay claimed, and
// that is journaled for the folder, never as a failure of each file done.
// Once the disk is well, the take-back finishes each without a record of
// its own: the file's one outcome is the success recorded before.
TEST_F(PipelineTest, ATakeBackOnAFailingDiskAddsNoSecondOutcome) {
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) Put(in_, name, name);
  {
    FilePipeline pipeline(Journal(), profile_, worker_, L"P", 0);
    ASSERT_EQ(RunFileOperation(pipeline, Names(names), Copying()), 0u);
    ASSERT_EQ(RecordsWith("| Успех |").size(), names.size()) << Operations();
    setenv("QELM_TEST_POWER_EIO", "any", 1);
  }
  EXPECT_EQ(Run({}, Copying()), 0u);
  EXPECT_EQ(Run({}, Copying()), 0u);
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(in_ / (name + ".stp"))) << name;
  unsetenv("QELM_TEST_POWER_EIO");
  EXPECT_EQ(Run({}, Copying()), 0u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testsupport::ReadFileBytes(out_ / (name + ".out")), name);
    EXPECT_FALSE(fs::exists(in_ / name));
    EXPECT_FALSE(fs::exists(in_ / (name + ".stp")));
    EXPECT_FALSE(fs::exists(err_ / name));
    // The file's one record: its success.
    EXPECT_EQ(RecordsWith((in_ / name).string()).size(), 1u) << Operations();
  }
  EXPECT_EQ(RecordsWith("| Успех |").size(), names.size()) << Operations();
  EXPECT_EQ(RecordsWith("| Ошибка |").size(),
            RecordsWith("Запись на диск удаления обработанных файлов из каталога '" + in_.string() + "'").size())
      << Operations();
  EXPECT_TRUE(fs::is_empty(Utf8(ClaimRecordFolder())));
}

TEST_F(PipelineTest, TemporaryWorkFileIsCreatedInTheScratchFolderAndDeletedOnExit) {
  std::string path;
  {
    TemporaryWorkFile scratch;
    WorkFailure failure;
    ASSERT_EQ(scratch.Create(failure), 0u);
    path = Utf8(scratch.Path());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), root_.path() / "scratch"));
    EXPECT_EQ(fs::path(path).filename().string().rfind("~xx", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(path));
}

// What a step wrote into it (an unpacked read-only entry) may have made it
// read-only, which the layer refuses to delete as Windows does.
TEST_F(PipelineTest, TemporaryWorkFileGoesEvenWhenMadeReadOnly) {
  std::string early, late;
  {
    TemporaryWorkFile first, second;
    WorkFailure failure;
    ASSERT_EQ(first.Create(failure), 0u);
    ASSERT_EQ(second.Create(failure), 0u);
    early = Utf8(first.Path());
    late = Utf8(second.Path());
    ASSERT_TRUE(SetFileAttributesW(first.Path(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(second.Path(), FILE_ATTRIBUTE_READONLY));
    first.Delete();
    EXPECT_FALSE(fs::exists(early));
    EXPECT_TRUE(first.Path().IsEmpty());
  }
  EXPECT_FALSE(fs::exists(late));
}

// At start the service removes the scratch files that a process which is
// gone left in its scratch folder; those that live work steps hold stay,
// as do files that only look alike. A shared temporary folder is never
// swept: another user's files named as scratch files stay there, however
// often the service starts.
TEST_F(PipelineTest, ScratchFilesOfAGoneProcessAreRemovedAndLiveOnesStay) {
  const fs::path tmp = root_.path() / "scratch";
  const fs::path shared = root_.path() / "tmp";
  fs::create_directories(shared);
  for (const char* name : {"~xxvictim.tmp", "~xxother.out.tmp", "~xx1a2b.tmp"}) {
    Put(shared, name, "a user's");
    ASSERT_EQ(chown((shared / name).c_str(), 65534, 65534), 0);
  }
  WorkFailure failure;
  TemporaryWorkFile live, liveWriter;
  ASSERT_EQ(live.Create(failure), 0u);
  ASSERT_EQ(liveWriter.CreateForWriter(failure), 0u);
  std::ofstream(Utf8(liveWriter.Path()), std::ios::binary) << "being written";

  // What a killed process leaves: its scratch file, and a writer's file with
  // or without the reservation it was named after.
  Put(tmp, "~xx1a2b.tmp", "left");
  Put(tmp, "~xx3c4d.tmp", "");
  Put(tmp, "~xx3c4d.out.tmp", "left by a writer");
  Put(tmp, "~xx3c4d.out.tmp.~0123456789abcdef", "the library's work file");
  Put(tmp, "~xx5e6f.out.tmp", "reservation gone");
  Put(tmp, "~xx7a8b.tmp.~0123456789abcdef", "the library's work file beside a scratch file");
  const std::string liveWork = Utf8(liveWriter.Path()) + ".~fedcba9876543210";
  std::ofstream(liveWork, std::ios::binary) << "being written";
  Put(tmp, "~xx.txt", "a user's");
  Put(tmp, "other.tmp", "a user's");

  RemoveAbandonedScratchFiles();
  RemoveAbandonedScratchFiles();

  struct stat folder {};
  ASSERT_EQ(lstat(tmp.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u) << "root's alone";
  std::vector<std::string> users;
  for (const auto& entry : fs::directory_iterator(shared)) users.push_back(entry.path().filename().string());
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"~xx1a2b.tmp", "~xxother.out.tmp", "~xxvictim.tmp"}));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  std::vector<std::string> expected{"other.tmp", "~xx.txt", fs::path(Utf8(live.Path())).filename().string(),
                                    fs::path(liveWork).filename().string(),
                                    fs::path(Utf8(liveWriter.Path())).filename().string()};
  // The live writer's reservation beside its file.
  const std::string writerName = expected.back();
  expected.push_back(writerName.substr(0, writerName.size() - std::string(".out.tmp").size()) + ".tmp");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A failed input goes to an error folder on another file system as a copy
// made under a temporary name: a kill in the middle leaves nothing under
// the input's name there, the input stays claimed, and the next run takes
// the claim back and removes the partial copy, with a record of each. A
// read-only input leaves the input folder all the same.
TEST_F(PipelineTest, AKillWhileAFailedInputIsCopiedToTheErrorFolderLeavesNoPartialFile) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path()))
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as the temporary root";
  profile_.rules[0].pathError = Wide(shm.path().string());
  const std::string content(256 * 1024, 'e');
  Put(in_, "big.bin", content);
  const int signal = testsupport::RunKilledMidWrite(64 * 1024, [&] { Run({"big.bin"}, Copying(ERROR_INVALID_DATA)); });
  ASSERT_EQ(signal, SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(shm.path() / "big.bin")));
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "big.bin.stp"), content);

  { FilePipeline first(Wide(journal_.string()), profile_, worker_, L"P", 0); }
  EXPECT_EQ(testsupport::ReadFileBytes(in_ / "big.bin"), content);
  EXPECT_TRUE(fs::is_empty(shm.path()));
  const std::string errors = Errors();
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE1718021 - Файл '" + (in_ / "big.bin.stp").string() + "'"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Ошибка ORLAX 0xE1718025 - Временный файл '" + shm.path().string() + "/.~big.bin."),
            std::string::npos)
      << errors;
  EXPECT_NE(Operations().find("Правило 1 ('Тест'). Удаление временного файла '" + shm.path().string() + "/.~big.bin."),
            std::string::npos)
      << Operations();
  EXPECT_NE(Operations().find("Правило 1 ('Тест'). Возврат файла '" + (in_ / "big.bin.stp").string() +
                              "', оставшегося от прерванной обработки, под именем '" + (in_ / "big.bin").string() + "'"),
            std::string::npos)
      << Operations();

  ASSERT_EQ(Run({"big.bin"}, Copying(ERROR_INVALID_DATA)), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(shm.path() / "big.bin"), content);
  const fs::path readOnly = Put(in_, "ro.bin", "read only");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(Run({"ro.bin"}, Copying(ERROR_INVALID_DATA)), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(shm.path() / "ro.bin"), "read only");
  EXPECT_EQ(fs::status(shm.path() / "ro.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A name taken there: the one copy takes a conflict-free name.
  Put(in_, "big.bin", "again");
  ASSERT_EQ(Run({"big.bin"}, Copying(ERROR_INVALID_DATA)), 0u);
  EXPECT_TRUE(fs::is_empty(in_));
  EXPECT_EQ(std::distance(fs::directory_iterator(shm.path()), fs::directory_iterator()), 3);
  EXPECT_EQ(testsupport::ReadFileBytes(shm.path() / "big.bin"), content);
}

TEST(ConflictNameTest, MarkGoesBeforeTheFirstDot) {
  const struct {
    const wchar_t* name;
    const wchar_t* expected;
  } cases[] = {{L"report.tar.gz", L"report~1f3a9c07.tar.gz"},
               {L"noext", L"noext~1f3a9c07"},
               {L".hidden", L"~1f3a9c07.hidden"},
               {L"Отчёт.txt", L"Отчёт~1f3a9c07.txt"}};
  for (const auto& c : cases) EXPECT_EQ(MakeConflictNameWith(c.name, 0x1F3A9C07), CString(c.expected));
  EXPECT_EQ(MakeConflictNameWith(L"a.b", 0x7), CString(L"a~7.b"));
}

TEST(ConflictNameTest, EveryCallDrawsAfresh) {
  CString first = MakeConflictName(L"a.txt");
  EXPECT_FALSE(MarkOf(Utf8(first), "a", ".txt").empty());
  bool differs = false;
  for (int i = 0; i < 4 && !differs; ++i) differs = MakeConflictName(L"a.txt") != first;
  EXPECT_TRUE(differs);
}

}  // namespace

namespace {

// Outputs that share one stem: a signature (stem.sig), a data copy (stem)
// and an optional report (stem.vrf), settled together.
struct StemCase {
  const char* what;
  std::vector<std::string> taken;  // names already in the output folder
  bool reportWanted;
  int renameConfFiles;
  bool settled;
  bool marked;               // all three carry one conflict mark
  std::string refusedName;   // settled false: the output the record names
};

class StemOutputsTest : public PipelineTest, public ::testing::WithParamInterface<StemCase> {};

TEST_P(StemOutputsTest, OneMarkForTheWholeSetOrOneRefusal) {
  const StemCase& c = GetParam();
  profile_.renameConfFiles = c.renameConfFiles;
  for (const std::string& name : c.taken) Put(out_, name, "old");
  Put(in_, "a.txt", "new");
  FilePipeline pipeline(Wide(journal_.string()), profile_, worker_, L"P", 0);
  PipelineFile file = pipeline.Prepare(L"a.txt", L"a.txt", L".sig", nullptr);
  ASSERT_TRUE(pipeline.Intake().ClaimInputFile(file));
  CString copy = Wide((out_ / "a.txt").string());
  CString report = Wide((out_ / "a.txt.vrf").string());
  const StemOutput outputs[] = {
      {L".sig", &file.output}, {CString(), &copy}, {L".vrf", &report, c.reportWanted, true}};

  ASSERT_EQ(pipeline.Intake().ResolveStemOutputs(file, Wide(out_.string()), L"a.txt", outputs), c.settled);
  EXPECT_FALSE(pipeline.Fatal());
  if (!c.settled) {
    EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "new");
    EXPECT_NE(Errors().find("Ошибка 0x50 - "), std::string::npos);
    EXPECT_NE(Errors().find(". Правило 1 ('Тест'). Создание файла " + (out_ / c.refusedName).string() + "\r\n"),
              std::string::npos)
        << Errors();
    return;
  }
  // The work writes under temporary names in the folder; the records and
  // the publishing use the settled ones.
  for (const CString* path : {&file.output, &copy}) {
    EXPECT_EQ(fs::path(Utf8(*path)).parent_path(), out_);
    EXPECT_TRUE(IsStagedOutputName(BareName(*path))) << Utf8(*path);
  }
  EXPECT_EQ(IsStagedOutputName(BareName(report)), c.reportWanted);
  const fs::path signature = Utf8(file.staged.Shown(file.output)), data = Utf8(file.staged.Shown(copy)),
                 written = Utf8(file.staged.Shown(report));
  for (const fs::path& path : {signature, data}) EXPECT_FALSE(fs::exists(path)) << path;
  if (c.reportWanted) {
    EXPECT_FALSE(fs::exists(written));
  }
  if (!c.marked) {
    EXPECT_EQ(signature, out_ / "a.txt.sig");
    EXPECT_EQ(data, out_ / "a.txt");
    EXPECT_EQ(written, out_ / "a.txt.vrf");
    return;
  }
  const std::string mark = MarkOf(data.filename().string(), "a", ".txt");
  ASSERT_FALSE(mark.empty()) << data;
  EXPECT_EQ(signature, out_ / ("a" + mark + ".txt.sig"));
  EXPECT_EQ(written, out_ / ("a" + mark + ".txt.vrf"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StemOutputsTest,
    ::testing::Values(
        StemCase{"FreeNames", {}, true, 0, true, false, ""},
        StemCase{"UnwantedReportIsNoConflict", {"a.txt.vrf"}, false, 0, true, false, ""},
        StemCase{"TakenCopyRefusedNamesTheFirstOutput", {"a.txt"}, true, 0, false, false, "a.txt.sig"},
        StemCase{"TakenReportAloneIsNamed", {"a.txt.vrf"}, true, 0, false, false, "a.txt.vrf"},
        StemCase{"OneTakenMarksAll", {"a.txt"}, true, 1, true, true, ""},
        StemCase{"SeveralTakenMarkAll", {"a.txt.sig", "a.txt.vrf"}, true, 1, true, true, ""},
        StemCase{"TakenReportMarksAll", {"a.txt.vrf"}, true, 1, true, true, ""}),
    [](const ::testing::TestParamInfo<StemCase>& info) { return std::string(info.param.what); });

}  // namespace
