// ENCR/LENC and DECR/LDEC through the operations themselves: round trips for
// every cipher, mode and archive form, the envelope read by openssl, the
// journal records, conflicts, and every way a file fails.

#include <functional>
#include <regex>
#include <tuple>

#include "platform/sync.h"
#include "service/core/file_pipeline.h"
#include "service/core/find_files.h"
#include "service/core/gzip_glue.h"
#include "service/operations/decrypt_files.h"
#include "service/zip/zip_reader.h"
#include "service/zip/zip_writer.h"
#include "tests/service/operations/crypto_operation_fixture.h"
#include "tests/support/crash_child.h"

namespace cryptoops {
namespace {

using namespace testsupport;

// Shared fixture for the non-parameterised tests; it adds nothing to CryptoOperationTest, so
// Rule(), profile_, the in_/out_/err_ folders and the journal readers all come from there.
class EncryptDecryptTest : public CryptoOperationTest {};

// ---------------------------------------------------------------------------
// Round trips: cipher x mode x archive form, a small and a large file each.

class RoundTripTest : public CryptoOperationTest,
                      public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

// For each combination the files are encrypted with one mode and archive form, moved from the
// output back to the input folder, then decrypted with the same settings. Both passes must empty
// the input, leave the error folder and error journal empty, and leave no scratch behind.
TEST_P(RoundTripTest, DecryptionGivesBackTheInputByteForByte) {
  // The parameters are the cipher index, the mode and the archive setting: 0 for none, 1 for ZIP,
  // 2 for gzip.
  const auto [cipher, mode, zipFile] = GetParam();
  Rule().encAlgorithm = cipher;
  Rule().zipFile = zipFile;
  const std::string small = "Платёжное поручение № 1\r\n";
  // The large file is 307,717 bytes (300 KiB plus 517). Its second argument depends on cipher and
  // mode, so cipher 3 in mode 1 passes 31, and each pair gets its own content.
  const std::string large = Bytes(300 * 1024 + 517, static_cast<unsigned>(cipher * 10 + mode));
  Put("small.txt", small);
  Put("large.bin", large);
  // The archive setting picks the extension and the suffix the output gains. Setting 0 gives ""
  // and ".p7e", 1 gives "zip" and ".zip.p7e", and 2 gives "gz" and ".gz.p7e", so large.bin becomes
  // large.bin.gz.p7e under gzip.
  const std::string archExt = zipFile == 0 ? "" : (zipFile == 1 ? "zip" : "gz");
  const std::string appended = zipFile == 0 ? ".p7e" : "." + archExt + ".p7e";

  ASSERT_EQ(Encrypt({"small.txt", "large.bin"}, mode, Recipients({"user1"}), archExt), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  ASSERT_EQ(Listing(out_), (std::vector<std::string>{"large.bin" + appended, "small.txt" + appended}))
      << Errors();
  // In every mode the encrypted output must read back as an enveloped message.
  EXPECT_EQ(Info(out_ / ("large.bin" + appended)).type, ORLAX_MSG_ENVELOPED);

  // The encrypted files become the next rule's input.
  for (const std::string& name : Listing(out_)) fs::rename(out_ / name, in_ / name);
  // Decrypt gets the same archive extension, so the ".zip"/".gz" part is removed along with ".p7e"
  // and the original names come back.
  ASSERT_EQ(Decrypt({"small.txt" + appended, "large.bin" + appended}, mode, archExt), 0u);
  EXPECT_EQ(Read(out_ / "small.txt"), small) << Errors();
  EXPECT_EQ(Read(out_ / "large.bin"), large);
  EXPECT_EQ(Listing(out_).size(), 2u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), std::vector<std::string>{});
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
}

// Five cipher indices, two modes and three archive settings give 30 cases.
INSTANTIATE_TEST_SUITE_P(CiphersModesArchives, RoundTripTest,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Values(0, 1),
                                            ::testing::Values(0, 1, 2)));

// The envelope does not depend on the mode that wrote it. a.bin is encrypted in mode 0 and
// decrypted in mode 1, and b.bin the other way round, each with cipher 3 and 70,000 bytes.
TEST_F(EncryptDecryptTest, BlockEnvelopeOpensWithTheStreamCallsAndTheOtherWayRound) {
  Rule().encAlgorithm = 3;
  const std::string data = Bytes(70000, 3);
  Put("a.bin", data);
  Put("b.bin", data);
  auto certs = Recipients({"user1"});
  ASSERT_EQ(Encrypt({"a.bin"}, 0, certs), 0u);
  ASSERT_EQ(Encrypt({"b.bin"}, 1, certs), 0u);
  fs::rename(out_ / "a.bin.p7e", in_ / "a.bin.p7e");
  fs::rename(out_ / "b.bin.p7e", in_ / "b.bin.p7e");
  ASSERT_EQ(Decrypt({"a.bin.p7e"}, 1), 0u);
  ASSERT_EQ(Decrypt({"b.bin.p7e"}, 0), 0u);
  EXPECT_EQ(Read(out_ / "a.bin"), data);
  EXPECT_EQ(Read(out_ / "b.bin"), data);
}

// A changed byte of a MAC cipher's envelope, in either mode: the MAC check
// refuses the file, and what was decrypted before it is gone from the output
// folder.
TEST_F(EncryptDecryptTest, TamperedMacEnvelopeLeavesNoOutput) {
  // Ciphers 2 and 4 are the MAC ciphers here, and each is run in both modes. n gives every pass
  // its own file name, f0.bin to f3.bin, and its own content.
  auto certs = Recipients({"user1"});
  int n = 0;
  for (int cipher : {2, 4}) {
    Rule().encAlgorithm = cipher;
    for (int mode : {0, 1}) {
      SCOPED_TRACE(std::to_string(cipher) + " mode " + std::to_string(mode));
      const std::string name = "f" + std::to_string(n++) + ".bin";
      Put(name, Bytes(300 * 1024, static_cast<unsigned>(n)));
      ASSERT_EQ(Encrypt({name}, mode, certs), 0u);
      std::string envelope = Read(out_ / (name + ".p7e"));
      fs::remove(out_ / (name + ".p7e"));
      // Flipping bit 0x10 of the middle byte changes the envelope without touching its length.
      // Decrypt still returns 0, because a failed file is reported through the error folder and
      // the journal, not through the return value.
      envelope[envelope.size() / 2] ^= 0x10;
      WriteBytes(in_ / (name + ".p7e"), envelope);
      ASSERT_EQ(Decrypt({name + ".p7e"}, mode), 0u);
      EXPECT_TRUE(fs::exists(err_ / (name + ".p7e")));
      EXPECT_EQ(Listing(out_), std::vector<std::string>{});
    }
  }
  // Checked once after all four passes: the error journal must carry the decrypt-failed code at
  // least once.
  EXPECT_NE(Errors().find(ErrorCode(ORLAX_E_DECRYPT_FAILED)), std::string::npos) << Errors();
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// What others read: the envelope, the archive inside it, the records.

TEST_F(EncryptDecryptTest, OpensslDecryptsTheEnvelopeForEveryRecipient) {
  // Index 0 is used so the command-line tool can decrypt content of any length. The same envelope
  // must open for each of its two recipients.
  Rule().encAlgorithm = 0;  // the command line undoes gost89 at any length
  const std::string data = Bytes(20000, 11);
  Put("doc.bin", data);
  ASSERT_EQ(Encrypt({"doc.bin"}, 0, Recipients({"user1", "user2"})), 0u);
  EXPECT_EQ(OpensslDecrypt(out_ / "doc.bin.p7e", "user1"), data);
  EXPECT_EQ(OpensslDecrypt(out_ / "doc.bin.p7e", "user2"), data);

  // ACPKM content within the command line's first section, stream form.
  Rule().encAlgorithm = 4;
  // The short stream-mode message stays inside the range the comment above allows the command line
  // for cipher 4.
  Put("short.txt", "short message");
  ASSERT_EQ(Encrypt({"short.txt"}, 1, Recipients({"user2"})), 0u);
  EXPECT_EQ(OpensslDecrypt(out_ / "short.txt.p7e", "user2"), "short message");
}

// Only user1 decrypts here; the bytes returned must form a ZIP that the service's own reader can
// open.
TEST_F(EncryptDecryptTest, ZipArchiveInsideTheEnvelopeHoldsOneEntryNamedLikeTheInput) {
  Rule().zipFile = 1;
  Put("report.txt", "содержимое");
  auto certs = Recipients({"user1", "user2"});
  ASSERT_EQ(Encrypt({"report.txt"}, 0, certs, "zip"), 0u);
  const fs::path envelope = out_ / "report.txt.zip.p7e";
  const std::string archive = OpensslDecrypt(envelope, "user1");
  const fs::path zip = root_.path() / "inner.zip";
  WriteBytes(zip, archive);
  DWORD rc = 0;
  ZipHandle* handle = ZipReaderOpen(Wide(zip.string()), &rc);
  ASSERT_NE(handle, nullptr) << rc;
  ZipEntryInfo info{};
  EXPECT_EQ(ZipReaderGetItem(handle, -1, &info), 0u);
  // Reading item -1 is expected to give index 1, meaning one entry; item 0 then names the entry
  // after the input file.
  EXPECT_EQ(info.index, 1);
  EXPECT_EQ(ZipReaderGetItem(handle, 0, &info), 0u);
  EXPECT_EQ(Utf8(CString(info.name)), "report.txt");
  ZipReaderClose(handle);

  // The success record: real sizes, the rule's two recipients, the two
  // certificates found, the algorithm.
  const std::string in = (in_ / "report.txt").string();
  // The recipient count is 0 because this rule lists no recipients, while the certificate count is
  // the 2 passed in. The input size is 20 because the ten Cyrillic letters take two bytes each in
  // UTF-8.
  EXPECT_EQ(Operations(), std::string(kTime) + " | Профиль: P | Успех | Правило 1 ('Проба'). Профиль справочника : "
                                               "'Тест' | Архивация и зашифрование файла '" +
                              in + "' (размер: 20) в '" + envelope.string() + "' (размер: " +
                              std::to_string(fs::file_size(envelope)) +
                              ") (количество получателей - 0, сертификатов - 2) (Алгоритм шифрования: ГОСТ Р "
                              "28147-89)\r\n");
}

// Here the rule lists three recipients but only two certificates are given; the record must report
// both counts, 3 and 2.
TEST_F(EncryptDecryptTest, RecordsCountTheRulesRecipientsAndTheCertificatesFound) {
  Rule().recipients = {L"CN=a", L"CN=b", L"CN=c"};
  Rule().encAlgorithm = 2;
  Put("a.txt", "x");
  auto certs = Recipients({"user1", "user2"});
  ASSERT_EQ(Encrypt({"a.txt"}, 1, certs), 0u);
  EXPECT_TRUE(Contains(Operations(), "| Шифрование в потоковом режиме файла '" + (in_ / "a.txt").string() +
                                         "' (размер: 1) в '"));
  EXPECT_TRUE(Contains(Operations(), "(количество получателей - 3, сертификатов - 2) (Алгоритм шифрования: ГОСТ Р "
                                     "34.12-2015 Магма с имитовставкой)\r\n"));
  fs::rename(out_ / "a.txt.p7e", in_ / "a.txt.p7e");
  ASSERT_EQ(Decrypt({"a.txt.p7e"}, 1), 0u);
  EXPECT_TRUE(Contains(Operations(), "Успех | Правило 1 ('Проба'). Профиль справочника : 'Тест' | Расшифрование в "
                                     "потоковом режиме файла '" +
                                         (in_ / "a.txt.p7e").string() + "' (размер: "));
  EXPECT_TRUE(Contains(Operations(), "' (размер: 1) (Алгоритм шифрования: ГОСТ Р 34.12-2015 Магма с "
                                     "имитовставкой)\r\n"));
}

// An empty input under ZIP makes it through encryption and back as a zero-length file. Under gzip
// the file goes to the error folder with no output, and the record carries the 0x4001F code and
// size 0.
TEST_F(EncryptDecryptTest, EmptyInputIsArchivedByZipButRefusedByGzip) {
  Rule().zipFile = 1;
  Put("empty.txt", "");
  auto certs = Recipients({"user1"});
  ASSERT_EQ(Encrypt({"empty.txt"}, 0, certs), 0u);
  fs::rename(out_ / "empty.txt.p7e", in_ / "empty.txt.p7e");
  ASSERT_EQ(Decrypt({"empty.txt.p7e"}, 0), 0u);
  EXPECT_TRUE(fs::exists(out_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(out_ / "empty.txt"), 0u);

  Rule().zipFile = 2;
  Put("empty2.txt", "");
  ASSERT_EQ(Encrypt({"empty2.txt"}, 0, certs, "gz"), 0u);
  EXPECT_TRUE(fs::exists(err_ / "empty2.txt"));
  EXPECT_FALSE(fs::exists(out_ / "empty2.txt.gz.p7e"));
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x4001F - Файл с исходными данными имеет нулевую длину. Правило 1 "
                                 "('Проба'). Архивирование файла '" +
                                     (in_ / "empty2.txt").string() + "' (размер: 0)\r\n"));
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Output names.

TEST(DecryptedNameTest, RemovesTheEncryptionExtensionOrTheExtraOnesThenTheArchiveExtension) {
  CStringArray b64ThenSig;
  b64ThenSig.Add(L"b64");
  b64ThenSig.Add(L"sig");
  CStringArray sigThenB64;
  sigThenB64.Add(L"sig");
  sigThenB64.Add(L"b64");
  struct Case {
    const wchar_t* name;
    const CStringArray* extExt;
    ArchiveSetting archive;
    const wchar_t* archExt;
    const wchar_t* expected;
  };
  using enum ArchiveSetting;
  const Case cases[] = {
      {L"report.pdf.p7e", nullptr, kNone, L"", L"report.pdf"},
      {L"report.zip.p7e", nullptr, kZip, L"zip", L"report"},
      {L"report.zip.p7e", nullptr, kNone, L"zip", L"report.zip"},  // no unpacking, name kept
      {L"report.zip.p7e", nullptr, kZip, L"", L"report.zip"},
      {L"a.p7e.b64", &b64ThenSig, kNone, L"", L"a.p7e"},       // only the last extension meets EncExt
      {L"a.sig.b64", &b64ThenSig, kNone, L"", L"a"},
      {L"a.sig.b64", &sigThenB64, kNone, L"", L"a.sig"},       // each entry tried once, in order
      {L"A.P7E", nullptr, kNone, L"", L"A.P7E"},               // letter case counts
      {L"noext", nullptr, kZip, L"zip", L"noext"},
      {L".b64", &b64ThenSig, kNone, L"", L".b64"},             // a leading dot is no extension to walk
      {L".p7e", &b64ThenSig, kNone, L"", L""},                 // but EncExt goes: the output folder is taken
      {L"x.b64.b64", &b64ThenSig, kNone, L"", L"x.b64"},
  };
  // Each case passes "p7e" as the encryption extension, plus its own extra-extension list, archive
  // setting and archive extension. The comments on the cases give the rule each one pins down.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(DecryptedName(c.name, L"p7e", c.extExt, c.archive, c.archExt)), Utf8(c.expected))
        << Utf8(c.name);
  }
  // With an empty encryption extension, no extra list and no archive, the name comes back
  // unchanged.
  EXPECT_EQ(Utf8(DecryptedName(L"name", L"", nullptr, ArchiveSetting::kNone, L"")), "name");
}

// First pass: the output name already exists. The other file must stay as it was, the input goes
// to the error folder under its own name, and both an error record and a size-0 operation record
// naming that folder are written.
TEST_F(EncryptDecryptTest, TakenOutputFailsWithoutRenamingAndGetsAConflictFreeNameWithIt) {
  auto certs = Recipients({"user1"});
  Put("a.txt", "first");
  WriteBytes(out_ / "a.txt.p7e", "someone else's");
  ASSERT_EQ(Encrypt({"a.txt"}, 0, certs), 0u);
  EXPECT_EQ(Read(out_ / "a.txt.p7e"), "someone else's");
  EXPECT_EQ(Read(err_ / "a.txt"), "first");
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x50 - "));
  EXPECT_TRUE(Contains(Errors(), ". Правило 1 ('Проба'). Создание файла " + (out_ / "a.txt.p7e").string() + "\r\n"));
  EXPECT_TRUE(Contains(Operations(), "(размер: 0) (количество получателей - 0, сертификатов - 0) (Алгоритм "
                                     "шифрования: ГОСТ Р 28147-89). Файл перемещен в каталог ошибок под именем " +
                                         (err_ / "a.txt").string() + "\r\n"));

  // With renameConfFiles set, the same clash instead yields a new output name, and that file must
  // decrypt to the second content.
  profile_.renameConfFiles = 1;
  Put("a.txt", "second");
  ASSERT_EQ(Encrypt({"a.txt"}, 0, certs), 0u);
  std::vector<std::string> names = Listing(out_);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names[0], "a.txt.p7e");
  // The new name inserts "~" and one to eight hex digits before the first extension, for example
  // a~1f.txt.p7e.
  EXPECT_TRUE(std::regex_match(names[1], std::regex("a~[0-9a-f]{1,8}\\.txt\\.p7e"))) << names[1];
  EXPECT_EQ(OpensslDecrypt(out_ / names[1], "user1"), "second");
  EXPECT_TRUE(Contains(Operations(), "в '" + (out_ / names[1]).string() + "' (размер: "));
}

