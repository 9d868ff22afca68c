// Signing and verification: attached and detached, block and stream forms,
// added signatures, interop with `openssl cms`, and the failures that must be
// told apart (revoked signer, tampered content, untrusted chain).

#include <memory>

#include "tests/qelm/library_fixture.h"

namespace qelmtest {
namespace {

using testsupport::RunOpenssl;

// Bundles one encoding, block or stream, as function pointers so that each test runs the same
// steps over both. The decltype of the block calls fixes the signatures, so each stream
// counterpart must take the same arguments. stream says which message flag the test should expect.
struct Form {
  const char* name;
  decltype(&ORLAX_CmsBlkAttSignFile) attSign;
  decltype(&ORLAX_CmsBlkDetSignFile) detSign;
  decltype(&ORLAX_CmsBlkDetVerifyFile) detVerify;
  // True only for the stream entry; tests compare it with the ORLAX_MSG_STREAM bit that the
  // message info reports.
  bool stream;
};

// The names become parts of file names ("data.block.p7s", "att1.stream"), and Key512Test reads
// some of those files back by name later. Renaming an entry breaks those lookups.
const Form kForms[] = {
    {"block", ORLAX_CmsBlkAttSignFile, ORLAX_CmsBlkDetSignFile, ORLAX_CmsBlkDetVerifyFile, false},
    {"stream", ORLAX_CmsStrAttSignFile, ORLAX_CmsStrDetSignFile, ORLAX_CmsStrDetVerifyFile, true},
};

// Adds two helpers to LibraryTest that the tests below share; everything else (Open, File,
// WriteInput, DrainStack, pki_) comes from the base fixture.
class SignVerifyTest : public LibraryTest {
 protected:
  // An empty content path means "check only": flags and limit stay 0 and a null output path is
  // passed. A non-empty path asks for the content to be written there with the largest uint32_t
  // limit, so no content is cut. The returned code is the library's own, and callers free result
  // with ORLAX_FreeVerifyResult after every call, failed ones included.
  uint32_t VerifyAttached(LibraryContext ctx, const fs::path& input, const fs::path& content, VerifyResult* result) {
    VerifyParams params{};
    params.flags = content.empty() ? 0 : ORLAX_VERIFY_CONTENT;
    params.contentLimit = content.empty() ? 0 : 0xFFFFFFFF;
    params.checks = 0x407;
    return ORLAX_CmsStrAttVerifyFile(ctx, &params, input.c_str(), content.empty() ? nullptr : content.c_str(), result);
  }

  // Reads the message info through the stream file reader. A failure is a non-fatal expectation
  // that names the file, and the zeroed or filled info is returned either way. Callers release it
  // with ORLAX_CmsFreeMsgInf.
  MessageInfo Info(LibraryContext ctx, const fs::path& file) {
    MessageInfo info{};
    EXPECT_EQ(ORLAX_CmsStrMsgInfFile(ctx, file.c_str(), &info, 0), 0u) << file;
    return info;
  }
};

TEST_F(SignVerifyTest, AttachedSignatureVerifiesAndGivesContentBack) {
  Ctx ctx = Open("user1");
  // The same input is signed in both forms. Each form writes to files tagged with its name, so
  // neither run overwrites the other.
  const std::string data = RandomBytes(400 * 1024);
  fs::path input = WriteInput("data.bin", data);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    fs::path signedFile = File(std::string("data.") + form.name + ".p7s");
    // ORLAX_SIGN_ADD_CERT is set here; the checks on result.signers[0].cert below read owner,
    // serial and issuer from the certificate the verifier ends up with.
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    ASSERT_EQ(form.attSign(ctx, &sign, input.c_str(), signedFile.c_str()), 0u);

    MessageInfo info = Info(ctx, signedFile);
    EXPECT_EQ(info.type, ORLAX_MSG_SIGNED);
    // An attached message carries no DETACHED bit, so the flags must be exactly the stream bit for
    // the stream form and 0 for the block form.
    EXPECT_EQ(info.flags, form.stream ? ORLAX_MSG_STREAM : 0u);
    EXPECT_EQ(info.signatureCount, 1u);
    // Freed before verification; info is not used again.
    ORLAX_CmsFreeMsgInf(ctx, &info);

    fs::path content = File(std::string("content.") + form.name);
    VerifyResult result{};
    ASSERT_EQ(VerifyAttached(ctx, signedFile, content, &result), 0u);
    ASSERT_EQ(result.count, 1u);
    EXPECT_EQ(result.signers[0].status, 0u);
    // The signing time must lie within 120 seconds of now. For example, a time of 1000 passes when
    // now is 1090 and fails when now is 1130.
    EXPECT_NEAR(static_cast<double>(result.signers[0].signingTime), static_cast<double>(time(nullptr)), 120.0);
    ASSERT_NE(result.signers[0].cert, nullptr);
    EXPECT_EQ(std::string(result.signers[0].cert->owner), pki_.Dn("user1"));
    EXPECT_EQ(std::string(result.signers[0].cert->serialNumber), pki_.Serial("user1"));
    EXPECT_EQ(std::string(result.signers[0].cert->issuer), pki_.Issuer("user1"));
    ORLAX_FreeVerifyResult(ctx, &result);
    // The content the verifier extracted must match the signed bytes exactly.
    EXPECT_EQ(Read(content), data);
  }
}

TEST_F(SignVerifyTest, DetachedSignatureOfLargeFileVerifiesBothForms) {
  Ctx ctx = Open("user2");
  fs::path input = WriteInput("big.bin", RandomBytes(700 * 1024, 3));
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    fs::path sig = File(std::string("big.") + form.name + ".p7d");
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    // A null existing signature makes a new detached message instead of adding to one.
    ASSERT_EQ(form.detSign(ctx, &sign, input.c_str(), nullptr, sig.c_str()), 0u);
    MessageInfo info = Info(ctx, sig);
    // Only the DETACHED bit and the STREAM bit are tested, each through a mask, so other bits in
    // flags do not affect the result.
    EXPECT_EQ(info.flags & ORLAX_MSG_DETACHED, ORLAX_MSG_DETACHED);
    EXPECT_EQ((info.flags & ORLAX_MSG_STREAM) != 0, form.stream);
    ORLAX_CmsFreeMsgInf(ctx, &info);
    VerifyParams params{};
    VerifyResult result{};
    // params is zeroed, so the check runs with default flags and no content output.
    EXPECT_EQ(form.detVerify(ctx, &params, input.c_str(), sig.c_str(), nullptr, &result), 0u);
    EXPECT_EQ(result.count, 1u);
    ORLAX_FreeVerifyResult(ctx, &result);
  }
}

