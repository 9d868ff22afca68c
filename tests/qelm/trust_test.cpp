// What the library trusts: which revocation lists count (verified against a
// CA of LOCAL, in force, of a scope it handles), which certificates sign documents, take
// encrypted files or sign for the context, and when a time stamp's authority
// vouches for its time. Every case on a PKI made at run time.

#include <algorithm>
#include <ctime>
#include <memory>

#include "tests/qelm/library_fixture.h"
#include "tests/support/der.h"
#include "tests/support/driven_clock.h"
#include "tests/support/http_server.h"

namespace qelmtest {
namespace {

using testsupport::LocalHttpServer;
using testsupport::TestPki;

constexpr int64_t kTrustMarch2025 = 1740787200;  // 2025-03-01 00:00:00 UTC

class TrustTest : public LibraryTest {
 protected:
  // A LOCAL folder of the shared PKI's CA and these holders, with the
  // given lists (file name -> list file), or the CA's own without any.
  fs::path Local(const std::string& name, const std::vector<std::string>& holders,
                 const std::vector<std::pair<std::string, fs::path>>& lists = {}) {
    const fs::path local = root_.Dir(name);
    fs::copy_file(pki_.Cert("ca"), local / "ca.pem");
    for (const auto& who : holders) fs::copy_file(pki_.Cert(who), local / (who + ".pem"));
    for (const auto& [file, list] : lists) fs::copy_file(list, local / file);
    if (lists.empty()) fs::copy_file(pki_.Crl(), local / "ca.crl");
    return local;
  }

  fs::path SignedBy(const TestPki& pki, const std::string& who) {
    return ToolSigned(pki, who, WriteInput(who + ".txt", "Платёжное поручение " + who), File(who + ".p7s"));
  }

