// The encryption, decryption, signing and removal rules in the running
// service: a profile in the private registry, a chain of rules whose outputs
// feed the next ones, files dropped in, the results read once they appear.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/service_runner.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::RunMirelservice;
using testsupport::WaitUntil;

// A fixture in which each test gets its own temporary root, one profile named "Crypto" built by
// ProfileWriter, and the shared test PKI; rule folders are made under the root by name, and every
// rule shares the one error folder "err", which the tests expect to stay empty unless a file is
// refused.
class CryptoRulesInTheService : public ::testing::Test {
 protected:
  // Stop and delete run whatever the test did and their results are ignored, so a test that failed
  // before, or after, starting the service still leaves no installed profile behind.
  void TearDown() override {
    RunMirelservice({"stop", profile_.profile()});
    RunMirelservice({"delete", profile_.profile()});
  }

  // The directory profiles of the service's own: copies, since the service
  // may write to LOCAL.
  void CopyDirectoryProfiles() {
    // Each entry of the PKI's LOCAL folder is copied flat by its file name, so the service may
    // write to the copies without touching the shared PKI.
    local_ = root_.Dir("local");
    for (const auto& entry : fs::directory_iterator(pki_.local))
      fs::copy_file(entry.path(), local_ / entry.path().filename());
    // Each user gets a folder "pse-<user>" holding key.pem and cert.pem; Rule looks for these
    // folders, so this must run before any rule is written.
    for (const char* who : {"user1", "user2"}) {
      fs::path pse = root_.Dir(std::string("pse-") + who);
      fs::copy_file(pki_.Key(who), pse / "key.pem");
      fs::copy_file(pki_.Cert(who), pse / "cert.pem");
    }
  }

  // A rule of the directory profile "Demo" (user1) or "Second" (user2).
  testsupport::RuleWriter Rule(int n, const std::string& operation, const std::string& in, const std::string& out,
                               const std::string& mask = "*.*", const std::string& directoryProfile = "Demo") {
    // Any directory profile other than "Demo" takes user2's folder: "Second" gives pse-user2.
    const fs::path pse = root_.path() / (directoryProfile == "Demo" ? "pse-user1" : "pse-user2");
    // The description is the operation's name, which the journals then show as the rule's name,
    // e.g. "Правило 1 ('ENCR')".
    return profile_
        .Rule("Rule " + std::to_string(n), operation, root_.Dir(in), root_.Dir(out), root_.Dir("err"), mask,
              directoryProfile, pse, local_)
        .Description(operation);
  }

  // Both helpers take paths relative to the test's root, such as "decrypted/payment.bin".
  bool Exists(const std::string& relative) const { return fs::exists(root_.path() / relative); }
  std::string Read(const std::string& relative) const { return ReadFileBytes(root_.path() / relative); }

  // A reference to PKI material shared by all tests; CopyDirectoryProfiles copies from it rather
  // than pointing the service at it.
  const testsupport::TestPki& pki_ = testsupport::TestPki::Shared();
  testsupport::TempRoot root_;
  testsupport::ProfileWriter profile_{"Crypto"};
  fs::path local_;
};