TEST_F(SignVerifyTest, SignatureIsAddedToAttachedAndDetachedMessages) {
  Ctx first = Open("user1");
  Ctx second = Open("user2");
  // Non-ASCII text checks that the content bytes pass through signing and extraction unchanged.
  fs::path input = WriteInput("doc.txt", "договор № 1\n");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    fs::path once = File(std::string("once.") + form.name), twice = File(std::string("twice.") + form.name);
    ASSERT_EQ(form.attSign(first, &sign, input.c_str(), once.c_str()), 0u);
    // The second signer takes the once-signed message as input, and the output holds both
    // signatures over a single copy of the content.
    ASSERT_EQ(form.attSign(second, &sign, once.c_str(), twice.c_str()), 0u);
    VerifyResult result{};
    fs::path content = File(std::string("content.") + form.name);
    ASSERT_EQ(VerifyAttached(second, twice, content, &result), 0u);
    // The signer that was already in the message comes first and the added one second.
    ASSERT_EQ(result.count, 2u);
    EXPECT_EQ(std::string(result.signers[0].cert->owner), pki_.Dn("user1"));
    EXPECT_EQ(std::string(result.signers[1].cert->owner), pki_.Dn("user2"));
    ORLAX_FreeVerifyResult(second, &result);
    EXPECT_EQ(Read(content), "договор № 1\n");

    fs::path det1 = File(std::string("d1.") + form.name), det2 = File(std::string("d2.") + form.name);
    // The fourth argument is the existing detached signature: det1 holds user1 alone, and det2
    // holds user1 plus user2.
    ASSERT_EQ(form.detSign(first, &sign, input.c_str(), nullptr, det1.c_str()), 0u);
    ASSERT_EQ(form.detSign(second, &sign, input.c_str(), det1.c_str(), det2.c_str()), 0u);
    VerifyParams params{};
    // Verified in the first signer's context, so the message made by the second context is
    // readable there too.
    ASSERT_EQ(form.detVerify(first, &params, input.c_str(), det2.c_str(), nullptr, &result), 0u);
    EXPECT_EQ(result.count, 2u);
    ORLAX_FreeVerifyResult(first, &result);
  }
}

// A later approval by the same owner: the certificate is in the message
// already and is not added twice.
TEST_F(SignVerifyTest, SameSignerSignsAgain) {
  Ctx ctx = Open("user1");
  fs::path input = WriteInput("doc.txt", "approved twice");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    // Both rounds are by the same context. The existing comment above states that the certificate
    // is not duplicated, but only signature counts are checked here.
    fs::path once = File(std::string("1.") + form.name), twice = File(std::string("2.") + form.name);
    ASSERT_EQ(form.attSign(ctx, &sign, input.c_str(), once.c_str()), 0u);
    ASSERT_EQ(form.attSign(ctx, &sign, once.c_str(), twice.c_str()), 0u);
    fs::path det1 = File(std::string("d1.") + form.name), det2 = File(std::string("d2.") + form.name);
    ASSERT_EQ(form.detSign(ctx, &sign, input.c_str(), nullptr, det1.c_str()), 0u);
    ASSERT_EQ(form.detSign(ctx, &sign, input.c_str(), det1.c_str(), det2.c_str()), 0u);
    VerifyResult result{};
    // {} gives an empty path, so nothing is extracted and only the signer count matters.
    EXPECT_EQ(VerifyAttached(ctx, twice, {}, &result), 0u);
    EXPECT_EQ(result.count, 2u);
    ORLAX_FreeVerifyResult(ctx, &result);
    VerifyParams params{};
    EXPECT_EQ(form.detVerify(ctx, &params, input.c_str(), det2.c_str(), nullptr, &result), 0u);
    EXPECT_EQ(result.count, 2u);
    ORLAX_FreeVerifyResult(ctx, &result);
  }
  // The same repeat through the block memory call. content points into text, which must outlive
  // both calls.
  std::string text = "approved twice";
  DataBlob content{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data())};
  // none is zero-length, so the first call makes a new signature; det is then passed as the
  // existing one to add the second.
  DataBlob none{}, det{}, det2{};
  ASSERT_EQ(ORLAX_CmsBlkDetSignMem(ctx, &sign, &content, &none, &det), 0u);
  EXPECT_EQ(ORLAX_CmsBlkDetSignMem(ctx, &sign, &content, &det, &det2), 0u);
  // Both outputs were allocated by the library and go back through ORLAX_FreeMem.
  ORLAX_FreeMem(ctx, det.data);
  ORLAX_FreeMem(ctx, det2.data);
}

TEST_F(SignVerifyTest, AddingToTheWrongFormIsRefused) {
  Ctx ctx = Open("user1");
  fs::path input = WriteInput("doc.txt", "abc");
  fs::path det = File("doc.p7d"), att = File("doc.p7s"), out = File("out");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsBlkDetSignFile(ctx, &sign, input.c_str(), nullptr, det.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), att.c_str()), 0u);
  // A detached message given as the input of an attached signing is refused by its form.
  EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, det.c_str(), out.c_str()), ORLAX_E_WRONG_SIGNATURE_FORM);
  // An attached message given as the existing detached signature is refused in the same way.
  EXPECT_EQ(ORLAX_CmsBlkDetSignFile(ctx, &sign, input.c_str(), att.c_str(), out.c_str()), ORLAX_E_WRONG_SIGNATURE_FORM);
  // A refused call must not leave a partial output file.
  EXPECT_FALSE(fs::exists(out));
  // Each refusal also leaves at least one line on the error stack.
  EXPECT_FALSE(DrainStack(ctx).empty());
}

