// Revocation lists in the running service: each start refreshes the lists
// from the distribution point before the rules run, and a CHCK rule refuses a
// file signed by a revoked holder. The point later answers with an older
// list, an expired one and one not yet in force; none takes the newer list's
// place, in the running instance or in LOCAL for the next start. A signer
// whose issuer's list no certificate of LOCAL names has its own point asked.
// Lists of a re-keyed intermediate's two generations, lists kept to a scope,
// a forged list carrying its key's identifier and an expired list with no
// point to ask are judged as the library judges them, for checks and for
// recipients alike.

#include <gtest/gtest.h>

#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/qelm_api.h"
#include "tests/support/http_server.h"
#include "tests/support/service_runner.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LocalHttpServer;
using testsupport::RunMirelservice;
using testsupport::TestPki;
using testsupport::WaitUntil;

class RevocationInTheService : public ::testing::Test {
 protected:
  // The delta list point the PKI's certificates name beside their
  // distribution point; none when empty.
  virtual std::string DeltaPoint() const { return {}; }

  void SetUp() override {
    pki_ = std::make_unique<TestPki>(TestPki::Make(root_.path() / "pki", server_.Url("/ca.crl"),
                                                   DeltaPoint().empty() ? std::string() : server_.Url(DeltaPoint())));
    logs_ = root_.Dir("logs"), in_ = root_.Dir("in"), out_ = root_.Dir("out"), err_ = root_.Dir("err");
    // LOCAL holds the certificates only: the lists come from the point.
    const fs::path local = root_.Dir("local"), pse = root_.Dir("pse");
    for (const char* who : {"ca", "user1", "user2", "revoked"})
      fs::copy_file(pki_->Cert(who), local / (std::string(who) + ".pem"));
    fs::copy_file(pki_->Key("user1"), pse / "key.pem");
    fs::copy_file(pki_->Cert("user1"), pse / "cert.pem");

    profile_.LogPath(logs_)
        .SignatureExtension("p7s")
        .Create()
        .HandlerTimeout(1)
        .DirectoryProfiles({"Банк"}, true)
        .NotCopyToLocal(1)
        .List("CrlUpdatePeriod", {"1"});
    profile_.Rule("Rule 1", "CHCK", in_, out_, err_, "*.p7s", "Банк", pse, local).Description("проверка");
    ASSERT_EQ(RunMirelservice({"install", profile_.profile()}).exitCode, 0);
  }

  void TearDown() override {
    RunMirelservice({"stop", profile_.profile()});
    RunMirelservice({"delete", profile_.profile()});
  }

  // One start of the instance with the point serving `list` (or failing):
  // the lists are due, a file signed by the revoked holder is dropped in, and
  // the instance is stopped once the file is handled. Returns where it went.
  std::string RunOnce(const std::string& name, const TestPki::CrlContents* list) {
    if (list != nullptr) {
      const fs::path file = root_.path() / (name + ".crl");
      pki_->MakeCrl(file, *list);
      server_.SetMode(LocalHttpServer::Mode::kServe);
      server_.ServeFile("/ca.crl", file);
    } else {
      server_.SetMode(LocalHttpServer::Mode::kFail);
    }
    profile_.BaseList("LastCrlUpdate", {});
    DropRevokedSigned(name + ".p7s");
    auto started = RunMirelservice({"start", profile_.profile()});
    EXPECT_EQ(started.exitCode, 0) << started.output;
    const bool handled = WaitUntil([&] { return fs::exists(out_ / (name + ".p7s")) || fs::exists(err_ / (name + ".p7s")); });
    EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
    EXPECT_TRUE(handled) << testsupport::ReadJournals(logs_);
    return fs::exists(err_ / (name + ".p7s")) ? "refused" : fs::exists(out_ / (name + ".p7s")) ? "passed" : "";
  }

  void DropRevokedSigned(const std::string& name) { DropSigned("revoked", name); }

  void DropSigned(const std::string& who, const std::string& name) {
    const fs::path data = root_.path() / (name + ".data"), staged = root_.path() / name;
    std::ofstream(data, std::ios::binary) << "Платёжное поручение " << name;
    std::string log;
    ASSERT_EQ(testsupport::RunOpenssl({"cms", "-sign", "-nodetach", "-binary", "-md", "md_gost12_256", "-signer",
                                       pki_->Cert(who).string(), "-inkey", pki_->Key(who).string(), "-in",
                                       data.string(), "-outform", "DER", "-out", staged.string()},
                                      &log),
              0)
        << log;
    fs::rename(staged, in_ / name);
  }

