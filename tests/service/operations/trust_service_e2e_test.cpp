// What the running service trusts: signatures by certificates that may not
// sign documents (each refused with the code of its reason), recipients that cannot take a file, a signing certificate
// that is revoked or out of its validity, and time stamps dated outside their
// authority's validity, by a revoked authority or under another digest than
// GOST R 34.11-2012 all fail the file, with the library's code in the errors
// journal and nothing published. Every list in force of a signer's authority
// counts: a delta, a list of some reasons, a list by another key of the
// authority, whatever the order of LOCAL's files.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/qelm_api.h"
#include "platform/datetime.h"
#include "tests/service/operations/file_rules_service_fixture.h"
#include "tests/support/der.h"
#include "tests/support/http_server.h"
#include "tests/support/library_context.h"

namespace servicetest {
namespace {

namespace fs = std::filesystem;
using testsupport::LocalHttpServer;
using testsupport::TestPki;

constexpr std::int64_t kMarch2025 = 1740787200;  // 2025-03-01 00:00:00 UTC

std::string Code(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%X", code);
  return text;
}

class TrustInTheService : public FileRulesServiceTest {
 protected:
  TrustInTheService() : FileRulesServiceTest("Trust") {}

  // A document signed by a holder of `pki` with the openssl tool.
  void DropToolSigned(const TestPki& pki, const std::string& who, const std::string& relative) {
    const fs::path data = Path(relative + ".data");
    Write(relative + ".data", "Документ " + who);
    std::string log;
    ASSERT_EQ(testsupport::RunOpenssl({"cms", "-sign", "-nodetach", "-binary", "-md", "md_gost12_256", "-signer",
                                       pki.Cert(who).string(), "-inkey", pki.Key(who).string(), "-in", data.string(),
                                       "-outform", "DER", "-out", Path(relative).string()},
                                      &log),
              0)
        << log;
    fs::remove(data);
  }

  // A directory profile of its own holding `who`'s PSE.
  fs::path Pse(const std::string& who) {
    const fs::path pse = root_.Dir("pse-" + who);
    fs::copy_file(pki_.Key(who), pse / "key.pem");
    fs::copy_file(pki_.Cert(who), pse / "cert.pem");
    return pse;
  }