TEST_F(SignVerifyTest, OpensslVerifiesWhatTheLibrarySigns) {
  Ctx ctx = Open("user1");
  fs::path input = WriteInput("data.bin", RandomBytes(350 * 1024, 11));
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    fs::path att = File(std::string("a.") + form.name), det = File(std::string("d.") + form.name);
    fs::path out = File(std::string("out.") + form.name);
    ASSERT_EQ(form.attSign(ctx, &sign, input.c_str(), att.c_str()), 0u);
    ASSERT_EQ(form.detSign(ctx, &sign, input.c_str(), nullptr, det.c_str()), 0u);
    std::string log;
    // -binary keeps openssl from translating line endings in the content. The CA file is the only
    // trust anchor, so success means the chain built by the library reaches the test CA. On
    // failure, log shows openssl's output.
    EXPECT_EQ(RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", att.string(), "-CAfile",
                          pki_.Cert("ca").string(), "-out", out.string()},
                         &log),
              0)
        << log;
    // openssl must recover exactly the signed bytes from the attached message.
    EXPECT_EQ(Read(out), Read(input));
    // A detached message needs the content through -content. Output goes to /dev/null because only
    // the exit code counts.
    EXPECT_EQ(RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", det.string(), "-content",
                          input.string(), "-CAfile", pki_.Cert("ca").string(), "-out", "/dev/null"},
                         &log),
              0)
        << log;
  }
}

TEST_F(SignVerifyTest, LibraryVerifiesWhatOpensslSigns) {
  // The verifying context belongs to user2 while openssl signs as user1, so the signer is checked
  // through LOCAL and the embedded certificate, not through the verifier's own key.
  Ctx ctx = Open("user2");
  fs::path input = WriteInput("data.bin", RandomBytes(320 * 1024, 5));
  fs::path att = File("a.p7s"), det = File("d.p7d"), streamed = File("s.p7s");
  const std::string signer = pki_.Cert("user1").string(), key = pki_.Key("user1").string();
  std::string log;
  // This is attached, non-streamed DER with the 256-bit GOST digest.
  ASSERT_EQ(RunOpenssl({"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost12_256", "-in", input.string(),
                        "-signer", signer, "-inkey", key, "-outform", "DER", "-out", att.string()},
                       &log),
            0)
      << log;
  // Without -nodetach, openssl leaves the content out, making a detached signature.
  ASSERT_EQ(RunOpenssl({"cms", "-sign", "-binary", "-md", "md_gost12_256", "-in", input.string(), "-signer", signer,
                        "-inkey", key, "-outform", "DER", "-out", det.string()},
                       &log),
            0)
      << log;
  // -stream makes openssl write the attached message with indefinite lengths, which the library
  // must read as stream encoding.
  ASSERT_EQ(RunOpenssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-md", "md_gost12_256", "-in",
                        input.string(), "-signer", signer, "-inkey", key, "-outform", "DER", "-out",
                        streamed.string()},
                       &log),
            0)
      << log;
  VerifyResult result{};
  fs::path content = File("content");
  // The content extracted from openssl's attached message must equal the input.
  EXPECT_EQ(VerifyAttached(ctx, att, content, &result), 0u);
  EXPECT_EQ(result.count, 1u);
  ORLAX_FreeVerifyResult(ctx, &result);
  EXPECT_EQ(Read(content), Read(input));
  // Only the check is asked for here, with no content output.
  EXPECT_EQ(VerifyAttached(ctx, streamed, {}, &result), 0u);
  ORLAX_FreeVerifyResult(ctx, &result);
  MessageInfo info = Info(ctx, streamed);
  // The library must recognize the stream encoding in a message it did not produce.
  EXPECT_EQ(info.flags & ORLAX_MSG_STREAM, ORLAX_MSG_STREAM);
  ORLAX_CmsFreeMsgInf(ctx, &info);
  VerifyParams params{};
  // openssl's detached signature is checked by the block detached reader over the input file.
  EXPECT_EQ(ORLAX_CmsBlkDetVerifyFile(ctx, &params, input.c_str(), det.c_str(), nullptr, &result), 0u);
  ORLAX_FreeVerifyResult(ctx, &result);
}

