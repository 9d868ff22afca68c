// SIGN, CDSG and DSIG through the operation: signatures openssl accepts,
// time stamps from a local authority, what an input already holds, pairs,
// conflicts and failures.

#include <regex>

#include "tests/service/operations/crypto_operation_fixture.h"
#include "tests/support/http_server.h"

namespace cryptoops {
namespace {

using namespace testsupport;

// Fixture over CryptoOperationTest; each test stages inputs in in_, runs Sign with an operation
// name, then reads out_, err_, the error log and the operations journal to see what became of
// every file.
class SignFilesTest : public CryptoOperationTest {
 protected:
  // Time stamps from the local authority, under the stored address `stored`
  // (trailing separators are the operation's to drop).
  void UseTimeStamps(testsupport::LocalHttpServer& server, const std::string& stored) {
    // The server issues stamps with the test PKI's authority at "/tsa/"; both profile fields must
    // be set, the address and the switch that makes the operation ask for a stamp on each new
    // signature.
    server.EnableTimeStamping(pki_, "/tsa/");
    profile_.serverTsp = {Wide(stored)};
    profile_.autoUseTsp = {1};
  }

  // Builds the tail that a failed file's journal record ends with, naming the file as it now lies
  // in the error folder.
  std::string Moved(const fs::path& errorName) const {
    return ". Файл перемещен в каталог ошибок под именем " + errorName.string();
  }
};

TEST_F(SignFilesTest, AttachedSignatureInBothModesCarriesTheContentAndVerifies) {
  // 310 KiB of one repeated byte, so the stream form is shown to round-trip a large content
  // through openssl byte for byte.
  const std::string large = Bytes(310 * 1024, 5);
  Put("a.txt", "Договор");
  Put("big.bin", large);
  // The first file is signed under the rule's default, which the flag checks below show is block
  // mode; Sign must return 0 whatever the fate of each file.
  ASSERT_EQ(Sign({"a.txt"}, "SIGN"), 0u);
  Rule().stream = 1;
  ASSERT_EQ(Sign({"big.bin"}, "SIGN"), 0u);
  // Both inputs leave in_, and nothing reaches the error log.
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Errors(), "");

  // Block output has the ORLAX_MSG_STREAM bit clear, stream output has it set.
  EXPECT_EQ(Info(out_ / "a.txt.p7s").flags & ORLAX_MSG_STREAM, 0u);
  EXPECT_EQ(Info(out_ / "big.bin.p7s").flags & ORLAX_MSG_STREAM, ORLAX_MSG_STREAM);
  EXPECT_EQ(Info(out_ / "big.bin.p7s").signatureCount, 1u);
  EXPECT_EQ(OpensslVerify(out_ / "a.txt.p7s"), "Договор");
  EXPECT_EQ(OpensslVerify(out_ / "big.bin.p7s"), large);