  // Runs the instance until every listed file has left its input folder, and
  // returns the journals. With a clock file, the instance runs on it from
  // `since`, nudged on 50 ms at a time so that its short stop polls before
  // each rule come to an end.
  std::string RunUntilTaken(const std::vector<std::string>& inputs, const std::string& clock = {},
                            std::int64_t since = 0) {
    if (!clock.empty()) {
      EXPECT_TRUE(platform::WriteClockFile(clock.c_str(), since));
      Start({"QELM_CLOCK_FILE=" + clock, "TZ=UTC"});
    } else {
      Start();
    }
    std::int64_t nudged = 0;  // milliseconds
    const bool taken = testsupport::WaitUntil(
        [&] {
          for (const auto& input : inputs)
            if (Exists(input)) {
              if (!clock.empty()) {
                nudged += 50;
                platform::WriteClockFile(clock.c_str(), since + nudged / 1000,
                                         static_cast<std::uint32_t>(nudged % 1000) * 1000000u);
              }
              return false;
            }
          return true;
        });
    EXPECT_EQ(testsupport::RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
    const std::string journals = testsupport::ReadJournals(logs_);
    EXPECT_TRUE(taken) << journals;
    return journals;
  }
};

// The journals' records (a line that begins with the time and the lines of
// detail below it) that hold `text`.
std::string RecordsHolding(const std::string& journals, const std::string& text) {
  auto startsRecord = [](const std::string& line) {
    return line.size() > 22 && std::isdigit(static_cast<unsigned char>(line[0])) && line.compare(19, 3, " | ") == 0;
  };
  std::string records, record;
  auto finish = [&] {
    if (record.find(text) != std::string::npos) records += record;
    record.clear();
  };
  size_t start = 0;
  while (start < journals.size()) {
    size_t end = journals.find('\n', start);
    if (end == std::string::npos) end = journals.size();
    const std::string line = journals.substr(start, end - start);
    if (startsRecord(line)) finish();
    record += line + "\n";
    start = end + 1;
  }
  finish();
  return records;
}

TEST_F(TrustInTheService, SignaturesByCertificatesNotForDocumentsAreRefusedForTheirReason) {
  Rule(1, "CHCK", "chck-in", "chck-out", "*.p7s");
  const std::vector<std::string> accepted = {"user1", "eku_national"};
  struct Refused {
    std::string who;
    uint32_t code;
  };
  const std::vector<Refused> refused = {{"ca", ORLAX_E_SIGNER_KEY_USAGE},
                                        {"tsa", ORLAX_E_SIGNER_EXT_KEY_USAGE},
                                        {"eku_server", ORLAX_E_SIGNER_EXT_KEY_USAGE},
                                        {"eku_stamp", ORLAX_E_SIGNER_EXT_KEY_USAGE},
                                        {"eku_client", ORLAX_E_SIGNER_EXT_KEY_USAGE}};
  std::vector<std::string> inputs;
  for (const auto& who : accepted) inputs.push_back("chck-in/" + who + ".p7s");
  for (const auto& r : refused) inputs.push_back("chck-in/" + r.who + ".p7s");
  for (const auto& input : inputs) {
    const std::string who = fs::path(input).stem().string();
    DropToolSigned(pki_, who, input);
  }
  const std::string journals = RunUntilTaken(inputs);

  for (const auto& who : accepted) EXPECT_TRUE(Exists("chck-out/" + who + ".p7s")) << who << "\n" << journals;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.who);
    EXPECT_TRUE(Exists("err/" + r.who + ".p7s")) << journals;
    EXPECT_FALSE(Exists("chck-out/" + r.who + ".p7s"));
    // The signer's record carries the code of its reason and says it.
    const std::string record = RecordsHolding(journals, "Владелец: " + pki_.Dn(r.who));
    EXPECT_NE(record.find(Code(r.code) + " - "), std::string::npos) << record;
    EXPECT_NE(record.find("не допускает подпись документов"), std::string::npos) << record;
  }
}

TEST_F(TrustInTheService, NoFileIsEncryptedToACertificateThatCannotTakeIt) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  for (const char* who : {"onhold", "expired", "future"}) fs::copy_file(pki_.Cert(who), local_ / (std::string(who) + ".pem"));
  // Another CA's holders: one under user1's name, one under a name of its own.
  fs::copy_file(lookalike.Cert("user1"), local_ / "lookalike-user1.pem");
  fs::copy_file(lookalike.Cert("encipher"), local_ / "lookalike-encipher.pem");

  const std::vector<std::string> refused = {"revoked", "onhold", "expired", "future", "encipher", "tsa"};
  std::vector<std::string> inputs;
  int n = 1;
  for (const std::string& who : refused) {
    Rule(n++, "ENCR", "encr-" + who, "encrypted").Recipients({pki_.Dn(who)});
    Write("encr-" + who + "/" + who + ".txt", "Секрет для " + who);
    inputs.push_back("encr-" + who + "/" + who + ".txt");
  }
  Rule(n, "ENCR", "encr-user1", "encrypted").Recipients({pki_.Dn("user1")});
  Write("encr-user1/user1.txt", "Секрет");
  inputs.push_back("encr-user1/user1.txt");
  const std::string journals = RunUntilTaken(inputs);

  for (const std::string& who : refused) {
    SCOPED_TRACE(who);
    EXPECT_TRUE(Exists("err/" + who + ".txt")) << journals;
    EXPECT_FALSE(Exists("encrypted/" + who + ".txt.p7e")) << journals;
  }
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_NOT_FOUND)), std::string::npos) << journals;
  for (const char* why : {"сертификат отозван", "недействителен на текущее время", "не предназначен для шифрования",
                          "не проверен по цепочке доверия"}) {
    EXPECT_NE(journals.find(why), std::string::npos) << why << "\n" << journals;
  }

  // user1's file is encrypted to the real certificate alone.
  ASSERT_TRUE(Exists("encrypted/user1.txt.p7e")) << journals;
  LibraryContext context = nullptr;
  ASSERT_EQ(ORLAX_InitMinimal(&context), 0u);
  MessageInfo info{};
  const std::string encrypted = Path("encrypted/user1.txt.p7e").string();
  EXPECT_EQ(ORLAX_CmsBlkMsgInfFile(context, encrypted.c_str(), &info, 0), 0u);
  EXPECT_EQ(info.recipientCount, 1u);
  ORLAX_CmsFreeMsgInf(context, &info);
  ORLAX_Uninitialize(context);
}

