// Time stamps from a local RFC 3161 server and revocation lists from
// distribution points: main paths, and servers that fail or cannot be reached.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qelm/library_fixture.h"
#include "tests/support/der.h"
#include "tests/support/http_server.h"

namespace qelmtest {
namespace {

// The connections to `port` on this machine that are open at this moment,
// counted at their clients' ends (the kernel's tables of TCP sockets).
int OpenConnectionsTo(uint16_t port) {
  int open = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = remote.rfind(':');
      constexpr const char* kEstablished = "01";
      if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port &&
          state == kEstablished)
        ++open;
    }
  }
  return open;
}

using testsupport::LocalHttpServer;

class TimeStampTest : public LibraryTest {
 protected:
  TimeStampTest() { server_.EnableTimeStamping(pki_, "/tsa"); }

  // A message of user1 (attached or detached) with prior signatures of user2.
  fs::path Signed(const std::string& name, bool detached, int signatures) {
    fs::path input = WriteInput(name + ".txt", "stamped content " + name);
    fs::path current;
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    for (int i = 0; i < signatures; ++i) {
      Ctx ctx = Open(i + 1 == signatures ? "user1" : "user2");
      fs::path next = File(name + "." + std::to_string(i));
      uint32_t code = detached ? ORLAX_CmsBlkDetSignFile(ctx, &sign, input.c_str(),
                                                         current.empty() ? nullptr : current.c_str(), next.c_str())
                               : ORLAX_CmsBlkAttSignFile(ctx, &sign, current.empty() ? input.c_str() : current.c_str(),
                                                         next.c_str());
      EXPECT_EQ(code, 0u);
      current = next;
    }
    return current;
  }

  LocalHttpServer server_;
};

TEST_F(TimeStampTest, StampOfTheChosenSignatureReportsTimeAndServer) {
  Ctx ctx = Open("user1");
  struct {
    const char* name;
    decltype(&ORLAX_TspBlkUrlStampCmsFile) stamp;
    decltype(&ORLAX_TspBlkVerifyCmsFile) verify;
    bool detached;
  } forms[] = {{"block", ORLAX_TspBlkUrlStampCmsFile, ORLAX_TspBlkVerifyCmsFile, false},
               {"stream", ORLAX_TspStrUrlStampCmsFile, ORLAX_TspStrVerifyCmsFile, false},
               {"detached", ORLAX_TspBlkUrlStampCmsFile, ORLAX_TspBlkVerifyCmsFile, true}};
  const std::string url = server_.Url("/tsa");
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    fs::path input = Signed(form.name, form.detached, 2);
    fs::path stamped = File(std::string(form.name) + ".stamped");
    TspStampParams params{6, 0, 0, 1, 0};  // the last of two signatures
    const time_t before = time(nullptr);
    const uint32_t stampCode = form.stamp(ctx, &params, url.c_str(), input.c_str(), stamped.c_str());
    const auto stampLines = DrainStack(ctx);
    ASSERT_EQ(stampCode, 0u) << (stampLines.empty() ? "" : stampLines.front().data);

    TspVerifyParams verify{0, 0, 0, 1, 3};
    TspVerifyResult result{};
    EXPECT_EQ(form.verify(ctx, &verify, stamped.c_str(), &result), 0u);
    EXPECT_GE(result.stampTime + 2u, static_cast<uint32_t>(before));
    EXPECT_LE(result.stampTime, static_cast<uint32_t>(time(nullptr)) + 2u);
    ASSERT_NE(result.tsaCert, nullptr);
    EXPECT_EQ(std::string(result.tsaCert->owner), pki_.Dn("tsa"));
    EXPECT_EQ(std::string(result.tsaCert->serialNumber), pki_.Serial("tsa"));
    ORLAX_TspFreeVerifyResult(ctx, &result);

    // The other signature has no stamp, and there is no third one.
    verify.signatureIndex = 0;
    EXPECT_EQ(form.verify(ctx, &verify, stamped.c_str(), &result), ORLAX_E_NO_TIME_STAMP);
    EXPECT_EQ(result.stampTime, 0u);
    ORLAX_TspFreeVerifyResult(ctx, &result);
    verify.signatureIndex = 2;
    EXPECT_EQ(form.verify(ctx, &verify, stamped.c_str(), &result), ORLAX_E_SIGNATURE_INDEX);
    ORLAX_TspFreeVerifyResult(ctx, &result);
    EXPECT_EQ(DrainStack(ctx).size(), 2u);

    // The stamp is an unsigned attribute: the signatures still verify.
    VerifyParams vp{};
    VerifyResult vr{};
    fs::path data = File(std::string(form.name) + ".txt");
    uint32_t code = form.detached ? ORLAX_CmsBlkDetVerifyFile(ctx, &vp, data.c_str(), stamped.c_str(), nullptr, &vr)
                                  : ORLAX_CmsStrAttVerifyFile(ctx, &vp, stamped.c_str(), nullptr, &vr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(vr.count, 2u);
    ORLAX_FreeVerifyResult(ctx, &vr);
  }
  EXPECT_EQ(server_.Count("/tsa"), 3);
}

TEST_F(TimeStampTest, StampOfAnotherAuthorityDoesNotVerify) {
  // A LOCAL folder whose root is not the TSA's: the stamp is read but refused.
  testsupport::TestPki other = testsupport::TestPki::Make(root_.path() / "other", "");
  Ctx ctx = Open("user1");
  fs::path input = Signed("doc", false, 1);
  fs::path stamped = File("doc.stamped");
  TspStampParams params{6, 0, 0, 0, 0};
  ASSERT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), input.c_str(), stamped.c_str()),
            0u);
  InitParams init{};
  init.size = sizeof init;
  std::string pse = other.Pse("user1").string(), local = other.local.string();
  init.pse = pse.c_str();
  init.local = local.c_str();
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
  Ctx foreign(raw);
  TspVerifyParams verify{0, 0, 0, 0, 3};
  TspVerifyResult result{};
  EXPECT_EQ(ORLAX_TspBlkVerifyCmsFile(foreign, &verify, stamped.c_str(), &result), ORLAX_E_TSP_INVALID);
  EXPECT_NE(result.stampTime, 0u) << "the time is reported even when the stamp is refused";
  ORLAX_TspFreeVerifyResult(foreign, &result);
  EXPECT_FALSE(DrainStack(foreign).empty());
}