  // The record is matched in full: size 14 is the UTF-8 length of the seven Cyrillic letters of
  // the content, two bytes each, while the output size is read from disk because a signature's
  // length is not fixed.
  EXPECT_EQ(RecordWith("a.txt"),
            std::string(kTime) + " | Профиль: P | Успех | Правило 1 ('Проба'). Профиль справочника : 'Тест' | "
                                 "Создание ЭП файла '" +
                (in_ / "a.txt").string() + "' (размер: 14) в файл '" + (out_ / "a.txt.p7s").string() +
                "' (размер: " + std::to_string(fs::file_size(out_ / "a.txt.p7s")) + ") (Тип операции: Блочная)");
  // For the stream file only the mode word at the end of the record is checked.
  EXPECT_TRUE(Contains(RecordWith("big.bin"), ") (Тип операции: Потоковая)"));
}

TEST_F(SignFilesTest, SignerCertificateIsLeftOutWhenTheDirectoryProfileSaysSo) {
  // With notAddCert set the signer's certificate is left out of the message.
  profile_.notAddCert = {1};
  Put("a.txt", "x");
  ASSERT_EQ(Sign({"a.txt"}, "SIGN"), 0u);
  std::string log;
  // Without the certificate openssl cannot find the signer, so verification must exit nonzero.
  EXPECT_NE(testsupport::RunOpenssl({"cms", "-verify", "-inform", "DER", "-in", (out_ / "a.txt.p7s").string(),
                                     "-CAfile", pki_.Cert("ca").string(), "-out", "/dev/null"},
                                    &log),
            0);
  // Supplying user1's certificate by -certfile lets the same message verify; -purpose any keeps
  // openssl from rejecting it over the certificate's purpose.
  EXPECT_EQ(testsupport::RunOpenssl({"cms", "-verify", "-inform", "DER", "-in", (out_ / "a.txt.p7s").string(),
                                     "-CAfile", pki_.Cert("ca").string(), "-certfile", pki_.Cert("user1").string(),
                                     "-purpose", "any", "-out", "/dev/null"},
                                    &log),
            0)
      << log;
}

TEST_F(SignFilesTest, NewSignatureIsTimeStampedByTheLocalAuthorityInEitherMode) {
  testsupport::LocalHttpServer server;
  // The stored address ends in "/\/"; the count of 2 below requires both requests, block and
  // stream, to land on the one path the server serves.
  UseTimeStamps(server, server.Url("/tsa") + "/\\/");
  Put("a.txt", "block");
  Put("b.txt", "stream");
  ASSERT_EQ(Sign({"a.txt"}, "SIGN"), 0u);
  Rule().stream = 1;
  ASSERT_EQ(Sign({"b.txt"}, "SIGN"), 0u);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(server.Count("/tsa/"), 2);
  // The second argument selects the signature by index and the third follows the message's mode; 0
  // means that signature carries a stamp that checks.
  EXPECT_EQ(StampCheck(out_ / "a.txt.p7s", 0, false), 0u);
  EXPECT_EQ(StampCheck(out_ / "b.txt.p7s", 0, true), 0u);
  EXPECT_EQ(OpensslVerify(out_ / "a.txt.p7s"), "block");
  // Stamping works through scratch files, and none may remain.
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
}

TEST_F(SignFilesTest, RefusedTimeStampRemovesTheSignatureAndFailsTheFile) {
  testsupport::LocalHttpServer server;
  UseTimeStamps(server, server.Url("/tsa"));
  // In kFail mode the authority refuses, so a signature already made must be taken back rather
  // than published without its stamp.
  server.SetMode(testsupport::LocalHttpServer::Mode::kFail);
  Put("a.txt", "data");
  ASSERT_EQ(Sign({"a.txt"}, "SIGN"), 0u);
  // No output at all: the unstamped signature is deleted and the input is moved whole to err_.
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Read(err_ / "a.txt"), "data");
  EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
  const std::string errors = Errors();
  // The error quotes the input with its 4 bytes and the output with size 0, followed by the
  // library's stack.
  EXPECT_TRUE(Contains(errors, "Правило 1 ('Проба'). Установка штампа времени с сервера " + server.Url("/tsa") +
                                   " на последнюю ЭП файла " + (in_ / "a.txt").string() +
                                   " (размер: 4) с записью в файл " + (out_ / "a.txt.p7s").string() +
                                   " (размер: 0)\r\nORLAX стек, ошибка номер 1"));
  EXPECT_TRUE(Contains(RecordWith("a.txt"), Moved(err_ / "a.txt")));
}