  static bool Says(const std::vector<StackLine>& lines, const std::string& text) {
    for (const auto& line : lines) {
      if (line.text.find(text) != std::string::npos || line.data.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static std::string Joined(const std::vector<StackLine>& lines) {
    std::string all;
    for (const auto& line : lines) all += line.text + " | " + line.data + "\n";
    return all;
  }
};

// --- revocation lists --------------------------------------------------------

// A delta list counts beside its base: what it revokes is revoked, and an
// empty delta with a higher number lifts none of the base's revocations,
// whichever file sorts first. A list of some reasons revokes what it names
// too, but never stands for the complete list.
TEST_F(TrustTest, DeltaListsAndListsOfSomeReasonsRevokeBesideTheFullList) {
  const fs::path base = root_.path() / "base.crl", emptyDelta = root_.path() / "delta.crl";
  const fs::path baseWithout = root_.path() / "base-without.crl", delta = root_.path() / "delta-revoking.crl";
  const fs::path reasons = root_.path() / "reasons.crl";
  pki_.MakeCrl(base, {3, "20250101000000Z", "20350101000000Z", true});
  pki_.MakeCrl(emptyDelta, {4, "20250201000000Z", "20350101000000Z", false, 3});
  TestPki::CrlContents without{3, "20250101000000Z", "20350101000000Z", true};
  without.leaveOut = {"revoked"};
  pki_.MakeCrl(baseWithout, without);
  pki_.MakeCrl(delta, {4, "20250201000000Z", "20350101000000Z", true, 3});
  TestPki::CrlContents someReasons{5, "20250201000000Z", "20350101000000Z", true};
  someReasons.scope = "someReasons";
  pki_.MakeCrl(reasons, someReasons);
  const fs::path revokedMessage = SignedBy(pki_, "revoked"), userMessage = SignedBy(pki_, "user2");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> lists;
    uint32_t revoked, user;
  } cases[] = {
      {"empty delta sorted after the base", {{"ca.crl", base}, {"zz-delta.crl", emptyDelta}}, ORLAX_E_CERT_REVOKED, 0},
      {"empty delta sorted before the base", {{"ca.crl", base}, {"aa-delta.crl", emptyDelta}}, ORLAX_E_CERT_REVOKED,
       0},
      {"revocation only in the delta", {{"ca.crl", baseWithout}, {"zz-delta.crl", delta}}, ORLAX_E_CERT_REVOKED, 0},
      {"revocation only in a list of some reasons", {{"ca.crl", baseWithout}, {"reasons.crl", reasons}},
       ORLAX_E_CERT_REVOKED, 0},
      // A delta on no base held tells nothing.
      {"delta alone", {{"zz-delta.crl", delta}}, ORLAX_E_REVOCATION_UNKNOWN, ORLAX_E_REVOCATION_UNKNOWN},
      {"list of some reasons alone", {{"reasons.crl", reasons}}, ORLAX_E_CERT_REVOKED, ORLAX_E_REVOCATION_UNKNOWN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx = Open("user1", Local("lists-" + std::to_string(++n), {"user1", "revoked"}, c.lists));
    auto opened = DrainStack(ctx);
    EXPECT_TRUE(opened.empty()) << Joined(opened);
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), c.revoked);
    EXPECT_EQ(VerifyAttached(ctx, userMessage), c.user);
    DrainStack(ctx);
  }
}

// Lists as authorities issue them: a delta takes a hold of its base off
// (removeFromCRL); a delta counts only beside the base in force it is on (a
// delta on an older base beside a newer one, or a delta numbered not above
// its base, counts for nothing); a list or an entry with a critical
// extension the library does not read tells nothing and displaces nothing;
// lists kept to some reasons that together tell every reason are complete.
TEST_F(TrustTest, DeltasHoldsCriticalExtensionsAndReasonPartitionsAsAuthoritiesIssueThem) {
  auto list = [&](const std::string& name, TestPki::CrlContents contents) {
    const fs::path file = root_.path() / (name + ".crl");
    pki_.MakeCrl(file, contents);
    return file;
  };
  // Base 3 lists every revocation and the hold.
  const fs::path base3 = list("base3", {3, "20250101000000Z", "20350101000000Z", true});
  TestPki::CrlContents lift{4, "20250201000000Z", "20350101000000Z", false, 3};
  lift.removeFromCrl = {"onhold"};
  const fs::path lifting = list("lifting", lift);
  // Base 5 no longer lists the hold; delta 4 on base 3 still does.
  TestPki::CrlContents withoutHold{5, "20250301000000Z", "20350101000000Z", true};
  withoutHold.leaveOut = {"onhold"};
  const fs::path base5 = list("base5", withoutHold);
  const fs::path staleDelta = list("stale", {4, "20250201000000Z", "20350101000000Z", true, 3});
  // A delta numbered as its base: no delta of it.
  const fs::path sameNumber = list("same-number", {5, "20250401000000Z", "20350101000000Z", true, 5});
  // A newer list with an unknown critical extension that revokes nothing.
  TestPki::CrlContents critical{9, "20250401000000Z", "20350101000000Z", false};
  critical.unknownCriticalExtension = true;
  const fs::path criticalList = list("critical", critical);
  // Two lists kept to reasons that together tell every reason.
  TestPki::CrlContents firstHalf{6, "20250101000000Z", "20350101000000Z", true};
  firstHalf.scope = "someReasons";
  firstHalf.reasons = "keyCompromise, CACompromise, affiliationChanged, superseded";
  TestPki::CrlContents secondHalf = firstHalf;
  secondHalf.reasons = "cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise";
  TestPki::CrlContents mostReasons = secondHalf;
  mostReasons.reasons = "cessationOfOperation, certificateHold, privilegeWithdrawn";
  const fs::path half1 = list("half1", firstHalf), half2 = list("half2", secondHalf);
  const fs::path most = list("most", mostReasons);

  const fs::path onholdMessage = SignedBy(pki_, "onhold"), revokedMessage = SignedBy(pki_, "revoked");
  const fs::path userMessage = SignedBy(pki_, "user2");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> lists;
    uint32_t onhold, revoked, user;
  } cases[] = {
      {"the base holds", {{"ca.crl", base3}}, ORLAX_E_CERT_REVOKED, ORLAX_E_CERT_REVOKED, 0},
      {"a delta takes the hold off", {{"ca.crl", base3}, {"zz-delta.crl", lifting}}, 0, ORLAX_E_CERT_REVOKED, 0},
      {"a delta on an older base beside a newer one",
       {{"ca.crl", base5}, {"aa-delta.crl", staleDelta}},
       0,
       ORLAX_E_CERT_REVOKED,
       0},
      {"a delta numbered as its base", {{"ca.crl", base5}, {"zz-delta.crl", sameNumber}}, 0, ORLAX_E_CERT_REVOKED,
       0},
      {"a newer list with an unknown critical extension",
       {{"ca.crl", base3}, {"zz.crl", criticalList}},
       ORLAX_E_CERT_REVOKED,
       ORLAX_E_CERT_REVOKED,
       0},
      {"a list with an unknown critical extension alone",
       {{"ca.crl", criticalList}},
       ORLAX_E_REVOCATION_UNKNOWN,
       ORLAX_E_REVOCATION_UNKNOWN,
       ORLAX_E_REVOCATION_UNKNOWN},
      {"lists that together tell every reason",
       {{"a.crl", half1}, {"b.crl", half2}},
       ORLAX_E_CERT_REVOKED,
       ORLAX_E_CERT_REVOKED,
       0},
      {"lists that leave a reason untold",
       {{"a.crl", half1}, {"b.crl", most}},
       ORLAX_E_CERT_REVOKED,
       ORLAX_E_CERT_REVOKED,
       ORLAX_E_REVOCATION_UNKNOWN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = Local("authorities-" + std::to_string(++n), {"user1", "revoked", "onhold"}, c.lists);
    Ctx ctx = Open("user1", local);
    auto opened = DrainStack(ctx);
    EXPECT_EQ(VerifyAttached(ctx, onholdMessage), c.onhold);
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), c.revoked);
    EXPECT_EQ(VerifyAttached(ctx, userMessage), c.user);
    if (c.lists.back().second == criticalList) {
      EXPECT_TRUE(Says(opened, "неизвестное критическое расширение списка")) << Joined(opened);
    }
    DrainStack(ctx);
  }
}

// A list whose signature a user's certificate verifies is left out, and the
// note says that its signer may not sign lists, not that its signature
// failed.
TEST_F(TrustTest, ListOfASignerThatMayNotSignListsIsSaidToBeSo) {
  TestPki::CrlContents contents{3, "20250101000000Z", "20350101000000Z", false};
  contents.issuer = "user1";
  const fs::path list = root_.path() / "by-user.crl";
  pki_.MakeCrl(list, contents);
  Ctx ctx = Open("user1", Local("by-user", {"user1"}, {{"ca.crl", pki_.Crl()}, {"user1.crl", list}}));
  auto opened = DrainStack(ctx);
  EXPECT_TRUE(Says(opened, "издатель списка не вправе подписывать списки отозванных сертификатов")) << Joined(opened);
  EXPECT_FALSE(Says(opened, "не проверена")) << Joined(opened);
}

// A list in the CA's name signed by another key, with a higher number, with
// and without that key's identifier: beside the real list the real one
// counts; alone, the CA's certificates' status is unknown.
TEST_F(TrustTest, ListSignedByAnotherKeyIsLeftOutAndDisplacesNothing) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  const fs::path revokedMessage = SignedBy(pki_, "revoked"), userMessage = SignedBy(pki_, "user1");
  for (bool keyIdentifier : {false, true}) {
    SCOPED_TRACE(keyIdentifier ? "with its key identifier" : "without a key identifier");
    const std::string tag = keyIdentifier ? "-keyid" : "";
    const fs::path forged = root_.path() / ("forged" + tag + ".crl");
    TestPki::CrlContents contents{90, "20260101000000Z", "20360101000000Z", false};
    contents.keyIdentifier = keyIdentifier;
    lookalike.MakeCrl(forged, contents);

    Ctx beside = Open("user1", Local("beside" + tag, {"user1", "revoked"}, {{"ca.crl", pki_.Crl()}, {"zz.crl", forged}}));
    auto opened = DrainStack(beside);
    EXPECT_TRUE(Says(opened, "подпись списка отозванных сертификатов не проверена")) << Joined(opened);
    EXPECT_EQ(VerifyAttached(beside, revokedMessage), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(beside, userMessage), 0u);
    DrainStack(beside);

    Ctx alone = Open("user1", Local("alone" + tag, {"user1", "revoked"}, {{"ca.crl", forged}}));
    DrainStack(alone);
    EXPECT_EQ(VerifyAttached(alone, revokedMessage), ORLAX_E_REVOCATION_UNKNOWN);
    EXPECT_EQ(VerifyAttached(alone, userMessage), ORLAX_E_REVOCATION_UNKNOWN);
    auto lines = DrainStack(alone);
    EXPECT_TRUE(Says(lines, "нет действующего списка")) << Joined(lines);
  }
}