// ---------------------------------------------------------------------------
// Failures: the input in the error folder, nothing at the output, the
// record with its code, step text and stack.

// An "Enc algorythm" outside the table encrypts with flags 0, GOST 28147-89,
// in either mode, as SGEN does, and the records name no cipher.
TEST_F(EncryptDecryptTest, CipherSettingOutsideTheTableEncryptsWithGost89WithoutALabel) {
  struct Case {
    int encAlgorithm, mode;
  };
  // The round-trip suite covers indices 0 to 4, so 7, 5 and -1 are outside the table; one of them
  // is run in mode 1.
  const Case cases[] = {{7, 0}, {5, 1}, {-1, 0}};
  for (const Case& c : cases) {
    // The file name uses the setting plus one, so -1, 7 and 5 give c0.txt, c8.txt and c6.txt.
    const std::string name = "c" + std::to_string(c.encAlgorithm + 1) + ".txt";
    SCOPED_TRACE(name);
    Rule().encAlgorithm = c.encAlgorithm;
    Put(name, "data");
    ASSERT_EQ(Encrypt({name}, c.mode, Recipients({"user1"})), 0u);
    const fs::path output = out_ / (name + ".p7e");
    ASSERT_TRUE(fs::exists(output)) << Errors();
    MessageInfo info{};
    // The envelope's cipher identifier is read back with the library call, then freed through the
    // same context.
    ASSERT_EQ(ORLAX_CmsStrMsgInfFile(context_, output.string().c_str(), &info, 0), 0u);
    EXPECT_STREQ(info.cipherOid, "1.2.643.2.2.21");
    ORLAX_CmsFreeMsgInf(context_, &info);
    EXPECT_EQ(OpensslDecrypt(output, "user1"), "data");
  }
  EXPECT_EQ(Errors(), "");
  // No record across the three cases may name an encryption algorithm.
  EXPECT_FALSE(Contains(Operations(), "Алгоритм шифрования")) << Operations();
}

