// DELE and MOVE as the worker calls them: names, dated folders on the driven
// clock, the copy and its conflicts, and what a failure leaves behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/utf16.h"
#include "service/core/claim_records.h"
#include "service/core/file_pipeline.h"
#include "service/operations/operations.h"
#include "tests/support/crash_child.h"
#include "tests/support/failed_step.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/fuse_share.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/paused_step.h"
#include "tests/support/power_cut.h"
#include "tests/support/power_log.h"
#include "tests/support/shm_folder.h"
#include "tests/support/wide_text.h"

namespace fs = std::filesystem;

namespace {

using namespace testsupport;

class DeleteMove : public OneRuleTest {
 protected:
  DWORD Delete(const std::vector<std::string>& names) {
    return DeleteFiles(Call(Names(names)));
  }
  DWORD Move(const std::vector<std::string>& names) {
    return MoveFiles(Call(Names(names)));
  }
  // The rule's input and output folders: "in" and "out" below a mount.
  void UseMountedFolders(const fs::path& mount) {
    in_ = mount / "in";
    out_ = mount / "out";
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(out_);
  }
  // A bindfs mount of the folder "shared", whose "in" and "out" it makes
  // the rule's folders; null, the test failed, where none can be made.
  std::unique_ptr<FuseShare> MountSharedFolders() {
    if (!FuseShare::MountableOrFailed(FuseShare::Kind::kBindfs)) return nullptr;
    const fs::path shared = root_.Dir("shared");
    auto mount = std::make_unique<FuseShare>(FuseShare::Kind::kBindfs, shared, root_.path() / "mount");
    if (!mount->Mounted()) {
      ADD_FAILURE() << mount->Error();
      return nullptr;
    }
    for (const char* folder : {"in", "out"}) fs::create_directory(shared / folder);
    UseMountedFolders(root_.path() / "mount");
    return mount;
  }
};

TEST_F(DeleteMove, DeleteRecordsTheSizeTheFileHadAndPassesOverOnlyExactStp) {
  Put(in_, "a.STP", "12345");
  Put(in_, "b.stp", "x");
  Put(in_, "noext", "");
  // "b.stp" is a name no live claim explains (a live claim's is passed over
  // without a record: the pipeline's tests have that case), met by a cycle
  // before.
  ASSERT_EQ(Delete({"b.stp"}), 0u);
  NextCycle();
  ASSERT_EQ(Delete({"a.STP", "b.stp", "noext", "gone"}), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.stp"});
  EXPECT_EQ(Operations(),
            Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " + (in_ / "a.STP").string() +
                " (размер: 5)\r\n" + Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Удаление файла " +
                (in_ / "b.stp").string() + " (размер: 1)\r\n" + Prefix() +
                "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " + (in_ / "noext").string() +
                " (размер: 0)\r\n" + Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Удаление файла " +
                (in_ / "gone").string() + " (размер: 0)\r\n");
  const std::string errors = Errors();
  EXPECT_NE(errors.find("0xE171800A - Файл '" + (in_ / "b.stp").string() +
                        "' с временным расширением stp был пропущен"),
            std::string::npos);
  EXPECT_NE(errors.find("0xE171800B - Файл '" + (in_ / "gone").string() +
                        "' был выбран для обработки но не был найден"),
            std::string::npos);
}

// Another instance's DELE on a shared folder deleted names this one listed
// before it came to them: a listed name gone while a name listed after it
// is gone too is that instance's work, passed over without a record (and
// so is the next, the other seen at work). A name gone alone keeps its
// record (above).
TEST_F(DeleteMove, ListedNamesAnotherInstanceDeletedArePassedOverWithoutARecord) {
  Put(in_, "a", "1");
  Put(in_, "d", "4");
  ASSERT_EQ(Delete({"a", "b", "c", "d"}), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " + (in_ / "a").string() +
                              " (размер: 1)\r\n" + Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " +
                              (in_ / "d").string() + " (размер: 1)\r\n");
  EXPECT_EQ(Errors(), "");
}
// Another instance deleting (or moving into an output folder of its own,
// which this one never looks at) the same listing a name ahead of this one:
// the first name this one meets gone comes while every later name is still
// there, and only this one's own deletion or move of the next name, gone at
// that very moment, shows the other at work. Neither name gets a record.
TEST_F(DeleteMove, ANameAnotherInstanceTookJustAheadOfThisOneIsPassedOverWithoutARecord) {
  struct Case {
    const char* operation;
    const char* step;  // the pause point before the deletion or move
    std::function<DWORD()> run;
  };
  const std::vector<std::string> names{"a", "b", "c"};
  const Case cases[] = {
      {"DELE", "deletion", [&] { return Delete(names); }},
      {"MOVE", "move-conflicts", [&] { return Move(names); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Put(in_, "b", "2");
    Put(in_, "c", "3");
    PausedStep pause(root_.Dir(std::string("pause-") + c.operation), c.step);
    ASSERT_TRUE(pause.Ready());
    DWORD rc = 1;
    pause.Start([&] { rc = c.run(); });
    ASSERT_TRUE(pause.Reached());  // b, "a" gone before this instance came to it
    fs::remove(in_ / "b");
    pause.Release();
    while (pause.Reached()) pause.Release();
    pause.Join();
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    const std::string operations = Operations();
    EXPECT_NE(operations.find((in_ / "c").string()), std::string::npos) << operations;
    EXPECT_EQ(operations.find("| Ошибка |"), std::string::npos) << operations;
    EXPECT_EQ(Errors(), "");
  }
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"c"});  // MOVE's
}

// The listing is deleted a group at a time: a name gone at the end of the
// first group, while a name of the next group is gone too, is another
// instance's deletion as much as one gone within a group.
TEST_F(DeleteMove, ANameGoneAtTheEndOfAGroupIsPassedOverWhenALaterGroupsNameIsGoneToo) {
  std::vector<std::string> names;
  for (int i = 0; i < 66; ++i) {
    names.push_back("n" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    if (i != 63 && i != 64) Put(in_, names.back(), "x");  // 63: the first group's last
  }
  ASSERT_EQ(Delete(names), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Errors(), "");
  const std::string operations = Operations();
  std::size_t successes = 0;
  for (std::size_t at = operations.find("| Успех |"); at != std::string::npos;
       at = operations.find("| Успех |", at + 1))
    ++successes;
  EXPECT_EQ(successes, 64u);
  EXPECT_EQ(operations.find("| Ошибка |"), std::string::npos) << operations;
}

// On a share, a name gone with no sign of another instance waits for one
// with its record (a host that another takes the first names of a listing
// from sees nothing of it before): held so, it is no sign itself. A name of
// the first group and one of the second gone so (the second only once the
// first group is done) are both recorded when the worker stops.
TEST_F(DeleteMove, NamesGoneFromAShareWithNoSignAreRecordedOnceTheWaitIsOver) {
  const std::unique_ptr<FuseShare> mount = MountSharedFolders();
  if (!mount) return;
  const fs::path shared = root_.path() / "shared";
  std::vector<std::string> names;
  for (int i = 100; i < 230; ++i) {
    names.push_back("n" + std::to_string(i));
    if (i != 110) Put(names.back(), "x");
  }
  PausedStep pause(root_.Dir("pause"), "deletion");
  ASSERT_TRUE(pause.Ready());
  DWORD rc = 1;
  pause.Start([&] { rc = Delete(names); });
  for (int deletion = 1; pause.Reached(); ++deletion) {
    if (deletion == 70) fs::remove(in_ / "n200");  // in the second group, before this host comes to it
    pause.Release();
  }
  pause.Join();
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(Listing(shared / "in"), std::vector<std::string>{});
  EXPECT_EQ(Errors(), "");
  ASSERT_EQ(WriteHeldVanishedRecords(worker_, true), 0u);
  const std::string errors = Errors();
  for (const char* name : {"n110", "n200"})
    EXPECT_NE(errors.find("0xE171800B - Файл '" + (in_ / name).string() + "' был выбран"), std::string::npos)
        << name << "\n"
        << errors;
}

// The note of a group's deletions is on disk, its data and its name, before
// the first deletion it announces: a power loss that keeps a deletion then
// keeps the note the take-back journals it from.
TEST_F(DeleteMove, TheNoteOfAGroupIsOnDiskBeforeItsFirstDeletion) {
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) Put(in_, name, name);
  const fs::path log = root_.path() / "power.log";
  setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
  const DWORD rc = Delete(names);
  unsetenv("QELM_TEST_POWER_LOG");
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  const std::vector<PowerLogLine> lines = ReadPowerLog(log);
  const auto isNote = [](const PowerLogLine& line) {
    return line.kind == 'N' && line.fields.size() >= 3 && line.fields[2].size() > 5 &&
           line.fields[2].compare(line.fields[2].size() - 5, 5, ".dele") == 0;
  };
  const auto isDeletion = [&](const PowerLogLine& line) {
    return line.kind == 'U' && line.fields.size() >= 3 &&
           std::find_if(names.begin(), names.end(), [&](const std::string& name) {
             return line.fields[2] == (in_ / name).string();
           }) != names.end();
  };
  const std::size_t made = std::find_if(lines.begin(), lines.end(), isNote) - lines.begin();
  const std::size_t deleted = std::find_if(lines.begin(), lines.end(), isDeletion) - lines.begin();
  ASSERT_LT(made, deleted) << "no note made before the first deletion";
  ASSERT_LT(deleted, lines.size()) << "no deletion recorded";
  const std::string note = lines[made].fields[0], folder = lines[made].fields[1];
  // The note as written whole, by its first write (the marks appended as
  // each deletion is about to be made are not what must be on disk).
  unsigned long long written = 0;
  for (std::size_t i = made; i < deleted && written == 0; ++i)
    if (lines[i].kind == 'W' && lines[i].fields.size() >= 2 && lines[i].fields[0] == note)
      written = std::strtoull(lines[i].fields[1].c_str(), nullptr, 10);
  EXPECT_GT(written, 0u);
  EXPECT_GE(SyncedSize(lines, deleted, note), written) << "the note's data";
  EXPECT_TRUE(FolderSynced(lines, made, deleted, folder)) << "the note's name";
}

// Killed right after its first deletion, before that deletion's record:
// the next start journals that deletion from the group's note, but not the
// noted files it never came to that are gone meanwhile (another instance
// on a shared folder deleted and recorded them).
TEST_F(DeleteMove, ATakeBackJournalsOnlyTheDeletionsTheKilledRunCameTo) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) Put(in_, name, name);
  ASSERT_EQ(testsupport::RunInChild([] { setenv("QELM_TEST_KILL", "outputs-published:1", 1); },
                                    [&] { Delete({"a.txt", "b.txt", "c.txt"}); }),
            SIGKILL);
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(Operations(), "");
  for (const char* name : {"b.txt", "c.txt"}) fs::remove(in_ / name);  // the other instance's deletions
  ASSERT_EQ(Delete({}), 0u);
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " +
                              (in_ / "a.txt").string() + " (размер: 5)\r\n");
  EXPECT_EQ(Errors(), "");
}

