// DCCX's stream verification called on its own, for what no message made by
// the library or openssl reaches through the operation: the first pass's
// count of signatures and what the later passes meet disagreeing.

#include "service/core/result_codes.h"
#include "service/operations/decrypt_and_verify.h"
#include "tests/service/operations/verification_fixture.h"

namespace cryptoops {
namespace {

using testsupport::Wide;

class DecryptAndVerifyStreamTest : public VerificationTest {};

// The stamp pass checks one stamp per signature the content's information
// counted; a content that gave no decrypted data starts no check at all.
// Its signatures were never checked: the file is refused with the counts
// (checked - counted), before anything is written, and the input is closed.
TEST_F(DecryptAndVerifyStreamTest, StampPassThatChecksFewerSignaturesThanCountedRefusesTheFile) {
  const fs::path empty = root_.WriteFile("empty.txt", "");
  const fs::path envelope = in_ / "empty.p7e.stp";
  EnvelopeOf(empty, envelope);
  const std::string size = std::to_string(fs::file_size(envelope));

  DirectorySwitches switches;
  switches.verifyStamps = true;
  const dccx::Job job{Rule(), context_, switches, ArchiveSetting::kNone, true};
  PipelineFile file;
  file.source = Wide(in_ / "empty.p7e");
  file.claimed = Wide(envelope);
  file.output = Wide(out_ / "empty");
  dccx::FileState state;
  state.signatureCount = 1;  // as the first pass counted them
  StreamFiles files(file.source, file.claimed, file.output);
  dccx::DecryptedSpool spool;
  HeldVerifyResult result(context_);
  WorkFailure failure;

  EXPECT_EQ(dccx::StreamVerification({job, file, state}, {files, spool}, result, failure),
            ERR_SIGNATURE_INFO_MISMATCH);
  EXPECT_EQ(failure.code, ERR_SIGNATURE_INFO_MISMATCH);
  EXPECT_EQ(failure.stageText.str(), Wide("Заполнение информации об ЭП файла '" + (in_ / "empty.p7e").string() +
                                          "' (размер: " + size + ")  (0 - 1)")
                                         .str());
  EXPECT_EQ(failure.description.str(), L"Неправильный тип подписи");
  EXPECT_TRUE(state.stamps.empty());
  EXPECT_FALSE(files.InputOpen());
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
}

}  // namespace
}  // namespace cryptoops