// An authority whose certificate chains to no root of LOCAL: its answer is
// refused at once, in every form, and nothing is written.
TEST_F(TimeStampTest, StampOfAnUntrustedAuthorityIsRefusedAtSigning) {
  testsupport::TestPki other = testsupport::TestPki::Make(root_.path() / "other", "");
  server_.EnableTimeStamping(other, "/untrusted");
  const std::string url = server_.Url("/untrusted");
  Ctx ctx = Open("user1");
  fs::path input = Signed("doc", false, 1);
  TspStampParams params{6, 0, 0, 0, 0};
  fs::path out = File("out.p7s");
  for (auto stamp : {ORLAX_TspBlkUrlStampCmsFile, ORLAX_TspStrUrlStampCmsFile}) {
    EXPECT_EQ(stamp(ctx, &params, url.c_str(), input.c_str(), out.c_str()), ORLAX_E_TSP_INVALID);
    EXPECT_FALSE(fs::exists(out));
    auto lines = DrainStack(ctx);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text + ".", ErrorText(ORLAX_E_TSP_INVALID));
    EXPECT_NE(lines.back().data.find(url), std::string::npos) << lines.back().data;
  }
  const std::string bytes = Read(input);
  DataBlob in{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()))};
  DataBlob block{};
  EXPECT_EQ(ORLAX_TspBlkUrlStampCmsMem(ctx, &params, url.c_str(), &in, &block), ORLAX_E_TSP_INVALID);
  EXPECT_EQ(block.length, 0u);
  StreamContext stream = nullptr;
  DataBlob piece{};
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsInitMem(ctx, &params, url.c_str(), &in, &stream), 0u);
  EXPECT_EQ(ORLAX_TspStrUrlStampCmsFinalMem(ctx, &params, url.c_str(), &stream, &piece), ORLAX_E_TSP_INVALID);
  if (piece.length > 0) ORLAX_FreeMem(ctx, piece.data);
  EXPECT_EQ(server_.Count("/untrusted"), 4);
  // The trusted authority still stamps through the same context.
  EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), input.c_str(), out.c_str()), 0u);
}

// An imprint whose bytes are the GOST digest of the signature but whose
// algorithm says SHA-256: refused when stamping (the answer does not match
// the query) and when verifying.
TEST_F(TimeStampTest, StampUnderAnotherDigestNameIsRefused) {
  constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
  server_.EnableTimeStamping(pki_, "/sha256", kSha256);
  Ctx ctx = Open("user1");
  fs::path input = Signed("doc", false, 1);
  TspStampParams params{6, 0, 0, 0, 0};
  fs::path refused = File("refused.p7s");
  EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/sha256").c_str(), input.c_str(), refused.c_str()),
            ORLAX_E_TSP_RESPONSE);
  EXPECT_FALSE(fs::exists(refused));
  DrainStack(ctx);

  // A file whose honest stamp was swapped for one of the same authority over
  // the same bytes under the other name.
  fs::path stamped = File("doc.stamped");
  ASSERT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), input.c_str(), stamped.c_str()),
            0u);
  const std::string query = server_.Requests().back().body;
  auto tokenFrom = [&](const std::string& path) {
    std::string reply;
    EXPECT_EQ(testsupport::PostTimeStampQuery(server_.Port(), path, query, &reply), 200);
    return testsupport::TokenOfReply(reply);
  };
  fs::path swapped = File("doc.swapped"), restamped = File("doc.restamped");
  Write(swapped, testsupport::ReplaceTimeStampToken(Read(stamped), tokenFrom("/sha256")));
  Write(restamped, testsupport::ReplaceTimeStampToken(Read(stamped), tokenFrom("/tsa")));
  TspVerifyParams verify{0, 0, 0, 0, 3};
  for (auto check : {ORLAX_TspBlkVerifyCmsFile, ORLAX_TspStrVerifyCmsFile}) {
    TspVerifyResult result{};
    EXPECT_EQ(check(ctx, &verify, restamped.c_str(), &result), 0u) << "a swap as such is no fault";
    ORLAX_TspFreeVerifyResult(ctx, &result);
    result = {};
    EXPECT_EQ(check(ctx, &verify, swapped.c_str(), &result), ORLAX_E_TSP_INVALID);
    ORLAX_TspFreeVerifyResult(ctx, &result);
    auto lines = DrainStack(ctx);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().data.find("ГОСТ Р 34.11-2012"), std::string::npos) << lines.back().data;
  }
}

// The stamp of a 512-bit key's signature is asked over its value digested
// by GOST R 34.11-2012 of 512 bits, the digest of that signature, and
// verifies.
TEST_F(TimeStampTest, StampOfA512BitSignatureIsAskedWithItsDigest) {
  Ctx ctx = Open("user512");
  fs::path input = WriteInput("long.txt", "stamped by a long key");
  fs::path signedFile = File("long.p7s"), stamped = File("long.stamped");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), signedFile.c_str()), 0u);
  TspStampParams params{6, 0, 0, 0, 0};
  const uint32_t code =
      ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), signedFile.c_str(), stamped.c_str());
  const auto lines = DrainStack(ctx);
  ASSERT_EQ(code, 0u) << (lines.empty() ? "" : lines.front().data);
  // The imprint's algorithm (GOST R 34.11-2012 512, 1.2.643.7.1.1.2.3) and 64 bytes of imprint.
  const std::string query = server_.Requests().back().body;
  EXPECT_NE(query.find(std::string("\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x03\x05\x00\x04\x40", 14)), std::string::npos);
  TspVerifyParams verify{0, 0, 0, 0, 3};
  TspVerifyResult result{};
  EXPECT_EQ(ORLAX_TspBlkVerifyCmsFile(ctx, &verify, stamped.c_str(), &result), 0u);
  ORLAX_TspFreeVerifyResult(ctx, &result);
}