// A certificate under the intermediate's name that does not chain to a root
// of LOCAL (as a signer's certificate copied in from a message could be)
// signs no list that counts, however new.
TEST_F(TrustTest, ListOfAnIntermediateThatDoesNotChainDisplacesNothing) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  TestPki::CrlContents contents{90, "20260101000000Z", "20360101000000Z", false};
  contents.issuer = "subca";
  const fs::path forged = root_.path() / "forged-sub.crl";
  lookalike.MakeCrl(forged, contents);
  const fs::path local = Local("unchained", {"user1", "subca"},
                               {{"ca.crl", pki_.Crl()}, {"subca.crl", pki_.CrlOf("subca")}, {"zz.crl", forged}});
  fs::copy_file(lookalike.Cert("subca"), local / "lookalike-subca.pem");
  Ctx ctx = Open("user1", local);
  auto opened = DrainStack(ctx);
  EXPECT_TRUE(Says(opened, "подпись списка отозванных сертификатов не проверена")) << Joined(opened);
  EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, "subrevoked")), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, "subuser")), 0u);
}

// The intermediate re-keyed: two generations under one name, each with its
// own list (the second newer). Each list keeps revoking its own generation's
// holders, whichever file sorts first and whether or not the lists name
// their key, from LOCAL.
TEST_F(TrustTest, EachGenerationOfAReKeyedAuthorityKeepsItsOwnList) {
  const fs::path revoked1 = SignedBy(pki_, "subrevoked"), revoked2 = SignedBy(pki_, "sub2revoked");
  const fs::path user1 = SignedBy(pki_, "subuser"), user2 = SignedBy(pki_, "sub2user");
  struct Case {
    const char* name;
    bool keyIdentifier;
    const char* firstFile;  // the older generation's list, beside "m.crl"
  } cases[] = {{"plain lists, older generation sorted first", false, "a.crl"},
               {"plain lists, older generation sorted last", false, "z.crl"},
               {"lists naming their key", true, "a.crl"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    TestPki::CrlContents older{3, "20260101000000Z", "20360101000000Z", true};
    older.issuer = "subca";
    older.keyIdentifier = c.keyIdentifier;
    TestPki::CrlContents newer{7, "20260601000000Z", "20360101000000Z", true};
    newer.issuer = "subca2";
    newer.keyIdentifier = c.keyIdentifier;
    const fs::path olderFile = root_.path() / ("gen1-" + tag + ".crl"), newerFile = root_.path() / ("gen2-" + tag + ".crl");
    pki_.MakeCrl(olderFile, older);
    pki_.MakeCrl(newerFile, newer);
    Ctx ctx = Open("user1", Local("rekeyed-" + tag, {"user1", "subca", "subca2"},
                                  {{"ca.crl", pki_.Crl()}, {c.firstFile, olderFile}, {"m.crl", newerFile}}));
    DrainStack(ctx);
    EXPECT_EQ(VerifyAttached(ctx, revoked1), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, revoked2), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, user1), 0u);
    EXPECT_EQ(VerifyAttached(ctx, user2), 0u);
    DrainStack(ctx);
  }
}

// Lists kept to CA certificates or to user certificates: each certificate is
// checked against the lists whose scope covers it. A certificate no list
// covers has an unknown status, and a scope the library does not handle is
// refused with a note and never stands for the authority's list.
TEST_F(TrustTest, EachCertificateIsCheckedAgainstTheListsOfItsScope) {
  auto scoped = [&](const std::string& name, unsigned number, const std::string& scope,
                    std::vector<std::string> leaveOut) {
    TestPki::CrlContents contents{number, "20260101000000Z", "20360101000000Z", true};
    contents.lastUpdate = number > 5 ? "20260601000000Z" : "20260101000000Z";
    contents.scope = scope;
    contents.leaveOut = std::move(leaveOut);
    const fs::path file = root_.path() / (name + ".crl");
    pki_.MakeCrl(file, contents);
    return file;
  };
  // The CA-only list lists the intermediate alone, the newer user-only list the users alone.
  const fs::path caOnly = scoped("ca-only", 5, "onlyCA", {"revoked", "onhold"});
  const fs::path userOnly = scoped("user-only", 6, "onlyUser", {"badsub"});
  const fs::path indirect = scoped("indirect", 8, "indirect", {});
  const fs::path someReasons = scoped("some-reasons", 8, "someReasons", {});
  const fs::path relative = scoped("relative", 8, "relative", {});
  const fs::path badMessage = SignedBy(pki_, "badsubuser"), revokedMessage = SignedBy(pki_, "revoked"),
                 userMessage = SignedBy(pki_, "user1");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> lists;
    uint32_t bad, revoked, user;
    const char* opened;  // what opening the context notes, or null
  } cases[] = {
      {"CA-only beside a newer user-only list", {{"a.crl", caOnly}, {"b.crl", userOnly}}, ORLAX_E_CERT_REVOKED,
       ORLAX_E_CERT_REVOKED, 0, nullptr},
      {"the same, files the other way round", {{"b.crl", caOnly}, {"a.crl", userOnly}}, ORLAX_E_CERT_REVOKED,
       ORLAX_E_CERT_REVOKED, 0, nullptr},
      {"CA-only list alone", {{"a.crl", caOnly}}, ORLAX_E_CERT_REVOKED, ORLAX_E_REVOCATION_UNKNOWN,
       ORLAX_E_REVOCATION_UNKNOWN, nullptr},
      {"user-only list alone", {{"a.crl", userOnly}}, ORLAX_E_REVOCATION_UNKNOWN, ORLAX_E_CERT_REVOKED, 0, nullptr},
      // Its entries carry no issuer of their own: all are the CA's.
      {"indirect list alone", {{"a.crl", indirect}}, ORLAX_E_CERT_REVOKED, ORLAX_E_CERT_REVOKED, 0, nullptr},
      {"list of some reasons beside the full list", {{"a.crl", pki_.Crl()}, {"b.crl", someReasons}},
       ORLAX_E_CERT_REVOKED, ORLAX_E_CERT_REVOKED, 0, nullptr},
      {"list kept to a point named relative to its issuer", {{"a.crl", relative}}, ORLAX_E_REVOCATION_UNKNOWN,
       ORLAX_E_REVOCATION_UNKNOWN, ORLAX_E_REVOCATION_UNKNOWN, "точка выпуска списка задана именем относительно издателя"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx = Open("user1", Local("scoped-" + std::to_string(++n), {"user1", "badsub"}, c.lists));
    auto opened = DrainStack(ctx);
    if (c.opened != nullptr) {
      EXPECT_TRUE(Says(opened, "область действия списка отозванных сертификатов не поддерживается")) << Joined(opened);
      EXPECT_TRUE(Says(opened, c.opened)) << Joined(opened);
    }
    const std::pair<const fs::path*, uint32_t> checks[] = {
        {&badMessage, c.bad}, {&revokedMessage, c.revoked}, {&userMessage, c.user}};
    for (const auto& [message, code] : checks) {
      SCOPED_TRACE(message->filename().string());
      EXPECT_EQ(VerifyAttached(ctx, *message), code);
      auto lines = DrainStack(ctx);
      if (code == 0) {
        EXPECT_TRUE(lines.empty()) << Joined(lines);
      }
      if (code == ORLAX_E_REVOCATION_UNKNOWN) {
        EXPECT_TRUE(Says(lines, "неизвестен")) << Joined(lines);
        EXPECT_EQ(lines.front().text + ".", ErrorText(code));
      }
    }
  }
}