TEST_F(CryptoRulesInTheService, FilesTravelThroughEncryptionSigningAndBack) {
  CopyDirectoryProfiles();
  const fs::path logs = root_.Dir("logs");
  profile_.Usual(logs, {"Demo", "Second"});

  // Rule 1 encrypts for user1, the same user as "Demo", so Rule 2 can decrypt with user1's key;
  // its "*.p7e" mask takes only Rule 1's outputs from the folder they share.
  Rule(1, "ENCR", "encr-in", "encrypted").Recipients({pki_.Dn("user1")}).EncryptionAlgorithm(4).Archive(1);
  Rule(2, "LDEC", "encrypted", "decrypted", "*.p7e").Archive(1);
  // SIGN writes contract.txt.p7s into "signed", where DELS's "*.p7s" mask picks it up and removes
  // the signature, leaving unsigned/contract.txt.
  Rule(3, "SIGN", "sign-in", "signed");
  Rule(4, "DELS", "signed", "unsigned", "*.p7s");
  // The second signer adds to the first one's detached signature.
  Rule(5, "CDSG", "cdsg-in", "dsig-in", "*.*", "Second");
  Rule(6, "DSIG", "dsig-in", "dsig-out");

  // A fixed seed makes the 409600-byte payment the same in every run; each generator value is cut
  // down to one char.
  std::mt19937 generator(5);
  std::string payment(400 * 1024, '\0');
  for (char& c : payment) c = static_cast<char>(generator());
  // Each ofstream is a temporary, so it is flushed and closed at the end of its statement, before
  // the service is started.
  std::ofstream(root_.Dir("encr-in") / "payment.bin", std::ios::binary) << payment;
  std::ofstream(root_.Dir("sign-in") / "contract.txt", std::ios::binary) << "Договор";
  std::ofstream(root_.Dir("cdsg-in") / "memo.txt", std::ios::binary) << "Служебная записка";

  ASSERT_EQ(RunMirelservice({"install", "Crypto"}).exitCode, 0);
  auto started = RunMirelservice({"start", "Crypto"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  // The wait ends only when the last file of each chain exists; both dsig-out files are needed,
  // the detached signature and the content beside it.
  const bool done = WaitUntil(
      [&] {
        return Exists("decrypted/payment.bin") && Exists("unsigned/contract.txt") &&
               Exists("dsig-out/memo.txt.p7d") && Exists("dsig-out/memo.txt");
      });
  // The service is stopped before the result of the wait is checked, so a timeout still stops it
  // and the journals read next are complete.
  EXPECT_EQ(RunMirelservice({"stop", "Crypto"}).exitCode, 0);
  const std::string journals = testsupport::ReadJournals(logs);
  ASSERT_TRUE(done) << journals;

  EXPECT_EQ(Read("decrypted/payment.bin"), payment);
  EXPECT_EQ(Read("unsigned/contract.txt"), "Договор");
  EXPECT_EQ(Read("dsig-out/memo.txt"), "Служебная записка");
  std::string log;
  // openssl checks the detached signature of the final memo.txt.p7d against memo.txt and the test
  // CA; "-purpose any" skips the certificate purpose check.
  EXPECT_EQ(testsupport::RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                     (root_.path() / "dsig-out/memo.txt.p7d").string(), "-content",
                                     (root_.path() / "dsig-out/memo.txt").string(), "-CAfile",
                                     pki_.Cert("ca").string(), "-purpose", "any", "-out", "/dev/null"},
                                    &log),
            0)
      << log;
  EXPECT_TRUE(fs::is_empty(root_.path() / "err"));
  EXPECT_EQ(journals.find("| Ошибка |"), std::string::npos) << journals;
  // The rule number and the 'ENCR' description come from Rule; the text after the bar names the
  // operation the service logged.
  EXPECT_NE(journals.find("Правило 1 ('ENCR'). Профиль справочника : 'Demo' | Архивация и зашифрование файла"),
            std::string::npos)
      << journals;
  EXPECT_NE(journals.find("(Алгоритм шифрования: ГОСТ Р 34.12-2015 Кузнечик с имитовставкой)"), std::string::npos);
  EXPECT_NE(journals.find("Правило 6 ('DSIG'). Профиль справочника : 'Demo' | Добавление отсоединённой ЭП"),
            std::string::npos);
}