TEST_F(TimeStampTest, FailingOrMissingServerGivesCodeTextAndNoOutput) {
  Ctx ctx = Open("user1");
  fs::path input = Signed("doc", false, 1);
  fs::path out = File("out.p7s");
  TspStampParams params{6, 0, 0, 0, 0};

  struct Case {
    const char* name;
    LocalHttpServer::Mode mode;
    std::string url;
    uint32_t code;
  } cases[] = {
      {"server error", LocalHttpServer::Mode::kFail, server_.Url("/tsa"), ORLAX_E_NETWORK},
      {"connection dropped", LocalHttpServer::Mode::kRefuse, server_.Url("/tsa"), ORLAX_E_NETWORK},
      {"not an authority", LocalHttpServer::Mode::kServe, server_.Url("/nothing"), ORLAX_E_NETWORK},
      {"nobody listens", LocalHttpServer::Mode::kServe, "http://127.0.0.1:1/tsa", ORLAX_E_NETWORK},
      {"not http", LocalHttpServer::Mode::kServe, "ftp://127.0.0.1/tsa", ORLAX_E_BAD_URL},
      {"empty", LocalHttpServer::Mode::kServe, "", ORLAX_E_BAD_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetMode(c.mode);
    EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, c.url.c_str(), input.c_str(), out.c_str()), c.code);
    EXPECT_FALSE(fs::exists(out));
    auto lines = DrainStack(ctx);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text + ".", ErrorText(c.code));
  }
  server_.SetMode(LocalHttpServer::Mode::kServe);
  params.signatureIndex = 1;
  EXPECT_EQ(ORLAX_TspBlkUrlStampCmsFile(ctx, &params, server_.Url("/tsa").c_str(), input.c_str(), out.c_str()),
            ORLAX_E_SIGNATURE_INDEX);
}

TEST_F(TimeStampTest, MemoryFormsStampAndCheckInOneBlockAndInPieces) {
  Ctx ctx = Open("user1");
  std::string message = Read(Signed("doc", false, 1));
  DataBlob in{static_cast<uint32_t>(message.size()), reinterpret_cast<uint8_t*>(message.data())};
  const std::string url = server_.Url("/tsa");
  TspStampParams params{6, 0, 0, 0, 0};
  DataBlob block{};
  ASSERT_EQ(ORLAX_TspBlkUrlStampCmsMem(ctx, &params, url.c_str(), &in, &block), 0u);

  // The same in pieces, as the combined operations pass it on.
  std::string pieces;
  StreamContext s = nullptr;
  TspVerifyParams verify{0, 0, 0, 0, 3};
  TspVerifyResult result{};
  size_t half = message.size() / 2;
  DataBlob first{static_cast<uint32_t>(half), in.data}, second{static_cast<uint32_t>(message.size() - half), in.data + half};
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsInitMem(ctx, &params, url.c_str(), &first, &s), 0u);
  DataBlob out{};
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsUpdateMem(ctx, &params, url.c_str(), &s, &second, &out), 0u);
  pieces.append(reinterpret_cast<char*>(out.data), out.length);
  ORLAX_FreeMem(ctx, out.data);
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsFinalMem(ctx, &params, url.c_str(), &s, &out), 0u);
  pieces.append(reinterpret_cast<char*>(out.data), out.length);
  ORLAX_FreeMem(ctx, out.data);

  EXPECT_EQ(ORLAX_TspBlkVerifyCmsMem(ctx, &verify, &block, &result), 0u);
  EXPECT_NE(result.stampTime, 0u);
  ORLAX_TspFreeVerifyResult(ctx, &result);
  DataBlob whole{static_cast<uint32_t>(pieces.size()), reinterpret_cast<uint8_t*>(pieces.data())};
  ASSERT_EQ(ORLAX_TspStrVerifyCmsInitMem(ctx, &verify, &whole, &s), 0u);
  ASSERT_EQ(ORLAX_TspStrVerifyCmsFinalMem(ctx, &verify, &s, &result), 0u);
  ASSERT_NE(result.tsaCert, nullptr);
  EXPECT_EQ(std::string(result.tsaCert->owner), pki_.Dn("tsa"));
  ORLAX_TspFreeVerifyResult(ctx, &result);
  // The unstamped message has none.
  ASSERT_EQ(ORLAX_TspStrVerifyCmsInitMem(ctx, &verify, &in, &s), 0u);
  EXPECT_EQ(ORLAX_TspStrVerifyCmsFinalMem(ctx, &verify, &s, &result), ORLAX_E_NO_TIME_STAMP);
  ORLAX_TspFreeVerifyResult(ctx, &result);
  ORLAX_FreeMem(ctx, block.data);

  // A stream-encoded message passes on up to the end of its content, no more
  // at a time than the piece taken; the rest and the end come with the stamp.
  fs::path data = WriteInput("big.bin", RandomBytes(400 * 1024, 9)), streamed = File("big.p7s");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsStrAttSignFile(ctx, &sign, data.c_str(), streamed.c_str()), 0u);
  std::string big = Read(streamed);
  half = big.size() / 2;
  DataBlob bigFirst{static_cast<uint32_t>(half), reinterpret_cast<uint8_t*>(big.data())};
  DataBlob bigSecond{static_cast<uint32_t>(big.size() - half), reinterpret_cast<uint8_t*>(big.data()) + half};
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsInitMem(ctx, &params, url.c_str(), &bigFirst, &s), 0u);
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsUpdateMem(ctx, &params, url.c_str(), &s, &bigSecond, &out), 0u);
  EXPECT_EQ(out.length, bigSecond.length) << "the content goes on before the stamp, a piece at a time";
  std::string stampedBig(reinterpret_cast<char*>(out.data), out.length);
  ORLAX_FreeMem(ctx, out.data);
  ASSERT_EQ(ORLAX_TspStrUrlStampCmsFinalMem(ctx, &params, url.c_str(), &s, &out), 0u);
  EXPECT_LT(out.length, bigFirst.length + 16384u);
  stampedBig.append(reinterpret_cast<char*>(out.data), out.length);
  ORLAX_FreeMem(ctx, out.data);
  fs::path stampedFile = WriteInput("big.stamped", stampedBig), content = File("big.content");
  EXPECT_EQ(ORLAX_TspStrVerifyCmsFile(ctx, &verify, stampedFile.c_str(), &result), 0u);
  ORLAX_TspFreeVerifyResult(ctx, &result);
  VerifyParams vp{};
  vp.flags = ORLAX_VERIFY_CONTENT;
  VerifyResult vr{};
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, stampedFile.c_str(), content.c_str(), &vr), 0u);
  ORLAX_FreeVerifyResult(ctx, &vr);
  EXPECT_TRUE(Read(content) == Read(data));
}

