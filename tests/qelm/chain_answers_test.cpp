// The context keeps the answers of the chain checks it repeats for every file
// (its own certificate before a signature, each recipient of an envelope):
// a refreshed list that revokes, or a clock that passes a certificate's end,
// still refuses from the next file on.

#include <memory>

#include "tests/qelm/library_fixture.h"
#include "tests/support/driven_clock.h"
#include "tests/support/http_server.h"

namespace qelmtest {
namespace {

using testsupport::LocalHttpServer;
using testsupport::TestPki;

constexpr int64_t kMarch2025 = 1740787200;   // 2025-03-01 00:00:00 UTC
constexpr int64_t kAugust2025 = 1754006400;  // 2025-08-01 00:00:00 UTC, after "short" ended

class ChainAnswersTest : public LibraryTest {
 protected:
  // Signs a small file, as SIGN does for each one.
  uint32_t SignNext(LibraryContext ctx) {
    const std::string name = "doc" + std::to_string(++files_);
    const fs::path input = WriteInput(name + ".txt", "Платёж " + name), out = File(name + ".p7s");
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    return ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), out.c_str());
  }

  // Encrypts a small file to the certificate of `der`, as ENCR does with the
  // record its search gave.
  uint32_t EncryptNextTo(LibraryContext ctx, const std::string& der) {
    const std::string name = "secret" + std::to_string(++files_);
    const fs::path input = WriteInput(name + ".txt", "Секрет " + name), out = File(name + ".p7e");
    CertRecord record{};
    record.encoded = reinterpret_cast<const uint8_t*>(der.data());
    record.encodedLength = static_cast<uint32_t>(der.size());
    EncryptParams params{};
    params.cipherFlags = ORLAX_CIPHER_GOST89;
    params.certCount = 1;
    params.certs = &record;
    return ORLAX_CmsStrEncryptFile(ctx, &params, input.c_str(), out.c_str());
  }

  int files_ = 0;
};

