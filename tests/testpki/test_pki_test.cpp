// The test PKI must really work with the GOST engine before anything else can
// be tested against it: every certificate signs and receives, the chain and the
// CRL verify, and parallel test processes share one PKI safely.

#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "tests/support/temp_root.h"

namespace testsupport {
namespace {
namespace fs = std::filesystem;

std::string Field(const std::string& line, const std::string& name) {
  std::string prefix = name + "=";
  if (line.rfind(prefix, 0) != 0) return "<" + line + ">";
  std::string value = line.substr(prefix.size());
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string X509Field(const fs::path& cert, const std::string& what) {
  std::string out;
  EXPECT_EQ(0, RunOpenssl({"x509", "-in", cert.string(), "-noout", "-" + what, "-nameopt",
                           "RFC2253,-esc_msb,sep_comma_plus_space"},
                          &out, nullptr));
  return Field(out, what);
}

std::string RandomBytes(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

TEST(TestPki, HoldersMatchTheirCertificates) {
  const TestPki& pki = TestPki::Shared();
  for (const std::string& who : TestPki::Holders()) {
    SCOPED_TRACE(who);
    EXPECT_EQ(pki.Dn(who), X509Field(pki.Cert(who), "subject"));
    EXPECT_EQ(pki.Issuer(who), X509Field(pki.Cert(who), "issuer"));
    EXPECT_EQ(pki.Serial(who), X509Field(pki.Cert(who), "serial"));

    // The key is the certificate's key, in unencrypted PKCS#8.
    EXPECT_NE(std::string::npos, ReadFileBytes(pki.Key(who)).find("-----BEGIN PRIVATE KEY-----"));
    std::string fromKey, fromCert;
    ASSERT_EQ(0, RunOpenssl({"pkey", "-in", pki.Key(who).string(), "-pubout"}, &fromKey, nullptr));
    ASSERT_EQ(0, RunOpenssl({"x509", "-in", pki.Cert(who).string(), "-noout", "-pubkey"}, &fromCert, nullptr));
    EXPECT_EQ(fromKey, fromCert);

    std::string der;
    ASSERT_EQ(0, RunOpenssl({"x509", "-in", pki.Cert(who).string(), "-outform", "DER"}, &der, nullptr));
    EXPECT_EQ(der, ReadFileBytes(pki.CertDer(who)));
  }
  EXPECT_EQ("CN=Иванов Иван, O=Тестовый Банк, C=RU", pki.Dn("user1"));
  EXPECT_THROW(pki.Cert("nobody"), std::invalid_argument);

  std::set<std::string> serials;
  for (const std::string& who : TestPki::Holders()) serials.insert(pki.Serial(who));
  EXPECT_EQ(TestPki::Holders().size(), serials.size());
}

TEST(TestPki, LocalFolderHoldsTheRootCorrespondentsAndCrl) {
  const TestPki& pki = TestPki::Shared();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(pki.local)) names.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"ca.pem", "user1.pem", "user2.pem", "tsa.pem", "revoked.pem", "ca.crl"}),
            names);
  EXPECT_EQ(ReadFileBytes(pki.Crl()), ReadFileBytes(pki.local / "ca.crl"));
}