  // ENCR rules (from the second on), one per recipient, each with a folder
  // of its own below "encr-<who>"; files go to "encrypted".
  void EncryptTo(const std::vector<std::string>& recipients) {
    int n = 2;
    for (const std::string& who : recipients) {
      profile_
          .Rule("Rule " + std::to_string(n++), "ENCR", root_.Dir("encr-" + who), root_.Dir("encrypted"), err_, "*.*",
                "Банк", root_.path() / "pse", root_.path() / "local")
          .Recipients({pki_->Dn(who)});
    }
    encryptTo_ = recipients;
  }

  // One start of the instance on what the points serve now: a file signed by
  // each of `signers` and one for each recipient of EncryptTo are dropped in,
  // and the instance is stopped once all are handled. Returns, per signer
  // and then per recipient, "passed" (checked or encrypted) or "refused".
  // With refreshDue false the lists were refreshed a moment ago: the start
  // refreshes nothing. Other files (where each goes when passed, when
  // refused) are waited for too, and their fates come last.
  std::vector<std::string> RunFiles(const std::string& run, const std::vector<std::string>& signers,
                                    bool refreshDue = true,
                                    const std::vector<std::pair<fs::path, fs::path>>& others = {}) {
    if (refreshDue) {
      profile_.BaseList("LastCrlUpdate", {});
    } else {
      std::vector<std::string> refreshed;
      for (const std::string& name : directoryProfiles_) refreshed.push_back(name + ";;" + std::to_string(time(nullptr)));
      profile_.BaseList("LastCrlUpdate", refreshed);
    }
    std::vector<std::pair<fs::path, fs::path>> files;  // where it goes when passed, when refused
    for (const std::string& who : signers) {
      const std::string name = run + "-" + who + ".p7s";
      DropSigned(who, name);
      files.emplace_back(out_ / name, err_ / name);
    }
    for (const std::string& who : encryptTo_) {
      const std::string name = run + "-to-" + who + ".txt";
      std::ofstream(root_.path() / ("encr-" + who) / name, std::ios::binary) << "Секрет для " << who;
      files.emplace_back(root_.path() / "encrypted" / (name + ".p7e"), err_ / name);
    }
    files.insert(files.end(), others.begin(), others.end());
    auto started = RunMirelservice({"start", profile_.profile()});
    EXPECT_EQ(started.exitCode, 0) << started.output;
    const bool handled = WaitUntil([&] {
      for (const auto& [passed, refused] : files) {
        if (!fs::exists(passed) && !fs::exists(refused)) return false;
      }
      return true;
    });
    EXPECT_EQ(RunMirelservice({"stop", profile_.profile()}).exitCode, 0);
    EXPECT_TRUE(handled) << testsupport::ReadJournals(logs_);
    std::vector<std::string> fates;
    for (const auto& [passed, refused] : files) {
      fates.push_back(fs::exists(refused) ? "refused" : fs::exists(passed) ? "passed" : "");
    }
    return fates;
  }

  // A SIGN rule ("Rule 3", after EncryptTo's) of directory profile `zcs`
  // on `pse` with one file in its folder; where the file goes when signed,
  // when refused.
  std::pair<fs::path, fs::path> SignOneFile(const std::string& zcs, const fs::path& pse) {
    profile_.Rule("Rule 3", "SIGN", root_.Dir("sign"), root_.Dir("signed"), err_, "*.*", zcs, pse,
                  root_.path() / "local");
    std::ofstream(root_.path() / "sign" / "order.txt", std::ios::binary) << "Поручение";
    return {root_.path() / "signed" / "order.txt.p7s", err_ / "order.txt"};
  }

  // Serves the list a holder of the PKI issued at generation at its point.
  void ServeGenerationList(const std::string& issuer) {
    server_.ServeFile("/" + issuer + ".crl", pki_->CrlOf(issuer));
  }

  void CopyToLocal(const std::vector<std::string>& holders) {
    for (const std::string& who : holders) fs::copy_file(pki_->Cert(who), root_.path() / "local" / (who + ".pem"));
  }