// Two hosts deleting in one shared folder, this one killed after a deletion
// of its own and before that deletion's record: of the noted files gone,
// its next start journals that deletion alone, none the other host made
// (and recorded), before this one came to the file or at its own deletion.
TEST_F(DeleteMove, ATakeBackAfterAKillJournalsNoDeletionAnotherHostMade) {
  const std::unique_ptr<FuseShare> mount = MountSharedFolders();
  if (!mount) return;
  const fs::path shared = root_.path() / "shared";
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const std::string& name : names) Put(name, name);
  // The other host's deletions: two of the names listed here before this
  // host comes to them, and one at this host's own deletion.
  for (const char* name : {"b.txt", "c.txt"}) fs::remove(shared / "in" / name);
  PausedStep pause(root_.Dir("pause"), "deletion");
  ASSERT_TRUE(pause.Ready());
  int signal = 0;
  // Killed as it is about to record its second deletion (e.txt).
  pause.Start([&] { signal = testsupport::RunKilledAt("outputs-published:2", [&] { Delete(names); }); });
  ASSERT_TRUE(pause.Reached());  // a.txt
  pause.Release();
  ASSERT_TRUE(pause.Reached());  // d.txt
  fs::remove(shared / "in" / "d.txt");
  pause.Release();
  while (pause.Reached()) pause.Release();
  pause.Join();
  ASSERT_EQ(signal, SIGKILL);
  EXPECT_EQ(Listing(shared / "in"), std::vector<std::string>{});
  const auto record = [&](const std::string& name) {
    return Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Удаление файла " + (in_ / name).string() +
           " (размер: 5)\r\n";
  };
  EXPECT_EQ(Operations(), record("a.txt"));

  ASSERT_EQ(Delete({}), 0u);
  EXPECT_EQ(Operations(), record("a.txt") + record("e.txt"));
  EXPECT_EQ(Errors(), "");
}

