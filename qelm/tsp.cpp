// Time stamps (RFC 3161): stamping a chosen signature and verifying stamps.

#include <openssl/rand.h>
#include <openssl/ts.h>

#include <cstring>
#include <ctime>

#include "qelm/cms_common.h"
#include "qelm/cms_info.h"
#include "qelm/cms_split.h"
#include "qelm/http.h"
#include "qelm/tsp.h"

namespace qelm {
namespace {

using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP_free>>;
using TsInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

// The digest of the stamps the library asks for a signature: the one the
// signature was made with, GOST R 34.11-2012 of 512 bits for a 512-bit key's,
// of 256 bits for any other.
const EVP_MD* ImprintDigestFor(CMS_SignerInfo* si) {
  // Only the digest algorithm of the signer info is fetched. If it is absent or its OID is not the
  // 512-bit GOST digest, the 256-bit digest is chosen. The lookup by nid may still return null,
  // and SignatureImprint turns that into a failure.
  X509_ALGOR* digestAlg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
  const ASN1_OBJECT* object = nullptr;
  if (digestAlg != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, digestAlg);
  GostEngine();
  return EVP_get_digestbynid(object != nullptr && OBJ_obj2nid(object) == NID_id_GostR3411_2012_512
                                 ? NID_id_GostR3411_2012_512
                                 : NID_id_GostR3411_2012_256);
}

// The digest of an imprint the library asked for, told by its length.
int AskedImprintNid(const std::string& imprint) {
  // The length is in bytes. 64 bytes selects the 512-bit digest. Every other length, including 32
  // or an empty imprint, selects the 256-bit one. This must agree with the digest that produced
  // the imprint, because TokenFault compares the stamp's digest against this nid.
  return imprint.size() == 64 ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256;
}

// The imprint of a stamp: the digest of the signature value it stamps, by
// the digest named.
bool SignatureImprint(CMS_SignerInfo* si, std::string* imprint, const EVP_MD* digest) {
  // The signature value octets are hashed, not the signed content. A null signature or null digest
  // returns false and leaves *imprint untouched. The md buffer of EVP_MAX_MD_SIZE holds any
  // digest's output.
  ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
  if (signature == nullptr || digest == nullptr) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature)), md, &length,
                 digest, nullptr) != 1) {
    return false;
  }
  imprint->assign(reinterpret_cast<char*>(md), length);
  return true;
}