TEST_F(TrustInTheService, SigningWithARevokedOrExpiredCertificateFailsTheFile) {
  profile_.Usual(logs_, {"Demo", "Revoked", "Expired", "Server", "Client"});
  const fs::path err = root_.Dir("err");
  profile_.Rule("Rule 1", "SIGN", root_.Dir("sign-revoked"), root_.Dir("signed"), err, "*.*", "Revoked", Pse("revoked"),
                local_);
  profile_.Rule("Rule 2", "SIGN", root_.Dir("sign-expired"), root_.Dir("signed"), err, "*.*", "Expired", Pse("expired"),
                local_);
  profile_.Rule("Rule 3", "SGEN", root_.Dir("sgen-revoked"), root_.Dir("signed"), err, "*.*", "Revoked",
                root_.path() / "pse-revoked", local_)
      .Recipients({pki_.Dn("user1")});
  // A certificate for server authentication alone: what it signed no S/MIME
  // verifier would take.
  profile_.Rule("Rule 4", "SIGN", root_.Dir("sign-server"), root_.Dir("signed"), err, "*.*", "Server",
                Pse("eku_server"), local_);
  // One for client authentication alone, likewise.
  profile_.Rule("Rule 5", "SIGN", root_.Dir("sign-client"), root_.Dir("signed"), err, "*.*", "Client",
                Pse("eku_client"), local_);
  Write("sign-client/e.txt", "Подпись сертификатом клиента");
  Write("sign-server/d.txt", "Подпись сертификатом сервера");
  Write("sign-revoked/a.txt", "Подпись отозванным");
  Write("sign-expired/b.txt", "Подпись просроченным");
  Write("sgen-revoked/c.txt", "Подпись и шифрование");
  const std::string journals =
      RunUntilTaken({"sign-revoked/a.txt", "sign-expired/b.txt", "sgen-revoked/c.txt", "sign-server/d.txt",
                     "sign-client/e.txt"});

  EXPECT_TRUE(fs::is_empty(Path("signed"))) << journals;
  EXPECT_TRUE(Exists("err/a.txt")) << journals;
  EXPECT_TRUE(Exists("err/b.txt")) << journals;
  EXPECT_TRUE(Exists("err/c.txt")) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_EXPIRED)), std::string::npos) << journals;
  EXPECT_TRUE(Exists("err/d.txt")) << journals;
  const std::string server = RecordsHolding(journals, pki_.Dn("eku_server"));
  EXPECT_NE(server.find(Code(ORLAX_E_SIGNER_EXT_KEY_USAGE) + " - "), std::string::npos) << server;
  EXPECT_NE(server.find("(1.3.6.1.5.5.7.3.1) не допускает подпись документов"), std::string::npos) << server;
  EXPECT_TRUE(Exists("err/e.txt")) << journals;
  const std::string client = RecordsHolding(journals, pki_.Dn("eku_client"));
  EXPECT_NE(client.find(Code(ORLAX_E_SIGNER_EXT_KEY_USAGE) + " - "), std::string::npos) << client;
  EXPECT_NE(client.find("(1.3.6.1.5.5.7.3.2) не допускает подпись документов"), std::string::npos) << client;
}