// Each failure has its own code and a stack line, and the result still names
// the signer so that a report can say who failed.
TEST_F(SignVerifyTest, RevokedTamperedAndUntrustedSignersFailWithDistinctCodes) {
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  fs::path input = WriteInput("doc.txt", "payment order");
  // The verifier context is opened with the default LOCAL, which the comment below says holds the
  // revocation list.
  Ctx verifier = Open("user2");

  fs::path revokedSig = File("revoked.p7s");
  {
    // Its own context holds no list; the verifier's does.
    Ctx revoked = Open("revoked", RootOnlyLocal());
    // The inner scope closes the revoked signer's context before any verification, so only the
    // verifier's context judges the file.
    ASSERT_EQ(ORLAX_CmsBlkAttSignFile(revoked, &sign, input.c_str(), revokedSig.c_str()), 0u);
  }
  fs::path tamperedSig = File("tampered.p7s");
  {
    Ctx user1 = Open("user1");
    ASSERT_EQ(ORLAX_CmsBlkAttSignFile(user1, &sign, input.c_str(), tamperedSig.c_str()), 0u);
    // The content is stored verbatim in the attached message, so its first byte can be found and
    // changed. 'p' becomes 'P', which keeps the structure intact and breaks only the digest.
    std::string bytes = Read(tamperedSig);
    size_t at = bytes.find("payment order");
    // Guards the edit: if the text were not found, indexing at npos would be out of range.
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'P';
    Write(tamperedSig, bytes);
  }
  fs::path foreignSig = File("foreign.p7s");
  {
    // A second PKI built in its own directory. Its user1 is expected to carry the same DN as the
    // main PKI's user1 (see the case table), while the verifier is expected to find its chain
    // untrusted.
    testsupport::TestPki other = testsupport::TestPki::Make(root_.path() / "other-pki", "");
    InitParams params{};
    // The context is set up by hand so that it uses the other PKI's key store and LOCAL. pse and
    // local hold the strings whose c_str pointers params keeps, so they must live until the call
    // returns.
    params.size = sizeof params;
    std::string pse = other.Pse("user1").string(), local = other.local.string();
    params.pse = pse.c_str();
    params.local = local.c_str();
    LibraryContext raw = nullptr;
    ASSERT_EQ(ORLAX_InitializeEx(1, &params, &raw), 0u);
    Ctx foreign(raw);
    ASSERT_EQ(ORLAX_CmsBlkAttSignFile(foreign, &sign, input.c_str(), foreignSig.c_str()), 0u);
  }

  // Each case gives the signed file, the code expected both as the return value and as the
  // signer's status, and the owner the result must still name.
  struct Case {
    fs::path file;
    uint32_t code;
    std::string owner;
  } cases[] = {
      {revokedSig, ORLAX_E_CERT_REVOKED, pki_.Dn("revoked")},
      {tamperedSig, ORLAX_E_SIGNATURE_INVALID, pki_.Dn("user1")},
      {foreignSig, ORLAX_E_CERT_UNTRUSTED, pki_.Dn("user1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    // Clears the stack before each case, so the lines read after the call belong to that case
    // alone.
    DrainStack(verifier);
    fs::path content = File("content-" + c.file.filename().string());
    VerifyResult result{};
    // On mismatch, the expected code's text is printed to ease reading.
    EXPECT_EQ(VerifyAttached(verifier, c.file, content, &result), c.code) << ErrorText(c.code);
    ASSERT_EQ(result.count, 1u);
    EXPECT_EQ(result.signers[0].status, c.code);
    ASSERT_NE(result.signers[0].cert, nullptr);
    EXPECT_EQ(std::string(result.signers[0].cert->owner), c.owner);
    ORLAX_FreeVerifyResult(verifier, &result);
    // A content path is given on purpose; failure must leave no file there.
    EXPECT_FALSE(fs::exists(content)) << "content of a failed verification must not be handed out";
    auto lines = DrainStack(verifier);
    ASSERT_FALSE(lines.empty());
    // Stack lines carry the message without the final period that ErrorText has, hence the
    // appended ".".
    EXPECT_EQ(lines[0].text + ".", ErrorText(c.code));
  }
}

TEST_F(SignVerifyTest, SignerWithoutEmbeddedCertificateIsFoundInLocal) {
  Ctx user1 = Open("user1");
  Ctx user2 = Open("user2");
  fs::path input = WriteInput("doc.txt", "abc");
  fs::path sig = File("nocert.p7s");
  // No ORLAX_SIGN_ADD_CERT, so the signer's certificate has to come from the verifier's LOCAL.
  SignParams sign{0, 0, 0};
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(user1, &sign, input.c_str(), sig.c_str()), 0u);
  VerifyResult result{};
  EXPECT_EQ(VerifyAttached(user2, sig, {}, &result), 0u);
  ORLAX_FreeVerifyResult(user2, &result);

  // A LOCAL folder without the signer's certificate cannot check it.
  fs::path local = root_.Dir("local-without-user1");
  // The new LOCAL holds only the CA certificate, not user1's.
  fs::copy_file(pki_.local / "ca.pem", local / "ca.pem");
  Ctx stranger = Open("user2", local);
  // The signer cannot be checked and gets its own code, not a generic failure.
  EXPECT_EQ(VerifyAttached(stranger, sig, {}, &result), ORLAX_E_SIGNER_CERT_NOT_FOUND);
  ASSERT_EQ(result.count, 1u);
  // The signer is still listed (count 1), but with no certificate, since none was found.
  EXPECT_EQ(result.signers[0].cert, nullptr);
  ORLAX_FreeVerifyResult(stranger, &result);
}

TEST_F(SignVerifyTest, SignatureRemovalSplitsContentAndSignatures) {
  Ctx ctx = Open("user1");
  const std::string data = RandomBytes(310 * 1024, 9);
  fs::path input = WriteInput("data.bin", data);
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  // Pairs each signing call with the removal call of the same form. The decltypes again force
  // matching signatures.
  struct {
    const char* name;
    decltype(&ORLAX_CmsBlkAttSignFile) sign;
    decltype(&ORLAX_CmsBlkSignDetachFile) detach;
  } forms[] = {{"block", ORLAX_CmsBlkAttSignFile, ORLAX_CmsBlkSignDetachFile},
               {"stream", ORLAX_CmsStrAttSignFile, ORLAX_CmsStrSignDetachFile}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    fs::path att = File(std::string("a.") + form.name), content = File(std::string("c.") + form.name);
    fs::path sigs = File(std::string("s.") + form.name);
    ASSERT_EQ(form.sign(ctx, &sign, input.c_str(), att.c_str()), 0u);
    // Splits the attached message into the bare content and a detached message holding its
    // signatures; the last argument is 0.
    ASSERT_EQ(form.detach(ctx, att.c_str(), content.c_str(), sigs.c_str(), 0), 0u);
    EXPECT_EQ(Read(content), data);
    VerifyParams params{};
    VerifyResult result{};
    // The block detached reader checks the split output of both forms, so signatures split from a
    // stream message read as block.
    EXPECT_EQ(ORLAX_CmsBlkDetVerifyFile(ctx, &params, content.c_str(), sigs.c_str(), nullptr, &result), 0u);
    ORLAX_FreeVerifyResult(ctx, &result);
  }
  fs::path notSigned = WriteInput("plain.txt", "plain"), out = File("out");
  // A file that is not a signed message is refused with its own code and gets no content output.
  EXPECT_EQ(ORLAX_CmsBlkSignDetachFile(ctx, notSigned.c_str(), out.c_str(), File("s").c_str(), 0),
            ORLAX_E_NOT_SIGNED_MESSAGE);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SignVerifyTest, BlockMemoryFormsSignAndVerify) {
  Ctx ctx = Open("user1");
  std::string data = "memory content";
  // The blob points into data's own buffer, so data must stay alive and unchanged while the
  // library reads it.
  DataBlob content{static_cast<uint32_t>(data.size()), reinterpret_cast<uint8_t*>(data.data())};
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  DataBlob signedMsg{};
  // signedMsg is allocated by the library and is freed with ORLAX_FreeMem at the end.
  ASSERT_EQ(ORLAX_CmsBlkAttSignMem(ctx, &sign, &content, &signedMsg), 0u);
  VerifyParams params{};
  // Same settings as VerifyAttached's content case, here with the content returned in out.
  params.flags = ORLAX_VERIFY_CONTENT;
  params.contentLimit = 0xFFFFFFFF;
  params.checks = 0x407;
  DataBlob out{};
  VerifyResult result{};
  ASSERT_EQ(ORLAX_CmsBlkAttVerifyMem(ctx, &params, &signedMsg, &out, &result), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), data);
  EXPECT_EQ(result.count, 1u);
  ORLAX_FreeVerifyResult(ctx, &result);
  ORLAX_FreeMem(ctx, out.data);

  // A zeroed blob counts as no existing signature, so det1 is a new detached message.
  DataBlob empty{};
  DataBlob det1{}, det2{};
  ASSERT_EQ(ORLAX_CmsBlkDetSignMem(ctx, &sign, &content, &empty, &det1), 0u);
  Ctx other = Open("user2");
  // The second context adds its signature to det1 in memory.
  ASSERT_EQ(ORLAX_CmsBlkDetSignMem(other, &sign, &content, &det1, &det2), 0u);
  MessageInfo info{};
  ASSERT_EQ(ORLAX_CmsBlkMsgInfMem(ctx, &det2, &info, 0), 0u);
  EXPECT_EQ(info.signatureCount, 2u);
  // Block memory output carries no stream bit, so the flags are exactly DETACHED.
  EXPECT_EQ(info.flags, ORLAX_MSG_DETACHED);
  ORLAX_CmsFreeMsgInf(ctx, &info);
  ORLAX_FreeMem(ctx, det1.data);
  ORLAX_FreeMem(ctx, det2.data);
  ORLAX_FreeMem(ctx, signedMsg.data);
}