// A request for a stamp of imprint with the nonce's 63 low bits.
TsReqPtr MakeRequest(const std::string& imprint, uint64_t nonceValue, IntegerPtr* nonce) {
  // The imprint setters and TS_REQ_set_msg_imprint/TS_REQ_set_nonce store duplicates, so the local
  // message and algorithm are freed on return. The nonce integer stays owned by the caller through
  // *nonce.
  TsReqPtr request(TS_REQ_new());
  std::unique_ptr<TS_MSG_IMPRINT, Deleter<TS_MSG_IMPRINT_free>> message(TS_MSG_IMPRINT_new());
  std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR_free>> algorithm(X509_ALGOR_new());
  if (request == nullptr || message == nullptr || algorithm == nullptr) throw std::bad_alloc();
  // The OID is chosen from the imprint's length, with explicit NULL parameters, which
  // ImprintDigest later accepts.
  X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(AskedImprintNid(imprint)), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(message.get(), algorithm.get());
  TS_MSG_IMPRINT_set_msg(message.get(), reinterpret_cast<unsigned char*>(const_cast<char*>(imprint.data())),
                         static_cast<int>(imprint.size()));
  TS_REQ_set_version(request.get(), 1);
  TS_REQ_set_msg_imprint(request.get(), message.get());
  unsigned char bytes[8];
  // Bytes are written big-endian, so the low byte lands in bytes[7]. For example,
  // 0x0102030405060708 gives 01 02 … 08. Clearing the top bit keeps the INTEGER positive and below
  // 2^63: 0xFF… becomes 0x7F…. The same nonceValue always yields the same nonce, which is what
  // lets ReadStampAnswer rebuild the request.
  for (int i = 7; i >= 0; --i, nonceValue >>= 8) bytes[i] = static_cast<unsigned char>(nonceValue & 0xFF);
  bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  nonce->reset(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (*nonce == nullptr) throw std::bad_alloc();
  TS_REQ_set_nonce(request.get(), nonce->get());
  // The request asks the server to include its certificate in the token, which is where
  // TsaCertificate looks first.
  TS_REQ_set_cert_req(request.get(), 1);
  return request;
}

// Checks that the answer is granted and belongs to the request.
uint32_t CheckResponse(Context& ctx, TS_RESP* response, TS_REQ* request, const std::string& url) {
  // Status 0 (granted) and 1 (granted with modifications) are accepted. Any other value fails, and
  // the number is put in the message.
  TS_STATUS_INFO* status = TS_RESP_get_status_info(response);
  long value = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
  if (value != 0 && value != 1) return Fail(&ctx, ORLAX_E_TSP_RESPONSE, url + ": статус " + std::to_string(value));
  // The verify context is built from the request, so it carries the request's imprint and nonce.
  // The flags limit the check to version, imprint and nonce. The token's signature is checked
  // separately, in TokenFault.
  TsVerifyPtr verify(TS_REQ_to_TS_VERIFY_CTX(request, nullptr));
  if (verify == nullptr) throw std::bad_alloc();
  TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
  if (TS_RESP_verify_response(verify.get(), response) != 1) {
    return Fail(&ctx, ORLAX_E_TSP_RESPONSE, url + ": ответ не соответствует запросу");
  }
  return 0;
}

void RemoveStamps(CMS_SignerInfo* si) {
  // The search restarts from -1 after each deletion because deleting shifts the indexes. The loop
  // ends when no time-stamp attribute is left. The deleted attribute is returned to the caller, so
  // it is freed here.
  for (int index; (index = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1)) >= 0;) {
    X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(si, index));
  }
}

// The stamp token of a signer, or null.
Pkcs7Ptr StampToken(CMS_SignerInfo* si) {
  // Only the first time-stamp attribute and its first value are read. The value must be a
  // SEQUENCE, whose stored bytes are the complete DER of the token. Bad bytes make d2i_PKCS7
  // return null.
  int index = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (index < 0) return nullptr;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, index), 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return nullptr;
  const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
}

// A token that is not signed, or that has zero or several signers, yields null. The match is by
// issuer name and serial number: first among the certificates inside the token, then among
// ctx.certs. The pointer is borrowed and lives only as long as the token or the context.
X509* TsaCertificate(Context& ctx, PKCS7* token) {
  if (!PKCS7_type_is_signed(token)) return nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
  if (sk_PKCS7_SIGNER_INFO_num(infos) != 1) return nullptr;
  PKCS7_ISSUER_AND_SERIAL* ias = sk_PKCS7_SIGNER_INFO_value(infos, 0)->issuer_and_serial;
  STACK_OF(X509)* inside = token->d.sign->cert;
  for (int i = 0; inside != nullptr && i < sk_X509_num(inside); ++i) {
    X509* cert = sk_X509_value(inside, i);
    if (X509_NAME_cmp(X509_get_issuer_name(cert), ias->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), ias->serial) == 0) {
      return cert;
    }
  }
  for (const auto& stored : ctx.certs) {
    X509* cert = stored.cert.get();
    if (X509_NAME_cmp(X509_get_issuer_name(cert), ias->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), ias->serial) == 0) {
      return cert;
    }
  }
  return nullptr;
}