// The service's clock stands at 2025-03-01, inside the validity of an
// authority that stopped on 2025-07-01: its stamps, dated by the real clock,
// lie after its end.
TEST_F(TrustInTheService, StampsDatedAfterTheirAuthoritysEndFailAtSigningAndVerification) {
  LocalHttpServer server;
  server.EnableTimeStamping(pki_, "/tsa");
  server.EnableTimeStamping(pki_, "/short", "", "tsa_short");
  server.EnableTimeStamping(pki_, "/short/", "", "tsa_short");  // as the service asks

  // A signed document whose honest stamp is swapped for the short-lived
  // authority's over the same query.
  const fs::path data = Path("data.txt"), signedFile = Path("signed.p7s"), stamped = Path("stamped.p7s");
  Write("data.txt", "Договор со штампом");
  {
    LibraryContext context = nullptr;
    ASSERT_EQ(testsupport::OpenLibraryContext(pse_.string(), local_.string(), &context), 0u);
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    TspStampParams params{6, 0, 0, 0, 0};
    EXPECT_EQ(ORLAX_CmsBlkAttSignFile(context, &sign, data.c_str(), signedFile.c_str()), 0u);
    EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(context, &params, server.Url("/tsa").c_str(), signedFile.c_str(),
                                          stamped.c_str()),
              0u);
    ORLAX_Uninitialize(context);
  }
  const std::string query = server.Requests().back().body;
  std::string reply;
  ASSERT_EQ(testsupport::PostTimeStampQuery(server.Port(), "/short", query, &reply), 200);
  root_.Dir("chck-in");
  Write("chck-in/late.p7s",
        testsupport::ReplaceTimeStampToken(testsupport::ReadFileBytes(stamped), testsupport::TokenOfReply(reply)));

  profile_.TimeStamps({server.Url("/short")}, {"1"}, {"1"});
  Rule(1, "SIGN", "sign-in", "signed");
  Rule(2, "CHCK", "chck-in", "chck-out", "*.p7s");
  Write("sign-in/doc.txt", "Документ на подпись");
  const std::string journals = RunUntilTaken({"sign-in/doc.txt", "chck-in/late.p7s"}, Path("clock").string(), kMarch2025);

  EXPECT_TRUE(Exists("err/doc.txt")) << journals;
  EXPECT_TRUE(Exists("err/late.p7s")) << journals;
  EXPECT_TRUE(fs::is_empty(Path("signed"))) << journals;
  EXPECT_FALSE(Exists("chck-out/late.p7s")) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_TSP_INVALID)), std::string::npos) << journals;
  // Both files fail for the stamp's time: at signing and at verification.
  size_t said = 0;
  for (size_t at = 0; (at = journals.find("вне срока действия", at)) != std::string::npos; ++at) ++said;
  EXPECT_GE(said, 2u) << journals;
}