// A stamp from an authority whose certificate chains to no root of LOCAL
// fails the file as a refused stamp does, in every signing operation and
// either mode: no output, the input in the error folder, the library's code
// with its stack, and no success record.
TEST_F(SignFilesTest, StampOfAnUntrustedAuthorityFailsTheFile) {
  // A second PKI under "other"; its authority chains to none of the roots the main setup trusts.
  testsupport::TestPki other = testsupport::TestPki::Make(root_.path() / "other", "");
  testsupport::LocalHttpServer server;
  server.EnableTimeStamping(other, "/tsa/");
  profile_.serverTsp = {Wide(server.Url("/tsa"))};
  profile_.autoUseTsp = {1};
  // Three operations in two modes make six runs, each asking the server once, which gives the
  // count of 6 at the end.
  for (const char* operation : {"SIGN", "CDSG", "DSIG"}) {
    for (int stream : {0, 1}) {
      SCOPED_TRACE(std::string(operation) + (stream ? " stream" : " block"));
      // Every folder is emptied and recreated so each run's listings and logs start blank.
      for (const fs::path& folder : {in_, out_, err_, journal_}) fs::remove_all(folder), fs::create_directories(folder);
      Rule().stream = stream;
      Put("a.txt", "данные");
      std::vector<std::string> inputs{"a.txt"};
      // SIGN writes a .p7s beside the name, CDSG and DSIG a .p7d.
      const std::string output = std::string(operation) == "SIGN" ? "a.txt.p7s" : "a.txt.p7d";
      // DSIG needs an existing detached signature, made by user2 in the run's mode; it fails with
      // its data, so it joins the expected error-folder listing.
      if (std::string(operation) == "DSIG") {
        SignWith("user2", in_ / "a.txt", in_ / "a.txt.p7d", true, stream == 1);
        inputs.push_back("a.txt.p7d");
      }
      // Only a.txt is listed; for DSIG the .p7d is taken along as its partner.
      ASSERT_EQ(Sign({"a.txt"}, operation), 0u);
      EXPECT_EQ(Listing(out_), std::vector<std::string>{});
      EXPECT_EQ(Listing(in_), std::vector<std::string>{});
      // Listing gives names in sorted order, so the expectation is sorted too.
      std::sort(inputs.begin(), inputs.end());
      EXPECT_EQ(Listing(err_), inputs);
      EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
      const std::string errors = Errors();
      // The library's code for an invalid stamp must be in the log, not just a generic failure.
      EXPECT_TRUE(Contains(errors, ErrorCode(ORLAX_E_TSP_INVALID))) << errors;
      EXPECT_TRUE(Contains(errors, "Правило 1 ('Проба'). Установка штампа времени с сервера " + server.Url("/tsa") +
                                       " на последнюю ЭП файла "))
          << errors;
      EXPECT_TRUE(Contains(errors, "\r\nORLAX стек, ошибка номер 1")) << errors;
      // No run may leave a success line in the journal.
      EXPECT_FALSE(Contains(Operations(), "| Успех |")) << Operations();
    }
  }
  EXPECT_EQ(server.Count("/tsa/"), 6);
}

TEST_F(SignFilesTest, SignedInputGetsOneMoreSignatureAndOnlyTheNewOneIsStamped) {
  testsupport::LocalHttpServer server;
  UseTimeStamps(server, server.Url("/tsa"));
  // The document is written outside in_ so only its signature is an input.
  WriteBytes(root_.path() / "doc.txt", "подписанный документ");
  // user2's attached signature in stream form becomes a.p7s, an input that is already a signed
  // message.
  SignWith("user2", root_.path() / "doc.txt", in_ / "a.p7s", false, true);
  // A .p7s name over plain text, to show the content, not the name, decides whether a signature is
  // added or made.
  Put("b.p7s", "plain text named like a signature");
  ASSERT_EQ(Sign({"a.p7s", "b.p7s"}, "SIGN"), 0u);
  EXPECT_EQ(Errors(), "");

  // The existing stream form is kept, whatever the rule's "Stream".
  MessageInfo info = Info(out_ / "a.p7s");
  EXPECT_EQ(info.signatureCount, 2u);
  EXPECT_EQ(info.flags & ORLAX_MSG_STREAM, ORLAX_MSG_STREAM);
  // Index 1 is the new signature and carries the stamp; index 0, user2's, is left without one.
  EXPECT_EQ(StampCheck(out_ / "a.p7s", 1, true), 0u);
  EXPECT_EQ(StampCheck(out_ / "a.p7s", 0, true), ORLAX_E_NO_TIME_STAMP);
  EXPECT_EQ(OpensslVerify(out_ / "a.p7s"), "подписанный документ");

  // Not a signed message: signed as it is.
  EXPECT_EQ(Info(out_ / "b.p7s").signatureCount, 1u);
  EXPECT_EQ(OpensslVerify(out_ / "b.p7s"), "plain text named like a signature");
  // An extension in another case is not examined at all.
  Put("c.P7S", "x");
  ASSERT_EQ(Sign({"c.P7S"}, "SIGN"), 0u);
  EXPECT_TRUE(fs::exists(out_ / "c.P7S.p7s"));
}

