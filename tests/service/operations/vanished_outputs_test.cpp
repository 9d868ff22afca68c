// An output removed under its temporary name before it took its own name (a
// temporary-file cleaner, a user, a synchronising tool, another instance's
// clean-up) is a failure of its file: the input stays, the record says the
// output was removed, and nothing is recorded as done. Never a success
// record with nothing behind it.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "service/core/staged_outputs.h"
#include "service/operations/operations.h"
#include "tests/service/operations/archive_test_files.h"
#include "tests/service/operations/verification_fixture.h"
#include "tests/support/paused_step.h"

namespace cryptoops {
namespace {

using testsupport::Contains;
using testsupport::Tree;
using testsupport::Utf8;
using testsupport::Wide;

// Removes every temporary output below folder; the count removed.
int RemoveTemporaryOutputs(const fs::path& folder) {
  int removed = 0;
  for (const std::string& name : Tree(folder)) {
    const fs::path path = folder / name;
    if (fs::is_regular_file(fs::symlink_status(path)) && name.ends_with(".part") &&
        IsStagedOutputName(Wide(path.filename().string())))
      removed += fs::remove(path) ? 1 : 0;
  }
  return removed;
}

// Where the cleaner strikes: before the batch's sync of the outputs' data,
// between that sync and the rename that names the output, or while a
// conflict name is tried (the own name taken meanwhile); for an operation
// that publishes itself, also as soon as its outputs are written, before
// its publishing looks at them.
enum class Moment { kBeforeSync, kBeforeName, kConflictName, kWritten };

struct Case {
  const char* operation;
  Moment moment;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kMoments[] = {"BeforeSync", "BeforeName", "ConflictName", "Written"};
  return std::string(info.param.operation) + kMoments[static_cast<int>(info.param.moment)];
}

class VanishedOutputTest : public VerificationTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The inputs of the operation, and the name its first output would get.
  struct Prepared {
    std::vector<std::string> inputs;  // in the input folder
    fs::path firstOutput;
  };

  Prepared Prepare(const std::string& operation) {
    if (operation == "SIGN") {
      Put("a.txt", "Платёжное поручение");
      return {{"a.txt"}, out_ / "a.txt.p7s"};
    }
    if (operation == "CHCK") {
      const fs::path data = root_.Dir("data") / "a.txt";
      testsupport::WriteBytes(data, "Договор");
      SignWith("user1", data, in_ / "a.txt.p7s", false);
      return {{"a.txt.p7s"}, out_ / "a.txt.p7s.vrf"};
    }
    if (operation == "UNPK") {
      testsupport::WriteBytes(in_ / "a.zip", fileops::StoredArchive({{"x.txt", "один"}, {"d/y.txt", "два"},
                                                                      {"z.txt", "три"}}));
      return {{"a.zip"}, out_ / "x.txt"};
    }
    // PACK: three inputs in one archive.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) Put(name, name);
    return {{"a.txt", "b.txt", "c.txt"}, out_ / "arch.zip"};
  }

  DWORD RunOperation(const std::string& operation, const std::vector<std::string>& inputs) {
    if (operation == "SIGN") return Sign(inputs, "SIGN");
    if (operation == "CHCK") return Check(inputs, false);
    ProfileRecord copy(profile_);
    if (operation == "UNPK") return UnpackArchives(Call(Names(inputs), copy));
    std::int64_t wait = 0;
    return PackFiles(Call(Names(inputs), copy), {.archExt = L"zip", .waitStart = &wait});
  }
};

TEST_P(VanishedOutputTest, FailsItsFileAndKeepsTheInput) {
  const Case row = GetParam();
  const std::string operation = row.operation;
  if (operation == "PACK") {
    Rule().operation = L"PACK";
    Rule().archName = L"arch";
  }
  profile_.renameConfFiles = row.moment == Moment::kConflictName ? 1 : 0;
  const Prepared prepared = Prepare(operation);
  std::vector<std::string> inputBytes;
  for (const std::string& input : prepared.inputs) inputBytes.push_back(testsupport::Read(in_ / input));

  const char* steps = row.moment == Moment::kBeforeSync     ? "outputs-sync"
                      : row.moment == Moment::kBeforeName   ? "output-naming"
                      : row.moment == Moment::kConflictName ? "output-naming,output-renaming"
                                                            : "outputs-written";
  testsupport::PausedStep pause(root_.Dir("pause"), steps);
  ASSERT_TRUE(pause.Ready());
  DWORD result = ERROR_GEN_FAILURE;
  pause.Start([&] { result = RunOperation(operation, prepared.inputs); });
  int removed = 0;
  bool planted = false;
  while (pause.Reached()) {
    if (row.moment == Moment::kConflictName && !planted) {
      // The output's own name taken just before the output takes it: a
      // conflict name is drawn, and the output is removed before that.
      testsupport::WriteBytes(prepared.firstOutput, "theirs");
      planted = true;
    } else {
      removed += RemoveTemporaryOutputs(out_);
    }
    pause.Release();
  }
  pause.Join();
  EXPECT_EQ(result, 0u) << Errors();
  EXPECT_GT(removed, 0) << "the cleaner met no temporary output";

  // No success record, a failure record that says what happened.
  EXPECT_FALSE(Contains(Operations(), "| Успех |")) << Operations();
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x2 - ")) << Errors();
  EXPECT_TRUE(Contains(Errors(), "Файл удален до того, как получил свое имя")) << Errors();
  // Each input is kept whole: in its folder or in the error folder.
  for (std::size_t i = 0; i < prepared.inputs.size(); ++i) {
    const std::string& input = prepared.inputs[i];
    const bool inInput = fs::exists(in_ / input), inErrors = fs::exists(err_ / input);
    EXPECT_TRUE(inInput != inErrors) << input << ": " << ::testing::PrintToString(Tree(root_.path()));
    EXPECT_EQ(testsupport::Read(inInput ? in_ / input : err_ / input), inputBytes[i]) << input;
  }
  // Nothing published but the file planted, nothing left under a temporary
  // name. (A folder UNPK made for an entry may stay, empty.)
  std::vector<std::string> left;
  for (const std::string& name : Tree(out_))
    if (!name.ends_with("/")) left.push_back(name);
  const std::vector<std::string> plantedNames =
      planted ? std::vector<std::string>{prepared.firstOutput.filename().string()} : std::vector<std::string>{};
  EXPECT_EQ(left, plantedNames) << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(EachPoint, VanishedOutputTest,
                         ::testing::Values(Case{"SIGN", Moment::kBeforeSync}, Case{"SIGN", Moment::kBeforeName},
                                           Case{"SIGN", Moment::kConflictName}, Case{"CHCK", Moment::kBeforeSync},
                                           Case{"CHCK", Moment::kBeforeName}, Case{"CHCK", Moment::kConflictName},
                                           Case{"CHCK", Moment::kWritten},
                                           Case{"UNPK", Moment::kBeforeSync}, Case{"UNPK", Moment::kBeforeName},
                                           Case{"UNPK", Moment::kConflictName}, Case{"PACK", Moment::kBeforeSync},
                                           Case{"PACK", Moment::kBeforeName}, Case{"PACK", Moment::kConflictName}),
                         CaseName);

}  // namespace
}  // namespace cryptoops