TEST_F(SignVerifyTest, DamagedOrForeignInputGivesACodeAndNoOutput) {
  Ctx ctx = Open("user1");
  const std::string data = RandomBytes(320 * 1024, 23);
  fs::path input = WriteInput("data.bin", data);
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  fs::path att = File("a.p7s"), det = File("d.p7d"), streamed = File("s.p7s");
  // Three valid messages, attached block, attached stream and detached block, are the sources of
  // the damaged cases below.
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), att.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsStrAttSignFile(ctx, &sign, input.c_str(), streamed.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsBlkDetSignFile(ctx, &sign, input.c_str(), nullptr, det.c_str()), 0u);
  // Each case is a file and the one code both readers must return for it.
  struct Case {
    const char* name;
    fs::path file;
    uint32_t code;
  } cases[] = {
      {"not CMS", input, ORLAX_E_NOT_SIGNED_MESSAGE},
      {"empty", WriteInput("empty", ""), ORLAX_E_NOT_SIGNED_MESSAGE},
      {"truncated", WriteInput("half.p7s", Read(att).substr(0, Read(att).size() / 2)), ORLAX_E_BAD_MESSAGE},
      {"truncated stream", WriteInput("cut.p7s", Read(streamed).substr(0, Read(streamed).size() - 700)),
       ORLAX_E_BAD_MESSAGE},
      {"detached", det, ORLAX_E_WRONG_SIGNATURE_FORM},
      {"missing", File("missing.p7s"), ORLAX_E_FILE_OPEN},
  };
  // Every case runs through two readers: the attached verifier, then signature removal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainStack(ctx);
    fs::path content = File("content");
    VerifyResult result{};
    EXPECT_EQ(VerifyAttached(ctx, c.file, content, &result), c.code);
    // No signer is reported for a message that could not be read.
    EXPECT_EQ(result.count, 0u);
    ORLAX_FreeVerifyResult(ctx, &result);
    // The content path was given but must stay absent; the same path is reused by every case.
    EXPECT_FALSE(fs::exists(content));
    fs::path sigs = File("sigs");
    // Removal must fail with the same code and create neither output.
    EXPECT_EQ(ORLAX_CmsStrSignDetachFile(ctx, c.file.c_str(), content.c_str(), sigs.c_str(), 0), c.code);
    EXPECT_FALSE(fs::exists(content));
    EXPECT_FALSE(fs::exists(sigs));
    auto lines = DrainStack(ctx);
    // The stack was drained at the top of the loop, so the two failed calls leave two lines
    // between them.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text + ".", ErrorText(c.code));
  }
}

TEST_F(SignVerifyTest, ExpiredSignerIsReportedAsExpired) {
  fs::path local = root_.Dir("local");
  // The LOCAL copy holds the usual chain and list plus the expired certificate, so nothing but its
  // validity can fail.
  fs::copy(pki_.local, local);
  fs::copy_file(pki_.Cert("expired"), local / "expired.pem");
  Ctx expired = Open("expired", local);
  // The library signs with no certificate out of its validity: the tool does.
  const fs::path sig = ToolSigned(pki_, "expired", WriteInput("doc.txt", "old"), File("doc.p7s"));
  VerifyResult result{};
  // An expired signer gets its own code, both as the return value and as the signer's status.
  EXPECT_EQ(VerifyAttached(expired, sig, {}, &result), ORLAX_E_CERT_EXPIRED);
  ASSERT_EQ(result.count, 1u);
  EXPECT_EQ(result.signers[0].status, ORLAX_E_CERT_EXPIRED);
  ORLAX_FreeVerifyResult(expired, &result);
}

TEST_F(SignVerifyTest, VerifiedSignerIsKeptInLocalUnlessToldNotTo) {
  Ctx user1 = Open("user1");
  fs::path input = WriteInput("doc.txt", "x"), sig = File("doc.p7s");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(user1, &sign, input.c_str(), sig.c_str()), 0u);
  struct Case {
    const char* name;
    uint32_t contextFlags, verifyFlags;
    bool kept;
  } cases[] = {{"default", 0, 0, true},
               {"verify flag", 0, ORLAX_VERIFY_NOT_COPY_TO_LOCAL, false},
               {"context flag", ORLAX_INIT_NOT_COPY_TO_LOCAL, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh LOCAL holding exactly two files, the CA certificate and its list.
    // That gives the baseline of 2, and 3 when the signer's certificate is copied in.
    fs::path local = root_.Dir(std::string("local-") + c.name);
    fs::copy_file(pki_.Cert("ca"), local / "ca.pem");
    fs::copy_file(pki_.Crl(), local / "ca.crl");
    Ctx ctx = Open("user2", local, c.contextFlags);
    VerifyParams params{};
    params.flags = c.verifyFlags;
    VerifyResult result{};
    // Verification only, with no content output.
    ASSERT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &params, sig.c_str(), nullptr, &result), 0u);
    ORLAX_FreeVerifyResult(ctx, &result);
    // Counts the entries left in LOCAL after the verification.
    size_t files = std::distance(fs::directory_iterator(local), fs::directory_iterator());
    EXPECT_EQ(files, c.kept ? 3u : 2u);
    CertQuery query{};
    query.subjectKind = 4;
    std::string dn = pki_.Dn("user1");
    query.subject = dn.c_str();
    FindResult found{};
    // A lookup by the signer's DN in the same context succeeds only when its certificate was
    // copied.
    EXPECT_EQ(ORLAX_FindCert(ctx, &query, &found), c.kept ? 0u : ORLAX_E_CERT_NOT_FOUND);
    ORLAX_FreeFindResult(ctx, &found);
  }
}

}  // namespace
}  // namespace qelmtest