// Each directory profile's LOCAL holds the roots and lists of one case, and a
// CHCK rule of its own checks a file of each signer: a list by the new key of
// a re-keyed authority names the old key's holders (no list by the old key),
// a revocation is only in a delta or only in a list of some reasons, and a
// root re-keyed under the same name has both generations' certificates and
// lists in LOCAL under every order of their file names.
TEST_F(TrustInTheService, EveryListInForceOfTheSignersAuthorityCounts) {
  auto list = [&](const std::string& name, const TestPki::CrlContents& contents) {
    const fs::path file = root_.path() / (name + ".crl");
    pki_.MakeCrl(file, contents);
    return file;
  };
  TestPki::CrlContents subNew{4, "20250601000000Z", "20350101000000Z", true};
  subNew.issuer = "subca2";
  subNew.alsoOf = "subca";
  TestPki::CrlContents rootNew{4, "20250601000000Z", "20350101000000Z", true};
  rootNew.issuer = "ca2";
  rootNew.alsoOf = "ca";
  TestPki::CrlContents without{3, "20250101000000Z", "20350101000000Z", true};
  without.leaveOut = {"revoked"};
  TestPki::CrlContents reasons{5, "20250201000000Z", "20350101000000Z", true};
  reasons.scope = "someReasons";
  const fs::path subByNewKey = list("sub-new-key", subNew), rootByNewKey = list("root-new-key", rootNew);
  const fs::path baseWithout = list("base-without", without), someReasons = list("reasons", reasons);
  const fs::path delta = list("delta", {4, "20250201000000Z", "20350101000000Z", true, 3});
  const fs::path ca = pki_.Cert("ca"), ca2 = pki_.Cert("ca2");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, fs::path>> local;  // file name -> what it holds
    std::vector<std::string> passed, refused;
  };
  std::vector<Case> cases = {
      {"SubNewKey",
       {{"ca.pem", ca}, {"ca.crl", pki_.Crl()}, {"subca.pem", pki_.Cert("subca")},
        {"subca2.pem", pki_.Cert("subca2")}, {"sub.crl", subByNewKey}},
       {"subuser", "sub2user"},
       {"subrevoked", "sub2revoked"}},
      {"RootNewKey", {{"ca.pem", ca}, {"ca2.pem", ca2}, {"root.crl", rootByNewKey}}, {"user2", "ca2user"},
       {"revoked", "ca2revoked"}},
      {"Delta", {{"ca.pem", ca}, {"ca.crl", baseWithout}, {"delta.crl", delta}}, {"user2"}, {"revoked"}},
      {"Reasons", {{"ca.pem", ca}, {"ca.crl", baseWithout}, {"reasons.crl", someReasons}}, {"user2"}, {"revoked"}},
  };
  for (int order = 0; order < 4; ++order) {
    const bool certsSwapped = (order & 1) != 0, listsSwapped = (order & 2) != 0;
    cases.push_back({"Order" + std::to_string(order),
                     {{certsSwapped ? "b.pem" : "a.pem", ca},
                      {certsSwapped ? "a.pem" : "b.pem", ca2},
                      {listsSwapped ? "b.crl" : "a.crl", pki_.Crl()},
                      {listsSwapped ? "a.crl" : "b.crl", pki_.CrlOf("ca2")}},
                     {"user2", "ca2user"},
                     {"revoked", "ca2revoked"}});
  }
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  profile_.Usual(logs_, names);
  std::vector<std::string> inputs;
  int n = 0;
  for (const Case& c : cases) {
    const fs::path local = root_.Dir("local-" + c.name);
    for (const auto& [file, from] : c.local) fs::copy_file(from, local / file);
    profile_.Rule("Rule " + std::to_string(++n), "CHCK", root_.Dir("in-" + c.name), root_.Dir("out-" + c.name),
                  root_.Dir("err"), "*.p7s", c.name, pse_, local);
    for (const auto* group : {&c.passed, &c.refused}) {
      for (const std::string& who : *group) {
        inputs.push_back("in-" + c.name + "/" + who + ".p7s");
        DropToolSigned(pki_, who, inputs.back());
      }
    }
  }
  const std::string journals = RunUntilTaken(inputs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& who : c.passed) EXPECT_TRUE(Exists("out-" + c.name + "/" + who + ".p7s")) << who;
    for (const std::string& who : c.refused) EXPECT_FALSE(Exists("out-" + c.name + "/" + who + ".p7s")) << who;
  }
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
}

// The authority that stamped is revoked on the older of two lists of its
// issuer (one kept to user certificates; a newer full list leaves it out):
// its stamp is refused, as a document signer revoked the same way is.
TEST_F(TrustInTheService, StampOfAnAuthorityRevokedOnTheOlderOfTwoListsIsRefused) {
  LocalHttpServer server;
  server.EnableTimeStamping(pki_, "/tsa");
  root_.Dir("chck-in");
  Write("data.txt", "Договор со штампом");
  {
    LibraryContext context = nullptr;
    ASSERT_EQ(testsupport::OpenLibraryContext(pse_.string(), local_.string(), &context), 0u);
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    TspStampParams params{6, 0, 0, 0, 0};
    EXPECT_EQ(ORLAX_CmsBlkAttSignFile(context, &sign, Path("data.txt").c_str(), Path("signed.p7s").c_str()), 0u);
    EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(context, &params, server.Url("/tsa").c_str(), Path("signed.p7s").c_str(),
                                          Path("chck-in/stamped.p7s").c_str()),
              0u);
    ORLAX_Uninitialize(context);
  }
  TestPki::CrlContents older{3, "20250601000000Z", "20350101000000Z", true};
  older.scope = "onlyUser";
  older.revoke = {"tsa", "user2"};
  fs::remove(local_ / "ca.crl");
  pki_.MakeCrl(local_ / "a-older.crl", older);
  pki_.MakeCrl(local_ / "b-newer.crl", {7, "20260101000000Z", "20350101000000Z", true});
  DropToolSigned(pki_, "user2", "chck-in/user2.p7s");
  profile_.TimeStamps({server.Url("/tsa")}, {"0"}, {"1"});
  Rule(1, "CHCK", "chck-in", "chck-out", "*.p7s");
  const std::string journals = RunUntilTaken({"chck-in/stamped.p7s", "chck-in/user2.p7s"});

  EXPECT_FALSE(Exists("chck-out/stamped.p7s")) << journals;
  EXPECT_FALSE(Exists("chck-out/user2.p7s")) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_TSP_INVALID)), std::string::npos) << journals;
  EXPECT_NE(journals.find("сертификат службы штампов времени не прошел проверку"), std::string::npos) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
}

