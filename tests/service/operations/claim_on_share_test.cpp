// A claim's rename on a shared folder whose file system has no rename that
// never replaces (FUSE): a link under the claimed name, the claim moved to
// the file by that name, then the old name removed. Another file put under
// the claimed name between the link and the claim's open of it is never
// taken for the input.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/operations/operations.h"
#include "tests/support/fuse_share.h"
#include "tests/support/one_rule_fixture.h"
#include "tests/support/paused_step.h"

namespace fs = std::filesystem;

namespace fileops {
namespace {

using namespace testsupport;

class ClaimOnShareTest : public OneRuleTest {
 protected:
  // Archives "a.txt" (gzip), standing at `step` of its claim while
  // `between` changes what the claim meets there: the archiving's result.
  DWORD ArchiveWithAChangeAt(const fs::path& pauseFolder, const std::string& step,
                             const std::function<void()>& between) {
    PausedStep pause(pauseFolder, step);
    EXPECT_TRUE(pause.Ready());
    DWORD result = ERROR_GEN_FAILURE;
    pause.Start([&] {
      ProfileRecord copy(profile_);
      result = ArchiveFiles(Call(Names({"a.txt"}), copy), L"gz");
    });
    if (pause.Reached())
      between();
    else
      ADD_FAILURE() << "no claim by a link here";
    pause.Release();
    while (pause.Reached()) pause.Release();
    pause.Join();
    return result;
  }
};

// Another user swaps a file of their own in under the claimed name while
// the claim stands between its link and its open of that name: the swapped
// file is left as it is, under its name, and never archived; the input
// keeps its name and bytes, and its records say that its claimed name was
// taken.
TEST_F(ClaimOnShareTest, AFileSwappedInUnderTheClaimedNameIsLeftAlone) {
  if (!FuseShare::MountableOrFailed(FuseShare::Kind::kBindfs)) return;
  const fs::path shared = root_.Dir("shared");
  const FuseShare mount(FuseShare::Kind::kBindfs, shared, root_.path() / "mount");
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  fs::create_directory(shared / "in");
  in_ = root_.path() / "mount" / "in";
  Rule().pathIn = Wide(in_);
  Rule().zipFile = 2;
  Put("a.txt", "data");
  Put(shared, "theirs", "their own bytes");

  const DWORD result = ArchiveWithAChangeAt(root_.Dir("pause"), "held-name-link-made", [&] {
    fs::rename(shared / "theirs", shared / "in" / "a.txt.stp");
  });

  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Read(shared / "in" / "a.txt.stp"), "their own bytes");
  EXPECT_EQ(Read(shared / "in" / "a.txt"), "data");
  EXPECT_EQ(Listing(shared / "in"), (std::vector<std::string>{"a.txt", "a.txt.stp"}));
  EXPECT_TRUE(fs::is_empty(out_)) << Listed(out_);
  EXPECT_TRUE(fs::is_empty(err_)) << Listed(err_);
  const std::string input = (in_ / "a.txt").string();
  EXPECT_EQ(RecordsWith("Ошибка"), std::vector<std::string>{Prefix() + "Профиль: P | Ошибка | Правило 1 ('Тест'). "
                                                                         "Архивация файла '" + input +
                                                            "' (размер: 0) с записью в файл '" +
                                                            (out_ / "a.txt.gz").string() + "' (размер: 0)"});
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0xB7 - ")) << Errors();
  EXPECT_TRUE(Contains(Errors(), "Переименование файла '" + input + "' (размер: 4) во временный формат '" +
                                     input + ".stp'"))
      << Errors();
}

// The input's own name is removed on the server (a cleaner, a user) after
// the claim's link, before its removal of that name or already before its
// look at the file under the claimed name (which sshfs, numbering names,
// answers through the old one): the claim stands on the name it gave the
// file, and the file is archived as any other, never lost or left under its
// claimed name.
TEST_F(ClaimOnShareTest, AnInputNameRemovedDuringTheClaimLeavesTheFileToBeArchived) {
  struct Case {
    FuseShare::Kind kind;
    const char* step;
    const char* options;  // the mount's; without sshfs's own cache, its look at the old name finds it gone
  };
  int round = 0;
  for (const Case& c : {Case{FuseShare::Kind::kBindfs, "held-name-linked", ""},
                        Case{FuseShare::Kind::kSshfs, "held-name-linked", ""},
                        Case{FuseShare::Kind::kSshfs, "held-name-described", "cache=no"}}) {
    const bool sshfs = c.kind == FuseShare::Kind::kSshfs;
    const std::string name = std::string(sshfs ? "sshfs-" : "bindfs-") + c.step;
    SCOPED_TRACE(name);
    ++round;
    if (!FuseShare::MountableOrFailed(c.kind)) return;
    const fs::path place = root_.Dir(name);
    const fs::path shared = place / "shared";
    fs::create_directories(shared / "in");
    const MountedShare mount(c.kind, shared, place / "mount", c.options);
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    in_ = place / "mount" / "in";
    out_ = root_.Dir("out-" + name);
    Rule().pathIn = Wide(in_);
    Rule().pathOut = Wide(out_);
    Rule().zipFile = 2;
    Put("a.txt", "data");

    fs::create_directories(place / "pause");
    const DWORD result =
        ArchiveWithAChangeAt(place / "pause", c.step, [&] { fs::remove(shared / "in" / "a.txt"); });

    EXPECT_EQ(result, 0u);
    // No input is left. The claimed name's deletion may reach sshfs before
    // the release of the claim's descriptor does (the kernel sends it
    // later): the FUSE library then keeps the name as ".fuse_hidden…", and
    // where the release lands while it hides it, keeps it until the mount
    // goes (a race of that library, met here without sshfs's own cache).
    const auto inputs = [&] {
      std::vector<std::string> names = Listing(shared / "in");
      std::erase_if(names, [](const std::string& name) { return name.starts_with(".fuse_hidden"); });
      return names;
    };
    EXPECT_EQ(inputs(), std::vector<std::string>{}) << Listed(shared / "in");
    EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.txt.gz"});
    EXPECT_EQ(RecordsWith("Ошибка"), std::vector<std::string>{});
    EXPECT_EQ(RecordsWith("Успех ").size(), static_cast<std::size_t>(round)) << Operations();
  }
}

}  // namespace
}  // namespace fileops