TEST_F(DeleteMove, ReadOnlyFileIsRefusedAndGoesToTheErrorFolder) {
  const fs::path file = Put(in_, "locked.txt", "keep");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(Delete({"locked.txt"}), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "locked.txt"), "keep");
  EXPECT_EQ(Operations(), Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). Удаление файла " + file.string() +
                              " (размер: 4). Файл перемещен в каталог ошибок под именем " +
                              (err_ / "locked.txt").string() + "\r\n");
  EXPECT_NE(Errors().find("Ошибка 0x5 - "), std::string::npos) << Errors();
  EXPECT_NE(Errors().find(". Правило 1 ('Тест'). \r\n"), std::string::npos) << Errors();
}

TEST_F(DeleteMove, MoveChangesTheExtensionByDelExtAndAddExt) {
  struct Case {
    std::string name;
    std::string delExt;
    std::string addExt;
    std::string output;
  };
  const Case cases[] = {
      {"x.txt.stp", "stp", "", "x.txt"},  // a claimed-looking name is moved like any other
      {"y.txt.stp", "", "", "y.txt.stp"},
      {"a.txt", "TXT", "", "a.txt"},      // letter case counts
      {"a.b.txt", "txt", "", "a.b"},
      {"a", "txt", "", "a"},
      {"c.txt", "txt", "bak", "c.bak"},
      {"d.dat", "txt", "bak", "d.dat.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directory(out_);
    Rule().delExt = Wide(c.delExt);
    Rule().addExt = Wide(c.addExt);
    Put(in_, c.name, "data");
    ASSERT_EQ(Move({c.name}), 0u);
    EXPECT_EQ(Listing(out_), std::vector<std::string>{c.output});
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  }
  EXPECT_EQ(Errors(), "");
}

TEST_F(DeleteMove, MoveMakesDatedFoldersAndACopyUnderOneName) {
  clock_.Set(1772960707);  // 2026-03-08 09:05:07
  const fs::path copies = root_.Dir("copies");
  Rule().folders = L":|YYYY|\\:|MM|";
  Rule().copyFolders = L"/:|DD|-:|MM|/";
  Rule().pathOut2 = Wide(copies);
  Put(in_, "a.txt", "data");
  ASSERT_EQ(Move({"a.txt", "gone.txt"}), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out_ / "2026" / "03" / "a.txt"), "data");
  EXPECT_EQ(testsupport::ReadFileBytes(copies / "08-03" / "a.txt"), "data");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  const std::string operations = testsupport::ReadFileBytes(journal_ / "2026.03.08 P.txt");
  EXPECT_NE(operations.find("Успех | Правило 1 ('Тест'). Перемещение файла '" + (in_ / "a.txt").string() +
                            "' (размер: 4) в '" + (out_ / "2026" / "03" / "a.txt").string() +
                            "' (размер: 4) и копирование в '" + (copies / "08-03" / "a.txt").string() +
                            "' (размер: 4)\r\n"),
            std::string::npos)
      << operations;
  // A file gone after listing still had its folders made; its record names
  // the targets as first formed, without them.
  EXPECT_NE(operations.find("Ошибка | Правило 1 ('Тест'). Перемещение файла '" + (in_ / "gone.txt").string() +
                            "' (размер: 0) в '" + (out_ / "gone.txt").string() +
                            "' (размер: 0) и копирование в '" + (copies / "gone.txt").string() +
                            "' (размер: 0)\r\n"),
            std::string::npos)
      << operations;
}

TEST_F(DeleteMove, ConflictOnTheCopyAloneRenamesBothOrFails) {
  const fs::path copies = root_.Dir("copies");
  Rule().pathOut2 = Wide(copies);
  Put(copies, "a.txt", "theirs");
  Put(in_, "a.txt", "data");
  profile_.renameConfFiles = 0;
  ASSERT_EQ(Move({"a.txt"}), 0u);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "data");
  EXPECT_NE(Errors().find("Ошибка 0x50 - "), std::string::npos);
  EXPECT_NE(Errors().find("Правило 1 ('Тест'). Перемещение файла '" + (in_ / "a.txt").string() + "' (размер: 4) в '" +
                          (out_ / "a.txt").string() + "' (размер: 0)"),
            std::string::npos)
      << Errors();

  fs::rename(err_ / "a.txt", in_ / "a.txt");
  profile_.renameConfFiles = 1;
  ASSERT_EQ(Move({"a.txt"}), 0u);
  const std::vector<std::string> moved = Listing(out_);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(std::regex_match(moved[0], std::regex("a~[0-9a-f]{1,8}\\.txt"))) << moved[0];
  EXPECT_EQ(Listing(copies), (std::vector<std::string>{"a.txt", moved[0]}));
  EXPECT_EQ(testsupport::ReadFileBytes(copies / moved[0]), "data");
}