// The digest a stamp's imprint names: GOST R 34.11-2012 of 256 or 512 bits
// (with absent or null parameters), else null with *name telling what it
// names: bytes that equal a GOST digest under another algorithm's name
// stamp nothing.
const EVP_MD* ImprintDigest(PKCS7* token, std::string* name) {
  // *name is set on every path, so the caller can always report what the imprint names. A known
  // OID reads as its short name followed by the dotted form in parentheses, and an unknown one as
  // the dotted form alone. The dotted buffer truncates at 128 characters.
  TsInfoPtr info(PKCS7_to_TS_TST_INFO(token));
  if (info == nullptr) {
    *name = "не читается";
    return nullptr;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  int parameterType = V_ASN1_UNDEF;
  X509_ALGOR_get0(&algorithm, &parameterType, nullptr,
                  TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get())));
  const int nid = OBJ_obj2nid(algorithm);
  char dotted[128] = "";
  OBJ_obj2txt(dotted, sizeof dotted, algorithm, 1);
  *name = nid != NID_undef ? std::string(OBJ_nid2sn(nid)) + " (" + dotted + ")" : std::string(dotted);
  // Parameters other than absent or NULL reject even a GOST OID. The name is filled in first so
  // the message still names the algorithm.
  if (parameterType != V_ASN1_UNDEF && parameterType != V_ASN1_NULL) return nullptr;
  if (nid != NID_id_GostR3411_2012_256 && nid != NID_id_GostR3411_2012_512) return nullptr;
  GostEngine();
  return EVP_get_digestbynid(nid);
}

// The stamp's time (genTime), or false when it cannot be read.
bool GenTime(PKCS7* token, time_t* at) {
  // genTime is converted as UTC with timegm. On failure *at is left unchanged.
  TsInfoPtr info(PKCS7_to_TS_TST_INFO(token));
  if (info == nullptr) return false;
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info.get());
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
  *at = timegm(&tm);
  return true;
}

// An authority vouches for a time only while its certificate is valid: a
// stamp dated outside that validity (its key kept past the end, or a clock
// set before the start) is no stamp, whatever the chain says now.
bool ValidAtStampTime(Context& ctx, PKCS7* token) {
  // The chain is judged at the stamp's time, with the token's own certificates as extra untrusted
  // ones. Any nonzero code from CheckChainAt gives false, and its detail is dropped.
  time_t at = 0;
  X509* tsa = TsaCertificate(ctx, token);
  if (tsa == nullptr || !GenTime(token, &at)) return false;
  std::string detail;
  return CheckChainAt(ctx, tsa, PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr, at, &detail) == 0;
}

// The authority's certificate is not revoked and its status is known now,
// by the rule every certificate is judged by.
CertFault AuthorityRevocation(Context& ctx, PKCS7* token) {
  // The chain is judged now, with the token's certificates as extras. An unknown revocation status
  // keeps its own code so callers can tell it apart. Every other failure becomes
  // ORLAX_E_TSP_INVALID with the detail attached.
  X509* tsa = TsaCertificate(ctx, token);
  if (tsa == nullptr) return {ORLAX_E_TSP_INVALID, "сертификат службы штампов времени не найден"};
  std::string detail;
  const uint32_t code = CheckChain(ctx, tsa, PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr, &detail);
  if (code == 0) return {};
  if (code == ORLAX_E_REVOCATION_UNKNOWN) return {code, "сертификат службы штампов времени: " + detail};
  return {ORLAX_E_TSP_INVALID, "сертификат службы штампов времени не прошел проверку (" + detail + ")"};
}