namespace qelmtest {
namespace {

// Damaged messages of every kind: whatever the bytes, each reader answers
// with a code and never reads outside its input (the sanitizer run checks).
TEST_F(SignVerifyTest, MutatedMessagesNeverCrashAnyReader) {
  // ctx reads the damaged messages, and signer makes the valid ones they start from.
  Ctx ctx = Open("user2");
  Ctx signer = Open("user1");
  // Small input keeps the messages short, so the byte-flip window below reaches from the headers
  // deep into the body.
  fs::path input = WriteInput("data.bin", RandomBytes(3000, 31));
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  fs::path att = File("a.p7s"), streamed = File("s.p7s"), det = File("d.p7d"), enc = File("e.p7e");
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(signer, &sign, input.c_str(), att.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsStrAttSignFile(signer, &sign, input.c_str(), streamed.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsStrDetSignFile(signer, &sign, input.c_str(), nullptr, det.c_str()), 0u);
  // The message is encrypted for user2, so the reading context is its recipient and the decrypt
  // path gets past recipient matching.
  FindResult found = Find(signer, "user2");
  EncryptParams encrypt{};
  encrypt.cipherFlags = 0xA0000;
  encrypt.certCount = found.count;
  encrypt.certs = found.certs;
  ASSERT_EQ(ORLAX_CmsStrEncryptFile(signer, &encrypt, input.c_str(), enc.c_str()), 0u);
  // Freed only after encryption, since encrypt.certs points into found.
  ORLAX_FreeFindResult(signer, &found);

  // A fixed seed makes every run produce the same damage, so a failure can be reproduced.
  std::mt19937 gen(2026);
  fs::path mutated = File("mutated"), out = File("out"), sigs = File("sigs");
  // Four messages times 60 rounds gives 240 damaged inputs, each passed to every reader below.
  for (const fs::path& original : {att, streamed, det, enc}) {
    const std::string bytes = Read(original);
    for (int round = 0; round < 60; ++round) {
      std::string damaged = bytes;
      // Rounds cycle through the three kinds of damage: flip, cut, length.
      switch (round % 3) {
        case 0:  // flip a few bytes, headers included
          // Flips bytes only within a window that grows with the round. Round 0 touches the first
          // 200 bytes, round 57 the first 2480. XOR with 1..255 always changes the byte.
          for (int i = 0; i < 3; ++i) damaged[gen() % std::min<size_t>(damaged.size(), 200 + round * 40)] ^= 1 + gen() % 255;
          break;
        case 1:  // cut it short
          // The new size is 0 to size-1, so the message always gets shorter and may become empty.
          damaged.resize(gen() % damaged.size());
          break;
        default:  // a length byte made huge
          // Puts a DER long-form length marker announcing four to seven length octets near the
          // start, so a reader may see a length far beyond the data.
          damaged[1 + gen() % 12] = static_cast<char>(0x84 + gen() % 4);
          break;
      }
      Write(mutated, damaged);
      // The blob points into damaged, which stays alive for the whole round.
      DataBlob blob{static_cast<uint32_t>(damaged.size()), reinterpret_cast<uint8_t*>(damaged.data())};
      MessageInfo info{};
      // Return codes are ignored in these memory readers. What counts is that each returns and
      // that the free calls accept whatever was filled.
      ORLAX_CmsBlkMsgInfMem(ctx, &blob, &info, 0);
      ORLAX_CmsFreeMsgInf(ctx, &info);
      ORLAX_CmsStrMsgInfFile(ctx, mutated.c_str(), &info, 0);
      ORLAX_CmsFreeMsgInf(ctx, &info);
      VerifyParams vp{};
      // NOT_COPY_TO_LOCAL keeps the damaged rounds from adding certificates to LOCAL, which every
      // round shares.
      vp.flags = ORLAX_VERIFY_CONTENT | ORLAX_VERIFY_NOT_COPY_TO_LOCAL;
      VerifyResult vr{};
      DataBlob content{};
      ORLAX_CmsBlkAttVerifyMem(ctx, &vp, &blob, &content, &vr);
      ORLAX_FreeVerifyResult(ctx, &vr);
      ORLAX_FreeMem(ctx, content.data);
      // Whenever the file verifier fails, it must not leave the content file behind.
      if (ORLAX_CmsStrAttVerifyFile(ctx, &vp, mutated.c_str(), out.c_str(), &vr) != 0) {
        EXPECT_FALSE(fs::exists(out));
      }
      ORLAX_FreeVerifyResult(ctx, &vr);
      // The damaged bytes also serve as a detached signature over the intact input.
      ORLAX_CmsBlkDetVerifyFile(ctx, &vp, input.c_str(), mutated.c_str(), nullptr, &vr);
      ORLAX_FreeVerifyResult(ctx, &vr);
      fs::remove(out);
      // out and sigs are removed before and after, so each round starts with no files.
      ORLAX_CmsStrSignDetachFile(ctx, mutated.c_str(), out.c_str(), sigs.c_str(), 0);
      fs::remove(out);
      fs::remove(sigs);
      DecryptParams dp{0, 0, 0, 0x8003, 0};
      DecryptResult dr{};
      // As with verification, a failed decryption must not leave plaintext behind.
      if (ORLAX_CmsStrDecryptFile(ctx, &dp, mutated.c_str(), out.c_str(), &dr) != 0) {
        EXPECT_FALSE(fs::exists(out));
      }
      ORLAX_FreeDecryptResult(ctx, &dr);
      fs::remove(out);
      TspVerifyParams tp{0, 0, 0, 0, 3};
      TspVerifyResult tr{};
      ORLAX_TspStrVerifyCmsFile(ctx, &tp, mutated.c_str(), &tr);
      ORLAX_TspFreeVerifyResult(ctx, &tr);
      // Drained each round so the stack does not grow over 240 rounds.
      DrainStack(ctx);
    }
  }
}

TEST_F(SignVerifyTest, EmptyContentIsSignedAndVerified) {
  Ctx ctx = Open("user1");
  fs::path input = WriteInput("empty", "");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  // Both attached forms in turn. The file names are reused, so the loop removes them at its end.
  for (auto* fn : {ORLAX_CmsBlkAttSignFile, ORLAX_CmsStrAttSignFile}) {
    fs::path sig = File("empty.p7s"), content = File("content");
    ASSERT_EQ(fn(ctx, &sign, input.c_str(), sig.c_str()), 0u);
    VerifyParams vp{};
    VerifyResult vr{};
    // With flags left zero, giving a content path is enough for the content to be written.
    EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, sig.c_str(), content.c_str(), &vr), 0u);
    EXPECT_EQ(vr.count, 1u);
    ORLAX_FreeVerifyResult(ctx, &vr);
    // Empty content must give an empty file, not a missing one.
    EXPECT_TRUE(fs::exists(content));
    EXPECT_EQ(fs::file_size(content), 0u);
    fs::remove(sig);
    fs::remove(content);
  }
}

// A signature's digest follows its key: a 512-bit key signs with GOST R
// 34.11-2012 of 512 bits on every path (file, memory and stream forms, new
// and added, attached and detached), and what it makes verifies in the
// library and in openssl.
class Key512Test : public SignVerifyTest {
 protected:
  // The message in memory signed through the stream calls, in two pieces.
  static std::string StreamSigned(LibraryContext ctx, const std::string& input, bool detached,
                                  const std::string& existing = {}) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function, and this
    // one returns the message.
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    StreamContext stream = nullptr;
    std::string out;
    // The input is split at half its size. For 5 bytes that is 2 then 3; empty input gives two
    // empty pieces.
    const size_t half = input.size() / 2;
    std::string first = input.substr(0, half), rest = input.substr(half);
    DataBlob firstBlob{static_cast<uint32_t>(first.size()), reinterpret_cast<uint8_t*>(first.data())};
    DataBlob restBlob{static_cast<uint32_t>(rest.size()), reinterpret_cast<uint8_t*>(rest.data())};
    // Appends a piece the library handed out and returns its memory at once.
    auto take = [&](DataBlob& piece) {
      out.append(reinterpret_cast<char*>(piece.data), piece.length);
      ORLAX_FreeMem(ctx, piece.data);
    };
    DataBlob piece{};
    // Detached: an empty existing message starts a new one, both pieces go through update, and all
    // the output comes from the final call.
    if (detached) {
      std::string old = existing;
      DataBlob oldBlob{static_cast<uint32_t>(old.size()), reinterpret_cast<uint8_t*>(old.data())};
      EXPECT_EQ(ORLAX_CmsStrDetSignInitMem(ctx, &sign, &oldBlob, &stream), 0u);
      EXPECT_EQ(ORLAX_CmsStrDetSignUpdateMem(ctx, &sign, &stream, &firstBlob), 0u);
      EXPECT_EQ(ORLAX_CmsStrDetSignUpdateMem(ctx, &sign, &stream, &restBlob), 0u);
    } else {
      // Attached: init takes the first piece, update takes the rest and already yields output, and
      // final yields the remainder.
      EXPECT_EQ(ORLAX_CmsStrAttSignInitMem(ctx, &sign, &firstBlob, &stream), 0u);
      EXPECT_EQ(ORLAX_CmsStrAttSignUpdateMem(ctx, &sign, &stream, &restBlob, &piece), 0u);
      take(piece);
    }
    const uint32_t code = detached ? ORLAX_CmsStrDetSignFinalMem(ctx, &sign, &stream, &piece)
                                   : ORLAX_CmsStrAttSignFinalMem(ctx, &sign, &stream, &piece);
    EXPECT_EQ(code, 0u);
    // The final piece is taken only on success, so a failed call's unset piece is never appended
    // or freed.
    if (code == 0) take(piece);
    return out;
  }