TEST_F(SignFilesTest, SignerWhoSignedBeforeSignsAgain) {
  // The signer's certificate is already in the message; a second signature
  // of the same owner (a later approval) must still be added.
  WriteBytes(root_.path() / "doc.txt", "документ");
  // user1 is the operation's own signer, so both messages already hold its certificate before the
  // operation adds to them.
  SignWith("user1", root_.path() / "doc.txt", in_ / "a.p7s", false);
  Put("b.txt", "данные");
  SignWith("user1", in_ / "b.txt", in_ / "b.txt.p7d", true);
  ASSERT_EQ(Sign({"a.p7s"}, "SIGN"), 0u);
  // DSIG on b.txt pairs it with b.txt.p7d and adds to that detached signature.
  ASSERT_EQ(Sign({"b.txt"}, "DSIG"), 0u);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Info(out_ / "a.p7s").signatureCount, 2u);
  EXPECT_EQ(Info(out_ / "b.txt.p7d").signatureCount, 2u);
}

// A 512-bit key signs with its own digest, new and added, attached and
// detached, block and stream, and what it makes verifies in openssl and in
// the service's own check. A signature the library would refuse (its content
// digested by another algorithm, a planted fault) is never published: the
// file fails and its input is kept.
TEST_F(SignFilesTest, Key512SignsWithItsDigestAndNeverPublishesWhatWouldNotVerify) {
  // The operation signs from here on with the 512-bit key's identity.
  ASSERT_EQ(OpenContext("user512"), 0u);
  WriteBytes(root_.path() / "doc.txt", "подписанный документ");
  // Existing messages by user2 to add to: a.p7s attached in block form, s.p7s attached in stream
  // form, and b.txt.p7d detached.
  SignWith("user2", root_.path() / "doc.txt", in_ / "a.p7s", false);
  SignWith("user2", root_.path() / "doc.txt", in_ / "s.p7s", false, true);
  Put("b.txt", "данные");
  SignWith("user2", in_ / "b.txt", in_ / "b.txt.p7d", true);
  Put("c.txt", "новый документ");
  Put("big.bin", Bytes(200 * 1024, 9));
  // In block mode: two additions and one new signature of c.txt.
  ASSERT_EQ(Sign({"a.p7s", "s.p7s", "c.txt"}, "SIGN"), 0u);
  Rule().stream = 1;
  ASSERT_EQ(Sign({"big.bin"}, "SIGN"), 0u);
  ASSERT_EQ(Sign({"b.txt"}, "DSIG"), 0u);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(OpensslVerify(out_ / "a.p7s"), "подписанный документ");
  EXPECT_EQ(OpensslVerify(out_ / "s.p7s"), "подписанный документ");
  EXPECT_EQ(OpensslVerify(out_ / "c.txt.p7s"), "новый документ");
  EXPECT_EQ(OpensslVerify(out_ / "big.bin.p7s"), Bytes(200 * 1024, 9));
  // A detached signature is verified against the data copy written beside it in out_.
  OpensslVerify(out_ / "b.txt.p7d", out_ / "b.txt");
  EXPECT_EQ(Info(out_ / "a.p7s").signatureCount, 2u);
  EXPECT_EQ(Info(out_ / "b.txt.p7d").signatureCount, 2u);

  Rule().stream = 0;
  // d.p7s is made after block mode is restored, for the planted fault below.
  SignWith("user2", root_.path() / "doc.txt", in_ / "d.p7s", false);
  const std::string before = Read(in_ / "d.p7s");
  {
    // The fault lives only in this scope, so the checks after it run against the normal library.
    FailingCall planted("qelm_ContentDigest256=1");
    ASSERT_EQ(Sign({"d.p7s"}, "SIGN"), 0u);
  }
  // A signature that would not verify is never published; the input reaches err_ byte for byte as
  // it was.
  EXPECT_FALSE(fs::exists(out_ / "d.p7s"));
  EXPECT_EQ(Read(err_ / "d.p7s"), before);
  EXPECT_FALSE(Contains(RecordWith("d.p7s"), "Успех")) << RecordWith("d.p7s");
  EXPECT_TRUE(Contains(Errors(), ErrorCode(ORLAX_E_SIGNATURE_INVALID))) << Errors();
}