TEST(TestPki, ChainAndCrlDecideValidity) {
  const TestPki& pki = TestPki::Shared();
  struct Case {
    const char* who;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {"user1", 0, ": OK"},
      {"user2", 0, ": OK"},
      {"tsa", 0, ": OK"},
      {"revoked", 2, "certificate revoked"},
      {"expired", 2, "certificate has expired"},
      {"future", 2, "certificate is not yet valid"},
      {"onhold", 2, "certificate revoked"},
      {"encipher", 0, ": OK"},
      {"tsa_short", 2, "certificate has expired"},
      {"tsa_later", 2, "certificate is not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::string out;
    EXPECT_EQ(c.exitCode, RunOpenssl({"verify", "-CAfile", pki.Cert("ca").string(), "-crl_check", "-CRLfile",
                                      pki.Crl().string(), pki.Cert(c.who).string()},
                                     &out));
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  // The DER copy of the CRL is the same list.
  std::string fromPem, fromDer;
  ASSERT_EQ(0, RunOpenssl({"crl", "-in", pki.Crl().string(), "-noout", "-text"}, &fromPem, nullptr));
  ASSERT_EQ(0, RunOpenssl({"crl", "-inform", "DER", "-in", pki.CrlDer().string(), "-noout", "-text"}, &fromDer,
                          nullptr));
  EXPECT_EQ(fromPem, fromDer);
  EXPECT_NE(std::string::npos, fromPem.find(pki.Serial("revoked")));
}

// The chains the library's tests rely on, as openssl itself judges them with
// both authorities' lists.
TEST(TestPki, ChainsThroughIntermediatesDecideValidity) {
  const TestPki& pki = TestPki::Shared();
  struct Case {
    const char* who;
    const char* root;
    std::vector<const char*> intermediates;
    const char* message;
  };
  const Case cases[] = {
      {"subca", "ca", {}, ": OK"},
      {"subuser", "ca", {"subca"}, ": OK"},
      {"subrevoked", "ca", {"subca"}, "certificate revoked"},
      {"subsubuser", "ca", {"subca", "subsubca"}, "path length constraint exceeded"},
      {"badsub", "ca", {}, "certificate revoked"},
      {"fromuser", "ca", {"user1"}, "invalid CA certificate"},
      {"fromnocertsign", "ca", {"nocertsign"}, "invalid CA certificate"},
      {"fromnobasic", "ca", {"nobasic"}, "invalid CA certificate"},
      {"len0sub", "ca_len0", {}, ": OK"},
      {"len0user", "ca_len0", {"len0sub"}, "path length constraint exceeded"},
  };
  TempRoot root;
  const fs::path untrusted = root.path() / "untrusted.pem";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::string chain;
    for (const char* who : c.intermediates) chain += ReadFileBytes(pki.Cert(who));
    std::vector<std::string> args = {"verify", "-CAfile", pki.Cert(c.root).string()};
    if (!chain.empty()) {
      std::ofstream(untrusted, std::ios::binary | std::ios::trunc) << chain;
      args.insert(args.end(), {"-untrusted", untrusted.string()});
    }
    if (std::string(c.root) == "ca") {
      args.insert(args.end(), {"-crl_check_all", "-CRLfile", pki.Crl().string(), "-CRLfile", pki.CrlOf("subca").string()});
    }
    args.push_back(pki.Cert(c.who).string());
    std::string out;
    RunOpenssl(args, &out);
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
}

// The re-keyed intermediate: one name, two keys; each generation's users
// chain through their own generation, and each generation's list revokes its own.
TEST(TestPki, ReKeyedIntermediateHasTwoGenerationsUnderOneName) {
  const TestPki& pki = TestPki::Shared();
  ASSERT_EQ(X509Field(pki.Cert("subca"), "subject"), X509Field(pki.Cert("subca2"), "subject"));
  struct Case {
    const char* who;
    std::vector<const char*> intermediates;
    const char* list;
    const char* message;
  };
  const Case cases[] = {
      {"sub2user", {"subca", "subca2"}, "subca2", ": OK"},
      {"sub2revoked", {"subca", "subca2"}, "subca2", "certificate revoked"},
      {"subrevoked", {"subca2", "subca"}, "subca", "certificate revoked"},
      {"subuser", {"subca2"}, nullptr, "unable to get local issuer certificate"},
  };
  TempRoot root;
  const fs::path untrusted = root.path() / "untrusted.pem";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::string chain;
    for (const char* who : c.intermediates) chain += ReadFileBytes(pki.Cert(who));
    std::ofstream(untrusted, std::ios::binary | std::ios::trunc) << chain;
    std::vector<std::string> args = {"verify", "-CAfile", pki.Cert("ca").string(), "-untrusted", untrusted.string()};
    if (c.list != nullptr) {
      args.insert(args.end(), {"-crl_check_all", "-CRLfile", pki.Crl().string(), "-CRLfile", pki.CrlOf(c.list).string()});
    }
    args.push_back(pki.Cert(c.who).string());
    std::string out;
    RunOpenssl(args, &out);
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
}

// An indirect list keeps its entries in the order asked, each issuer only
// on the entry that names it, and verifies against the root.
TEST(TestPki, IndirectCrlKeepsItsEntriesInOrderWithTheirIssuers) {
  const TestPki& pki = TestPki::Shared();
  TempRoot root;
  const fs::path file = root.path() / "indirect.crl";
  pki.MakeIndirectCrl(file, {{"user2"}, {"subuser", "subca"}, {"revoked"}, {"user1", "ca"}}, 9);
  std::string text;
  ASSERT_EQ(0, RunOpenssl({"crl", "-in", file.string(), "-noout", "-text", "-CAfile", pki.Cert("ca").string()},
                          &text));
  EXPECT_NE(std::string::npos, text.find("verify OK")) << text;
  EXPECT_NE(std::string::npos, text.find("Indirect CRL")) << text;
  EXPECT_NE(std::string::npos, text.find("X509v3 CRL Number: \n                9")) << text;
  size_t at = 0;
  for (const char* who : {"user2", "subuser", "revoked", "user1"}) {
    SCOPED_TRACE(who);
    const size_t found = text.find(pki.Serial(who), at);
    ASSERT_NE(std::string::npos, found) << text;
    at = found;
  }
  size_t issuers = 0;
  for (size_t i = 0; (i = text.find("X509v3 Certificate Issuer: critical", i)) != std::string::npos; ++i) ++issuers;
  EXPECT_EQ(issuers, 2u) << text;
}

TEST(TestPki, MadeCrlCarriesTheChosenNumberDatesAndEntries) {
  const TestPki& pki = TestPki::Shared();
  TempRoot root;
  for (bool listsRevoked : {false, true}) {
    SCOPED_TRACE(listsRevoked);
    const fs::path file = root.path() / (listsRevoked ? "with.crl" : "without.crl");
    pki.MakeCrl(file, {26, "20250301000000Z", "20250401000000Z", listsRevoked});
    std::string text;
    ASSERT_EQ(0, RunOpenssl({"crl", "-in", file.string(), "-noout", "-text", "-CAfile", pki.Cert("ca").string()},
                            &text));
    EXPECT_NE(std::string::npos, text.find("verify OK")) << text;
    EXPECT_NE(std::string::npos, text.find("X509v3 CRL Number: \n                26")) << text;
    EXPECT_NE(std::string::npos, text.find("Last Update: Mar  1 00:00:00 2025 GMT")) << text;
    EXPECT_NE(std::string::npos, text.find("Next Update: Apr  1 00:00:00 2025 GMT")) << text;
    EXPECT_EQ(listsRevoked, text.find(pki.Serial("revoked")) != std::string::npos) << text;
  }
  // A delta list names its base with the critical indicator.
  const fs::path delta = root.path() / "delta.crl";
  pki.MakeCrl(delta, {27, "20250301000000Z", "20250401000000Z", false, 26});
  std::string deltaText;
  ASSERT_EQ(0, RunOpenssl({"crl", "-in", delta.string(), "-noout", "-text"}, &deltaText));
  EXPECT_NE(std::string::npos, deltaText.find("X509v3 Delta CRL Indicator: critical\n                26")) << deltaText;
  // Scopes, the key identifier and holders left out, as the list's text shows them.
  struct Scoped {
    const char* scope;
    const char* shows;
  } scopes[] = {{"onlyCA", "Only CA Certificates"},
                {"onlyUser", "Only User Certificates"},
                {"indirect", "Indirect CRL"},
                {"someReasons", "Key Compromise"}};
  for (const Scoped& scoped : scopes) {
    SCOPED_TRACE(scoped.scope);
    const fs::path file = root.path() / (std::string(scoped.scope) + ".crl");
    TestPki::CrlContents contents{28, "20250301000000Z", "20250401000000Z", true};
    contents.scope = scoped.scope;
    contents.keyIdentifier = true;
    contents.leaveOut = {"revoked"};
    pki.MakeCrl(file, contents);
    std::string scopedText;
    ASSERT_EQ(0, RunOpenssl({"crl", "-in", file.string(), "-noout", "-text"}, &scopedText));
    EXPECT_NE(std::string::npos, scopedText.find("X509v3 Issuing Distribution Point: critical")) << scopedText;
    EXPECT_NE(std::string::npos, scopedText.find(scoped.shows)) << scopedText;
    EXPECT_NE(std::string::npos, scopedText.find("X509v3 Authority Key Identifier")) << scopedText;
    EXPECT_EQ(std::string::npos, scopedText.find(pki.Serial("revoked"))) << scopedText;
    EXPECT_NE(std::string::npos, scopedText.find(pki.Serial("badsub"))) << scopedText;
  }
  // The shared PKI's own list is untouched.
  std::string text;
  ASSERT_EQ(0, RunOpenssl({"crl", "-in", pki.Crl().string(), "-noout", "-crlnumber"}, &text));
  EXPECT_EQ("crlNumber=0x01\n", text);
}

TEST(TestPki, UsersSignAndVerifyWithGostDigest) {
  const TestPki& pki = TestPki::Shared();
  TempRoot root;
  const fs::path data = root.WriteFile("data.bin", RandomBytes(5000));
  for (const char* who : {"user1", "user2"}) {
    SCOPED_TRACE(who);
    const fs::path signature = root.path() / (std::string(who) + ".p7s");
    ASSERT_EQ(0, RunOpenssl({"cms", "-sign", "-binary", "-nodetach", "-in", data.string(), "-signer",
                             pki.Cert(who).string(), "-inkey", pki.Key(who).string(), "-md", "md_gost12_256",
                             "-outform", "DER", "-out", signature.string()}));
    std::string printed;
    ASSERT_EQ(0, RunOpenssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", signature.string()}, &printed));
    EXPECT_NE(std::string::npos, printed.find("1.2.643.7.1.1.2.2")) << "digest is not GOST R 34.11-2012 256";
    EXPECT_NE(std::string::npos, printed.find("1.2.643.7.1.1.1.1")) << "key is not GOST R 34.10-2012 256";

    const fs::path content = root.path() / "verified.bin";
    std::string out;
    EXPECT_EQ(0, RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", signature.string(), "-CAfile",
                             (pki.local / "ca.pem").string(), "-out", content.string()},
                            &out))
        << out;
    EXPECT_EQ(ReadFileBytes(data), ReadFileBytes(content));
  }
}

// Every content cipher reaches both recipients. The command line decrypts ACPKM
// content only up to one key section (see test_pki.h), so those use 1000 bytes.
TEST(TestPki, UsersReceiveEveryContentCipher) {
  const TestPki& pki = TestPki::Shared();
  TempRoot root;
  struct Case {
    const char* cipher;
    size_t size;
  };
  const Case cases[] = {
      {"gost89", 300 * 1024 + 17},   {"magma-ctr-acpkm", 1000},           {"magma-ctr-acpkm-omac", 1000},
      {"kuznyechik-ctr-acpkm", 1000}, {"kuznyechik-ctr-acpkm-omac", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const fs::path data = root.WriteFile("plain.bin", RandomBytes(c.size));
    const fs::path envelope = root.path() / "envelope.p7m";
    std::string out;
    ASSERT_EQ(0, RunOpenssl({"cms", "-encrypt", "-binary", "-" + std::string(c.cipher), "-in", data.string(),
                             "-outform", "DER", "-out", envelope.string(), pki.Cert("user1").string(),
                             pki.Cert("user2").string()},
                            &out))
        << out;
    for (const char* who : {"user1", "user2"}) {
      SCOPED_TRACE(who);
      const fs::path decrypted = root.path() / "decrypted.bin";
      fs::remove(decrypted);
      EXPECT_EQ(0, RunOpenssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", envelope.string(), "-recip",
                               pki.Cert(who).string(), "-inkey", pki.Key(who).string(), "-out",
                               decrypted.string()},
                              &out))
          << out;
      EXPECT_EQ(ReadFileBytes(data), ReadFileBytes(decrypted));
    }
    // A holder who is not a recipient cannot open it.
    EXPECT_NE(0, RunOpenssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", envelope.string(), "-recip",
                             pki.Cert("tsa").string(), "-inkey", pki.Key("tsa").string(), "-out",
                             (root.path() / "no.bin").string()}));
  }
}