  // The bytes of every list file in LOCAL, in the order of their names.
  std::vector<std::string> ListsInLocal() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root_.path() / "local"))
      if (entry.path().extension() == ".crl") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lists;
    for (const auto& file : files) lists.push_back(testsupport::ReadFileBytes(file));
    return lists;
  }

  // This moment and a day, as openssl takes a list's dates.
  static std::string Tomorrow() {
    const time_t at = time(nullptr) + 86400;
    struct tm tm {};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
  }

  static std::string Code(uint32_t code) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
  }

  testsupport::TempRoot root_;
  LocalHttpServer server_;
  std::unique_ptr<TestPki> pki_;
  testsupport::ProfileWriter profile_{"Revoke"};
  fs::path logs_, in_, out_, err_;
  std::vector<std::string> encryptTo_;
  std::vector<std::string> directoryProfiles_ = {"Банк"};
};

TEST_F(RevocationInTheService, RevokedHolderStaysRefusedWhenThePointGoesBack) {
  const TestPki::CrlContents current{5, "20260601000000Z", "20360101000000Z", true};
  const TestPki::CrlContents older{3, "20260101000000Z", "20360101000000Z", false};
  const TestPki::CrlContents expired{2, "20250101000000Z", "20250201000000Z", false};

  EXPECT_EQ(RunOnce("current", &current), "refused");
  EXPECT_EQ(RunOnce("older", &older), "refused");
  EXPECT_EQ(RunOnce("expired", &expired), "refused");
  EXPECT_EQ(RunOnce("unreachable", nullptr), "refused") << "LOCAL alone still holds the newer list";
  EXPECT_EQ(server_.Count("/ca.crl"), 4);

  const std::string journals = testsupport::ReadJournals(logs_);
  char code[32];
  std::snprintf(code, sizeof code, "0x%X", ORLAX_E_CERT_REVOKED);
  EXPECT_NE(journals.find(code), std::string::npos) << journals;
  // The refreshes that were offered an older list say so.
  size_t said = 0;
  for (size_t at = 0; (at = journals.find("список старее имеющегося", at)) != std::string::npos; ++at) ++said;
  EXPECT_GE(said, 2u) << journals;
}

// A delta list (what changed since list 5: nothing, and a higher number),
// from the point and then in LOCAL, lifts none of list 5's revocations: it
// counts beside its base, never in its place.
TEST_F(RevocationInTheService, DeltaListFromThePointOrInLocalLiftsNoRevocation) {
  const TestPki::CrlContents base{5, "20260601000000Z", "20360101000000Z", true};
  const TestPki::CrlContents delta{6, "20260701000000Z", "20360101000000Z", false, 5};
  EXPECT_EQ(RunOnce("base", &base), "refused");
  EXPECT_EQ(RunOnce("delta", &delta), "refused");
  pki_->MakeCrl(root_.path() / "local" / "zz-delta.crl", {7, "20260801000000Z", "20360101000000Z", false, 5});
  EXPECT_EQ(RunOnce("unreachable", nullptr), "refused") << "a delta in LOCAL lifts nothing either";
}

// A list in the CA's name signed by another key, with a higher number, in
// LOCAL: the real list from the point is still taken and still refuses.
TEST_F(RevocationInTheService, ListOfALookAlikeCaInLocalDisplacesNothing) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  lookalike.MakeCrl(root_.path() / "local" / "forged.crl", {90, "20260101000000Z", "20360101000000Z", false});
  const TestPki::CrlContents current{5, "20260601000000Z", "20360101000000Z", true};
  EXPECT_EQ(RunOnce("current", &current), "refused");
  EXPECT_EQ(RunOnce("unreachable", nullptr), "refused");
  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_EQ(journals.find("список старее имеющегося"), std::string::npos) << journals;
  // The failed refresh of the second start tells of the list left out.
  EXPECT_NE(journals.find("подпись списка отозванных сертификатов не проверена"), std::string::npos) << journals;
  char code[32];
  std::snprintf(code, sizeof code, "0x%X", ORLAX_E_CERT_REVOKED);
  EXPECT_NE(journals.find(code), std::string::npos) << journals;
}