// A message signed with a 512-bit key and GOST R 34.11-2012 (512 bits),
// stamped by the authority over that digest of its signature: the stamp
// holds. The same stamped over SHA-256 is refused with that algorithm named.
TEST_F(TrustInTheService, StampsAreJudgedByTheDigestTheirImprintNames) {
  LocalHttpServer server;
  server.EnableTimeStamping(pki_, "/tsa");
  root_.Dir("chck-in");
  Write("doc.txt", "Документ с длинным ключом");
  std::string log;
  ASSERT_EQ(testsupport::RunOpenssl({"cms", "-sign", "-nodetach", "-binary", "-md", "md_gost12_512", "-signer",
                                     pki_.Cert("user512").string(), "-inkey", pki_.Key("user512").string(), "-in",
                                     Path("doc.txt").string(), "-outform", "DER", "-out", Path("doc.p7s").string()},
                                    &log),
            0)
      << log;
  testsupport::DerNode message = testsupport::ParseDer(testsupport::ReadFileBytes(Path("doc.p7s")));
  testsupport::DerNode& signerInfo = message.children.at(1).children.at(0).children.back().children.at(0);
  const testsupport::DerNode* signature = nullptr;
  for (const auto& field : signerInfo.children)
    if (field.tag == 0x04) signature = &field;
  ASSERT_NE(signature, nullptr);
  Write("signature.bin", signature->content);
  for (const char* digest : {"md_gost12_512", "sha256"}) {
    SCOPED_TRACE(digest);
    const fs::path query = Path(std::string(digest) + ".tsq");
    ASSERT_EQ(testsupport::RunOpenssl({"ts", "-query", "-data", Path("signature.bin").string(), std::string("-") + digest,
                                       "-cert", "-out", query.string()},
                                      &log),
              0)
        << log;
    std::string reply;
    ASSERT_EQ(testsupport::PostTimeStampQuery(server.Port(), "/tsa", testsupport::ReadFileBytes(query), &reply), 200);
    testsupport::DerNode stamped = message;
    testsupport::DerNode& info = stamped.children.at(1).children.at(0).children.back().children.at(0);
    testsupport::DerNode values{0x31, {}, {testsupport::ParseDer(testsupport::TokenOfReply(reply))}};
    testsupport::DerNode attribute{0x30, {}, {testsupport::ParseDer(testsupport::OidDer("1.2.840.113549.1.9.16.2.14")), values}};
    info.children.push_back({0xA1, {}, {attribute}});
    Write("chck-in/" + std::string(digest) + ".p7s", stamped.Encode());
  }
  profile_.TimeStamps({server.Url("/tsa")}, {"0"}, {"1"});
  Rule(1, "CHCK", "chck-in", "chck-out", "*.p7s");
  const std::string journals = RunUntilTaken({"chck-in/md_gost12_512.p7s", "chck-in/sha256.p7s"});

  EXPECT_TRUE(Exists("chck-out/md_gost12_512.p7s")) << journals;
  EXPECT_FALSE(Exists("chck-out/sha256.p7s")) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_TSP_INVALID)), std::string::npos) << journals;
  EXPECT_NE(journals.find("вычислен не по ГОСТ Р 34.11-2012 (алгоритм SHA256 (2.16.840.1.101.3.4.2.1))"),
            std::string::npos)
      << journals;
}

}  // namespace
}  // namespace servicetest