class CrlTest : public LibraryTest {};

TEST_F(CrlTest, ListsAreLoadedFromDistributionPointsAndCheckedAtOnce) {
  LocalHttpServer server;
  testsupport::TestPki pki = testsupport::TestPki::Make(root_.path() / "pki", server.Url("/ca.crl"));
  // LOCAL without the CRL: the revoked signer's status is unknown until the
  // list is loaded. The signer's own LOCAL holds a list that revokes nothing.
  fs::path local = root_.Dir("local"), signerLocal = root_.Dir("signer-local");
  for (const char* who : {"ca", "user1", "user2", "revoked"}) fs::copy_file(pki.Cert(who), local / (std::string(who) + ".pem"));
  fs::copy_file(pki.Cert("ca"), signerLocal / "ca.pem");
  pki.MakeCrl(signerLocal / "ca.crl", {2, "20250101000000Z", "20350101000000Z", false});
  auto open = [&](const std::string& who, uint32_t flags, const fs::path& in = {}) {
    InitParams init{};
    init.size = sizeof init;
    init.flags = flags;
    std::string pse = pki.Pse(who).string(), loc = (in.empty() ? local : in).string();
    init.pse = pse.c_str();
    init.local = loc.c_str();
    LibraryContext raw = nullptr;
    EXPECT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
    return Ctx(raw);
  };
  fs::path input = WriteInput("doc.txt", "x"), sig = File("doc.p7s");
  {
    Ctx revoked = open("revoked", 0, signerLocal);
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    ASSERT_EQ(ORLAX_CmsBlkAttSignFile(revoked, &sign, input.c_str(), sig.c_str()), 0u);
  }
  Ctx ctx = open("user1", 0);
  VerifyParams vp{};
  VerifyResult vr{};
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, sig.c_str(), nullptr, &vr), ORLAX_E_REVOCATION_UNKNOWN);
  ORLAX_FreeVerifyResult(ctx, &vr);
  DrainStack(ctx);

  // The distribution point fails: the code, its text in the buffer, a stack line.
  server.SetMode(LocalHttpServer::Mode::kFail);
  std::vector<uint8_t> buffer(1024, 0);
  DataBlob message{1024, buffer.data()};
  EXPECT_EQ(ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0), ORLAX_E_CRL_LOAD);
  EXPECT_NE(std::string(reinterpret_cast<char*>(buffer.data())).find(server.Url("/ca.crl")), std::string::npos);
  EXPECT_FALSE(DrainStack(ctx).empty());

  server.SetMode(LocalHttpServer::Mode::kServe);
  server.ServeFile("/ca.crl", pki.CrlDer());
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, sig.c_str(), nullptr, &vr), ORLAX_E_CERT_REVOKED);
  ORLAX_FreeVerifyResult(ctx, &vr);

  // The list is kept in LOCAL for contexts opened later.
  Ctx later = open("user2", 0);
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(later, &vp, sig.c_str(), nullptr, &vr), ORLAX_E_CERT_REVOKED);
  ORLAX_FreeVerifyResult(later, &vr);

  // The service opens its contexts with 0x1 always set: the lists load all the same.
  Ctx service = open("user2", 0x1 | 0x4);
  const int asked = server.Count("/ca.crl");
  EXPECT_EQ(ORLAX_ControlEx(service, 0, 4, 0, &message, 0), 0u);
  EXPECT_EQ(server.Count("/ca.crl"), asked + 1);
  EXPECT_EQ(ORLAX_ControlEx(service, 0, 7, 0, &message, 0), ORLAX_E_UNSUPPORTED);
}

// Lists of the CA with chosen numbers and dates, a LOCAL folder without a
// list, and a document signed by the revoked holder.
class CrlOrderTest : public CrlTest {
 protected:
  void SetUp() override {
    own_ = std::make_unique<testsupport::TestPki>(testsupport::TestPki::Make(root_.path() / "pki", server_.Url("/ca.crl")));
    local_ = root_.Dir("local");
    for (const char* who : {"ca", "user1", "user2", "revoked"})
      fs::copy_file(own_->Cert(who), local_ / (std::string(who) + ".pem"));
    fs::path input = WriteInput("doc.txt", "x");
    signature_ = File("doc.p7s");
    // The signer's own LOCAL holds a list that revokes nothing.
    const fs::path signerLocal = root_.Dir("signer-local");
    fs::copy_file(own_->Cert("ca"), signerLocal / "ca.pem");
    own_->MakeCrl(signerLocal / "ca.crl", {2, "20250101000000Z", "20350101000000Z", false});
    Ctx revoked = OpenOwn("revoked", signerLocal);
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    ASSERT_EQ(ORLAX_CmsBlkAttSignFile(revoked, &sign, input.c_str(), signature_.c_str()), 0u);
  }

  Ctx OpenOwn(const std::string& who, const fs::path& local = {}, uint32_t flags = 0) {
    InitParams init{};
    init.size = sizeof init;
    init.flags = flags;
    std::string pse = own_->Pse(who).string(), loc = (local.empty() ? local_ : local).string();
    init.pse = pse.c_str();
    init.local = loc.c_str();
    LibraryContext raw = nullptr;
    EXPECT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
    return Ctx(raw);
  }

  fs::path List(const std::string& name, const testsupport::TestPki::CrlContents& contents) {
    fs::path file = root_.path() / "lists" / name;
    fs::create_directories(file.parent_path());
    own_->MakeCrl(file, contents);
    return file;
  }