// A user's set-ID program dropped into MOVE's input comes out of every path
// that copies it (the copy in "Path Out 2", the move to a "Path Out" on
// another file system, the failed input copied to an error folder on another
// file system) as the user's file without a set-ID bit: root's copy never
// hands anyone more than the user had.
TEST_F(DeleteMove, EveryCopyOfASetIdInputIsTheUsersAndHasNoSetIdBit) {
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  constexpr uid_t kNobody = 65534;
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path())) GTEST_SKIP() << "no second file system on this machine";
  const fs::path copies = root_.Dir("copies");
  const fs::path movedOut = shm.path() / "out";
  const fs::path failed = shm.path() / "err";
  fs::create_directories(movedOut);
  fs::create_directories(failed);
  Rule().pathOut2 = Wide(copies);
  Rule().pathOut = Wide(movedOut);
  Rule().pathError = Wide(failed);
  profile_.renameConfFiles = 0;
  for (const char* name : {"moved", "refused"}) {
    const fs::path input = Put(in_, name, "#!/bin/sh\n");
    ASSERT_EQ(chown(input.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(input.c_str(), 06755), 0);
  }
  // The second input's name is taken in "Path Out 2": it fails and is
  // copied to the error folder.
  Put(copies, "refused", "theirs");
  ASSERT_EQ(Move({"moved", "refused"}), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  for (const fs::path& copy : {copies / "moved", movedOut / "moved", failed / "refused"}) {
    SCOPED_TRACE(copy.string());
    struct stat st {};
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(testsupport::ReadFileBytes(copy), "#!/bin/sh\n");
  }
}

// Missing output folders do not stop MOVE: the dated folders are made with
// their parents, and without them each file fails with the move's (or the
// copy's) own error and goes to the error folder.
TEST_F(DeleteMove, MissingOutputFoldersAreMadeByTheTemplatesOrFailEachFile) {
  clock_.Set(1772960707);  // 2026-03-08 09:05:07
  struct Case {
    const char* what;
    bool copies;
    const wchar_t* folders;
    const wchar_t* copyFolders;
    std::string moved;   // below the missing "Path Out"; empty: failed
    std::string copied;  // below the missing "Path Out 2"
    std::string error;
  };
  const Case cases[] = {
      {"Folders", false, L":|YYYY|", L"", "2026/a.txt", "", ""},
      {"Folders and Copyfolders", true, L":|YYYY|", L":|DD|", "2026/a.txt", "08/a.txt", ""},
      {"no Folders", false, L"", L"", "", "", "Ошибка 0x3 - "},
      {"no Copyfolders", true, L":|YYYY|", L"", "", "", "Ошибка 0x3 - "},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path missing = root_.path() / ("missing-" + std::to_string(tag));
    const fs::path missingCopies = root_.path() / ("missing-copies-" + std::to_string(tag++));
    Rule().pathOut = Wide(missing);
    Rule().pathOut2 = c.copies ? Wide(missingCopies) : CString();
    Rule().folders = c.folders;
    Rule().copyFolders = c.copyFolders;
    Put(in_, "a.txt", "data");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    if (c.moved.empty()) {
      EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "data");
      fs::remove(err_ / "a.txt");
      const std::string errors = testsupport::ReadFileBytes(journal_ / "2026.03.08 P - errors.txt");
      EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(testsupport::ReadFileBytes(missing / c.moved), "data");
    if (c.copies) {
      EXPECT_EQ(testsupport::ReadFileBytes(missingCopies / c.copied), "data");
    }
  }
}

// A folder on the way to a missing "Path Out" or "Path Out 2", which a user
// may write in, swapped for the user's link to a root-only folder while the
// run stands just before it makes the folders: nothing is made through the
// link (the folders are made one name at a time, and a link a user could
// have made is never followed); the file fails with the folder's creation
// and goes to the error folder whole.
TEST_F(DeleteMove, FoldersAreNeverMadeThroughALinkSwappedInOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "a user's link is made as root (the tests run as root in CI)";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    bool copies;  // the swapped folder is on the way to "Path Out 2"
  };
  int round = 0;
  for (const Case& c : {Case{"Path Out", false}, Case{"Path Out 2", true}}) {
    SCOPED_TRACE(c.what);
    UseFreshFolders(++round);
    const std::string tag = std::to_string(round);
    const fs::path home = root_.Dir("home" + tag);
    const fs::path secret = root_.Dir("secret" + tag);
    fs::permissions(secret, fs::perms::owner_all);
    fs::create_directory(home / "users");
    for (const fs::path& folder : {home, home / "users"}) ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    Rule().pathOut = c.copies ? Wide(out_) : Wide(home / "users" / "out");
    Rule().pathOut2 = c.copies ? Wide(home / "users" / "copies") : CString();
    Rule().folders = L":|YYYY|";
    Rule().copyFolders = c.copies ? L":|YYYY|" : L"";
    Put("a.txt", "data");

    PausedStep pause(root_.Dir("pause" + tag), "move-folders");
    ASSERT_TRUE(pause.Ready());
    DWORD result = ERROR_GEN_FAILURE;
    pause.Start([&] { result = Move({"a.txt"}); });
    ASSERT_TRUE(pause.Reached());
    if (c.copies) {  // "Path Out" is made first
      pause.Release();
      ASSERT_TRUE(pause.Reached());
    }
    fs::rename(home / "users", home / "users.moved");
    fs::create_directory_symlink(secret, home / "users");
    ASSERT_EQ(lchown((home / "users").c_str(), kNobody, kNobody), 0);
    pause.Release();
    pause.Join();

    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(fs::is_empty(secret));
    EXPECT_TRUE(fs::is_empty(home / "users.moved"));
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Read(err_ / "a.txt"), "data");
    EXPECT_TRUE(Contains(Errors(), "Ошибка 0x781 - ")) << Errors();
    EXPECT_TRUE(Contains(Errors(), "Создание каталога '" + (home / "users").string())) << Errors();
  }
}