TEST_F(EncryptDecryptTest, FailedEncryptionLeavesNoOutputNoArchiveAndRecordsTheStack) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // Block mode is run with ZIP archiving and stream mode without, so the failure is seen both
    // with and without an archive.
    Rule().zipFile = mode == 0 ? 1 : 0;
    const std::string name = mode == 0 ? "block.txt" : "stream.txt";
    Put(name, "data");
    auto certs = Recipients({"user1"});
    // Both encryption entry points are armed to return the same code. The object lives for one
    // loop iteration.
    FailingCall fail("ORLAX_CmsBlkEncryptFile=0xE0700051,ORLAX_CmsStrEncryptFile=0xE0700051");
    ASSERT_EQ(Encrypt({name}, mode, certs), 0u);
    EXPECT_EQ(Read(err_ / name), "data");
  }
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
  // The error text must carry the armed code and the stack section with the test's refusal
  // message.
  const std::string errors = Errors();
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE0700051 - "));
  EXPECT_TRUE(Contains(errors, "Правило 1 ('Проба'). \r\nORLAX стек, ошибка номер 1 \r\nError: Отказ по заданию "
                               "теста\r\n"));
}

// A kill while block-mode encryption writes the message into the library's
// work file beside the output: the work file is no input of a rule on that
// folder, and the next run removes it with the temporary output, takes the
// claim back and encrypts the file whole.
TEST_F(EncryptDecryptTest, AKillDuringBlockEncryptionLeavesNothingThatIsListedOrKept) {
  // Past the size the library builds whole in memory.
  const std::string data = Bytes(2 * 1024 * 1024, 5);
  // 2 MiB is used, beyond the comment's in-memory size, so the library writes a work file.
  Put("big.bin", data);
  auto certs = Recipients({"user1"});
  // The child is killed after 256 KiB have been written, and the status must be SIGKILL.
  ASSERT_EQ(testsupport::RunKilledMidWrite(256 * 1024, [&] { Encrypt({"big.bin"}, 0, certs); }), SIGKILL);
  std::vector<std::string> work;
  for (const std::string& name : Listing(out_)) {
    // A work file ends in ".~" followed by 16 characters, so the check is ".~" at 18 characters
    // from the end. Only one such file may be left, and it must not be empty.
    if (name.size() > 18 && name.compare(name.size() - 18, 2, ".~") == 0) work.push_back(name);
  }
  ASSERT_EQ(work.size(), 1u) << ::testing::PrintToString(Listing(out_));
  EXPECT_GT(fs::file_size(out_ / work[0]), 0u);
  CStringArray listed;
  // A "*" search of the output folder lists nothing, so the work file is not picked up as input.
  ASSERT_EQ(FindFiles(Wide(out_.string()), listed, {L"*"}), 0u);
  EXPECT_EQ(listed.GetSize(), 0);

  // The rerun must consume the input and leave only the finished envelope. It records two codes,
  // and the second names the work file it removed. The envelope then decrypts to the full 2 MiB.
  ASSERT_EQ(Encrypt({"big.bin"}, 0, certs), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"big.bin.p7e"});
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE1718021 - ")) << Errors();
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE1718025 - Временный файл '" + (out_ / work[0]).string() + "'"))
      << Errors();
  fs::rename(out_ / "big.bin.p7e", in_ / "big.bin.p7e");
  ASSERT_EQ(Decrypt({"big.bin.p7e"}, 0), 0u);
  EXPECT_TRUE(Read(out_ / "big.bin") == data);
}