  uint32_t Load(LibraryContext ctx, std::string* text = nullptr) {
    std::vector<uint8_t> buffer(1024, 0);
    DataBlob message{1024, buffer.data()};
    uint32_t code = ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0);
    if (text != nullptr) *text = reinterpret_cast<char*>(buffer.data());
    DrainStack(ctx);
    return code;
  }

  uint32_t Verify(LibraryContext ctx) {
    VerifyParams vp{};
    VerifyResult vr{};
    uint32_t code = ORLAX_CmsStrAttVerifyFile(ctx, &vp, signature_.c_str(), nullptr, &vr);
    ORLAX_FreeVerifyResult(ctx, &vr);
    DrainStack(ctx);
    return code;
  }

  // The lists kept in LOCAL, by file name.
  std::map<std::string, std::string> LocalLists() const {
    std::map<std::string, std::string> lists;
    for (const auto& entry : fs::directory_iterator(local_))
      if (entry.path().extension() == ".crl") lists[entry.path().filename().string()] = Read(entry.path());
    return lists;
  }

  LocalHttpServer server_;
  std::unique_ptr<testsupport::TestPki> own_;
  fs::path local_, signature_;
};

// The point first gives a list that revokes the holder, then an older one
// that does not: the older one is refused, the held one stays in the context
// and in LOCAL, and a context opened later still refuses the holder. A list
// expired long ago still revokes what it lists.
TEST_F(CrlOrderTest, OlderOrExpiredListNeverReplacesTheNewerOne) {
  struct Case {
    const char* name;
    testsupport::TestPki::CrlContents held, offered;
  } cases[] = {
      {"lower number", {5, "20260101000000Z", "20360101000000Z", true}, {3, "20260101000000Z", "20360101000000Z", false}},
      {"expired and older", {5, "20260101000000Z", "20360101000000Z", true}, {2, "20250101000000Z", "20250201000000Z", false}},
      {"same number, issued earlier", {5, "20260101000000Z", "20360101000000Z", true}, {5, "20250601000000Z", "20360101000000Z", false}},
      {"held one expired", {5, "20250601000000Z", "20250701000000Z", true}, {3, "20250101000000Z", "20360101000000Z", false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : LocalLists()) fs::remove(local_ / name);
    ++n;
    server_.ServeFile("/ca.crl", List("held" + std::to_string(n), c.held));
    Ctx ctx = OpenOwn("user1");
    ASSERT_EQ(Load(ctx), 0u);
    ASSERT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
    const auto kept = LocalLists();
    ASSERT_EQ(kept.size(), 1u);

    server_.ServeFile("/ca.crl", List("offered" + std::to_string(n), c.offered));
    std::string text;
    EXPECT_EQ(Load(ctx, &text), ORLAX_E_CRL_LOAD);
    EXPECT_NE(text.find("список старее имеющегося"), std::string::npos) << text;
    EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(LocalLists(), kept);
    Ctx later = OpenOwn("user2");
    EXPECT_EQ(Verify(later), ORLAX_E_CERT_REVOKED);
  }
}

// A point that redirects to an http address is followed; a redirect loop
// or one to another scheme is refused within a few requests, and the
// refusal says what the point answered.
TEST_F(CrlOrderTest, RedirectsAreFollowedWithinBoundsAndRefusalsSayWhy) {
  server_.ServeFile("/moved.crl", List("moved", {5, "20260101000000Z", "20360101000000Z", true}));
  server_.Redirect("/ca.crl", server_.Url("/moved.crl"));
  {
    Ctx ctx = OpenOwn("user1");
    ASSERT_EQ(Load(ctx), 0u);
    EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  }
  struct Case {
    const char* name;
    std::string location;
    const char* says;
  } cases[] = {
      {"a loop", server_.Url("/ca.crl"), "точка перенаправляет запрос более 3 раз"},
      {"another scheme", "ftp://127.0.0.1/ca.crl", "точка перенаправляет запрос на адрес не по http или https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : LocalLists()) fs::remove(local_ / name);
    server_.Redirect("/ca.crl", c.location);
    const int before = server_.Count("/ca.crl");
    Ctx ctx = OpenOwn("user1");
    std::string text;
    EXPECT_EQ(Load(ctx, &text), ORLAX_E_CRL_LOAD);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_LE(server_.Count("/ca.crl") - before, 4);
    EXPECT_EQ(Verify(ctx), ORLAX_E_REVOCATION_UNKNOWN);
  }
}

// A context whose profile loads lists asks a certificate's own point as
// soon as its status is unknown, before any refresh, once for several
// checks; one whose profile does not never asks, and says why the status
// is unknown.
TEST_F(CrlOrderTest, ContextThatLoadsListsAsksThePointFromItsFirstCheck) {
  server_.ServeFile("/ca.crl", List("current", {5, "20260101000000Z", "20360101000000Z", true}));
  {
    Ctx off = OpenOwn("user1");
    VerifyParams vp{};
    VerifyResult vr{};
    EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(off, &vp, signature_.c_str(), nullptr, &vr), ORLAX_E_REVOCATION_UNKNOWN);
    ORLAX_FreeVerifyResult(off, &vr);
    bool said = false;
    for (const StackLine& line : DrainStack(off)) {
      said = said || line.data.find("загрузка списков отозванных сертификатов для профиля отключена") != std::string::npos;
    }
    EXPECT_TRUE(said);
    EXPECT_EQ(server_.Count("/ca.crl"), 0);
  }
  Ctx ctx = OpenOwn("user1", {}, ORLAX_INIT_STANDARD | ORLAX_INIT_LOADS_CRL);
  EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(server_.Count("/ca.crl"), 1);
  EXPECT_EQ(LocalLists().size(), 1u);
}

// A newer list from the point with a critical extension the library does not
// read neither replaces the held list (in the context or in LOCAL) nor
// lifts its revocations.
TEST_F(CrlOrderTest, ListWithAnUnknownCriticalExtensionDisplacesNothing) {
  server_.ServeFile("/ca.crl", List("held", {5, "20260101000000Z", "20360101000000Z", true}));
  Ctx ctx = OpenOwn("user1");
  ASSERT_EQ(Load(ctx), 0u);
  const auto kept = LocalLists();
  testsupport::TestPki::CrlContents critical{6, "20260201000000Z", "20360101000000Z", false};
  critical.unknownCriticalExtension = true;
  server_.ServeFile("/ca.crl", List("critical", critical));
  std::string text;
  EXPECT_EQ(Load(ctx, &text), ORLAX_E_CRL_LOAD);
  EXPECT_NE(text.find("неизвестное критическое расширение списка"), std::string::npos) << text;
  EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  EXPECT_EQ(LocalLists(), kept);
  Ctx later = OpenOwn("user2");
  EXPECT_EQ(Verify(later), ORLAX_E_CERT_REVOKED);
}

// A newer list takes the place of the held one, in the context and in LOCAL;
// the same list again changes nothing and is no failure.
TEST_F(CrlOrderTest, NewerListReplacesTheHeldOne) {
  server_.ServeFile("/ca.crl", List("held", {5, "20260101000000Z", "20360101000000Z", true}));
  Ctx ctx = OpenOwn("user1");
  ASSERT_EQ(Load(ctx), 0u);
  ASSERT_EQ(Load(ctx), 0u);
  ASSERT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  server_.ServeFile("/ca.crl", List("newer", {6, "20260201000000Z", "20360101000000Z", false}));
  EXPECT_EQ(Load(ctx), 0u);
  EXPECT_EQ(Verify(ctx), 0u);
  EXPECT_EQ(LocalLists().size(), 1u);
  Ctx later = OpenOwn("user2");
  EXPECT_EQ(Verify(later), 0u);
}

// Two lists of the CA in LOCAL: the newer one counts even when it has
// expired and the older one has not.
TEST_F(CrlOrderTest, NewestListOfLocalCountsEvenWhenExpired) {
  List("newer", {5, "20250601000000Z", "20250701000000Z", true});
  List("older", {3, "20250101000000Z", "20360101000000Z", false});
  fs::copy_file(root_.path() / "lists" / "newer", local_ / "b-newer.crl");
  fs::copy_file(root_.path() / "lists" / "older", local_ / "a-older.crl");
  Ctx ctx = OpenOwn("user1");
  EXPECT_EQ(Verify(ctx), ORLAX_E_CERT_REVOKED);
  fs::remove(local_ / "b-newer.crl");
  Ctx without = OpenOwn("user1");
  EXPECT_EQ(Verify(without), 0u) << "the older list alone does not revoke";
}

TEST_F(CrlTest, ListNotSignedByAKnownAuthorityIsRefused) {
  LocalHttpServer server;
  testsupport::TestPki pki = testsupport::TestPki::Make(root_.path() / "pki", server.Url("/ca.crl"));
  testsupport::TestPki forger = testsupport::TestPki::Make(root_.path() / "forger", "");
  server.ServeFile("/ca.crl", forger.CrlDer());  // same issuer name, other key
  InitParams init{};
  init.size = sizeof init;
  std::string pse = pki.Pse("user1").string(), loc = pki.local.string();
  init.pse = pse.c_str();
  init.local = loc.c_str();
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
  Ctx ctx(raw);
  std::vector<uint8_t> buffer(64, 0);
  DataBlob message{64, buffer.data()};
  EXPECT_EQ(ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0), ORLAX_E_CRL_LOAD);
  EXPECT_EQ(buffer.back(), 0) << "the text is cut to the buffer and ends with NUL";
  EXPECT_NE(buffer[0], 0);
}