// Another instance on a shared folder (its hold is not seen here) moves the
// file to the same target while this one stands between two of its steps:
// between its look at the target and the conflict rules, or just before its
// own move, the other's move made whole or only linked in (a file system
// without a rename that never replaces moves by a link, then removes the
// source). The file lost to the other is passed over: no record, nothing in
// the error folder, and no second copy under a conflict name.
TEST_F(DeleteMove, AFileMovedByAnotherInstanceMeanwhileIsPassedOverWithoutARecord) {
  struct Case {
    const char* step;
    bool linkOnly;  // the other's link is made, its removal of the source comes later
    int rename;     // "Rename conf files"
  };
  int round = 0;
  for (const Case& c : {Case{"move-conflicts", false, 0}, Case{"move-conflicts", false, 1},
                        Case{"move-rename", false, 0}, Case{"move-rename", true, 0}, Case{"move-rename", true, 1}}) {
    SCOPED_TRACE(std::string(c.step) + (c.linkOnly ? ", linked only" : ", moved whole") +
                 (c.rename != 0 ? ", renaming" : ""));
    UseFreshFolders(++round);
    profile_.renameConfFiles = c.rename;
    const fs::path source = Put(in_, "a.txt", "data");
    const std::string before = Operations();
    PausedStep pause(root_.Dir("pause" + std::to_string(round)), c.step);
    ASSERT_TRUE(pause.Ready());
    DWORD result = ERROR_GEN_FAILURE;
    pause.Start([&] { result = Move({"a.txt"}); });
    ASSERT_TRUE(pause.Reached());
    if (c.linkOnly)
      fs::create_hard_link(source, out_ / "a.txt");
    else
      fs::rename(source, out_ / "a.txt");
    pause.Release();
    // Later steps of the run (a conflict name tried) go on unpaused.
    while (pause.Reached()) pause.Release();
    if (c.linkOnly) fs::remove(source);

    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Read(out_ / "a.txt"), "data");
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(err_), std::vector<std::string>{});
    EXPECT_EQ(Operations().substr(before.size()), "");
    EXPECT_EQ(Listing(fs::path(Utf8(ClaimRecordFolder()))), std::vector<std::string>{}) << "a record left";
  }
}

// On sshfs, which gives every name a number of its own, another host's
// move of the file (a link under the target's name, then the source's
// removal) is told by the two names' descriptions: a removal that comes
// while this one looks, after the link has refused its own move, passes the
// file over all the same, without a record.
TEST_F(DeleteMove, AMoveLostOnSshfsWhileTheNamesAreLookedAtIsPassedOver) {
  if (!FuseShare::MountableOrSkipped(FuseShare::Kind::kSshfs)) return;
  const fs::path shared = root_.Dir("shared");
  const MountedShare mount(FuseShare::Kind::kSshfs, shared, root_.path() / "mount");
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  fs::create_directory(shared / "in");
  fs::create_directory(shared / "out");
  UseMountedFolders(root_.path() / "mount");
  Put("a.txt", "data");
  PausedStep pause(root_.Dir("pause"), "move-rename,move-names-compared");
  ASSERT_TRUE(pause.Ready());
  DWORD result = ERROR_GEN_FAILURE;
  pause.Start([&] { result = Move({"a.txt"}); });
  // The other host's link, made on the server just before this one's.
  ASSERT_TRUE(pause.Reached());
  fs::create_hard_link(shared / "in" / "a.txt", shared / "out" / "a.txt");
  pause.Release();
  // Its removal of the source, between this one's looks at the names.
  ASSERT_TRUE(pause.Reached());
  fs::remove(in_ / "a.txt");
  pause.Release();
  while (pause.Reached()) pause.Release();
  pause.Join();

  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Listing(shared / "out"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read(shared / "out" / "a.txt"), "data");
  // The test's own removal went through the mount while the move held the
  // file open: FUSE kept it as ".fuse_hidden…" until the hold let go.
  EXPECT_TRUE(WaitUntil([&] { return Listing(shared / "in").empty(); })) << Listed(shared / "in");
  EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  EXPECT_EQ(Operations(), "");
  EXPECT_EQ(Errors(), "");
}