// An indirect list of the root holds entries of the root itself and of the
// intermediate, each entry's issuer carried over to the entries after it.
// Each certificate gets openssl's verdict (`openssl verify -crl_check_all
// -extended_crl -use_deltas` on the same lists, which the table fixes too),
// with the intermediate's own list beside it or not: the list counts for
// the root's users and for the intermediate's users whose point names the
// root as the issuer of their lists, never for the intermediate's others.
// One verdict is stricter than openssl's: beside the intermediate's own
// list, openssl reads that list alone for the intermediate's user whose
// point names the root, and misses the root's revocation of it; every list
// that counts for a certificate is read here.
TEST_F(TrustTest, IndirectListCountsEachEntryForItsOwnIssuerAsOpensslDoes) {
  const fs::path indirect = root_.path() / "indirect.crl";
  pki_.MakeIndirectCrl(indirect, {{"revoked"},                   // the root's own, as the first entry without an issuer
                                  {"indirectrevoked", "subca"},  // the intermediate's from here on
                                  {"user2"},                     // user2's number, but of the intermediate
                                  {"subuser"},                   // of the intermediate; subuser's point names no root
                                  {"indirectuser", "ca"},        // the root's again: not indirectuser
                                  {"eku_national"}});            // the root's
  const fs::path both = root_.path() / "both.crl";
  Write(both, Read(indirect) + Read(pki_.CrlOf("subca")));
  constexpr uint32_t kRevoked = ORLAX_E_CERT_REVOKED, kUnknown = ORLAX_E_REVOCATION_UNKNOWN;
  struct Case {
    const char* who;
    uint32_t alone, beside, opensslBeside;
  } cases[] = {
      {"user1", 0, 0, 0},
      {"revoked", kRevoked, kRevoked, kRevoked},
      {"user2", 0, 0, 0},
      {"eku_national", kRevoked, kRevoked, kRevoked},
      {"indirectuser", 0, 0, 0},
      {"indirectrevoked", kRevoked, kRevoked, 0},
      {"subuser", kUnknown, 0, 0},
      {"subrevoked", kUnknown, kRevoked, kRevoked},
  };
  // openssl's verdict, in the library's codes: no list in its scope (3, or
  // 44 when the only list it found is another's) is an unknown status.
  auto opensslSays = [&](const std::string& who, const fs::path& lists) -> uint32_t {
    std::string out;
    const int code = testsupport::RunOpenssl({"verify", "-crl_check_all", "-extended_crl", "-use_deltas", "-CAfile",
                                              pki_.Cert("ca").string(), "-untrusted", pki_.Cert("subca").string(),
                                              "-CRLfile", lists.string(), pki_.Cert(who).string()},
                                             &out);
    if (code == 0) return 0;
    if (out.find("error 23 ") != std::string::npos) return kRevoked;
    if (out.find("error 3 ") != std::string::npos || out.find("error 44 ") != std::string::npos) return kUnknown;
    ADD_FAILURE() << who << ": " << out;
    return 1;
  };
  const std::pair<const char*, fs::path> listsOf[] = {{"the indirect list alone", indirect},
                                                       {"beside the intermediate's list", both}};
  for (const auto& [name, lists] : listsOf) {
    SCOPED_TRACE(name);
    const bool alone = lists == indirect;
    Ctx ctx = Open("user1", Local(alone ? "indirect-alone" : "indirect-both", {"user1", "subca"}, {{"lists.crl", lists}}));
    auto opened = DrainStack(ctx);
    EXPECT_TRUE(opened.empty()) << Joined(opened);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.who);
      EXPECT_EQ(opensslSays(c.who, lists), alone ? c.alone : c.opensslBeside);
      EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, c.who)), alone ? c.alone : c.beside);
      DrainStack(ctx);
    }
  }
  // An entry whose issuer cannot be read leaves the issuer of every entry
  // after it unknown: the list counts for nothing, and opening says so.
  const fs::path unreadable = root_.path() / "unreadable.crl";
  pki_.MakeIndirectCrl(unreadable, {{"revoked"}, {"user2", "?"}, {"user1"}}, 2);
  Ctx ctx = Open("user1", Local("indirect-unreadable", {"user1"}, {{"lists.crl", unreadable}}));
  auto opened = DrainStack(ctx);
  EXPECT_TRUE(Says(opened, "издатель записи списка не читается")) << Joined(opened);
  EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, "user1")), kUnknown);
}