// The intermediate re-keyed: two generations under one name, each naming a
// point of its own. The revocations on each generation's list hold after a
// refresh that fetched both, and again from LOCAL when the points fail; no
// file is encrypted to a holder either list revokes.
TEST_F(RevocationInTheService, ReKeyedIntermediatesListsBothHoldThroughARefreshAndFromLocal) {
  CopyToLocal({"subca", "subca2", "subrevoked", "sub2revoked", "sub2user"});
  EncryptTo({"subrevoked", "sub2revoked", "sub2user"});
  ServeGenerationList("subca");
  ServeGenerationList("subca2");
  const TestPki::CrlContents rootList{5, "20260601000000Z", "20360101000000Z", true};
  const fs::path rootFile = root_.path() / "root.crl";
  pki_->MakeCrl(rootFile, rootList);
  server_.ServeFile("/ca.crl", rootFile);

  const std::vector<std::string> expected = {"refused", "refused", "passed", "refused", "refused", "passed"};
  EXPECT_EQ(RunFiles("refreshed", {"subrevoked", "sub2revoked", "sub2user"}), expected);
  EXPECT_EQ(server_.Count("/subca.crl"), 1);
  EXPECT_EQ(server_.Count("/subca2.crl"), 1);
  server_.SetMode(LocalHttpServer::Mode::kFail);
  EXPECT_EQ(RunFiles("local", {"subrevoked", "sub2revoked", "sub2user"}), expected) << "from LOCAL";

  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
  EXPECT_NE(journals.find("certificate revoked"), std::string::npos) << journals;
  EXPECT_NE(journals.find("сертификат отозван"), std::string::npos) << journals;
}

// The root's lists in one LOCAL file, one kept to CA certificates and a
// newer one to user certificates (the points fail): both count, so the
// intermediate the CA-only list revokes fails its users, for checks and as a
// recipient. With the CA-only list alone the root's users are covered by no
// list: their status is unknown and they are refused for that, with a journal
// line that says so.
TEST_F(RevocationInTheService, CaOnlyListBesideANewerUserOnlyListStillRevokesTheIntermediate) {
  CopyToLocal({"badsub", "badsubuser"});
  server_.SetMode(LocalHttpServer::Mode::kFail);
  TestPki::CrlContents caOnly{5, "20260101000000Z", "20360101000000Z", true};
  caOnly.scope = "onlyCA";
  caOnly.leaveOut = {"revoked", "onhold"};
  TestPki::CrlContents userOnly{6, "20260601000000Z", "20360101000000Z", true};
  userOnly.scope = "onlyUser";
  userOnly.leaveOut = {"badsub"};
  const fs::path caOnlyFile = root_.path() / "ca-only.crl", userOnlyFile = root_.path() / "user-only.crl";
  pki_->MakeCrl(caOnlyFile, caOnly);
  pki_->MakeCrl(userOnlyFile, userOnly);
  const fs::path lists = root_.path() / "local" / "lists.crl";
  std::ofstream(lists, std::ios::binary) << testsupport::ReadFileBytes(caOnlyFile)
                                         << testsupport::ReadFileBytes(userOnlyFile);
  EncryptTo({"badsubuser"});

  EXPECT_EQ(RunFiles("both", {"badsubuser", "revoked", "user2"}),
            (std::vector<std::string>{"refused", "refused", "passed", "refused"}));
  std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
  EXPECT_NE(journals.find("сертификат отозван"), std::string::npos) << journals;

  fs::copy_file(caOnlyFile, lists, fs::copy_options::overwrite_existing);
  EXPECT_EQ(RunFiles("ca-only", {"badsubuser", "user2"}),
            (std::vector<std::string>{"refused", "refused", "refused"}));
  journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_REVOCATION_UNKNOWN)), std::string::npos) << journals;
  EXPECT_NE(journals.find("нет действующего списка отозванных сертификатов издателя"), std::string::npos)
      << journals;
}

// A list in the root's name signed by another key that carries that key's
// identifier, alone in LOCAL for the root (the points fail): it counts for
// nothing, so the root's certificates' status is unknown and they fail.
TEST_F(RevocationInTheService, ForgedListCarryingItsKeyIdentifierFailsTheCasCertificates) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  TestPki::CrlContents forged{90, "20260101000000Z", "20360101000000Z", false};
  forged.keyIdentifier = true;
  lookalike.MakeCrl(root_.path() / "local" / "forged.crl", forged);
  server_.SetMode(LocalHttpServer::Mode::kFail);
  EXPECT_EQ(RunFiles("forged", {"user2", "revoked"}), (std::vector<std::string>{"refused", "refused"}));
  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_REVOCATION_UNKNOWN)), std::string::npos) << journals;
}