// Two hosts moving one file into output folders of their own, on a file
// system that moves by a link and an unlink (FUSE): the other host's link
// (into its own folder) and its removal of the source both come after this
// one's link, before its look at the file the new name holds or before its
// own removal. On sshfs, which numbers names rather than files, that look
// knows the file by the old name's number, gone by then, and no count of
// names tells that the file has another. Either way this one's link is
// withdrawn, so that the file lies in the other's folder alone, and the
// file is passed over without a record, as the other's.
TEST_F(DeleteMove, AMoveLostToAnotherHostsMoveIntoItsOwnFolderLeavesTheFileInOneFolder) {
  struct Case {
    FuseShare::Kind kind;
    const char* step;
  };
  for (const Case& c : {Case{FuseShare::Kind::kBindfs, "held-name-linked"},
                        Case{FuseShare::Kind::kBindfs, "held-name-link-made"},
                        Case{FuseShare::Kind::kSshfs, "held-name-link-made"},
                        Case{FuseShare::Kind::kSshfs, "held-name-described"},
                        Case{FuseShare::Kind::kSshfs, "held-name-linked"}}) {
    const bool sshfs = c.kind == FuseShare::Kind::kSshfs;
    SCOPED_TRACE(std::string(sshfs ? "sshfs, " : "bindfs, ") + c.step);
    if (!(sshfs ? FuseShare::MountableOrSkipped(c.kind) : FuseShare::MountableOrFailed(c.kind))) return;
    const fs::path place = root_.Dir(std::string(sshfs ? "sshfs-" : "bindfs-") + c.step);
    const fs::path shared = place / "shared";
    for (const char* folder : {"in", "out", "out-b"}) fs::create_directories(shared / folder);
    const MountedShare mount(c.kind, shared, place / "mount");
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    UseMountedFolders(place / "mount");
    Put("a.txt", "data");
    fs::create_directories(place / "pause");
    PausedStep pause(place / "pause", c.step);
    ASSERT_TRUE(pause.Ready());
    DWORD result = ERROR_GEN_FAILURE;
    pause.Start([&] { result = Move({"a.txt"}); });
    ASSERT_TRUE(pause.Reached()) << "no move by a link here";
    fs::create_hard_link(shared / "in" / "a.txt", shared / "out-b" / "a.txt");
    fs::remove(shared / "in" / "a.txt");
    pause.Release();
    while (pause.Reached()) pause.Release();
    pause.Join();

    EXPECT_EQ(result, 0u);
    // A withdrawn link the hold had the file open by stays on bindfs as
    // ".fuse_hidden…" until the hold lets go.
    EXPECT_TRUE(WaitUntil([&] { return Listing(shared / "out").empty(); }, std::chrono::seconds(10)))
        << Listed(shared / "out");
    EXPECT_EQ(Listing(shared / "out-b"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(fs::hard_link_count(shared / "out-b" / "a.txt"), 1u);
    EXPECT_EQ(Read(shared / "out-b" / "a.txt"), "data");
    EXPECT_EQ(Listing(shared / "in"), std::vector<std::string>{});
    EXPECT_EQ(Listing(err_), std::vector<std::string>{});
    EXPECT_EQ(Operations(), "");
    EXPECT_EQ(Errors(), "");
  }
}

// A move to another file system is a copy under a temporary name: when the
// copy fails (a file larger than the disk takes), the record carries the
// copy's own error, and nothing of the copy is left.
TEST_F(DeleteMove, AMoveAcrossFileSystemsThatFailsRecordsTheFailingCallsError) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path())) GTEST_SKIP() << "no second file system on this machine";
  Rule().pathOut = Wide(shm.path());
  Put(in_, "big.bin", std::string(1 << 20, 'x'));
  ASSERT_EQ(testsupport::WithFileSizeLimit(64 * 1024, [&] { return Move({"big.bin"}); }), 0u);
  EXPECT_EQ(Listing(shm.path()), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(err_ / "big.bin"), 1u << 20);
  EXPECT_NE(Errors().find("Ошибка 0xDF - "), std::string::npos) << Errors();
}

// A read-only input moved to another file system leaves its folder as a
// rename would take it: it ends in the output folder alone, with its
// permission bits.
TEST_F(DeleteMove, AReadOnlyInputMovedToAnotherFileSystemEndsInOnePlace) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path())) GTEST_SKIP() << "no second file system on this machine";
  Rule().pathOut = Wide(shm.path());
  const fs::path file = Put(in_, "ro.txt", "read only");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(Move({"ro.txt"}), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  EXPECT_EQ(Listing(shm.path()), std::vector<std::string>{"ro.txt"});
  EXPECT_EQ(testsupport::ReadFileBytes(shm.path() / "ro.txt"), "read only");
  EXPECT_EQ(fs::status(shm.path() / "ro.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Errors(), "");
}

// A kill once the copy to "Path Out 2" is published and before the move
// (on one file system or across two): the next run withdraws the copy and
// moves the file again, so that each folder holds it once.
TEST_F(DeleteMove, AKillBetweenTheCopyAndTheMoveLeavesOneCopyAndOneMovedFile) {
  testsupport::ShmFolder shm;
  int round = 0;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "on one file system");
    if (across && !shm.OnAnotherFileSystemThan(root_.path())) continue;
    ++round;
    // Folders of their own: a run takes claims back once per folder.
    in_ = root_.Dir("in" + std::to_string(round));
    const fs::path copies = root_.Dir("copies" + std::to_string(round));
    const fs::path moved = across ? shm.path() : root_.Dir("moved");
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(moved);
    Rule().pathOut2 = Wide(copies);
    Put(in_, "a.txt", "data");
    ASSERT_EQ(testsupport::RunKilledAt("copy-published", [&] { Move({"a.txt"}); }), SIGKILL);
    EXPECT_EQ(Listing(copies), std::vector<std::string>{"a.txt"});
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(copies), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Listing(moved), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(testsupport::ReadFileBytes(moved / "a.txt"), "data");
    EXPECT_NE(Errors().find("' остался от прерванной обработки; опубликованная часть результата ('" +
                            (copies / "a.txt").string() + "') удалена, и он будет обработан повторно"),
              std::string::npos)
        << Errors();
    EXPECT_NE(Operations().find("Возврат файла '" + (in_ / "a.txt").string() +
                                "', оставшегося от прерванной обработки, к повторной обработке"),
              std::string::npos)
        << Operations();
  }
}

// A kill once the file is moved and before its journal line (on one file
// system, where the move is a rename, or across two): the record of the
// move, on disk before it, lets the next run's take-back journal it, as the
// move's own success record and no error; the file is moved once and never
// given back.
TEST_F(DeleteMove, AMoveWhoseJournalLineIsLostIsJournaledByTheTakeBack) {
  testsupport::ShmFolder shm;
  int round = 0;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "on one file system");
    if (across && !shm.OnAnotherFileSystemThan(root_.path())) continue;
    ++round;
    in_ = root_.Dir("in" + std::to_string(round));
    const fs::path moved = across ? shm.path() : root_.Dir("moved");
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(moved);
    Put(in_, "a.txt", "data");
    const std::size_t before = Operations().size();
    const std::size_t errorsBefore = Errors().size();
    ASSERT_EQ(testsupport::RunKilledAt("outputs-published", [&] { Move({"a.txt"}); }), SIGKILL);
    EXPECT_EQ(Operations().size(), before) << Operations();
    { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(moved), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(testsupport::ReadFileBytes(moved / "a.txt"), "data");
    const std::string journaled = Operations().substr(before);
    EXPECT_EQ(journaled, Prefix() + "Профиль: P | Успех | Правило 1 ('Тест'). Перемещение файла '" +
                             (in_ / "a.txt").string() + "' (размер: 4) в '" + (moved / "a.txt").string() +
                             "' (размер: 4)\r\n");
    EXPECT_EQ(Errors().size(), errorsBefore) << Errors();
  }
}