TEST(TestPki, RunOpensslPassesInputAndSeparatesErrors) {
  std::string out, err;
  EXPECT_EQ(0, RunOpenssl({"dgst", "-md_gost12_256", "-r"}, &out, &err, "abc"));
  // GOST R 34.11-2012 (256) of "abc" is a fixed value; the engine must be loaded for it.
  EXPECT_EQ(0u, out.find("4e2919cf137ed41ec4fb6270c61826cc4fffb660341e0af3688cd0626d23b481")) << out << err;
  EXPECT_NE(0, RunOpenssl({"x509", "-in", "/nonexistent/cert.pem"}, &out, &err));
  EXPECT_EQ("", out);
  EXPECT_FALSE(err.empty());
}

TEST(TestPki, MadePkiCarriesTheCrlDistributionPoint) {
  TempRoot root;
  const std::string url = "http://127.0.0.1:9/crl/ca.crl", deltaUrl = "http://127.0.0.1:9/crl/ca-delta.crl";
  TestPki pki = TestPki::Make(root.path() / "pki", url, deltaUrl);
  for (const std::string& who : TestPki::Holders()) {
    SCOPED_TRACE(who);
    std::string out, delta;
    ASSERT_EQ(0, RunOpenssl({"x509", "-in", pki.Cert(who).string(), "-noout", "-ext", "crlDistributionPoints"},
                            &out, nullptr));
    ASSERT_EQ(0, RunOpenssl({"x509", "-in", pki.Cert(who).string(), "-noout", "-ext", "freshestCRL"}, &delta,
                            nullptr));
    // The root's users name the given point, an intermediate's users that
    // intermediate's list beside it, a self-signed root none.
    const std::string issuerCn = X509Field(pki.Cert(who), "issuer");
    std::string expected;
    if (issuerCn == pki.Dn("ca") && who != "ca") expected = url;
    for (const char* issuer : {"subca", "subsubca", "badsub", "user1", "nocertsign", "nobasic", "ca_len0", "len0sub"}) {
      if (issuerCn == pki.Dn(issuer) && who != issuer) expected = "http://127.0.0.1:9/crl/" + std::string(issuer) + ".crl";
    }
    // The re-keyed intermediate's generations share a name; each names a point of its own.
    if (who == "sub2user" || who == "sub2revoked") expected = "http://127.0.0.1:9/crl/subca2.crl";
    // So do the re-keyed root's: it names none, its users its own list.
    if (who == "ca2") expected.clear();
    if (who == "ca2user" || who == "ca2revoked") expected = "http://127.0.0.1:9/crl/ca2.crl";
    // Each names its delta point beside its point, "<issuer>-delta.crl"
    // for "<issuer>.crl".
    std::string expectedDelta = expected;
    if (expected == url) expectedDelta = deltaUrl;
    else if (!expected.empty()) expectedDelta.replace(expected.size() - 4, 4, "-delta.crl");
    // The users whose lists the root issues name the root's point, and the
    // root as their lists' issuer; no delta point.
    if (who == "indirectuser" || who == "indirectrevoked") {
      EXPECT_NE(std::string::npos, out.find("URI:" + url + "    CRL Issuer:\n      DirName:")) << out;
      EXPECT_EQ(std::string::npos, delta.find("URI:")) << delta;
      continue;
    }
    if (expected.empty()) {
      EXPECT_EQ(std::string::npos, out.find("URI:")) << out;
    } else {
      EXPECT_NE(std::string::npos, out.find("URI:" + expected + "\n")) << out;
    }
    if (expectedDelta.empty()) {
      EXPECT_EQ(std::string::npos, delta.find("URI:")) << delta;
    } else {
      EXPECT_NE(std::string::npos, delta.find("URI:" + expectedDelta + "\n")) << delta;
    }
  }
  EXPECT_NE(TestPki::Shared().Serial("user1"), pki.Serial("user1"));
  // Same names, other keys: the shared root does not vouch for this PKI's users.
  std::string out;
  EXPECT_EQ(0, RunOpenssl({"verify", "-CAfile", pki.Cert("ca").string(), pki.Cert("user1").string()}, &out)) << out;
  EXPECT_NE(0, RunOpenssl({"verify", "-CAfile", TestPki::Shared().Cert("ca").string(), pki.Cert("user1").string()},
                          &out));
  EXPECT_THROW(TestPki::Make(root.path() / "pki", url), std::invalid_argument);
}

// Several processes asking for the same cached PKI at once must all get the
// complete one, made exactly once, and leave nothing half made behind.
TEST(TestPki, ParallelProcessesShareOneCachedPki) {
  TempRoot root;
  const fs::path dir = root.path() / "cache" / "test-pki";
  // Left by a generator that died half way; the next one clears it.
  root.WriteFile("cache/test-pki.tmp-999999/ca/key.pem", "half");
  constexpr int kProcesses = 4;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      int code = 1;
      try {
        TestPki pki = TestPki::LoadOrMake(dir);
        std::string line = pki.Serial("ca") + " " + pki.Serial("revoked");
        if (fs::exists(pki.Crl()) && write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()))
          code = 0;
      } catch (...) {
      }
      _exit(code);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> answers;
  for (auto [pid, fd] : children) {
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    answers.insert(answer);
  }
  EXPECT_EQ(1u, answers.size());
  // Nothing but the PKI and its lock is left beside it.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.parent_path())) names.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"test-pki", "test-pki.lock"}), names);
  EXPECT_EQ(*answers.begin(), TestPki::LoadOrMake(dir).Serial("ca") + " " + TestPki::LoadOrMake(dir).Serial("revoked"));
}

}  // namespace
}  // namespace testsupport