// Each answer is kept in a file of the temporary folder while it is read: an
// answer above the bound (64 MiB), or one with no temporary folder to go to,
// fails its point with a stack line that names it, and the next refresh
// takes the list.
TEST_F(CrlTest, AnswerThatCannotBeKeptFailsItsPointAndTheNextRefreshTakesTheList) {
  LocalHttpServer server;
  testsupport::TestPki pki = testsupport::TestPki::Make(root_.path() / "pki", server.Url("/ca.crl"));
  const fs::path local = root_.Dir("local");
  for (const char* who : {"ca", "user1", "revoked"}) fs::copy_file(pki.Cert(who), local / (std::string(who) + ".pem"));
  InitParams init{};
  init.size = sizeof init;
  const std::string pse = pki.Pse("user1").string(), loc = local.string();
  init.pse = pse.c_str();
  init.local = loc.c_str();
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
  Ctx ctx(raw);
  const fs::path input = WriteInput("doc.txt", "x"), signedByRevoked = File("doc.p7s");
  ToolSigned(pki, "revoked", input, signedByRevoked);
  const std::string url = server.Url("/ca.crl");
  std::vector<uint8_t> buffer(1024, 0);
  DataBlob message{1024, buffer.data()};
  auto stackNames = [&](uint32_t code) {
    bool named = false;
    for (const StackLine& line : DrainStack(ctx)) {
      named = named || (line.text + "." == ErrorText(code) && line.data.rfind(url + ": ", 0) == 0);
    }
    return named;
  };

  server.Serve("/ca.crl", std::string((64u << 20) + 1, '\x30'));
  EXPECT_EQ(ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0), ORLAX_E_CRL_LOAD);
  EXPECT_TRUE(stackNames(ORLAX_E_NETWORK));

  server.ServeFile("/ca.crl", pki.CrlDer());
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", (root_.path() / "no-such-folder").c_str(), 1);
  const uint32_t withoutFolder = ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0);
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(withoutFolder, ORLAX_E_CRL_LOAD);
  EXPECT_TRUE(stackNames(ORLAX_E_FILE_CREATE));
  // No list yet: the signer's status is unknown, so its own point is asked
  // at once (the context loads lists), and its list refuses it.
  EXPECT_EQ(VerifyAttached(ctx, signedByRevoked), ORLAX_E_CERT_REVOKED);

  EXPECT_EQ(ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0), 0u);
  EXPECT_EQ(VerifyAttached(ctx, signedByRevoked), ORLAX_E_CERT_REVOKED);
}