// A kill before each change and sync of a DELE group (its note, each
// deletion, each record, the syncs at its end), then the next start's
// take-back and a cycle: every file is deleted, and each has exactly one
// record, whether the kill came before its record or after it.
TEST_F(DeleteMove, AKillAtEveryStepOfAGroupLeavesEachDeletionOneRecord) {
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin", "d.bin"};
  const auto put = [&] {
    for (const std::string& name : names) Put(in_, name, "data of " + name);
  };
  const fs::path logs = root_.Dir("logs");
  const auto run = [&](const fs::path& log, long cut) {
    return testsupport::RunInChild(
        [&] {
          setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
          if (cut > 0) setenv("QELM_TEST_POWER_CUT", std::to_string(cut).c_str(), 1);
        },
        [&] { Delete(names); });
  };
  int round = 0;
  UseFreshFolders(++round);
  put();
  ASSERT_EQ(run(logs / "whole", 0), 0);
  const long steps = testsupport::PowerLogLines((logs / "whole").string());
  ASSERT_GT(steps, static_cast<long>(2 * names.size()));
  for (long cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("killed before step " + std::to_string(cut) + " of " + std::to_string(steps));
    UseFreshFolders(++round);
    put();
    const std::size_t before = Operations().size();
    // The journal made by the first run: the later ones take fewer steps.
    const int ended = run(logs / std::to_string(cut), cut);
    if (ended == 0) break;
    ASSERT_EQ(ended, SIGKILL);
    { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
    ASSERT_EQ(Delete(Listing(in_)), 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    const std::string journaled = Operations().substr(before);
    for (const std::string& name : names) {
      const std::string deleted = "Удаление файла " + (in_ / name).string() + " (размер: ";
      std::size_t records = 0;
      for (std::size_t at = journaled.find(deleted); at != std::string::npos; at = journaled.find(deleted, at + 1))
        ++records;
      EXPECT_EQ(records, 1u) << name << "\n" << journaled;
    }
    EXPECT_EQ(Listing(fs::path(Utf8(ClaimRecordFolder()))), std::vector<std::string>{}) << "a note left";
    if (HasFailure()) return;
  }
}

// Files of one group whose outputs take one name (DelExt makes "a.txt.bak"
// the "a.txt" listed beside it): the second meets the first already moved,
// as one of a later cycle would, and fails with the name's conflict or gets
// a conflict-free name; neither replaces the other.
TEST_F(DeleteMove, TwoFilesOfOneGroupForOneOutputNameMeetTheConflictRules) {
  int round = 0;
  for (const int rename : {0, 1}) {
    SCOPED_TRACE(rename != 0 ? "renaming" : "not renaming");
    UseFreshFolders(++round);
    profile_.renameConfFiles = rename;
    Rule().delExt = L"bak";
    Put(in_, "a.txt", "first");
    Put(in_, "a.txt.bak", "second");
    const std::string before = Errors();
    ASSERT_EQ(Move({"a.txt", "a.txt.bak"}), 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadFileBytes(out_ / "a.txt"), "first");
    const std::vector<std::string> moved = Listing(out_);
    if (rename == 0) {
      EXPECT_EQ(moved, std::vector<std::string>{"a.txt"});
      EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt.bak"), "second");
      const std::string errors = Errors().substr(before.size());
      EXPECT_TRUE(Contains(errors, "Ошибка 0x50 - ")) << errors;
      EXPECT_TRUE(Contains(errors, "Правило 1 ('Тест'). Перемещение файла '" + (in_ / "a.txt.bak").string() +
                                       "' (размер: 6) в '" + (out_ / "a.txt").string() + "' (размер: 5)"))
          << errors;
    } else {
      ASSERT_EQ(moved.size(), 2u);
      EXPECT_TRUE(std::regex_match(moved[1], std::regex("a~[0-9a-f]{1,8}\\.txt"))) << moved[1];
      EXPECT_EQ(testsupport::ReadFileBytes(out_ / moved[1]), "second");
      EXPECT_EQ(Listing(err_), std::vector<std::string>{});
      EXPECT_EQ(Errors().substr(before.size()), "");
    }
  }
}

// The moves of a group are noted together and put on disk by one group of
// syncs before the first of them: the syncs a run waits for one after
// another do not grow with its files.
TEST_F(DeleteMove, AGroupOfMovesCostsTheSyncsOfOneFile) {
  const auto syncsOfRun = [&](int round, int files) {
    UseFreshFolders(round);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      names.push_back("f" + std::to_string(i));
      Put(in_, names.back(), "data " + std::to_string(i));
    }
    const std::string log = (root_.path() / ("syncs" + std::to_string(round) + ".log")).string();
    setenv("QELM_TEST_POWER_LOG", log.c_str(), 1);
    EXPECT_EQ(Move(names), 0u);
    unsetenv("QELM_TEST_POWER_LOG");
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(out_).size(), static_cast<std::size_t>(files));
    // The syncs waited for one after another: each group issued together
    // (its own files' and folders' syncs side by side) counts once.
    int rounds = 0;
    bool inGroup = false;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line[0] == 'T' || line[0] == 't') {
        inGroup = line[0] == 'T';
        rounds += inGroup;
      } else if (!inGroup) {
        rounds += line[0] == 'S' || line[0] == 'D' || line[0] == 'F';
      }
    }
    return rounds;
  };
  syncsOfRun(1, 1);  // the claim records' folder and the journal made
  const int two = syncsOfRun(2, 2);
  EXPECT_GT(two, 0);
  EXPECT_EQ(syncsOfRun(3, 40), two);
}