TEST_F(ChainAnswersTest, CertificateRevokedByARefreshedListIsRefusedFromTheNextFileOn) {
  LocalHttpServer server;
  TestPki pki = TestPki::Make(root_.path() / "pki", server.Url("/ca.crl"));
  const fs::path local = root_.Dir("local");
  for (const char* who : {"ca", "user1", "revoked"}) fs::copy_file(pki.Cert(who), local / (std::string(who) + ".pem"));
  auto serve = [&](unsigned number, bool listsRevoked) {
    const fs::path file = root_.path() / ("list-" + std::to_string(number) + ".crl");
    pki.MakeCrl(file, {number, "20250101000000Z", "20350101000000Z", listsRevoked});
    server.ServeFile("/ca.crl", file);
  };
  auto refresh = [](LibraryContext ctx) {
    std::string buffer(1024, '\0');
    DataBlob blob{static_cast<uint32_t>(buffer.size()), reinterpret_cast<uint8_t*>(buffer.data())};
    EXPECT_EQ(ORLAX_ControlEx(ctx, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &blob, 0), 0u) << buffer.c_str();
  };
  auto open = [&](const std::string& who) {
    InitParams params{};
    params.size = sizeof params;
    params.flags = 0x4;
    const std::string pse = pki.Pse(who).string(), loc = local.string();
    params.pse = pse.c_str();
    params.local = loc.c_str();
    LibraryContext raw = nullptr;
    EXPECT_EQ(ORLAX_InitializeEx(1, &params, &raw), 0u);
    return Ctx(raw);
  };
  const std::string revokedDer = Read(pki.CertDer("revoked"));

  serve(5, false);
  Ctx signer = open("revoked");
  Ctx sender = open("user1");
  refresh(signer);
  refresh(sender);
  // Several files on one answer each.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SignNext(signer), 0u) << i;
    ASSERT_EQ(EncryptNextTo(sender, revokedDer), 0u) << i;
  }

  serve(6, true);
  refresh(signer);
  refresh(sender);
  DrainStack(signer);
  DrainStack(sender);
  EXPECT_EQ(SignNext(signer), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(SignNext(signer), ORLAX_E_CERT_REVOKED) << "and the file after";
  StreamContext stream = nullptr;
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  DataBlob first{3, reinterpret_cast<uint8_t*>(const_cast<char*>("abc"))};
  EXPECT_EQ(ORLAX_CmsStrAttSignInitMem(signer, &sign, &first, &stream), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(EncryptNextTo(sender, revokedDer), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(EncryptNextTo(sender, revokedDer), ORLAX_E_CERT_REVOKED) << "and the file after";
  for (LibraryContext ctx : {signer.get(), sender.get()}) {
    bool named = false;
    for (const auto& line : DrainStack(ctx)) named = named || line.data.find(pki.Dn("revoked")) != std::string::npos;
    EXPECT_TRUE(named);
  }
}

// A recipient whose issuer's list no certificate of LOCAL names: its point
// is asked when it is first checked, and fails, so the answer "status
// unknown" is kept. The refresh that follows asks that point too and takes
// its list; the list taken in, not the refresh around it, makes the kept
// answer go, so the next file is encrypted.
TEST_F(ChainAnswersTest, ListTakenInDropsTheKeptAnswerOfAnUnknownStatus) {
  LocalHttpServer server;
  TestPki pki = TestPki::Make(root_.path() / "pki", server.Url("/ca.crl"));
  const fs::path local = root_.Dir("local");
  for (const char* who : {"ca", "subca"}) fs::copy_file(pki.Cert(who), local / (std::string(who) + ".pem"));
  server.ServeFile("/ca.crl", pki.Crl());
  InitParams params{};
  params.size = sizeof params;
  params.flags = 0x4;
  const std::string pse = pki.Pse("user1").string(), loc = local.string();
  params.pse = pse.c_str();
  params.local = loc.c_str();
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitializeEx(1, &params, &raw), 0u);
  Ctx sender(raw);
  std::string buffer(1024, '\0');
  DataBlob blob{static_cast<uint32_t>(buffer.size()), reinterpret_cast<uint8_t*>(buffer.data())};
  ASSERT_EQ(ORLAX_ControlEx(sender, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &blob, 0), 0u) << buffer.c_str();
  const std::string subuserDer = Read(pki.CertDer("subuser"));

  EXPECT_EQ(EncryptNextTo(sender, subuserDer), ORLAX_E_REVOCATION_UNKNOWN);
  EXPECT_EQ(server.Count("/subca.crl"), 1);
  EXPECT_EQ(EncryptNextTo(sender, subuserDer), ORLAX_E_REVOCATION_UNKNOWN) << "the answer kept";
  EXPECT_EQ(server.Count("/subca.crl"), 1) << "the point is not asked for every file";
  DrainStack(sender);

  server.ServeFile("/subca.crl", pki.CrlOf("subca"));
  EXPECT_EQ(ORLAX_ControlEx(sender, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &blob, 0), 0u) << buffer.c_str();
  EXPECT_EQ(server.Count("/subca.crl"), 2) << "the refresh asks the point learned";
  EXPECT_EQ(EncryptNextTo(sender, subuserDer), 0u);
}

// The answers follow the driven clock both ways across the end of a
// certificate's validity, for the context's own and for a recipient's.
TEST_F(ChainAnswersTest, ClockPassingTheEndOfTheValidityIsSeenAtTheNextFile) {
  testsupport::DrivenClock clock(root_, kMarch2025);
  Ctx signer = Open("short");
  Ctx sender = Open("user1");
  const std::string shortDer = Read(pki_.CertDer("short"));
  struct Step {
    int64_t at;
    uint32_t code;
  } steps[] = {{kMarch2025, 0},
               {kMarch2025 + 60, 0},
               {kAugust2025, ORLAX_E_CERT_EXPIRED},
               {kAugust2025 + 60, ORLAX_E_CERT_EXPIRED},
               {kMarch2025 + 120, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.Set(step.at);
    EXPECT_EQ(SignNext(signer), step.code);
    EXPECT_EQ(SignNext(signer), step.code);
    EXPECT_EQ(EncryptNextTo(sender, shortDer), step.code);
    EXPECT_EQ(EncryptNextTo(sender, shortDer), step.code);
    DrainStack(signer);
    DrainStack(sender);
  }
}

}  // namespace
}  // namespace qelmtest