// The points of one refresh are asked side by side, each with the same
// time-out: three that never answer cost one time-out, not three, and each
// is still named in the text and on the stack, in the order of the points.
TEST_F(CrlTest, PointsThatNeverAnswerCostOneTimeOutTogether) {
  // Asked side by side, every point's connection is open while the first
  // waits for its answer; one after another, the next is made only once the
  // one before has timed out and been closed. The kernel's table of sockets
  // tells which, whatever the machine's load does to the times.
  std::atomic<bool> asked{false};
  std::atomic<int> mostOpenAtOnce{0};
  LocalHttpServer server;
  // The server reads one request and holds it unanswered until the end; the
  // other connections wait unread behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const uint16_t port = server.Port();
  server.SetRequestHook([released, port, &asked, &mostOpenAtOnce](const LocalHttpServer::Request&) {
    while (!asked.load() && mostOpenAtOnce.load() < 3) {
      mostOpenAtOnce = std::max(mostOpenAtOnce.load(), OpenConnectionsTo(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    released.wait();
  });
  struct ReleaseAtEnd {
    std::promise<void>& promise;
    ~ReleaseAtEnd() { promise.set_value(); }
  } releaseAtEnd{release};

  const fs::path local = root_.Dir("local");
  std::vector<std::string> urls;
  std::vector<testsupport::TestPki> pkis;
  for (const char* name : {"a", "b", "c"}) {
    urls.push_back(server.Url(std::string("/") + name + ".crl"));
    pkis.push_back(testsupport::TestPki::Make(root_.path() / name, urls.back()));
    fs::copy_file(pkis.back().Cert("user1"), local / (std::string(name) + ".pem"));
  }
  fs::copy_file(pkis[0].Cert("ca"), local / "ca.pem");
  InitParams init{};
  init.size = sizeof init;
  const std::string pse = pkis[0].Pse("user1").string(), loc = local.string();
  init.pse = pse.c_str();
  init.local = loc.c_str();
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
  Ctx ctx(raw);

  // Long enough that the connections stay open while the server's thread
  // looks at them, on a machine however busy.
  setenv("QELM_NET_TIMEOUT", "10", 1);
  std::vector<uint8_t> buffer(1024, 0);
  DataBlob message{1024, buffer.data()};
  const uint32_t code = ORLAX_ControlEx(ctx, 0, 4, 0, &message, 0);
  asked = true;
  unsetenv("QELM_NET_TIMEOUT");
  EXPECT_EQ(code, ORLAX_E_CRL_LOAD);
  EXPECT_EQ(mostOpenAtOnce.load(), 3) << "the points were not asked side by side";

  const std::string text(reinterpret_cast<char*>(buffer.data()));
  size_t at = 0;
  for (const std::string& url : urls) {
    at = text.find(url + ": нет ответа", at);
    EXPECT_NE(at, std::string::npos) << url << " in " << text;
  }
  std::map<std::string, int> linesPerPoint;
  for (const StackLine& line : DrainStack(ctx)) {
    for (const std::string& url : urls) linesPerPoint[url] += line.data.rfind(url + ": ", 0) == 0;
  }
  for (const std::string& url : urls) EXPECT_EQ(linesPerPoint[url], 2) << url << ": the network failure and the list's";
}

// A list kept in LOCAL is written under a name of its own making, never
// through a link: a link at the old fixed temporary name ("<list>.tmp") or
// a user's link in the list's own place leaves root's file it points to as
// it was, and nothing of the writing is left behind.
TEST_F(CrlOrderTest, AListIsNeverStoredThroughALinkInLocal) {
  server_.ServeFile("/ca.crl", List("first", {5, "20260101000000Z", "20360101000000Z", true}));
  {
    Ctx ctx = OpenOwn("user1");
    ASSERT_EQ(Load(ctx), 0u);
  }
  ASSERT_EQ(LocalLists().size(), 1u);
  const std::string name = LocalLists().begin()->first;
  const fs::path secret = root_.Dir("private") / "secret";
  struct Case {
    const char* what;
    fs::path link;
    bool stored;  // whether the newer list takes its place in LOCAL
  } cases[] = {
      {"a link at the old temporary name", local_ / (name + ".tmp"), true},
      {"a user's link in the list's place", local_ / name, false},
  };
  unsigned number = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(secret) << "root's"; }
    const std::string before = Read(local_ / name);
    if (c.link == local_ / name) fs::remove(c.link);
    fs::create_symlink(secret, c.link);
    ASSERT_EQ(lchown(c.link.c_str(), 65534, 65534), 0);
    server_.ServeFile("/ca.crl", List("newer" + std::to_string(number),
                                      {number, "20260201000000Z", "20360101000000Z", false}));
    ++number;
    Ctx ctx = OpenOwn("user1");
    Load(ctx);
    EXPECT_EQ(Read(secret), "root's");
    EXPECT_TRUE(fs::is_symlink(c.link));
    if (c.stored) {
      EXPECT_FALSE(fs::is_symlink(local_ / name));
      EXPECT_NE(Read(local_ / name), before);
    }
    for (const auto& entry : fs::directory_iterator(local_))
      EXPECT_NE(entry.path().filename().string().rfind(".~", 0), 0u) << entry.path();
    fs::remove(c.link);
    if (!fs::exists(local_ / name)) fs::copy_file(root_.path() / "lists" / "first", local_ / name);
  }
}

// The CA's point answers with the intermediate's list, which LOCAL's
// intermediate verifies: the list is taken, but it tells nothing of the
// CA's holders, and the record of the unknown status names the point and
// the authority whose list it gave.
TEST_F(CrlOrderTest, PointThatAnswersAnotherAuthoritysListIsNamedWithThatAuthority) {
  fs::copy_file(own_->Cert("subca"), local_ / "subca.pem");
  server_.ServeFile("/ca.crl", own_->CrlOf("subca"));
  Ctx ctx = OpenOwn("user1", {}, ORLAX_INIT_STANDARD | ORLAX_INIT_LOADS_CRL);
  VerifyParams vp{};
  VerifyResult vr{};
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, signature_.c_str(), nullptr, &vr), ORLAX_E_REVOCATION_UNKNOWN);
  ORLAX_FreeVerifyResult(ctx, &vr);
  EXPECT_EQ(server_.Count("/ca.crl"), 1);
  const std::string said = "нет действующего списка отозванных сертификатов издателя (" + own_->Dn("ca") +
                           "); точка распространения " + server_.Url("/ca.crl") +
                           " выдала список отозванных сертификатов другого издателя (" + own_->Dn("subca") + ")";
  std::string lines;
  for (const StackLine& line : DrainStack(ctx)) lines += line.text + " | " + line.data + "\n";
  EXPECT_NE(lines.find(said), std::string::npos) << lines;
}