// A kill between two files of one group (the first moved, or its copy to
// "Path Out 2" named, and not yet journaled; the files after it noted and
// not moved): the next run's take-back journals what was moved or
// withdraws the copy, and the files left are moved by the next cycle; each
// file ends moved once, with its copy once, and journaled.
TEST_F(DeleteMove, AKillBetweenTwoFilesOfOneGroupMovesEachOnceJournaledOnce) {
  struct Case {
    const char* killPoint;
    bool copy;
  };
  const Case cases[] = {
      {"outputs-published", false},
      {"outputs-published:2", false},
      {"outputs-published:2", true},
      {"copy-published:2", true},
  };
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.killPoint) + (c.copy ? ", with a copy" : ""));
    UseFreshFolders(++round);
    const fs::path copies = root_.Dir("copies" + std::to_string(round));
    Rule().pathOut2 = c.copy ? Wide(copies) : CString();
    for (const std::string& name : names) Put(in_, name, "data of " + name);
    const std::size_t before = Operations().size();
    ASSERT_EQ(testsupport::RunKilledAt(c.killPoint, [&] { Move(names); }), SIGKILL);
    { FilePipeline next(Journal(), profile_, worker_, L"P", 0); }
    ASSERT_EQ(Move(Listing(in_)), 0u);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(out_), names);
    if (c.copy) {
      EXPECT_EQ(Listing(copies), names);
    }
    // One success record a file, whether the kill came before its record
    // or after it.
    const std::string journaled = Operations().substr(before);
    for (const std::string& name : names) {
      EXPECT_EQ(testsupport::ReadFileBytes(out_ / name), "data of " + name);
      if (c.copy) {
        EXPECT_EQ(testsupport::ReadFileBytes(copies / name), "data of " + name);
      }
      std::size_t records = 0;
      for (const std::string& line : RecordsWith("'" + (in_ / name).string() + "'"))
        records += Contains(line, "| Успех |") ? 1 : 0;
      EXPECT_EQ(records, 1u) << name << "\n" << journaled;
    }
    // Every file was finished (a kill during a copy gives that one back).
    if (std::string(c.killPoint).rfind("outputs-published", 0) == 0) {
      EXPECT_FALSE(Contains(journaled, "| Ошибка |")) << journaled;
    }
    EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  }
}

// A copy that cannot be put on disk (its data before it is named: the
// first sync made on its own, outside the batch's groups; or the folder
// entry once it is, a step made to fail alone as the claim record's folder
// is synced first) fails its file: the
// copy goes, the input is kept (in the error folder, on its own file
// system) and the sync's error is journaled; nothing is counted a success.
// For the copy to "Path Out 2" and for the move to another file system
// alike.
TEST_F(DeleteMove, ACopyThatCannotBePutOnDiskFailsItsFileAndKeepsTheInput) {
  testsupport::ShmFolder shm;
  if (!shm.OnAnotherFileSystemThan(root_.path())) GTEST_SKIP() << "no second file system on this machine";
  struct Case {
    const char* failingSyncs;  // or null
    const char* failingStep;   // or null
    bool copyToOut2;           // else the move itself goes to the other file system
  };
  const Case cases[] = {
      {"alone", nullptr, true},
      {nullptr, "copy-folder-sync=1117", true},
      {"alone", nullptr, false},
      {nullptr, "copy-folder-sync=1117", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failingSyncs != nullptr ? c.failingSyncs : c.failingStep) +
                 (c.copyToOut2 ? ", the copy" : ", the move"));
    UseFreshFolders(++round);
    const fs::path other = shm.path() / std::to_string(round);
    fs::create_directories(other);
    Rule().pathOut = Wide(c.copyToOut2 ? out_ : other);
    Rule().pathOut2 = c.copyToOut2 ? Wide(other) : CString();
    Put(in_, "a.txt", "data");
    const std::string before = Errors();
    {
      std::optional<FailedSyncs> eio;
      std::optional<FailedStep> failing;
      if (c.failingSyncs != nullptr) eio.emplace(c.failingSyncs);
      if (c.failingStep != nullptr) failing.emplace(c.failingStep);
      ASSERT_EQ(Move({"a.txt"}), 0u);
    }
    EXPECT_EQ(Listing(in_), std::vector<std::string>{});
    EXPECT_EQ(Listing(out_), std::vector<std::string>{});
    EXPECT_EQ(Listing(other), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "data");
    EXPECT_NE(Errors().substr(before.size()).find("Ошибка 0x45D - "), std::string::npos) << Errors();
  }
}

// A file that fails while the error folder is full stays under its own
// name and fails again in every cycle: its failure and the mover's record
// are journaled once while the folder stays full, and the file goes to the
// error folder, journaled, once it takes files again.
TEST_F(DeleteMove, AFailureTheFullErrorFolderCannotTakeIsJournaledOnceWhileItLasts) {
  Rule().pathOut = Wide(root_.path() / "missing");
  Put(in_, "a.txt", "data");
  const std::string stays = "Файл остается во входном каталоге под именем '" + (in_ / "a.txt").string() + "'";
  {
    const testsupport::FailedStep errorFolderFull("error-folder-move=112");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    const std::string errors = Errors();
    const std::string operations = Operations();
    EXPECT_NE(errors.find(stays), std::string::npos) << errors;
    EXPECT_NE(operations.find(stays), std::string::npos) << operations;
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Errors(), errors);
    EXPECT_EQ(Operations(), operations);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
  }
  ASSERT_EQ(Move({"a.txt"}), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "data");
  EXPECT_NE(Operations().find("Файл перемещен в каталог ошибок под именем " + (err_ / "a.txt").string()),
            std::string::npos)
      << Operations();
}

TEST_F(DeleteMove, FailedMoveLeavesNoCopyBehind) {
  const fs::path copies = root_.Dir("copies");
  Rule().pathOut2 = Wide(copies);
  // An output folder that cannot take the file (root writes into any folder,
  // so it is missing instead of read-only).
  Rule().pathOut = Wide(root_.path() / "missing");
  Put(in_, "a.txt", "data");
  ASSERT_EQ(Move({"a.txt"}), 0u);
  EXPECT_EQ(Listing(copies), std::vector<std::string>{});
  EXPECT_EQ(testsupport::ReadFileBytes(err_ / "a.txt"), "data");
  EXPECT_NE(Errors().find("Ошибка 0x3 - "), std::string::npos) << Errors();
}

}  // namespace