TEST_F(SignFilesTest, InputsThatCannotTakeAnAttachedSignatureGoToTheErrorFolder) {
  WriteBytes(root_.path() / "doc.txt", "документ");
  // An enveloped message under a .p7s name, which cannot take an attached signature.
  EnvelopeOf(root_.path() / "doc.txt", in_ / "enveloped.p7s");
  SignWith("user2", root_.path() / "doc.txt", in_ / "detached.p7s", true);
  // Signed by the revoked certificate, so the existing signature fails its check before any
  // addition.
  SignWith("revoked", root_.path() / "doc.txt", in_ / "revoked.p7s", false);
  ASSERT_EQ(Sign({"enveloped.p7s", "detached.p7s", "revoked.p7s"}, "SIGN"), 0u);
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"detached.p7s", "enveloped.p7s", "revoked.p7s"}));

  const std::string errors = Errors();
  const std::string enveloped = (in_ / "enveloped.p7s").string();
  const std::string detached = (in_ / "detached.p7s").string();
  // Sizes are read in err_, where the inputs lie unchanged after failing.
  const std::string detachedSize = std::to_string(fs::file_size(err_ / "detached.p7s"));
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718002 - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение информации об ЭП файла '" +
                                   enveloped + "' (размер: " + std::to_string(fs::file_size(err_ / "enveloped.p7s")) +
                                   "). Файл зашифрован\r\n"));
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718002 - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение данных о ЭП файла " +
                                   detached + " (размер: " + detachedSize + "). Файл " + detached +
                                   " (размер: " + detachedSize +
                                   ") содержит отсоединённую подпись вместо присоединённой\r\n"));
  // The revoked signer's signature does not verify: the claimed name is shown.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE0700042 - "));
  // The check names the input with ".stp" appended, the temporary name it is given before it is
  // verified.
  EXPECT_TRUE(Contains(errors, "Правило 1 ('Проба'). Профиль справочника : 'Тест'. Проверка ЭП файла '" +
                                   (in_ / "revoked.p7s.stp").string() + "' (размер: "));
}

TEST_F(SignFilesTest, FailedSigningLeavesNoOutputAndRecordsTheStack) {
  Put("a.txt", "data");
  {
    // The attached block signing call is made to fail with this code; the log must carry the stack
    // with the test's refusal text and the code itself.
    FailingCall fail("ORLAX_CmsBlkAttSignFile=0xE0700022");
    ASSERT_EQ(Sign({"a.txt"}, "SIGN"), 0u);
  }
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Read(err_ / "a.txt"), "data");
  EXPECT_TRUE(Contains(Errors(), "Правило 1 ('Проба'). \r\nORLAX стек, ошибка номер 1 \r\nError: Отказ по заданию "
                                 "теста\r\n"));
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE0700022 - "));
}