// A list with a higher number dated tomorrow, revoking nothing: from the
// point and then beside the current list in LOCAL, the revoked signer stays
// refused, and the file the refresh keeps in LOCAL still holds the current
// list.
TEST_F(RevocationInTheService, ListNotYetInForceNeverDisplacesTheCurrentOne) {
  const TestPki::CrlContents current{5, "20260601000000Z", "20360101000000Z", true};
  const TestPki::CrlContents tomorrow{9, Tomorrow(), "20360101000000Z", false};
  EXPECT_EQ(RunOnce("current", &current), "refused");
  const std::vector<std::string> kept = ListsInLocal();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(RunOnce("tomorrow", &tomorrow), "refused") << "from the point";
  EXPECT_EQ(ListsInLocal(), kept) << "LOCAL keeps the current list";
  pki_->MakeCrl(root_.path() / "local" / "zz-tomorrow.crl", tomorrow);
  EXPECT_EQ(RunOnce("unreachable", nullptr), "refused") << "from LOCAL";
}

// LOCAL holds the authorities' certificates alone, so no certificate there
// names the intermediates' points: each signer's own point is asked when its
// status is unknown, and every revoked signer is refused, every valid one
// passes.
TEST_F(RevocationInTheService, SignersOwnPointsAreAskedWhenLocalHoldsOnlyAuthorities) {
  for (const char* who : {"user1", "user2", "revoked"}) fs::remove(root_.path() / "local" / (std::string(who) + ".pem"));
  CopyToLocal({"subca", "subca2"});
  server_.ServeFile("/ca.crl", pki_->Crl());
  ServeGenerationList("subca");
  ServeGenerationList("subca2");
  EXPECT_EQ(RunFiles("points", {"revoked", "subrevoked", "sub2revoked", "user2", "subuser", "sub2user"}),
            (std::vector<std::string>{"refused", "refused", "refused", "passed", "passed", "passed"}))
      << testsupport::ReadJournals(logs_);
  EXPECT_GE(server_.Count("/subca.crl"), 1);
  EXPECT_GE(server_.Count("/subca2.crl"), 1);
}

// A fresh start while no refresh is due, LOCAL without the root's list: the
// signers' point is asked for the first file, once, and its list decides.
TEST_F(RevocationInTheService, FirstFileAfterAStartAsksThePointWhenNoRefreshIsDue) {
  const fs::path list = root_.path() / "current.crl";
  pki_->MakeCrl(list, {5, "20260601000000Z", "20360101000000Z", true});
  server_.ServeFile("/ca.crl", list);
  EXPECT_EQ(RunFiles("fresh", {"user2", "revoked"}, false), (std::vector<std::string>{"passed", "refused"}))
      << testsupport::ReadJournals(logs_);
  EXPECT_EQ(server_.Count("/ca.crl"), 1);
}

// The root's only list in LOCAL is past its next update and its point does
// not answer: what it lists stays revoked, and no other certificate of the
// root is known not to be, so signers and recipients alike are refused, the
// unlisted ones with the code of an unknown status.
TEST_F(RevocationInTheService, ExpiredListAndNoReachablePointLeaveTheStatusUnknown) {
  server_.SetMode(LocalHttpServer::Mode::kFail);
  pki_->MakeCrl(root_.path() / "local" / "ca.crl", {2, "20250101000000Z", "20250201000000Z", true});
  EncryptTo({"user2"});
  EXPECT_EQ(RunFiles("expired", {"user2", "revoked"}), (std::vector<std::string>{"refused", "refused", "refused"}));
  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_REVOCATION_UNKNOWN)), std::string::npos) << journals;
  EXPECT_NE(journals.find("срок действия списка отозванных сертификатов издателя истек"), std::string::npos)
      << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
}

// The CA's point answers with the intermediate's list, which LOCAL's
// intermediate verifies: the signer's status stays unknown, and the record
// says the point gave another authority's list, and whose.
TEST_F(RevocationInTheService, PointAnsweringAnotherAuthoritysListIsNamedInTheRecord) {
  CopyToLocal({"subca"});
  server_.ServeFile("/ca.crl", pki_->CrlOf("subca"));
  EXPECT_EQ(RunFiles("foreign", {"user2"}), (std::vector<std::string>{"refused"}));
  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_NE(journals.find(Code(ORLAX_E_REVOCATION_UNKNOWN)), std::string::npos) << journals;
  EXPECT_NE(journals.find("нет действующего списка отозванных сертификатов издателя (" + pki_->Dn("ca") +
                          "); точка распространения " + server_.Url("/ca.crl") +
                          " выдала список отозванных сертификатов другого издателя (" + pki_->Dn("subca") + ")"),
            std::string::npos)
      << journals;
}