TEST_F(EncryptDecryptTest, EncryptionToNoCertificateFails) {
  Put("a.txt", "data");
  // An empty certificate list sends the input to the error folder with its own code.
  ASSERT_EQ(Encrypt({"a.txt"}, 0, {}), 0u);
  EXPECT_EQ(Read(err_ / "a.txt"), "data");
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE0700050 - "));
}

TEST_F(EncryptDecryptTest, DecryptionFailuresKeepNothingAtTheOutput) {
  // other.txt is encrypted for user2 only, while plain.p7e is plain text under an envelope's name.
  auto forUser2 = Recipients({"user2"});
  Put("other.txt", "not for user1");
  ASSERT_EQ(Encrypt({"other.txt"}, 0, forUser2), 0u);
  fs::rename(out_ / "other.txt.p7e", in_ / "other.txt.p7e");
  Put("plain.p7e", "no CMS at all");
  // The same pair is run with and without ZIP. After each pass both files move back from the error
  // folder, so the second pass sees the same inputs.
  for (int zipFile : {0, 1}) {
    SCOPED_TRACE(zipFile);
    Rule().zipFile = zipFile;
    ASSERT_EQ(Decrypt({"other.txt.p7e", "plain.p7e"}, 0), 0u);
    EXPECT_EQ(Listing(out_), std::vector<std::string>{});
    EXPECT_EQ(Listing(err_), (std::vector<std::string>{"other.txt.p7e", "plain.p7e"}));
    EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
    for (const std::string& name : Listing(err_)) fs::rename(err_ / name, in_ / name);
  }
  const std::string errors = Errors();
  // The key is no recipient: the decryption's code and stack, after the
  // algorithm was read.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE0700052 - "));
  // The key is read before decryption fails, so the record names the algorithm and reports size 0
  // for the missing output.
  EXPECT_TRUE(Contains(Operations(), "(размер: 0) (Алгоритм шифрования: ГОСТ Р 28147-89). Файл перемещен в каталог "
                                     "ошибок под именем " +
                                         (err_ / "other.txt.p7e").string()));
  // Not a message: the information step fails.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE070000F - "));
  EXPECT_TRUE(Contains(errors, ". Правило 1 ('Проба'). Получение информации о зашифрованном файле '" +
                                   (in_ / "plain.p7e").string() + "' (размер: 13)\r\nORLAX стек, ошибка номер 1"));
}