// Certificates that name a delta list point (freshestCRL) beside their
// distribution point. The base list at the distribution point revokes what
// the CA's database lists; the delta on it revokes user2 as well.
class DeltaPointTest : public CrlTest {
 protected:
  void SetUp() override {
    own_ = std::make_unique<testsupport::TestPki>(
        testsupport::TestPki::Make(root_.path() / "pki", server_.Url("/ca.crl"), server_.Url("/ca-delta.crl")));
    const fs::path base = root_.path() / "base.crl", delta = root_.path() / "delta.crl";
    own_->MakeCrl(base, {5, "20260101000000Z", "20360101000000Z", true});
    testsupport::TestPki::CrlContents onBase{6, "20260201000000Z", "20360101000000Z", false, 5};
    onBase.revoke = {"user2"};
    own_->MakeCrl(delta, onBase);
    server_.ServeFile("/ca.crl", base);
    server_.ServeFile("/ca-delta.crl", delta);
    const fs::path input = WriteInput("doc.txt", "Платёжное поручение");
    user1Signed_ = ToolSigned(*own_, "user1", input, File("user1.p7s"));
    user2Signed_ = ToolSigned(*own_, "user2", input, File("user2.p7s"));
  }

  // A LOCAL folder holding the CA's certificate and these holders'.
  fs::path Local(const std::string& name, const std::vector<std::string>& holders = {}) {
    const fs::path local = root_.Dir(name);
    fs::copy_file(own_->Cert("ca"), local / "ca.pem");
    for (const auto& who : holders) fs::copy_file(own_->Cert(who), local / (who + ".pem"));
    return local;
  }

  Ctx OpenOwn(const std::string& who, const fs::path& local, uint32_t flags) {
    InitParams init{};
    init.size = sizeof init;
    init.flags = flags;
    std::string pse = own_->Pse(who).string(), loc = local.string();
    init.pse = pse.c_str();
    init.local = loc.c_str();
    LibraryContext raw = nullptr;
    EXPECT_EQ(ORLAX_InitializeEx(1, &init, &raw), 0u);
    return Ctx(raw);
  }

  LocalHttpServer server_;
  std::unique_ptr<testsupport::TestPki> own_;
  fs::path user1Signed_, user2Signed_;
};

// LOCAL holds only the CA: a check of user2's signature, an envelope to
// user2 and user2 signing for its own context each ask user2's delta point
// with its distribution point, and are refused for the delta's revocation;
// user1, whom the delta leaves alone, is checked as valid.
TEST_F(DeltaPointTest, DeltaOnTheCertificatesDeltaPointRevokesItsHolderWithOnlyTheCaInLocal) {
  constexpr uint32_t kLoads = ORLAX_INIT_STANDARD | ORLAX_INIT_LOADS_CRL;
  {
    Ctx ctx = OpenOwn("user1", Local("checks"), kLoads);
    EXPECT_EQ(VerifyAttached(ctx, user2Signed_), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(server_.Count("/ca.crl"), 1);
    EXPECT_EQ(server_.Count("/ca-delta.crl"), 1);
    EXPECT_EQ(VerifyAttached(ctx, user1Signed_), 0u);
    DrainStack(ctx);
  }
  {
    Ctx ctx = OpenOwn("user1", Local("envelopes"), kLoads);
    const std::string user2 = Read(own_->CertDer("user2"));
    CertRecord record{};
    record.encoded = reinterpret_cast<const uint8_t*>(user2.data());
    record.encodedLength = static_cast<uint32_t>(user2.size());
    EncryptParams params{};
    params.cipherFlags = ORLAX_CIPHER_GOST89;
    params.certCount = 1;
    params.certs = &record;
    const fs::path input = WriteInput("secret.txt", "Секрет"), out = File("secret.p7e");
    EXPECT_EQ(ORLAX_CmsBlkEncryptFile(ctx, &params, input.c_str(), out.c_str()), ORLAX_E_CERT_REVOKED);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(server_.Count("/ca-delta.crl"), 2);
    DrainStack(ctx);
  }
  Ctx ctx = OpenOwn("user2", Local("signer"), kLoads);
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  const fs::path input = WriteInput("order.txt", "Поручение"), out = File("order.p7s");
  EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), out.c_str()), ORLAX_E_CERT_REVOKED);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(server_.Count("/ca-delta.crl"), 3);
}

// A refresh asks the delta points that LOCAL's certificates name beside
// their distribution points, keeps the delta in LOCAL with its base, and
// the delta's revocation holds in the context and from LOCAL alone.
TEST_F(DeltaPointTest, RefreshAsksTheDeltaPointsTooAndKeepsTheDeltaInLocal) {
  const fs::path local = Local("refreshed", {"user2"});
  {
    Ctx ctx = OpenOwn("user1", local, 0);
    std::vector<uint8_t> buffer(1024, 0);
    DataBlob message{1024, buffer.data()};
    EXPECT_EQ(ORLAX_ControlEx(ctx, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &message, 0), 0u)
        << reinterpret_cast<char*>(buffer.data());
    EXPECT_EQ(server_.Count("/ca.crl"), 1);
    EXPECT_EQ(server_.Count("/ca-delta.crl"), 1);
    EXPECT_EQ(VerifyAttached(ctx, user2Signed_), ORLAX_E_CERT_REVOKED);
    EXPECT_EQ(VerifyAttached(ctx, user1Signed_), 0u);
    DrainStack(ctx);
  }
  server_.SetMode(LocalHttpServer::Mode::kFail);
  Ctx reopened = OpenOwn("user1", local, 0);
  EXPECT_EQ(VerifyAttached(reopened, user2Signed_), ORLAX_E_CERT_REVOKED) << "from LOCAL";
  EXPECT_EQ(VerifyAttached(reopened, user1Signed_), 0u);
}

}  // namespace
}  // namespace qelmtest