  static std::string BlockSigned(LibraryContext ctx, const std::string& input, bool detached,
                                 const std::string& existing = {}) {
    SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
    // Copied because DataBlob needs non-const pointers while the arguments are const. An empty
    // existing string gives a zero-length blob, that is, a new signature.
    std::string in = input, old = existing;
    DataBlob inBlob{static_cast<uint32_t>(in.size()), reinterpret_cast<uint8_t*>(in.data())};
    DataBlob oldBlob{static_cast<uint32_t>(old.size()), reinterpret_cast<uint8_t*>(old.data())};
    DataBlob out{};
    const uint32_t code = detached ? ORLAX_CmsBlkDetSignMem(ctx, &sign, &inBlob, &oldBlob, &out)
                                   : ORLAX_CmsBlkAttSignMem(ctx, &sign, &inBlob, &out);
    EXPECT_EQ(code, 0u);
    // The bytes are copied out before the library buffer is freed.
    std::string bytes(reinterpret_cast<char*>(out.data), out.length);
    ORLAX_FreeMem(ctx, out.data);
    return bytes;
  }

  // openssl verifies the message (detached: over content) and names the
  // 512-bit digest for as many signers as expected.
  void ExpectOpensslVerifies(const fs::path& message, const fs::path& content, int signers512) {
    std::string log;
    // Checks against the test CA only, with output discarded, so the exit code alone decides.
    std::vector<std::string> args{"cms", "-verify", "-binary", "-inform", "DER", "-in", message.string(),
                                  "-CAfile", pki_.Cert("ca").string(), "-out", "/dev/null"};
    // A detached message needs its content passed separately.
    if (!content.empty()) args.insert(args.end(), {"-content", content.string()});
    EXPECT_EQ(RunOpenssl(args, &log), 0) << log;
    std::string printed;
    // Prints the message structure so that the digest identifiers in it can be counted.
    ASSERT_EQ(RunOpenssl({"cms", "-cmsout", "-print", "-noout", "-inform", "DER", "-in", message.string()}, &printed),
              0);
    size_t named = 0;
    // Moving past each match start counts every occurrence. With one 512-bit signer, two are
    // expected: one in the message's digest list and one in the signer.
    for (size_t at = 0; (at = printed.find("(1.2.643.7.1.1.2.3)", at)) != std::string::npos; ++at) ++named;
    // The message's digest algorithms and each 512-bit signer's own.
    EXPECT_EQ(named, static_cast<size_t>(signers512 + 1)) << printed;
  }
};