TEST_F(EncryptDecryptTest, DecryptedDataMustBeAOneFileArchiveOfTheRulesForm) {
  auto certs = Recipients({"user1"});
  // Encrypted without archiving: a two-entry ZIP, a plain text.
  const fs::path two = root_.path() / "two.zip";
  // A two-entry ZIP is built with the service's writer; each entry holds one byte.
  ZipHandle* writer = ZipWriterCreate(const_cast<wchar_t*>(Wide(two.string()).GetString()), 0, kZipToFile);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(ZipWriterAddBuffer(writer, L"a", "a", 1), 0u);
  ASSERT_EQ(ZipWriterAddBuffer(writer, L"b", "b", 1), 0u);
  ASSERT_EQ(ZipWriterClose(writer), 0u);
  fs::copy_file(two, in_ / "two.zip");
  Put("text.zip", "not an archive");
  // A gzip stream cut short: decompression writes part of the output first.
  const fs::path whole = root_.path() / "whole.bin";
  const fs::path packed = root_.path() / "whole.gz";
  WriteBytes(whole, Bytes(3 * 1024 * 1024, 4));
  CString errorText;
  ASSERT_EQ(GzipOneFile(whole.c_str(), packed.c_str(), L"whole.bin", errorText), 0u);
  // Dropping the last 100 bytes truncates the gzip stream, and the 3 MiB source lets decompression
  // write output before it fails.
  Put("text.gz", Read(packed).substr(0, fs::file_size(packed) - 100));
  // These three are encrypted with the rule's default archive setting, so each envelope holds the
  // bytes unchanged.
  ASSERT_EQ(Encrypt({"two.zip", "text.zip", "text.gz"}, 0, certs), 0u);
  for (const std::string& name : Listing(out_)) fs::rename(out_ / name, in_ / name);

  // Decryption under ZIP must refuse the two-entry archive and the plain text; under gzip it must
  // refuse the cut stream. All three envelopes end in the error folder with nothing at the output.
  Rule().zipFile = 1;
  ASSERT_EQ(Decrypt({"two.zip.p7e", "text.zip.p7e"}, 0, "zip"), 0u);
  Rule().zipFile = 2;
  ASSERT_EQ(Decrypt({"text.gz.p7e"}, 0, "gz"), 0u);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"text.gz.p7e", "text.zip.p7e", "two.zip.p7e"}));
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
  const std::string errors = Errors();
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718006 - Поддерживаются только архивы, содержащие один файл. "
                               "Правило 1 ('Проба'). Разархивирование файла '" +
                                   (in_ / "two.zip.p7e").string() + "' (размер: "));
  EXPECT_TRUE(Contains(errors, "Ошибка 0x700 - "));
  EXPECT_TRUE(Contains(errors, "Разархивирование файла '" + (in_ / "text.gz.p7e").string()));
}