// A LOCAL file holding several lists, as `cat` joins them (PEM or DER):
// every list in it counts.
TEST_F(TrustTest, EveryListOfAFileCounts) {
  const fs::path rootDer = pki_.CrlDer(), subDer = root_.path() / "subca.der";
  std::string log;
  ASSERT_EQ(testsupport::RunOpenssl({"crl", "-in", pki_.CrlOf("subca").string(), "-outform", "DER", "-out",
                                     subDer.string()},
                                    &log),
            0)
      << log;
  const fs::path revokedMessage = SignedBy(pki_, "revoked"), subRevokedMessage = SignedBy(pki_, "subrevoked");
  struct Case {
    const char* name;
    fs::path first, second;
  } cases[] = {{"PEM", pki_.Crl(), pki_.CrlOf("subca")},
               {"DER", rootDer, subDer},
               {"DER, the other order", subDer, rootDer}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path joined = root_.path() / ("lists-" + std::to_string(++n) + ".crl");
    Write(joined, testsupport::ReadFileBytes(c.first) + testsupport::ReadFileBytes(c.second));
    Ctx ctx = Open("user1", Local("joined-" + std::to_string(n), {"user1", "subca"}, {{"lists.crl", joined}}));
    auto opened = DrainStack(ctx);
    EXPECT_TRUE(opened.empty()) << Joined(opened);
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, subRevokedMessage), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, "subuser")), 0u);
    DrainStack(ctx);
  }
}

// A list dated tomorrow does not count today, whatever it names and however
// high its number: beside a current list that leaves a holder out, the holder
// still signs; alone, it leaves every status unknown.
TEST_F(TrustTest, ListDatedTomorrowDoesNotCountToday) {
  const time_t at = time(nullptr) + 86400;
  struct tm tm {};
  gmtime_r(&at, &tm);
  char tomorrow[32];
  std::strftime(tomorrow, sizeof tomorrow, "%Y%m%d%H%M%SZ", &tm);
  TestPki::CrlContents current{5, "20260101000000Z", "20360101000000Z", true};
  current.leaveOut = {"revoked"};
  const TestPki::CrlContents ahead{9, tomorrow, "20360101000000Z", true};
  const fs::path currentFile = root_.path() / "current.crl", aheadFile = root_.path() / "tomorrow.crl";
  pki_.MakeCrl(currentFile, current);
  pki_.MakeCrl(aheadFile, ahead);
  const fs::path revokedMessage = SignedBy(pki_, "revoked"), userMessage = SignedBy(pki_, "user1");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> lists;
    uint32_t revoked, user;
  } cases[] = {
      {"beside a current list that leaves the holder out", {{"a.crl", currentFile}, {"z.crl", aheadFile}}, 0, 0},
      {"alone", {{"z.crl", aheadFile}}, ORLAX_E_REVOCATION_UNKNOWN, ORLAX_E_REVOCATION_UNKNOWN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx = Open("user1", Local("tomorrow-" + std::to_string(++n), {"user1", "revoked"}, c.lists));
    DrainStack(ctx);
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), c.revoked);
    DrainStack(ctx);
    EXPECT_EQ(VerifyAttached(ctx, userMessage), c.user);
    DrainStack(ctx);
  }
}

// Lists from a distribution point: a delta never takes the full list's place,
// and a forged list of LOCAL with a higher number does not make the real list
// from the point "older".
class PointTrustTest : public TrustTest {
 protected:
  void SetUp() override {
    pointPki_ = std::make_unique<TestPki>(TestPki::Make(root_.path() / "pki", server_.Url("/ca.crl")));
    local_ = root_.Dir("point-local");
    for (const char* who : {"ca", "user1", "revoked"}) {
      fs::copy_file(pointPki_->Cert(who), local_ / (std::string(who) + ".pem"));
    }
  }

  void ServeList(const TestPki::CrlContents& contents) {
    const fs::path file = root_.path() / ("served-" + std::to_string(contents.number) + ".crl");
    pointPki_->MakeCrl(file, contents);
    server_.ServeFile("/ca.crl", file);
  }

  uint32_t Refresh(LibraryContext context, std::string* message) {
    std::string buffer(1024, '\0');
    DataBlob blob{static_cast<uint32_t>(buffer.size()), reinterpret_cast<uint8_t*>(buffer.data())};
    uint32_t code = ORLAX_ControlEx(context, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &blob, 0);
    *message = buffer.c_str();
    return code;
  }

  LocalHttpServer server_;
  std::unique_ptr<TestPki> pointPki_;
  fs::path local_;
};

TEST_F(PointTrustTest, DeltaFromThePointLiftsNoRevocationOfTheBase) {
  const fs::path revokedMessage = SignedBy(*pointPki_, "revoked");
  ServeList({5, "20260101000000Z", "20360101000000Z", true});
  std::string message;
  {
    Ctx ctx = Open("user1", local_);
    ASSERT_EQ(Refresh(ctx, &message), 0u) << message;
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), ORLAX_E_CERT_REVOKED);
    DrainStack(ctx);

    ServeList({6, "20260201000000Z", "20360101000000Z", false, 5});
    EXPECT_EQ(Refresh(ctx, &message), 0u) << message;
    EXPECT_EQ(VerifyAttached(ctx, revokedMessage), ORLAX_E_CERT_REVOKED) << "in the running context";
    DrainStack(ctx);
  }
  Ctx reopened = Open("user1", local_);
  DrainStack(reopened);
  EXPECT_EQ(VerifyAttached(reopened, revokedMessage), ORLAX_E_CERT_REVOKED) << "after a restart";
}

TEST_F(PointTrustTest, ForgedLocalListDoesNotMakeTheRealOneOlder) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  lookalike.MakeCrl(local_ / "forged.crl", {90, "20260101000000Z", "20360101000000Z", false});
  ServeList({5, "20260101000000Z", "20360101000000Z", true});
  Ctx ctx = Open("user1", local_);
  DrainStack(ctx);
  std::string message;
  EXPECT_EQ(Refresh(ctx, &message), 0u) << message;
  EXPECT_EQ(VerifyAttached(ctx, SignedBy(*pointPki_, "revoked")), ORLAX_E_CERT_REVOKED);
}