// An indirect list of the root in LOCAL (the points fail), whose entries of
// the intermediate come after the root's own and go on without an issuer of
// their own, one under user2's serial number, another under user1's: user2's
// signature passes, a file is encrypted to user2 and user1 signs, while the
// root's own entry still refuses its holder.
TEST_F(RevocationInTheService, IndirectListPassesValidSignersAndRecipientsAndRefusesTheRevoked) {
  server_.SetMode(LocalHttpServer::Mode::kFail);
  pki_->MakeIndirectCrl(root_.path() / "local" / "indirect.crl",
                        {{"revoked"}, {"subuser", "subca"}, {"user2"}, {"user1"}});
  EncryptTo({"user2"});
  const auto signed_ = SignOneFile("Банк", root_.path() / "pse");
  EXPECT_EQ(RunFiles("indirect", {"user2", "revoked"}, true, {signed_}),
            (std::vector<std::string>{"passed", "refused", "passed", "passed"}))
      << testsupport::ReadJournals(logs_);
  const std::string journals = testsupport::ReadJournals(logs_);
  EXPECT_EQ(journals.find("косвенный список"), std::string::npos) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED)), std::string::npos) << journals;
}

// Certificates that name a delta list point beside their distribution point.
class DeltaPointInTheService : public RevocationInTheService {
 protected:
  std::string DeltaPoint() const override { return "/ca-delta.crl"; }
};

// LOCAL holds the CA and no list (and user2's certificate, for ENCR to find
// its recipient); the base list at the distribution point leaves user2
// alone and the delta at the delta point revokes it. No refresh is due, so
// each context asks the points at its first check: a file signed by user2
// is refused, none is encrypted to user2, and a context on user2's own key
// signs nothing, while user1's signature passes. A refresh asks the delta
// point too.
TEST_F(DeltaPointInTheService, DeltaAtTheDeltaPointRefusesTheSignerTheRecipientAndTheOwnCertificate) {
  for (const char* who : {"user1", "revoked"}) fs::remove(root_.path() / "local" / (std::string(who) + ".pem"));
  const fs::path base = root_.path() / "base.crl", delta = root_.path() / "delta.crl";
  pki_->MakeCrl(base, {5, "20260601000000Z", "20360101000000Z", true});
  TestPki::CrlContents onBase{6, "20260701000000Z", "20360101000000Z", false, 5};
  onBase.revoke = {"user2"};
  pki_->MakeCrl(delta, onBase);
  server_.ServeFile("/ca.crl", base);
  server_.ServeFile("/ca-delta.crl", delta);

  directoryProfiles_ = {"Банк", "Подписант"};
  profile_.DirectoryProfiles(directoryProfiles_, true).NotCopyToLocal(2).List("CrlUpdatePeriod", {"1", "1"});
  const fs::path signerPse = root_.Dir("pse-user2");
  fs::copy_file(pki_->Key("user2"), signerPse / "key.pem");
  fs::copy_file(pki_->Cert("user2"), signerPse / "cert.pem");
  EncryptTo({"user2"});
  const auto signed_ = SignOneFile("Подписант", signerPse);

  EXPECT_EQ(RunFiles("delta", {"user2", "user1"}, false, {signed_}),
            (std::vector<std::string>{"refused", "passed", "refused", "refused"}))
      << testsupport::ReadJournals(logs_);
  // Once by each context.
  EXPECT_EQ(server_.Count("/ca-delta.crl"), 2);
  const std::string journals = testsupport::ReadJournals(logs_);
  // The next start's refresh asks the delta point again, for each context.
  EXPECT_EQ(RunFiles("refreshed", {"user2"}), (std::vector<std::string>{"refused", "refused"}));
  EXPECT_EQ(server_.Count("/ca-delta.crl"), 4);
  // Each for the revocation: the check, the recipient's search, the signing.
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED) + " - Сертификат отозван. Правило 1"), std::string::npos)
      << journals;
  EXPECT_NE(journals.find("найден, но не может быть получателем (сертификат отозван)"), std::string::npos) << journals;
  EXPECT_NE(journals.find(Code(ORLAX_E_CERT_REVOKED) + " - Сертификат отозван. Правило 3"), std::string::npos)
      << journals;
}

}  // namespace