TEST_F(EncryptDecryptTest, StopEventLeavesTheFilesNotYetTaken) {
  // A manual-reset event created already signalled, so the operation sees the stop before it takes
  // a.txt.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  worker_.stopEvent = stop;
  Put("a.txt", "a");
  DWORD rc = Encrypt({"a.txt"}, 0, Recipients({"user1"}));
  // The event is detached from the worker before the handle is closed.
  worker_.stopEvent = nullptr;
  CloseHandle(stop);
  // Stopping still returns 0: the file stays in the input folder and no record is written.
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Operations(), "");
}

// A journal that cannot be written ends every one of these operations at
// once with the writer's code, whether the file succeeded or failed, and
// the files after it stay untouched.
TEST_F(EncryptDecryptTest, UnwritableJournalEndsEachOperationAtOnce) {
  auto certs = Recipients({"user1"});
  // A regular file is put where the journal folder belongs, so every journal write fails.
  fs::remove_all(journal_);
  WriteBytes(journal_, "a file where the journal folder should be");
  struct Case {
    const char* operation;
    std::function<DWORD(const std::vector<std::string>&)> run;
  } cases[] = {
      {"ENCR", [&](const std::vector<std::string>& n) { return Encrypt(n, 0, certs); }},
      {"DECR", [&](const std::vector<std::string>& n) { return Decrypt(n, 0); }},
      {"SIGN", [&](const std::vector<std::string>& n) { return Sign(n, "SIGN"); }},
      {"CDSG", [&](const std::vector<std::string>& n) { return Sign(n, "CDSG"); }},
      {"DELS", [&](const std::vector<std::string>& n) { return Remove(n); }},
  };
  // Each operation gets fresh first.txt and second.txt. It must return nonzero and leave
  // second.txt as written, and the folders are then recreated empty for the next operation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Put("first.txt", "1");
    Put("second.txt", "2");
    EXPECT_NE(c.run({"first.txt", "second.txt"}), 0u);
    EXPECT_EQ(Read(in_ / "second.txt"), "2");
    fs::remove_all(in_);
    fs::remove_all(out_);
    fs::remove_all(err_);
    fs::create_directories(in_);
    fs::create_directories(out_);
    fs::create_directories(err_);
  }
}

}  // namespace
}  // namespace cryptoops