// The intermediate re-keyed, each generation naming its own point: after a
// refresh both generations' lists hold, in the running context and from the
// files the refresh left in LOCAL.
TEST_F(PointTrustTest, ReKeyedAuthorityKeepsEachGenerationsListThroughARefresh) {
  for (const char* who : {"subca", "subca2", "subuser", "sub2user"}) {
    fs::copy_file(pointPki_->Cert(who), local_ / (std::string(who) + ".pem"));
  }
  server_.ServeFile("/ca.crl", pointPki_->Crl());
  server_.ServeFile("/subca.crl", pointPki_->CrlOf("subca"));
  server_.ServeFile("/subca2.crl", pointPki_->CrlOf("subca2"));
  const fs::path revoked1 = SignedBy(*pointPki_, "subrevoked"), revoked2 = SignedBy(*pointPki_, "sub2revoked");
  const fs::path user2 = SignedBy(*pointPki_, "sub2user");
  {
    Ctx ctx = Open("user1", local_);
    DrainStack(ctx);
    std::string message;
    ASSERT_EQ(Refresh(ctx, &message), 0u) << message;
    EXPECT_EQ(server_.Count("/subca.crl"), 1);
    EXPECT_EQ(server_.Count("/subca2.crl"), 1);
    EXPECT_EQ(VerifyAttached(ctx, revoked1), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, revoked2), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, user2), 0u);
    DrainStack(ctx);
  }
  server_.SetMode(LocalHttpServer::Mode::kFail);
  Ctx reopened = Open("user1", local_);
  DrainStack(reopened);
  EXPECT_EQ(VerifyAttached(reopened, revoked1), ORLAX_E_CERT_REVOKED) << "from LOCAL";
  EXPECT_EQ(VerifyAttached(reopened, revoked2), ORLAX_E_CERT_REVOKED) << "from LOCAL";
  EXPECT_EQ(VerifyAttached(reopened, user2), 0u);
}

// --- document signers --------------------------------------------------------

// Each refusal says why in its code and its stack line; an extended key
// usage refuses only when every purpose it names is other work.
TEST_F(TrustTest, CertificatesNotForDocumentsSignNothingAndSayWhy) {
  Ctx ctx = Open("user1", Local("signers", {"user1", "tsa", "encipher"}));
  DrainStack(ctx);
  for (const char* who : {"user1", "eku_national", "eku_issuer", "eku_any"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, who)), 0u) << Joined(DrainStack(ctx));
  }
  struct Case {
    const char* who;
    uint32_t code;
    const char* why;
  } refused[] = {{"ca", ORLAX_E_SIGNER_KEY_USAGE, "использование ключа"},
                 {"encipher", ORLAX_E_SIGNER_KEY_USAGE, "использование ключа"},
                 {"tsa", ORLAX_E_SIGNER_EXT_KEY_USAGE, "службы штампов времени"},
                 {"eku_server", ORLAX_E_SIGNER_EXT_KEY_USAGE, "(1.3.6.1.5.5.7.3.1)"},
                 {"eku_stamp", ORLAX_E_SIGNER_EXT_KEY_USAGE, "(1.3.6.1.5.5.7.3.8)"},
                 {"eku_other", ORLAX_E_SIGNER_EXT_KEY_USAGE, "(1.3.6.1.5.5.7.3.3, 1.3.6.1.5.5.7.3.9)"},
                 {"eku_client", ORLAX_E_SIGNER_EXT_KEY_USAGE, "(1.3.6.1.5.5.7.3.2)"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, c.who)), c.code);
    auto lines = DrainStack(ctx);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text + ".", ErrorText(c.code));
    EXPECT_TRUE(Says(lines, c.why)) << Joined(lines);
    EXPECT_NE(ErrorText(c.code).find("подпись документов"), std::string::npos);
  }
}

// A search for signers finds a certificate exactly when its signatures are
// accepted: by key usage and by the extended key usage rule above, so a
// national purpose alone or any purpose is found as it signs, and none of
// other work alone (client authentication included) is.
TEST_F(TrustTest, SignerSearchFindsExactlyTheCertificatesWhoseSignaturesCount) {
  const struct {
    const char* who;
    bool signs;
  } cases[] = {{"user1", true},      {"eku_national", true}, {"eku_issuer", true}, {"eku_any", true},
               {"eku_client", false}, {"encipher", false},    {"tsa", false},       {"eku_server", false},
               {"eku_stamp", false}, {"eku_other", false}};
  std::vector<std::string> holders;
  for (const auto& c : cases) holders.push_back(c.who);
  Ctx ctx = Open("user1", Local("signer-search", holders));
  DrainStack(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    CertQuery query{};
    query.flags = ORLAX_FIND_SIGNING;
    query.subjectKind = ORLAX_SUBJECT_KIND_DN;
    const std::string dn = pki_.Dn(c.who);
    query.subject = dn.c_str();
    FindResult result{};
    EXPECT_EQ(ORLAX_FindCert(ctx, &query, &result), c.signs ? 0u : ORLAX_E_CERT_NOT_FOUND);
    EXPECT_EQ(result.count, c.signs ? 1u : 0u);
    if (c.signs && result.count == 1) {
      EXPECT_EQ(std::string(result.certs[0].serialNumber), pki_.Serial(c.who));
    }
    ORLAX_FreeFindResult(ctx, &result);
    DrainStack(ctx);
    // What verification says of the holder's own signature.
    EXPECT_EQ(VerifyAttached(ctx, SignedBy(pki_, c.who)) == 0u, c.signs);
    DrainStack(ctx);
  }
}

// --- recipients ----------------------------------------------------------------