// SGEN rules of both modes in the running service: a stamped ZIP in stream
// mode, GZIP in block mode; openssl opens what they write and verifies the
// signature inside. (openssl meshes the ACPKM ciphers' keys its own way past
// their first kilobytes: the outputs stay small or use GOST 28147-89.)
TEST_F(CryptoRulesInTheService, SignAndEncryptRulesWriteWhatOpensslOpens) {
  CopyDirectoryProfiles();
  testsupport::LocalHttpServer tsa;
  tsa.EnableTimeStamping(pki_, "/tsa/");
  const fs::path logs = root_.Dir("logs");
  // The zip and gzip extensions give the ".zip" and ".gz" parts of the output names; one TSA URL
  // serves the time stamps.
  profile_.ZipExtension("zip").GzipExtension("gz").Usual(logs, {"Demo"}).TimeStamps({tsa.Url("/tsa")}, {"1"});
  Rule(1, "SGEN", "sgen-stream", "sgen-out")
      .Recipients({pki_.Dn("user2")})
      .EncryptionAlgorithm(3)
      .StreamMode()
      .Archive(1);
  Rule(2, "SGEN", "sgen-block", "sgen-out").Recipients({pki_.Dn("user2")}).EncryptionAlgorithm(0).Archive(2);
  std::ofstream(root_.Dir("sgen-stream") / "report.txt", std::ios::binary) << "Отчёт за квартал";
  std::ofstream(root_.Dir("sgen-block") / "letter.txt", std::ios::binary) << "Письмо";

  ASSERT_EQ(RunMirelservice({"install", "Crypto"}).exitCode, 0);
  auto started = RunMirelservice({"start", "Crypto"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  // The output names show the order of the layers: signed (.p7s), then archived, then encrypted
  // (.p7e).
  const bool done = WaitUntil(
      [&] { return Exists("sgen-out/report.txt.p7s.zip.p7e") && Exists("sgen-out/letter.txt.p7s.gz.p7e"); });
  EXPECT_EQ(RunMirelservice({"stop", "Crypto"}).exitCode, 0);
  const std::string journals = testsupport::ReadJournals(logs);
  ASSERT_TRUE(done) << journals;
  EXPECT_EQ(journals.find("| Ошибка |"), std::string::npos) << journals;
  // The inputs are gone from both input folders once their outputs are written.
  EXPECT_TRUE(fs::is_empty(root_.path() / "sgen-stream"));
  EXPECT_TRUE(fs::is_empty(root_.path() / "sgen-block"));

  struct Output {
    const char* file;
    const char* unpack;  // the command that checks and opens the archive
    const char* content;
  };
  for (const Output& o : {Output{"report.txt.p7s.zip.p7e", "unzip", "Отчёт за квартал"},
                          Output{"letter.txt.p7s.gz.p7e", "gzip", "Письмо"}}) {
    SCOPED_TRACE(o.file);
    // The same scratch paths serve both outputs; openssl's "-out" rewrites them on each round.
    const fs::path archive = root_.path() / "opened", message = root_.path() / "message.p7s";
    std::string log;
    // Both rules encrypt for user2, so only user2's certificate and key open the envelope.
    ASSERT_EQ(testsupport::RunOpenssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                       (root_.path() / "sgen-out" / o.file).string(), "-recip",
                                       pki_.Cert("user2").string(), "-inkey", pki_.Key("user2").string(), "-out",
                                       archive.string()},
                                      &log),
              0)
        << log;
    // The same flag picks the tool both for the integrity test ("-tq" or "-t") and for extraction
    // to standard output ("-p" or "-dc").
    const bool zip = std::string(o.unpack) == "unzip";
    EXPECT_EQ(testsupport::RunProgram(zip ? "/usr/bin/unzip" : "/usr/bin/gzip", {zip ? "-tq" : "-t", archive.string()})
                  .exitCode,
              0);
    // The tool's standard output is the signed message, written as the file that openssl then
    // verifies.
    std::ofstream(message, std::ios::binary)
        << testsupport::RunProgram(zip ? "/usr/bin/unzip" : "/usr/bin/gzip", {zip ? "-p" : "-dc", archive.string()})
               .output;
    const fs::path content = root_.path() / "content";
    ASSERT_EQ(testsupport::RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", message.string(),
                                       "-CAfile", pki_.Cert("ca").string(), "-purpose", "any", "-out",
                                       content.string()},
                                      &log),
              0)
        << log;
    EXPECT_EQ(ReadFileBytes(content), o.content);
  }
}

