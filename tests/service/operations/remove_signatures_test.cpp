// DELS through the operation: the content given back byte for byte from
// either encoding, inputs of the wrong kind, conflicts and failures.

#include <regex>

#include "tests/service/operations/crypto_operation_fixture.h"

namespace cryptoops {
namespace {

using namespace testsupport;

// The fixture adds nothing to CryptoOperationTest. Each test uses its folders in_, out_ and err_,
// its signing helpers and Remove. Every test asserts that Remove returns 0 even when files fail,
// so a file's failure shows only in the folders, the errors journal and the operations journal.
class RemoveSignaturesTest : public CryptoOperationTest {};

TEST_F(RemoveSignaturesTest, ContentComesBackByteForByteFromBlockAndStreamSignatures) {
  // 330 * 1024 = 337,920 bytes. The contract is signed in stream encoding below, so the content
  // returned checks a large stream-encoded message rather than a small one.
  const std::string large = Bytes(330 * 1024, 21);
  WriteBytes(root_.path() / "contract.pdf", large);
  WriteBytes(root_.path() / "note.txt", "записка");
  SignWith("user2", root_.path() / "contract.pdf", in_ / "contract.pdf.p7s", false, true);
  SignWith("user2", root_.path() / "note.txt", in_ / "note.txt.p7s", false, false);
  // This guards the premise. Without it, a signer that ignored the stream request would let the
  // test pass without ever giving the operation a stream-encoded input.
  ASSERT_EQ(Info(in_ / "contract.pdf.p7s").flags & ORLAX_MSG_STREAM, ORLAX_MSG_STREAM);
  const auto signedSize = fs::file_size(in_ / "note.txt.p7s");

  // The rule's "Stream" does not choose the call: the input's encoding does.
  Rule().stream = 0;
  // Both inputs go in one call. A return of 0 says nothing per file, so the checks below confirm
  // each output and the empty journal of errors.
  ASSERT_EQ(Remove({"contract.pdf.p7s", "note.txt.p7s"}), 0u);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Read(out_ / "contract.pdf"), large);
  EXPECT_EQ(Read(out_ / "note.txt"), "записка");
  // Exactly two files means the signature extension was dropped and nothing else, such as a
  // scratch file, landed in the output folder.
  EXPECT_EQ(Listing(out_).size(), 2u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  // An empty list means each temporary made while extracting was removed after success.
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
  // The output size 14 is the byte length of "записка": seven Cyrillic letters at two bytes each
  // in UTF-8.
  EXPECT_EQ(RecordWith("note.txt"), std::string(kTime) + " | Профиль: P | Успех | Правило 1 ('Проба'). Профиль "
                                                         "справочника : 'Тест' | Удаление ЭП из файла '" +
                                        (in_ / "note.txt.p7s").string() + "' (размер: " +
                                        std::to_string(signedSize) + ") с записью в файл '" +
                                        (out_ / "note.txt").string() + "' (размер: 14)");
}

// Only a final lower-case ".p7s" after a non-empty stem is cut. CONTRACT.P7S keeps its upper-case
// extension, contract.pdf and noext have nothing to cut, and ".p7s" alone stays as it is.
TEST_F(RemoveSignaturesTest, OutputNameLosesOnlyAnExactSignatureExtension) {
  WriteBytes(root_.path() / "d", "d");
  // The same one-byte data is signed attached under four names, so every input succeeds and only
  // the output names differ.
  for (const char* name : {"contract.pdf", "CONTRACT.P7S", "noext", ".p7s"})
    SignWith("user1", root_.path() / "d", in_ / name, false);
  ASSERT_EQ(Remove({"contract.pdf", "CONTRACT.P7S", "noext", ".p7s"}), 0u);
  // The expected order is byte order: '.' (0x2E) sorts before 'C' (0x43), which sorts before 'c'
  // and 'n'.
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{".p7s", "CONTRACT.P7S", "contract.pdf", "noext"}));
}

// None of the three inputs is an attached signature: an encrypted envelope, a detached signature
// and plain text. So none yields output.
TEST_F(RemoveSignaturesTest, InputsWithoutAttachedContentGoToTheErrorFolder) {
  WriteBytes(root_.path() / "doc.txt", "документ");
  EnvelopeOf(root_.path() / "doc.txt", in_ / "enveloped.p7s");
  SignWith("user1", root_.path() / "doc.txt", in_ / "detached.p7s", true);
  // "no message" is 10 bytes, which is the size the plain file's error record must show.
  Put("plain.p7s", "no message");
  ASSERT_EQ(Remove({"enveloped.p7s", "detached.p7s", "plain.p7s"}), 0u);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"detached.p7s", "enveloped.p7s", "plain.p7s"}));

  const std::string errors = Errors();
  const std::string enveloped = (in_ / "enveloped.p7s").string();
  // The envelope and the detached signature share code 0xE1718002 but differ in the closing
  // explanation. The size comes from err_ because the input has already been moved there.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718002 - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение информации об ЭП файла '" +
                                   enveloped + "' (размер: " + std::to_string(fs::file_size(err_ / "enveloped.p7s")) +
                                   "). Файл зашифрован\r\n"));
  const std::string detached = (in_ / "detached.p7s").string();
  const std::string detachedSize = std::to_string(fs::file_size(err_ / "detached.p7s"));
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718002 - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение информации об ЭП файла '" +
                                   detached + "' (размер: " + detachedSize + "). Файл " + detached + " (размер: " +
                                   detachedSize + ") содержит отсоединённую подпись вместо присоединённой\r\n"));
  // Plain text fails inside the library with another code. Its record ends with the size and the
  // library's error stack instead of an explanation.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE070000F - "));
  EXPECT_TRUE(Contains(errors, "Получение информации об ЭП файла '" + (in_ / "plain.p7s").string() +
                                   "' (размер: 10)\r\nORLAX стек, ошибка номер 1"));
}