TEST_F(TrustTest, RecipientSearchFindsOnlyCertificatesThatCanTakeAFile) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  const fs::path local = Local("recipients", {"user1", "user2", "tsa", "revoked", "onhold", "expired", "future"},
                               {{"ca.crl", pki_.Crl()}});
  // Another CA's holder under user1's name and one under user2's alone.
  fs::copy_file(lookalike.Cert("user1"), local / "lookalike-user1.pem");
  fs::copy_file(lookalike.Cert("encipher"), local / "lookalike-encipher.pem");
  Ctx ctx = Open("user2", local);
  DrainStack(ctx);

  struct Case {
    const char* who;
    const char* why;
  } refused[] = {{"revoked", "отозван"},
                 {"onhold", "отозван"},
                 {"expired", "недействителен"},
                 {"future", "недействителен"},
                 {"tsa", "шифрования"},
                 {"encipher", "цепочке доверия"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.who);
    CertQuery query{};
    query.subjectKind = ORLAX_SUBJECT_KIND_DN;
    const std::string dn = pki_.Dn(c.who);
    query.subject = dn.c_str();
    FindResult result{};
    EXPECT_EQ(ORLAX_FindCert(ctx, &query, &result), ORLAX_E_CERT_NOT_FOUND);
    EXPECT_EQ(result.count, 0u);
    ORLAX_FreeFindResult(ctx, &result);
    auto lines = DrainStack(ctx);
    EXPECT_TRUE(Says(lines, c.why)) << Joined(lines);
    // The failure itself says the name was found, not that it was missing.
    EXPECT_TRUE(Says(lines, "найден, но не может быть получателем")) << Joined(lines);
  }

  // user1's name: the real certificate only; the search leaves no lines.
  FindResult found = Find(ctx, "user1");
  ASSERT_EQ(found.count, 1u);
  EXPECT_EQ(std::string(found.certs[0].serialNumber), pki_.Serial("user1"));
  ORLAX_FreeFindResult(ctx, &found);
  EXPECT_TRUE(DrainStack(ctx).empty());

  // Every certificate: the usable ones only.
  CertQuery all{};
  FindResult every{};
  ASSERT_EQ(ORLAX_FindCert(ctx, &all, &every), 0u);
  std::vector<std::string> serials;
  for (uint32_t i = 0; i < every.count; ++i) serials.push_back(every.certs[i].serialNumber);
  ORLAX_FreeFindResult(ctx, &every);
  std::sort(serials.begin(), serials.end());
  std::vector<std::string> expected{pki_.Serial("user1"), pki_.Serial("user2")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(serials, expected);

  // A search for signers is not one for recipients: the TSA's certificate is
  // left out for its use, not for want of encipherment.
  CertQuery signers{};
  signers.flags = ORLAX_FIND_SIGNING;
  FindResult signing{};
  ASSERT_EQ(ORLAX_FindCert(ctx, &signers, &signing), 0u);
  EXPECT_GE(signing.count, 2u);
  ORLAX_FreeFindResult(ctx, &signing);
}

// The envelope itself is made only for certificates that can take it,
// however the caller came by their records.
TEST_F(TrustTest, EnvelopeForARecipientThatCannotTakeItIsRefused) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  Ctx ctx = Open("user2", Local("direct", {"user1", "user2"}, {{"ca.crl", pki_.Crl()}}));
  DrainStack(ctx);
  const fs::path input = WriteInput("secret.txt", "Секрет");
  const std::string user1 = Read(pki_.CertDer("user1"));
  auto record = [](const std::string& der) {
    CertRecord r{};
    r.encoded = reinterpret_cast<const uint8_t*>(der.data());
    r.encodedLength = static_cast<uint32_t>(der.size());
    return r;
  };
  struct Case {
    const char* name;
    std::string der;
    uint32_t code;
  } cases[] = {{"revoked", Read(pki_.CertDer("revoked")), ORLAX_E_CERT_REVOKED},
               {"expired", Read(pki_.CertDer("expired")), ORLAX_E_CERT_EXPIRED},
               {"tsa", Read(pki_.CertDer("tsa")), ORLAX_E_RECIPIENT_CERT},
               {"lookalike", Read(lookalike.CertDer("user1")), ORLAX_E_CERT_UNTRUSTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside a recipient that can take the file: still nothing is made.
    CertRecord records[] = {record(user1), record(c.der)};
    EncryptParams params{};
    params.cipherFlags = ORLAX_CIPHER_GOST89;
    params.certCount = 2;
    params.certs = records;
    const fs::path block = File(std::string(c.name) + ".b.p7e"), stream = File(std::string(c.name) + ".s.p7e");
    EXPECT_EQ(ORLAX_CmsBlkEncryptFile(ctx, &params, input.c_str(), block.c_str()), c.code);
    EXPECT_EQ(ORLAX_CmsStrEncryptFile(ctx, &params, input.c_str(), stream.c_str()), c.code);
    EXPECT_FALSE(fs::exists(block));
    EXPECT_FALSE(fs::exists(stream));
    DataBlob data{6, reinterpret_cast<uint8_t*>(const_cast<char*>("secret"))};
    DataBlob out{};
    EXPECT_EQ(ORLAX_CmsBlkEncryptMem(ctx, &params, &data, &out), c.code);
    EXPECT_EQ(out.data, nullptr);
    StreamContext started = nullptr;
    EXPECT_EQ(ORLAX_CmsStrEncryptInitMem(ctx, &params, &data, &started), c.code);
    EXPECT_EQ(started, nullptr);
    auto lines = DrainStack(ctx);
    EXPECT_TRUE(Says(lines, "сертификат получателя")) << Joined(lines);
  }
  CertRecord good[] = {record(user1)};
  EncryptParams params{};
  params.cipherFlags = ORLAX_CIPHER_GOST89;
  params.certCount = 1;
  params.certs = good;
  const fs::path out = File("user1.p7e");
  EXPECT_EQ(ORLAX_CmsBlkEncryptFile(ctx, &params, input.c_str(), out.c_str()), 0u) << Joined(DrainStack(ctx));
}

// --- the context's own certificate when signing --------------------------------