// The whole check of a token: its imprint (algorithm and bytes) is that of
// the signature value, its signature holds, the server's certificate chains
// to a root of LOCAL now, was valid at the stamp's time and is not revoked.
// Code 0 when it holds, else what failed (the OpenSSL queue tells more).
// With an imprint given (a stamp the library asked for) the stamp must be
// of that imprint, by the digest asked for.
CertFault TokenFault(Context& ctx, PKCS7* token, CMS_SignerInfo* si, const std::string* asked = nullptr) {
  // The checks run in order: imprint algorithm, imprint bytes, token signature and imprint,
  // validity at genTime, then revocation now. The first failure is returned. When asked is given,
  // si is not read, so ReadStampAnswer can pass null.
  std::string algorithm;
  const EVP_MD* digest = ImprintDigest(token, &algorithm);
  if (digest == nullptr || (asked != nullptr && EVP_MD_get_type(digest) != AskedImprintNid(*asked))) {
    return {ORLAX_E_TSP_INVALID, "штамп времени вычислен не по ГОСТ Р 34.11-2012 (алгоритм " + algorithm + ")"};
  }
  std::string imprint;
  if (asked != nullptr) {
    imprint = *asked;
  } else if (!SignatureImprint(si, &imprint, digest)) {
    return {ORLAX_E_ENGINE, algorithm};
  }
  TsVerifyPtr verify(TS_VERIFY_CTX_new());
  if (verify == nullptr) throw std::bad_alloc();
  // The context takes ownership of the imprint buffer and frees it, so a copy is handed over. The
  // store and the certificate stack are handed over by release() for the same reason. No nonce is
  // checked here, because a stored token has no request to compare with.
  auto* imprintCopy = static_cast<unsigned char*>(OPENSSL_memdup(imprint.data(), imprint.size()));
  if (imprintCopy == nullptr) throw std::bad_alloc();
  TS_VERIFY_CTX_set_imprint(verify.get(), imprintCopy, static_cast<long>(imprint.size()));
  TS_VERIFY_CTX_set_store(verify.get(), MakeTrustStore(ctx).release());
  TS_VERIFY_CTX_set_certs(verify.get(), UntrustedCerts(ctx, nullptr).release());
  TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
  // TS_VFY_SIGNATURE checks the token's signature and the signer's chain against the trust store.
  // TS_VFY_IMPRINT compares the token's imprint with the one set above.
  if (TS_RESP_verify_token(verify.get(), token) != 1) return {ORLAX_E_TSP_INVALID, "штамп времени не прошел проверку"};
  if (!ValidAtStampTime(ctx, token)) {
    return {ORLAX_E_TSP_INVALID, "время штампа вне срока действия сертификата службы штампов времени"};
  }
  return AuthorityRevocation(ctx, token);
}

// Like GenTime, but it returns 0 whenever the time cannot be read. It also returns 0 for times at
// or before the epoch, or beyond what 32 bits hold, so 0 always means "no usable time".
uint32_t StampTime(PKCS7* token) {
  TsInfoPtr info(PKCS7_to_TS_TST_INFO(token));
  if (info == nullptr) return 0;
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info.get());
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  int64_t seconds = timegm(&tm);
  return seconds > 0 && seconds <= 0xFFFFFFFF ? static_cast<uint32_t>(seconds) : 0;
}

}  // namespace

// The request is rebuilt from the same imprint and nonce that StampSignature sent. MakeRequest is
// deterministic, so CheckResponse can compare the nonce and imprint with the answer's. The steps
// are: parse, check status and match, require a token, run the full token check for the asked
// imprint, then return the token's DER in *tokenDer.
uint32_t ReadStampAnswer(Context& ctx, const std::string& answer, const std::string& imprint, uint64_t nonce,
                         const std::string& address, std::string* tokenDer) {
  IntegerPtr nonceInteger;
  TsReqPtr request = MakeRequest(imprint, nonce, &nonceInteger);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(answer.data());
  TsRespPtr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(answer.size())));
  if (response == nullptr) return Fail(&ctx, ORLAX_E_TSP_RESPONSE, address + ": ответ не разобран");
  if (uint32_t code = CheckResponse(ctx, response.get(), request.get(), address); code != 0) return code;
  PKCS7* token = TS_RESP_get_token(response.get());
  // A stamp that verification would refuse is no stamp: the signer learns it
  // now rather than every verifier later.
  if (token == nullptr) return Fail(&ctx, ORLAX_E_TSP_RESPONSE, address + ": ответ без штампа времени");
  // The stamp is checked here exactly as VerifyStamp will check it later, except that the imprint
  // is the asked one and not recomputed from a signer.
  if (CertFault fault = TokenFault(ctx, token, nullptr, &imprint); fault.code != 0) {
    return Fail(&ctx, fault.code, address + ": " + fault.text);
  }
  unsigned char* der = nullptr;
  // i2d_PKCS7 allocates der. It is copied into *tokenDer and then freed.
  int length = i2d_PKCS7(token, &der);
  if (length <= 0) return Fail(&ctx, ORLAX_E_TSP_RESPONSE, address);
  tokenDer->assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return 0;
}