TEST_F(SignFilesTest, TemporaryAndVanishedNamesAreRecordedWithTheClaimText) {
  // A name no live claim explains (a live claim's is passed over without a
  // record), met by a cycle before.
  Put("a.txt.stp", "x");
  // The first cycle leaves the name where it is.
  ASSERT_EQ(Sign({"a.txt.stp"}, "SIGN"), 0u);
  // A new cycle, after which the earlier name is no longer explained by a live claim and gets a
  // record.
  NextCycle();
  // gone.txt is listed but never created, which gives the not-found error.
  ASSERT_EQ(Sign({"a.txt.stp", "gone.txt"}, "SIGN"), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.txt.stp"});
  const std::string a = (in_ / "a.txt.stp").string();
  EXPECT_EQ(RecordWith(a), std::string(kTime) + " | Профиль: P | Ошибка | Правило 1 ('Проба'). Переименование "
                                                "файла '" +
                               a + "' (размер: 1) во временный формат '" + a + ".stp'");
  EXPECT_TRUE(Contains(Errors(), "Ошибка ORLAX 0xE171800B - Файл '" + (in_ / "gone.txt").string() +
                                     "' был выбран для обработки но не был найден. \r\n"));
}

// ---------------------------------------------------------------------------
// Detached signatures.

TEST_F(SignFilesTest, DetachedSignatureGoesOutBesideACopyOfTheData) {
  // 40000 bytes, so the record can quote the input's exact size.
  const std::string data = Bytes(40000, 9);
  Put("a.txt", data);
  Put("b.p7d", "a data file named like a signature");
  ASSERT_EQ(Sign({"a.txt", "b.p7d"}, "CDSG"), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  // CDSG copies the data next to its signature; b.p7d is signed as data despite its name.
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.txt", "a.txt.p7d", "b.p7d", "b.p7d.p7d"}));
  EXPECT_EQ(Read(out_ / "a.txt"), data);
  EXPECT_NE(Info(out_ / "a.txt.p7d").flags & ORLAX_MSG_DETACHED, 0u);
  OpensslVerify(out_ / "a.txt.p7d", out_ / "a.txt");
  OpensslVerify(out_ / "b.p7d.p7d", out_ / "b.p7d");
  EXPECT_TRUE(Contains(RecordWith("a.txt.p7d"), "| Создание отсоединённой ЭП файла '" + (in_ / "a.txt").string() +
                                                    "' (размер: 40000) в файл '" + (out_ / "a.txt.p7d").string()));
}

TEST_F(SignFilesTest, SignatureAndDataCopyShareOneConflictFreeStem) {
  Put("a.txt", "new");
  // A stale copy already in out_ blocks the data copy.
  WriteBytes(out_ / "a.txt", "old copy");
  ASSERT_EQ(Sign({"a.txt"}, "CDSG"), 0u);
  EXPECT_EQ(Read(err_ / "a.txt"), "new");
  // Without renaming, the conflict fails the file: the input goes to err_ and out_ keeps only the
  // old copy.
  EXPECT_TRUE(Contains(Errors(), "Ошибка 0x50 - "));
  EXPECT_TRUE(Contains(Errors(), ". Правило 1 ('Проба'). Создание файла " + (out_ / "a.txt.p7d").string() + "\r\n"));
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.txt"});

  // With renaming allowed, the operation picks a free stem and uses it for both the data copy and
  // the signature.
  profile_.renameConfFiles = 1;
  fs::rename(err_ / "a.txt", in_ / "a.txt");
  ASSERT_EQ(Sign({"a.txt"}, "CDSG"), 0u);
  std::vector<std::string> names = Listing(out_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "a.txt");
  EXPECT_EQ(Read(out_ / "a.txt"), "old copy");
  std::smatch match;
  // In sorted order "a.txt" comes first because '.' sorts before '~', then the renamed copy, then
  // its signature.
  ASSERT_TRUE(std::regex_match(names[1], match, std::regex("(a~[0-9a-f]{1,8})\\.txt"))) << names[1];
  EXPECT_EQ(names[2], match[1].str() + ".txt.p7d");
  EXPECT_EQ(Read(out_ / names[1]), "new");
  OpensslVerify(out_ / names[2], out_ / names[1]);
}

TEST_F(SignFilesTest, AddedSignatureJoinsTheExistingDetachedOneWhenBothNamesAreListed) {
  testsupport::LocalHttpServer server;
  UseTimeStamps(server, server.Url("/tsa"));
  Put("a.txt", "данные");
  // a.txt with its detached signature forms a pair; lonely.txt has no signature and ".p7d" has no
  // data name.
  SignWith("user2", in_ / "a.txt", in_ / "a.txt.p7d", true);
  Put("lonely.txt", "waits for its signature");
  Put(".p7d", "a signature with no name for its data");
  ASSERT_EQ(Sign({"a.txt", "a.txt.p7d", "lonely.txt", ".p7d"}, "DSIG"), 0u);
  // The second name of the pair is no vanished file; the unpaired ones wait.
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{".p7d", "lonely.txt"}));
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"a.txt", "a.txt.p7d"}));
  MessageInfo info = Info(out_ / "a.txt.p7d");
  EXPECT_EQ(info.signatureCount, 2u);
  EXPECT_NE(info.flags & ORLAX_MSG_DETACHED, 0u);
  // The added signature, index 1, carries the stamp, in block form.
  EXPECT_EQ(StampCheck(out_ / "a.txt.p7d", 1, false), 0u);
  OpensslVerify(out_ / "a.txt.p7d", out_ / "a.txt");
  // Size 12 is "данные" in UTF-8, six letters of two bytes each.
  EXPECT_TRUE(Contains(Operations(), "Успех | Правило 1 ('Проба'). Профиль справочника : 'Тест' | Добавление "
                                     "отсоединённой ЭП файла '" +
                                         (in_ / "a.txt").string() + "' (размер: 12) в файл '" +
                                         (out_ / "a.txt.p7d").string() + "' (размер: "));
  // Files left waiting get no journal record.
  EXPECT_EQ(RecordWith("lonely.txt"), "");
}