TEST_F(TrustTest, SigningWithACertificateVerifiersRefuseFailsBeforeAnyOutput) {
  TestPki lookalike = TestPki::Make(root_.path() / "lookalike", "");
  fs::path lookalikePse = root_.Dir("lookalike-pse");
  fs::copy_file(lookalike.Cert("user1"), lookalikePse / "cert.pem");
  fs::copy_file(lookalike.Key("user1"), lookalikePse / "key.pem");
  const fs::path input = WriteInput("doc.txt", "Договор");
  struct Case {
    std::string pse;
    uint32_t code;
  } cases[] = {{pki_.Pse("revoked").string(), ORLAX_E_CERT_REVOKED},
               {pki_.Pse("expired").string(), ORLAX_E_CERT_EXPIRED},
               {pki_.Pse("future").string(), ORLAX_E_CERT_EXPIRED},
               {pki_.Pse("ca").string(), ORLAX_E_SIGNER_KEY_USAGE},
               {pki_.Pse("eku_server").string(), ORLAX_E_SIGNER_EXT_KEY_USAGE},
               {pki_.Pse("eku_stamp").string(), ORLAX_E_SIGNER_EXT_KEY_USAGE},
               {pki_.Pse("eku_client").string(), ORLAX_E_SIGNER_EXT_KEY_USAGE},
               {lookalikePse.string(), ORLAX_E_CERT_UNTRUSTED}};
  const std::string local = pki_.local.string();
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pse);
    InitParams params{};
    params.size = sizeof params;
    params.flags = 0x4;
    params.pse = c.pse.c_str();
    params.local = local.c_str();
    LibraryContext raw = nullptr;
    ASSERT_EQ(ORLAX_InitializeEx(1, &params, &raw), 0u);
    Ctx ctx(raw);
    DrainStack(ctx);
    const fs::path att = File("att.p7s"), det = File("det.p7d");
    EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), att.c_str()), c.code);
    EXPECT_EQ(ORLAX_CmsStrDetSignFile(ctx, &sign, input.c_str(), nullptr, det.c_str()), c.code);
    EXPECT_FALSE(fs::exists(att));
    EXPECT_FALSE(fs::exists(det));
    StreamContext stream = nullptr;
    DataBlob first{3, reinterpret_cast<uint8_t*>(const_cast<char*>("abc"))};
    EXPECT_EQ(ORLAX_CmsStrAttSignInitMem(ctx, &sign, &first, &stream), c.code);
    EXPECT_EQ(stream, nullptr);
    DataBlob none{};
    EXPECT_EQ(ORLAX_CmsStrDetSignInitMem(ctx, &sign, &none, &stream), c.code);
    EXPECT_EQ(stream, nullptr);
    auto lines = DrainStack(ctx);
    EXPECT_TRUE(Says(lines, "сертификат подписи")) << Joined(lines);
  }
}

// What the context signs with a certificate of national and e-mail purposes
// is what a verifier of S/MIME signatures takes.
TEST_F(TrustTest, SignatureOfACertificateWithNationalPurposesPassesTheOpensslVerifier) {
  Ctx ctx = Open("eku_national");
  DrainStack(ctx);
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  const fs::path input = WriteInput("doc.txt", "Договор"), out = File("doc.p7s");
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), out.c_str()), 0u) << Joined(DrainStack(ctx));
  std::string log;
  EXPECT_EQ(testsupport::RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", out.string(), "-CAfile",
                                     pki_.Cert("ca").string(), "-out", File("doc.out").string()},
                                    &log),
            0)
      << log;
  EXPECT_EQ(Read(File("doc.out")), "Договор");
}

// --- time stamps ------------------------------------------------------------------

// Authorities whose certificates were valid at the stamp's time no longer or
// not yet: the chain is checked now on a clock inside their validity, so
// only the stamp's time tells them apart.
class StampTimeTest : public TrustTest {
 protected:
  StampTimeTest() {
    server_.EnableTimeStamping(pki_, "/tsa");
    server_.EnableTimeStamping(pki_, "/short", "", "tsa_short");
    server_.EnableTimeStamping(pki_, "/later", "", "tsa_later");
  }

  fs::path SignedByUser1() {
    Ctx ctx = Open("user1");
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    const fs::path input = WriteInput("doc.txt", "Договор со штампом"), out = File("doc.p7s");
    EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), out.c_str()), 0u);
    return out;
  }

  // The honest stamp of `message` with its token swapped for one that the
  // authority at `path` gives over the same query.
  fs::path Restamped(const fs::path& message, const std::string& path) {
    Ctx ctx = Open("user1");
    TspStampParams params{6, 0, 0, 0, 0};
    const fs::path stamped = File("stamped.p7s");
    if (!fs::exists(stamped)) {
      EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), message.c_str(), stamped.c_str()),
                0u);
    }
    const std::string query = server_.Requests().front().body;
    std::string reply;
    EXPECT_EQ(testsupport::PostTimeStampQuery(server_.Port(), path, query, &reply), 200);
    const fs::path out = File("restamped" + path.substr(1) + ".p7s");
    Write(out, testsupport::ReplaceTimeStampToken(Read(stamped), testsupport::TokenOfReply(reply)));
    return out;
  }

  LocalHttpServer server_;
};

TEST_F(StampTimeTest, StampFromOutsideItsAuthoritysValidityIsRefused) {
  const fs::path message = SignedByUser1();
  const fs::path shortStamp = Restamped(message, "/short"), laterStamp = Restamped(message, "/later");
  struct Case {
    const char* name;
    std::string path;
    fs::path stamped;
    int64_t now;  // inside the authority's validity
  } cases[] = {{"ended before the stamp", "/short", shortStamp, kTrustMarch2025},
               {"began after the stamp", "/later", laterStamp, pki_.NotBefore("tsa_later") + 4 * 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DrivenClock clock(root_, c.now);
    Ctx ctx = Open("user1");
    TspVerifyParams verify{0, 0, 0, 0, 3};
    for (auto check : {ORLAX_TspBlkVerifyCmsFile, ORLAX_TspStrVerifyCmsFile}) {
      TspVerifyResult result{};
      EXPECT_EQ(check(ctx, &verify, c.stamped.c_str(), &result), ORLAX_E_TSP_INVALID);
      ORLAX_TspFreeVerifyResult(ctx, &result);
      auto lines = DrainStack(ctx);
      EXPECT_TRUE(Says(lines, "вне срока действия")) << Joined(lines);
    }
    // Signing asks that authority for a stamp and embeds none.
    TspStampParams params{6, 0, 0, 0, 0};
    const fs::path out = File(std::string("signed") + c.path.substr(1) + ".p7s");
    EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url(c.path).c_str(), message.c_str(), out.c_str()),
              ORLAX_E_TSP_INVALID);
    EXPECT_FALSE(fs::exists(out));
    DrainStack(ctx);
  }
}

}  // namespace
}  // namespace qelmtest