uint32_t ReadStampAnswer(LibraryContext context, const std::string& answer, const std::string& imprint, uint64_t nonce,
                         const std::string& address, std::string* tokenDer) {
  // WithContext runs the Context-based overload, and the name passed identifies the entry point.
  return WithContext("ReadStampAnswer", context, [&](Context& ctx) {
    return ReadStampAnswer(ctx, answer, imprint, nonce, address, tokenDer);
  });
}

// The existing signature value is hashed, a random nonce is drawn, and the DER request is posted
// to url as application/timestamp-query. The answer is then checked by ReadStampAnswer. Old stamps
// are removed only after a good token arrives, so any failure leaves the signer info unchanged.
uint32_t StampSignature(Context& ctx, CMS_ContentInfo* cms, uint32_t index, const char* url) {
  if (!IsSigned(cms)) return Fail(&ctx, ORLAX_E_NOT_SIGNED_MESSAGE, "");
  if (url == nullptr || *url == '\0') return Fail(&ctx, ORLAX_E_BAD_URL, "");
  CMS_SignerInfo* si = SignerAt(cms, index);
  if (si == nullptr) return Fail(&ctx, ORLAX_E_SIGNATURE_INDEX, std::to_string(index));
  std::string imprint;
  const EVP_MD* digest = ImprintDigestFor(si);
  if (!SignatureImprint(si, &imprint, digest)) {
    // When no digest was found, the fallback name is used in the error text.
    return Fail(&ctx, ORLAX_E_ENGINE, digest != nullptr ? EVP_MD_get0_name(digest) : "md_gost12");
  }
  uint64_t nonce = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce);
  IntegerPtr nonceInteger;
  TsReqPtr request = MakeRequest(imprint, nonce, &nonceInteger);
  unsigned char* der = nullptr;
  int length = i2d_TS_REQ(request.get(), &der);
  if (length <= 0) return Fail(&ctx, ORLAX_E_INTERNAL, "i2d_TS_REQ");
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  const std::string address = FromAnsi(url);
  std::string answer;
  if (uint32_t code = HttpExchange(&ctx, address, &body, "application/timestamp-query", &answer); code != 0) {
    return code;
  }
  std::string token;
  // The same nonce and imprint are passed on so the answer can be matched against an identical
  // request.
  if (uint32_t code = ReadStampAnswer(ctx, answer, imprint, nonce, address, &token); code != 0) return code;
  RemoveStamps(si);
  // The token's DER is stored as a SEQUENCE value, which is the form StampToken reads back with
  // d2i_PKCS7.
  int added = CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                            static_cast<int>(token.size()));
  if (added != 1) return Fail(&ctx, ORLAX_E_INTERNAL, "timeStampToken");
  return 0;
}

// stampTime and tsaCert are filled before the full check. A stamp that fails still reports its
// time and certificate, and the caller releases them with ORLAX_TspFreeVerifyResult. A signer
// without any time-stamp attribute fails with ORLAX_E_NO_TIME_STAMP. Messages number signatures
// from 1.
uint32_t VerifyStamp(Context& ctx, CMS_ContentInfo* cms, uint32_t index, TspVerifyResult* result) {
  if (!IsSigned(cms)) return Fail(&ctx, ORLAX_E_NOT_SIGNED_MESSAGE, "");
  CMS_SignerInfo* si = SignerAt(cms, index);
  if (si == nullptr) return Fail(&ctx, ORLAX_E_SIGNATURE_INDEX, std::to_string(index));
  if (CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1) < 0) {
    return Fail(&ctx, ORLAX_E_NO_TIME_STAMP, "ЭП №" + std::to_string(index + 1));
  }
  Pkcs7Ptr token = StampToken(si);
  if (token == nullptr) return Fail(&ctx, ORLAX_E_TSP_INVALID, "штамп времени не разобран");
  result->stampTime = StampTime(token.get());
  X509* tsa = TsaCertificate(ctx, token.get());
  if (tsa != nullptr) result->tsaCert = NewCertRecord(tsa);
  if (CertFault fault = TokenFault(ctx, token.get(), si); fault.code != 0) {
    return Fail(&ctx, fault.code, "ЭП №" + std::to_string(index + 1) + ": " + fault.text);
  }
  return 0;
}

}  // namespace qelm