// A data file whose name ends like a claimed one, listed after the
// signature that took it into its pair, is no temporary name left behind.
TEST_F(SignFilesTest, PartnerTakenWithItsPairIsPassedOverWhateverItsName) {
  Put("d.stp", "данные");
  // The data is named d.stp, the signature d.stp.p7d, and the signature is listed first.
  SignWith("user2", in_ / "d.stp", in_ / "d.stp.p7d", true);
  ASSERT_EQ(Sign({"d.stp.p7d", "d.stp"}, "DSIG"), 0u);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"d.stp", "d.stp.p7d"}));
  // The partner is taken with its pair, so its ".stp" ending does not make it a leftover temporary
  // name.
  EXPECT_EQ(Info(out_ / "d.stp.p7d").signatureCount, 2u);
}

TEST_F(SignFilesTest, PairWhoseSignatureIsNotDetachedGoesToTheErrorFolderWhole) {
  Put("a.txt", "data");
  // An attached signature under a .p7d name; b.txt gets a partner that is no signature at all.
  SignWith("user2", in_ / "a.txt", in_ / "a.txt.p7d", false);
  Put("b.txt", "data");
  Put("b.txt.p7d", "not a signature");
  // Only one name of each pair is listed; each pulls in its partner, and all four end in err_.
  ASSERT_EQ(Sign({"a.txt.p7d", "b.txt"}, "DSIG"), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{});
  EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  EXPECT_EQ(Listing(err_), (std::vector<std::string>{"a.txt", "a.txt.p7d", "b.txt", "b.txt.p7d"}));
  const std::string errors = Errors();
  const std::string signature = (in_ / "a.txt.p7d").string();
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE1718002 - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение данных о ЭП файла " +
                                   signature + " (размер: "));
  EXPECT_TRUE(Contains(errors, "содержит присоединённую подпись вместо отсоединённой\r\n"));
  // The library's code with the operation's own description.
  EXPECT_TRUE(Contains(errors, "Ошибка ORLAX 0xE070000F - Неправильный тип подписи. Правило 1 ('Проба'). "
                               "Получение данных о ЭП файла " +
                                   (in_ / "b.txt.p7d").string()));
  // A failed pair is recorded with the plural wording, one name per moved file.
  EXPECT_TRUE(Contains(Operations(), ". Файлы перемещены в каталог ошибок под именами "));
}

}  // namespace
}  // namespace cryptoops