TEST_F(Key512Test, EveryPathSignsWithTheDigestOfTheKey) {
  Ctx long512 = Open("user512");
  Ctx user1 = Open("user1");
  const std::string data = RandomBytes(150 * 1024, 5);
  const fs::path input = WriteInput("data.bin", data);
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string tag = form.name;
    const fs::path att = File("att." + tag), det = File("det." + tag);
    // New attached and detached messages by the 512-bit key alone.
    ASSERT_EQ(form.attSign(long512, &sign, input.c_str(), att.c_str()), 0u);
    ASSERT_EQ(form.detSign(long512, &sign, input.c_str(), nullptr, det.c_str()), 0u);
    ExpectOpensslVerifies(att, {}, 1);
    ExpectOpensslVerifies(det, input, 1);

    // Added to messages of a 256-bit signer.
    const fs::path att1 = File("att1." + tag), det1 = File("det1." + tag);
    const fs::path att2 = File("att2." + tag), det2 = File("det2." + tag);
    // user1 makes the messages the 512-bit signer then adds to. They are kept as att1/det1 files,
    // which the memory cases below read back.
    ASSERT_EQ(form.attSign(user1, &sign, input.c_str(), att1.c_str()), 0u);
    ASSERT_EQ(form.detSign(user1, &sign, input.c_str(), nullptr, det1.c_str()), 0u);
    // On failure, the first stack line's data is printed.
    ASSERT_EQ(form.attSign(long512, &sign, att1.c_str(), att2.c_str()), 0u) << DrainStack(long512).front().data;
    ASSERT_EQ(form.detSign(long512, &sign, input.c_str(), det1.c_str(), det2.c_str()), 0u);
    ExpectOpensslVerifies(att2, {}, 1);
    ExpectOpensslVerifies(det2, input, 1);
    // The shared LOCAL stays as it is: the new signer is not copied in.
    VerifyParams params{};
    params.flags = ORLAX_VERIFY_NOT_COPY_TO_LOCAL;
    VerifyResult result{};
    // user1's context verifies both its own signature and the added one.
    EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(user1, &params, att2.c_str(), nullptr, &result), 0u);
    EXPECT_EQ(result.count, 2u);
    ORLAX_FreeVerifyResult(user1, &result);
    EXPECT_EQ(form.detVerify(user1, &params, input.c_str(), det2.c_str(), nullptr, &result), 0u);
    EXPECT_EQ(result.count, 2u);
    ORLAX_FreeVerifyResult(user1, &result);
  }

  // The memory forms, block and stream, new and added.
  const std::string user1Attached = Read(File("att1.stream")), user1Detached = Read(File("det1.block"));
  // Every message is built during initialization, so the att1/det1 files written in the loop above
  // must already exist. The stream case passes the whole stream-encoded attached message as input,
  // which adds a signature to it.
  struct Made {
    const char* name;
    std::string message;
    bool detached;
    int signers512;
  } made[] = {
      {"block attached", BlockSigned(long512, data, false), false, 1},
      {"block detached", BlockSigned(long512, data, true), true, 1},
      {"block added to attached", BlockSigned(long512, Read(File("att1.block")), false), false, 1},
      {"block added to detached", BlockSigned(long512, data, true, user1Detached), true, 1},
      {"stream attached", StreamSigned(long512, data, false), false, 1},
      {"stream detached", StreamSigned(long512, data, true), true, 1},
      {"stream added to a stream-encoded message", StreamSigned(long512, user1Attached, false), false, 1},
      {"stream added to detached", StreamSigned(long512, data, true, user1Detached), true, 1},
  };
  // Each message is written out and handed to openssl, with the input as content for the detached
  // ones.
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    const fs::path file = File(std::string("mem.") + m.name);
    Write(file, m.message);
    ExpectOpensslVerifies(file, m.detached ? input : fs::path(), m.signers512);
  }
}

// A signature added that would not verify (here its content digested by
// another algorithm than the one it names, as the library once did) is
// never given out: the call fails and writes nothing.
TEST_F(Key512Test, AddedSignatureThatWouldNotVerifyIsNotGivenOut) {
  Ctx long512 = Open("user512");
  Ctx user1 = Open("user1");
  const fs::path input = WriteInput("doc.txt", "договор № 512\n");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  const fs::path att1 = File("att1"), det1 = File("det1");
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(user1, &sign, input.c_str(), att1.c_str()), 0u);
  ASSERT_EQ(ORLAX_CmsBlkDetSignFile(user1, &sign, input.c_str(), nullptr, det1.c_str()), 0u);
  // Sets QELM_TEST_FAIL for as long as the object lives and removes it in the destructor; the
  // calls made meanwhile are expected to fail.
  struct PlantedFault {
    PlantedFault() { setenv("QELM_TEST_FAIL", "qelm_ContentDigest256=1", 1); }
    ~PlantedFault() { unsetenv("QELM_TEST_FAIL"); }
  };
  // Held by pointer so it can be reset midway, ending the fault before the last call.
  auto fault = std::make_unique<PlantedFault>();
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const fs::path att2 = File(std::string("att2.") + form.name), det2 = File(std::string("det2.") + form.name);
    // Adding to an attached or a detached message must fail with the same code and write no file.
    EXPECT_EQ(form.attSign(long512, &sign, att1.c_str(), att2.c_str()), ORLAX_E_SIGNATURE_INVALID);
    EXPECT_EQ(form.detSign(long512, &sign, input.c_str(), det1.c_str(), det2.c_str()), ORLAX_E_SIGNATURE_INVALID);
    EXPECT_FALSE(fs::exists(att2));
    EXPECT_FALSE(fs::exists(det2));
    const auto lines = DrainStack(long512);
    ASSERT_FALSE(lines.empty());
    // The first stack line must carry the expected text, matched as a substring of its data.
    EXPECT_NE(lines.front().data.find("добавленная подпись не проходит проверку"), std::string::npos)
        << lines.front().data;
  }
  std::string text = Read(input), old = Read(det1);
  DataBlob content{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data())};
  DataBlob existing{static_cast<uint32_t>(old.size()), reinterpret_cast<uint8_t*>(old.data())};
  DataBlob out{};
  // The block memory form fails the same way and hands out no buffer.
  EXPECT_EQ(ORLAX_CmsBlkDetSignMem(long512, &sign, &content, &existing, &out), ORLAX_E_SIGNATURE_INVALID);
  EXPECT_EQ(out.data, nullptr);
  fault.reset();
  // Without the fault the same calls succeed.
  EXPECT_EQ(ORLAX_CmsBlkDetSignMem(long512, &sign, &content, &existing, &out), 0u);
  ORLAX_FreeMem(long512, out.data);
  DrainStack(long512);
}

}  // namespace
}  // namespace qelmtest