using namespace qelm;

namespace {

// The stream form stamps the shell of the message and copies its content
// through in pieces.
uint32_t StampFile(Context& ctx, const TspStampParams* params, const char* url, const char* input,
                   const char* output, Encoding encoding) {
  // Only kDer loads the whole message. kIndefinite goes through the split path: the shell is
  // stamped and the content is streamed from the input into the output. A message without content
  // is written from the shell alone.
  if (params == nullptr || input == nullptr || output == nullptr) {
    return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "TspStampParams");
  }
  const std::string in = DiskPath(input), out = DiskPath(output);
  if (encoding == Encoding::kDer) {
    CmsPtr cms;
    if (uint32_t code = LoadCmsFile(&ctx, in, &cms); code != 0) return code;
    if (uint32_t code = StampSignature(ctx, cms.get(), params->signatureIndex, url); code != 0) return code;
    return WriteCmsFile(&ctx, cms.get(), encoding, out);
  }
  SplitMessage split;
  if (uint32_t code = SplitFile(&ctx, in, &split); code != 0) return code;
  CmsPtr cms;
  if (uint32_t code = LoadSplitShell(&ctx, split, in, &cms); code != 0) return code;
  if (uint32_t code = StampSignature(ctx, cms.get(), params->signatureIndex, url); code != 0) return code;
  if (!split.hasContent) return WriteCmsFile(&ctx, cms.get(), encoding, out);
  FilePtr file(OpenInputStream(in));
  if (file == nullptr) return Fail(&ctx, ORLAX_E_FILE_OPEN, in);
  OutputFile output_(out);
  BIO* bio = output_.Open();
  if (bio == nullptr) return Fail(&ctx, ORLAX_E_FILE_CREATE, out);
  if (uint32_t code = JoinToBio(&ctx, cms.get(), file.get(), split.content, bio, out); code != 0) return code;
  // A failed Commit is reported as ORLAX_E_FILE_WRITE for the output path.
  if (!output_.Commit()) return Fail(&ctx, ORLAX_E_FILE_WRITE, out);
  return 0;
}

// A stamp needs the signatures only: the content is never read.
uint32_t VerifyStampFile(Context& ctx, const TspVerifyParams* params, const char* path, TspVerifyResult* result) {
  // The result is zeroed before the argument check, so it is in a known state on every return
  // path.
  if (result != nullptr) *result = {};
  if (params == nullptr || path == nullptr || result == nullptr) {
    return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "TspVerifyParams");
  }
  const std::string in = DiskPath(path);
  SplitMessage split;
  if (uint32_t code = SplitFile(&ctx, in, &split); code != 0) return code;
  CmsPtr cms;
  if (uint32_t code = LoadSplitShell(&ctx, split, in, &cms); code != 0) return code;
  return VerifyStamp(ctx, cms.get(), params->signatureIndex, result);
}

// A stamp needs the signatures only: the message's shell is parsed, its
// content left where it is; a message that cannot be split is parsed whole.
uint32_t LoadStampedBlob(Context& ctx, const DataBlob* input, CmsPtr* cms) {
  // Null input, or a nonzero length with null data, goes to LoadCmsBlob, which handles it. An
  // outline error is returned as is. Bytes that SplitMemory cannot split are parsed whole.
  if (input == nullptr || (input->length > 0 && input->data == nullptr)) return LoadCmsBlob(&ctx, input, cms);
  MessageOutline outline;
  const std::string_view bytes(reinterpret_cast<const char*>(input->data), input->length);
  if (uint32_t code = ReadOutlineMemory(&ctx, bytes, &outline); code != 0) return code;
  MemoryMessage message;
  if (!SplitMemory(bytes, &message)) return LoadCmsBlob(&ctx, input, cms);
  return LoadSplitShell(&ctx, message.split, "DataBlob", cms);
}

}  // namespace

