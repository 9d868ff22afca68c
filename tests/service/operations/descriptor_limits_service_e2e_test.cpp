// An instance whose open-file limit is low: it takes no more files at once
// than its descriptors can finish and leaves the rest for the next batch or
// archive, so that every file is done once, none goes to the error folder
// for want of a descriptor, no reservation is left behind and the instance
// runs on.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/services.h"
#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/patience.h"

namespace {

namespace fs = std::filesystem;
using testsupport::InstanceStatus;


using servicetest::Count;

std::size_t FilesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

struct LimitCase {
  rlim_t limit;
  int signed_;  // files of each rule
  int encoded;
  int packed;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << "limit " << c.limit; }

class DescriptorLimitsInTheService : public servicetest::FileRulesServiceTest,
                                     public ::testing::WithParamInterface<LimitCase> {
 protected:
  DescriptorLimitsInTheService() : FileRulesServiceTest("Limits") {}

  // count small files moved into folder by one rename each, so that the
  // instance lists whole files only.
  void Drop(const std::string& folder, int count) {
    const std::string staging = "staging-" + folder;
    root_.Dir(staging);
    for (int i = 0; i < count; ++i) {
      const std::string name = "/f" + std::to_string(i) + ".txt";
      Write(staging + name, "file " + std::to_string(i));
      fs::rename(Path(staging + name), Path(folder + name));
    }
  }
};

TEST_P(DescriptorLimitsInTheService, EveryFileIsDoneOnceAndTheInstanceRunsOn) {
  const LimitCase c = GetParam();
  profile_.Dword("Rename conf files", 1);  // each further archive under a name of its own
  Rule(1, "SIGN", "sign-in", "sign-out");
  Rule(2, "B64E", "b64-in", "b64-out");
  Rule(3, "PACK", "pack-in", "pack-out").Text("ArchName", "batch");
  Start();
  const SERVICE_STATUS_PROCESS running = InstanceStatus("qelmservice-Limits");
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  const struct rlimit lowered {
    c.limit, c.limit
  };
  ASSERT_EQ(prlimit(static_cast<pid_t>(running.dwProcessId), RLIMIT_NOFILE, &lowered, nullptr), 0);

  Drop("sign-in", c.signed_);
  Drop("b64-in", c.encoded);
  Drop("pack-in", c.packed);
  // Over when every file is done, or once one went to the error folder or
  // the instance stopped.
  const bool done = testsupport::WaitUntil([&] {
    if (!fs::is_empty(Path("err")) ||
        InstanceStatus("qelmservice-Limits").dwCurrentState != static_cast<DWORD>(SERVICE_RUNNING))
      return true;
    return fs::is_empty(Path("sign-in")) && fs::is_empty(Path("b64-in")) && fs::is_empty(Path("pack-in")) &&
           FilesIn(Path("sign-out")) == static_cast<std::size_t>(c.signed_) &&
           FilesIn(Path("b64-out")) == static_cast<std::size_t>(c.encoded);
  });
  const std::string journals = testsupport::ReadJournals(logs_);
  ASSERT_TRUE(done) << journals.substr(0, 20000);
  // Still running, with the limit it was given.
  ASSERT_EQ(InstanceStatus("qelmservice-Limits").dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING))
      << testsupport::ReadFileBytes(Path("eventlog/Application.log")) << journals.substr(0, 20000);
  ASSERT_TRUE(fs::is_empty(Path("err"))) << journals.substr(0, 20000);
  EXPECT_TRUE(fs::is_empty(Path("sign-in")) && fs::is_empty(Path("b64-in")) && fs::is_empty(Path("pack-in")));
  EXPECT_EQ(journals.find("| Ошибка |"), std::string::npos) << journals.substr(0, 20000);
  // One outcome a file: one success record each, and the archives' counts
  // add up to the files packed, in more than one archive.
  EXPECT_EQ(Count(journals, "| Успех | Правило 1. "), static_cast<std::size_t>(c.signed_));
  EXPECT_EQ(Count(journals, "| Успех | Правило 2. "), static_cast<std::size_t>(c.encoded));
  std::size_t packed = 0;
  std::size_t archives = 0;
  const std::string packing = "| Успех | Правило 3. Упаковка '";
  for (std::size_t at = journals.find(packing); at != std::string::npos; at = journals.find(packing, at + 1)) {
    packed += std::stoul(journals.substr(at + packing.size()));
    ++archives;
  }
  EXPECT_EQ(packed, static_cast<std::size_t>(c.packed)) << journals.substr(0, 20000);
  EXPECT_GT(archives, 1u);
  EXPECT_EQ(FilesIn(Path("pack-out")), archives);
  // No reservation or temporary output left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.rfind(".~", 0) == 0) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimitsInTheService,
                         ::testing::Values(LimitCase{256, 100, 300, 400}, LimitCase{1024, 100, 300, 1100}),
                         [](const auto& info) { return "Limit" + std::to_string(info.param.limit); });
// The load an administrator's folders bring at once: thousands of files for
// each rule, PACK's in many archives (a minute under the lowest limit, whose
// batches are a dozen files).
INSTANTIATE_TEST_SUITE_P(ThousandsOfFiles, DescriptorLimitsInTheService,
                         ::testing::Values(LimitCase{256, 3000, 3000, 1500}, LimitCase{1024, 3000, 3000, 1500}),
                         [](const auto& info) { return "Limit" + std::to_string(info.param.limit); });

}  // namespace