// One file's road: SGEN rules (block and stamped, stream and zipped) write
// for user2, DCCX rules of user2's directory profile take their outputs from
// the same folder and give the contents back with their reports, the signer
// list met; the signer list of a third rule names nobody who signed, so its
// file goes to the error folder and nothing of it reaches its output.
TEST_F(CryptoRulesInTheService, DecryptAndVerifyRulesGiveBackWhatSignAndEncryptRulesWrote) {
  CopyDirectoryProfiles();
  testsupport::LocalHttpServer tsa;
  tsa.EnableTimeStamping(pki_, "/tsa/");
  const fs::path logs = root_.Dir("logs");
  profile_.ZipExtension("zip")
      .Usual(logs, {"Demo", "Second"})
      .TimeStamps({tsa.Url("/tsa"), tsa.Url("/tsa")}, {"1", "0"}, {"0", "1"})
      .Dword("Verify x file", 1);
  // Rule 1 writes letter.txt.p7s.p7e and Rule 2 writes report.txt.p7s.zip.p7e into the same
  // "sealed" folder; the masks of Rules 3 and 4 split that folder between the two DCCX rules.
  Rule(1, "SGEN", "sgen-block", "sealed").Recipients({pki_.Dn("user2")});
  Rule(2, "SGEN", "sgen-stream", "sealed").Recipients({pki_.Dn("user2")}).StreamMode().Archive(1);
  Rule(3, "DCCX", "sealed", "opened", "*.txt.p7s.p7e", "Second").Signers("Отправители", {pki_.Dn("user1")});
  Rule(4, "DCCX", "sealed", "opened", "*.zip.p7e", "Second").Archive(1).Signers("Отправители", {pki_.Dn("user1")});
  Rule(5, "SGEN", "sgen-other", "sealed-other").Recipients({pki_.Dn("user2")});
  // Rule 5 signs as "Demo", that is user1, while the list "Директор" names only user2, so
  // memo.txt.p7s.p7e is refused and moved to "err".
  Rule(6, "DCCX", "sealed-other", "opened-other", "*.*", "Second").Signers("Директор", {pki_.Dn("user2")});
  std::ofstream(root_.Dir("sgen-block") / "letter.txt", std::ios::binary) << "Письмо";
  std::string report(300 * 1024, '\0');
  std::mt19937 generator(7);
  for (char& c : report) c = static_cast<char>(generator());
  std::ofstream(root_.Dir("sgen-stream") / "report.txt", std::ios::binary) << report;
  std::ofstream(root_.Dir("sgen-other") / "memo.txt", std::ios::binary) << "Записка";

  ASSERT_EQ(RunMirelservice({"install", "Crypto"}).exitCode, 0);
  auto started = RunMirelservice({"start", "Crypto"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const bool done = WaitUntil(
      [&] {
        return Exists("opened/letter.txt") && Exists("opened/report.txt") && Exists("err/memo.txt.p7s.p7e");
      });
  EXPECT_EQ(RunMirelservice({"stop", "Crypto"}).exitCode, 0);
  const std::string journals = testsupport::ReadJournals(logs);
  ASSERT_TRUE(done) << journals;

  EXPECT_EQ(Read("opened/letter.txt"), "Письмо");
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print 300 KiB of data.
  EXPECT_TRUE(Read("opened/report.txt") == report);
  // Both DCCX rules took their inputs, so nothing is left in the shared input folder.
  EXPECT_TRUE(fs::is_empty(root_.path() / "sealed"));
  EXPECT_TRUE(fs::is_empty(root_.path() / "opened-other"));
  std::vector<std::string> opened;
  for (const auto& entry : fs::directory_iterator(root_.path() / "opened"))
    opened.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before they are compared.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"letter.txt", "letter.txt.p7s.p7e.vrf", "report.txt",
                                              "report.txt.p7s.zip.p7e.vrf"}));
  // The stamp the first rule put on shows in the report of the second.
  const std::string letterReport = Read("opened/letter.txt.p7s.p7e.vrf");
  // rfind at position 0 checks that the report starts with this text: one signature, numbered 1,
  // owned by user1.
  EXPECT_EQ(letterReport.rfind("Количество ЭП: 1\r\nЭП №: 1\r\nВладелец: " + pki_.Dn("user1") + "\r\n", 0), 0u)
      << letterReport;
  EXPECT_NE(letterReport.find("Время простановки штампа времени: "), std::string::npos) << letterReport;
  EXPECT_NE(journals.find("Правило 4 ('DCCX'). Профиль справочника : 'Second' | Расшифрование, распаковка и проверка "
                          "ЭП файла"),
            std::string::npos)
      << journals;
  // The refusal names the list that found no signer, which is why memo.txt.p7s.p7e lies in "err"
  // and not in "opened-other".
  EXPECT_NE(journals.find("В ЭП не найдены подписанты из списков подписантов: 'Директор'"), std::string::npos)
      << journals;
}

}  // namespace