extern "C" {

// "Blk" entry points stamp and write DER, loading the whole message.
ORLAX_API uint32_t ORLAX_TspBlkUrlStampCmsFile(LibraryContext context, const TspStampParams* params, const char* url,
                                               const char* input, const char* output) {
  return WithContext("ORLAX_TspBlkUrlStampCmsFile", context,
                     [&](Context& ctx) { return StampFile(ctx, params, url, input, output, Encoding::kDer); });
}

// The "Str" variant writes indefinite-length encoding and streams the content through StampFile's
// split path.
ORLAX_API uint32_t ORLAX_TspStrUrlStampCmsFile(LibraryContext context, const TspStampParams* params, const char* url,
                                               const char* input, const char* output) {
  return WithContext("ORLAX_TspStrUrlStampCmsFile", context,
                     [&](Context& ctx) { return StampFile(ctx, params, url, input, output, Encoding::kIndefinite); });
}

// The memory form always loads the whole blob and writes DER into output, which is zeroed first.
ORLAX_API uint32_t ORLAX_TspBlkUrlStampCmsMem(LibraryContext context, const TspStampParams* params, const char* url,
                                              const DataBlob* input, DataBlob* output) {
  return WithContext("ORLAX_TspBlkUrlStampCmsMem", context, [&](Context& ctx) -> uint32_t {
    if (output != nullptr) *output = {};
    if (params == nullptr || output == nullptr) return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "TspStampParams");
    CmsPtr cms;
    if (uint32_t code = LoadCmsBlob(&ctx, input, &cms); code != 0) return code;
    if (uint32_t code = StampSignature(ctx, cms.get(), params->signatureIndex, url); code != 0) return code;
    return WriteCmsBlob(&ctx, cms.get(), Encoding::kDer, output);
  });
}

// Both file verify entry points call VerifyStampFile. They differ only in the name given to
// WithContext.
ORLAX_API uint32_t ORLAX_TspBlkVerifyCmsFile(LibraryContext context, const TspVerifyParams* params, const char* path,
                                             TspVerifyResult* result) {
  return WithContext("ORLAX_TspBlkVerifyCmsFile", context,
                     [&](Context& ctx) { return VerifyStampFile(ctx, params, path, result); });
}

ORLAX_API uint32_t ORLAX_TspStrVerifyCmsFile(LibraryContext context, const TspVerifyParams* params, const char* path,
                                             TspVerifyResult* result) {
  return WithContext("ORLAX_TspStrVerifyCmsFile", context,
                     [&](Context& ctx) { return VerifyStampFile(ctx, params, path, result); });
}

// The memory verify entry point parses only the shell when it can, through LoadStampedBlob, and
// zeroes the result first.
ORLAX_API uint32_t ORLAX_TspBlkVerifyCmsMem(LibraryContext context, const TspVerifyParams* params,
                                            const DataBlob* input, TspVerifyResult* result) {
  return WithContext("ORLAX_TspBlkVerifyCmsMem", context, [&](Context& ctx) -> uint32_t {
    if (result != nullptr) *result = {};
    if (params == nullptr || result == nullptr) return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "TspVerifyParams");
    CmsPtr cms;
    if (uint32_t code = LoadStampedBlob(ctx, input, &cms); code != 0) return code;
    return VerifyStamp(ctx, cms.get(), params->signatureIndex, result);
  });
}

// A null result is accepted and returns 0. After the certificate record is freed, the whole result
// is zeroed.
ORLAX_API uint32_t ORLAX_TspFreeVerifyResult(LibraryContext /*context*/, TspVerifyResult* result) {
  if (result == nullptr) return 0;
  FreeCertRecord(result->tsaCert);
  *result = {};
  return 0;
}

}  // extern "C"