// With renameConfFiles set, a taken output name gets a mark only for a message that passes.
// b.txt.p7s fails, so the b.txt already present is left alone and nothing new is written for it.
TEST_F(RemoveSignaturesTest, RenamedOutputIsNamedOnlyOnceTheMessageIsAccepted) {
  profile_.renameConfFiles = 1;
  WriteBytes(root_.path() / "d", "d");
  SignWith("user1", root_.path() / "d", in_ / "a.txt.p7s", false);
  Put("b.txt.p7s", "no message");
  WriteBytes(out_ / "a.txt", "taken");
  WriteBytes(out_ / "b.txt", "taken");
  ASSERT_EQ(Remove({"a.txt.p7s", "b.txt.p7s"}), 0u);
  std::vector<std::string> names = Listing(out_);
  // The three files are the two written beforehand plus one renamed output for a.
  ASSERT_EQ(names.size(), 3u);
  // "a.txt" sorts before "a~…" because '.' precedes '~' in byte order.
  EXPECT_EQ(names[0], "a.txt");
  // The mark is one to eight lower-case hex digits set between the stem and the extension.
  EXPECT_TRUE(std::regex_match(names[1], std::regex("a~[0-9a-f]{1,8}\\.txt"))) << names[1];
  EXPECT_EQ(Read(out_ / names[1]), "d");
  // The success record names the renamed path, not the one first formed.
  EXPECT_TRUE(Contains(RecordWith("a.txt.p7s"), "с записью в файл '" + (out_ / names[1]).string() + "'"));
  // The failed one's record still names the output as first formed.
  EXPECT_TRUE(Contains(RecordWith("b.txt.p7s"), "с записью в файл '" + (out_ / "b.txt").string() + "'"));
}

TEST_F(RemoveSignaturesTest, TakenOutputFailsWhenConflictsAreNotRenamed) {
  WriteBytes(root_.path() / "d", "d");
  SignWith("user1", root_.path() / "d", in_ / "a.txt.p7s", false);
  WriteBytes(out_ / "a.txt", "taken");
  ASSERT_EQ(Remove({"a.txt.p7s"}), 0u);
  // Without renaming, an existing output file is never overwritten: its bytes are unchanged, and
  // the input goes to the error folder instead.
  EXPECT_EQ(Read(out_ / "a.txt"), "taken");
  EXPECT_TRUE(fs::exists(err_ / "a.txt.p7s"));
  EXPECT_TRUE(Contains(Errors(), ". Правило 1 ('Проба'). Создание файла " + (out_ / "a.txt").string() + "\r\n"));
}

TEST_F(RemoveSignaturesTest, FailedRemovalLeavesNoOutputAndNoScratchFile) {
  WriteBytes(root_.path() / "d", "d");
  SignWith("user1", root_.path() / "d", in_ / "a.txt.p7s", false);
  {
    // The named library call is made to fail with the given code, and the journal must then show
    // that code. The scope ends at the brace, so the checks below run without the failure.
    FailingCall fail("ORLAX_CmsBlkSignDetachFile=0xE0700012");
    ASSERT_EQ(Remove({"a.txt.p7s"}), 0u);
  }
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(err_ / "a.txt.p7s"));
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE0700012 - "));
  // The step text after the rule prefix is empty here. The stack lines carry the refusal the test
  // requested.
  EXPECT_TRUE(Contains(Errors(), "Правило 1 ('Проба'). \r\nORLAX стек, ошибка номер 1 \r\nError: Отказ по заданию "
                                 "теста\r\n"));
}

TEST_F(RemoveSignaturesTest, ScratchFileThatCannotBeMadeFailsTheFile) {
  WriteBytes(root_.path() / "d", "d");
  SignWith("user1", root_.path() / "d", in_ / "a.txt.p7s", false);
  // A file stands where the service's scratch folder would be made.
  WriteBytes(root_.path() / "scratch", "not a folder");
  DWORD rc = Remove({"a.txt.p7s"});
  // The blocking file is removed before the ASSERT, so an early return cannot leave it behind for
  // later tests.
  fs::remove(root_.path() / "scratch");
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(err_ / "a.txt.p7s"));
  // The record names the step of finding the scratch folder, not a library call.
  EXPECT_TRUE(Contains(Errors(), ". Правило 1 ('Проба'). Определение директории для временных файлов")) << Errors();
}

}  // namespace
}  // namespace cryptoops
