// Verification of signed messages with a status for every signature.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/errors.h"
#include "qelm/blob_buffer.h"
#include "qelm/cms_common.h"
#include "qelm/cms_info.h"
#include "qelm/cms_split.h"
#include "qelm/cms_verify.h"
#include "qelm/local_files.h"

namespace qelm {
namespace {

// The signer's certificate: from the message, else from the context's store.
X509* FindSignerCert(Context& ctx, CMS_SignerInfo* si, STACK_OF(X509) * embedded) {
  // Certificates carried in the message are searched before the context's own, so an embedded one
  // that CMS_SignerInfo_cert_cmp matches (result 0) is returned even when a stored certificate
  // would match too. A null stack skips this loop.
  for (int i = 0; embedded != nullptr && i < sk_X509_num(embedded); ++i) {
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(embedded, i)) == 0) return sk_X509_value(embedded, i);
  }
  for (const auto& stored : ctx.certs) {
    if (CMS_SignerInfo_cert_cmp(si, stored.cert.get()) == 0) return stored.cert.get();
  }
  // A null result makes CheckSigner report the signer's certificate as not found, and no
  // certificate record is attached to that entry.
  return nullptr;
}

// Compares the messageDigest attribute with the digest of the content.
bool DigestMatches(CMS_SignerInfo* si, const ContentDigests& digests) {
  // The digest algorithm named in this SignerInfo picks which precomputed content digest is
  // compared. A signer whose algorithm has no digest in `digests` gets nullptr and fails.
  X509_ALGOR* digestAlg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, digestAlg);
  const std::string* digest = digests.Get(OBJ_obj2nid(object));
  if (digest == nullptr) return false;
  // Passing -1 starts the search at the first attribute, so only the first messageDigest attribute
  // is examined. Only the first value of its set is read below.
  int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_messageDigest, -1);
  if (index < 0) return false;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
  if (value == nullptr || value->type != V_ASN1_OCTET_STRING) return false;
  const ASN1_OCTET_STRING* stored = value->value.octet_string;
  // The lengths are compared first, so memcmp never reads past either buffer. For example, a
  // 32-byte stored hash against a 64-byte computed one returns false without any byte comparison.
  return static_cast<size_t>(ASN1_STRING_length(stored)) == digest->size() &&
         std::memcmp(ASN1_STRING_get0_data(stored), digest->data(), digest->size()) == 0;
}

// The checks run in a fixed order: certificate found, signed attributes present, content digest,
// signature over the attributes, the certificate's fitness for signing documents, then the chain.
// The first failure returns its code and fills `detail`; 0 comes only from CheckChain after
// everything else passed.
uint32_t CheckSigner(Context& ctx, CMS_SignerInfo* si, X509* cert, STACK_OF(X509) * embedded,
                     const ContentDigests& digests, std::string* detail) {
  if (cert == nullptr) {
    *detail = "сертификат подписанта не найден";
    return ORLAX_E_SIGNER_CERT_NOT_FOUND;
  }
  if (CMS_signed_get_attr_count(si) <= 0) {
    // Signatures over the bare content are not made by this library.
    *detail = "подпись без подписанных атрибутов";
    return ORLAX_E_SIGNATURE_INVALID;
  }
  if (!DigestMatches(si, digests)) {
    *detail = "хэш данных не совпадает";
    return ORLAX_E_SIGNATURE_INVALID;
  }
  // CMS_SignerInfo_verify takes the public key from the signer certificate set here, so this must
  // come first.
  CMS_SignerInfo_set1_signer_cert(si, cert);
  // This checks only the signature over the signed attributes. The link to the content comes from
  // DigestMatches above, so both checks are needed.
  if (CMS_SignerInfo_verify(si) != 1) {
    *detail = "подпись атрибутов неверна; " + OpenSslErrors();
    return ORLAX_E_SIGNATURE_INVALID;
  }
  // A key the certificate keeps for other work (a CA's, a time-stamp
  // authority's, one for encipherment only) signs no document.
  if (CertFault fault = DocumentSignerFault(cert); fault.code != 0) {
    *detail = std::move(fault.text);
    return fault.code;
  }
  return CheckChain(ctx, cert, embedded, detail);
}

// Copying happens only when neither this call's flags nor the context's init flags forbid it and
// the context has a LOCAL folder.
bool CopyWanted(const Context& ctx, uint32_t verifyFlags) {
  return (verifyFlags & ORLAX_VERIFY_NOT_COPY_TO_LOCAL) == 0 && (ctx.flags & ORLAX_INIT_NOT_COPY_TO_LOCAL) == 0 &&
         !ctx.localPath.empty();
}

// A verified signer's certificate that came with the message is kept in
// LOCAL, so that its owner can later be found as a correspondent.
void CopyToLocal(Context& ctx, X509* cert) {
  // A certificate already held by the context (X509_cmp equal) is neither written nor added again.
  for (const auto& stored : ctx.certs) {
    if (X509_cmp(stored.cert.get(), cert) == 0) return;
  }
  // The file name is built from the first 8 bytes of the certificate's SHA-1 digest as 16 hex
  // digits. For example, a digest beginning 0x3A 0xF0 gives "signer-3af0…".
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), md, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "signer-";
  for (unsigned i = 0; i < 8 && i < length; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  // This path is used only in the note when writing fails.
  const std::string path = (std::filesystem::path(ctx.localPath) / (name + ".cer")).string();
  // A file of that name already there (the same certificate, kept by
  // another context since this one was opened) is left as it is.
  const uint32_t written = WriteLocalFile(ctx, name + ".cer", CertificateDer(cert), false);
  // An existing file counts as success, so the certificate is still added to the context's set.
  if (written != 0 && written != ERROR_ALREADY_EXISTS) {
    Note(&ctx, "Сертификат подписанта не сохранен в локальном справочнике", path);
    ERR_clear_error();
    return;
  }
  // The certificate here comes from the message's embedded stack, which is freed when
  // VerifySigners returns. The extra reference keeps it alive for the context's X509Ptr.
  X509_up_ref(cert);
  AddCertificate(ctx, X509Ptr(cert), "LOCAL");
}

}  // namespace

// Every SignerInfo gets an entry, and a failing signer does not stop the loop. Each failure is
// reported through Fail, and the return value is the status of the first failing signer, or 0 when
// all pass.
uint32_t VerifySigners(Context& ctx, CMS_ContentInfo* cms, const ContentDigests& digests, VerifyResult* result,
                       uint32_t verifyFlags) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  const int count = sk_CMS_SignerInfo_num(signers);
  // A message with no SignerInfos fails before anything is allocated, leaving `result` empty.
  if (count <= 0) return Fail(&ctx, ORLAX_E_SIGNATURE_INVALID, "сообщение не содержит подписей");
  // CMS_get1_certs returns a new stack that this owner frees at return. Certificate pointers taken
  // from it are used only within this call or are given a reference of their own (CopyToLocal).
  X509StackPtr embedded(CMS_get1_certs(cms));
  // The entries are zero-filled and released by ORLAX_FreeVerifyResult with std::free, so the
  // allocation must come from calloc.
  result->signers = static_cast<SignerEntry*>(std::calloc(static_cast<size_t>(count), sizeof(SignerEntry)));
  if (result->signers == nullptr) throw std::bad_alloc();
  uint32_t first = 0;
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
    // `count` grows before the entry is filled, so every allocated entry is counted and freed
    // later.
    SignerEntry& entry = result->signers[result->count++];
    X509* cert = FindSignerCert(ctx, si, embedded.get());
    std::string detail;
    entry.status = CheckSigner(ctx, si, cert, embedded.get(), digests, &detail);
    entry.signingTime = SigningTime(si);
    if (cert != nullptr) entry.cert = NewCertRecord(cert);
    // Only a signer that passed every check is copied to LOCAL.
    if (entry.status == 0 && CopyWanted(ctx, verifyFlags)) CopyToLocal(ctx, cert);
    if (entry.status != 0) {
      std::string who = cert != nullptr ? OwnerDn(X509_get_subject_name(cert)) : std::string();
      // Signers are numbered from 1 in the message: the third SignerInfo appears as "№3", followed
      // by the owner's name when a certificate was found.
      Fail(&ctx, entry.status, "ЭП №" + std::to_string(i + 1) + (who.empty() ? "" : " (" + who + ")") + ": " + detail);
      if (first == 0) first = entry.status;
    }
  }
  // The OpenSSL error queue left by failed checks is cleared, so it does not reach the error text
  // of a later call.
  ERR_clear_error();
  return first;
}

// Works on a message already parsed. The content comes from the message when it is attached, or
// from `detachedData` when it is not. It is streamed once through every signer's digest and, if
// `contentOut` is set, written there before the signers are checked.
uint32_t VerifyLoaded(Context& ctx, CMS_ContentInfo* cms, BIO* detachedData, BIO* contentOut, VerifyResult* result,
                      bool* writeFailed, uint32_t verifyFlags) {
  *writeFailed = false;
  if (!IsSigned(cms)) return Fail(&ctx, ORLAX_E_NOT_SIGNED_MESSAGE, "");
  const bool detached = CMS_is_detached(cms) == 1;
  // The message form and the arguments must agree: a detached message needs data and an attached
  // one must have none. A mismatch either way gives WRONG_SIGNATURE_FORM.
  if (detached != (detachedData != nullptr)) return Fail(&ctx, ORLAX_E_WRONG_SIGNATURE_FORM, "");
  ContentDigests digests;
  // One digest is set up for each algorithm the signers use, so a single pass over the content
  // serves all of them.
  AddSignerDigests(cms, &digests);
  BioPtr attached;
  BIO* content = detachedData;
  if (!detached) {
    ASN1_OCTET_STRING** octets = CMS_get0_content(cms);
    // Missing content is hashed as zero bytes. kEmpty gives BIO_new_mem_buf a non-null pointer for
    // length 0.
    static const unsigned char kEmpty = 0;
    const unsigned char* data = (octets && *octets) ? ASN1_STRING_get0_data(*octets) : &kEmpty;
    int length = (octets && *octets) ? ASN1_STRING_length(*octets) : 0;
    // The memory BIO reads the message's own octets without copying, which is valid only while
    // `cms` lives.
    attached.reset(BIO_new_mem_buf(data, length));
    if (attached == nullptr) throw std::bad_alloc();
    content = attached.get();
  }
  if (!PumpThrough(content, &digests, contentOut, writeFailed)) {
    // A failed write to `contentOut` reports FILE_WRITE, and any other failure to read the content
    // reports FILE_OPEN.
    return Fail(&ctx, *writeFailed ? ORLAX_E_FILE_WRITE : ORLAX_E_FILE_OPEN, "content");
  }
  // Finish must come after all content is read and before DigestMatches compares anything.
  digests.Finish();
  return VerifySigners(ctx, cms, digests, result, verifyFlags);
}

}  // namespace qelm

using namespace qelm;

namespace {

// `result` is zeroed before the checks, so the caller can pass it to ORLAX_FreeVerifyResult
// whatever this returns.
uint32_t CheckVerifyArgs(Context& ctx, const VerifyParams* params, VerifyResult* result) {
  if (result != nullptr) *result = {};
  if (params == nullptr || result == nullptr) return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "VerifyParams");
  return 0;
}

// The message is read in two parts, so a file of any size needs little
// memory: its shell (signatures, certificates) and then its content, in pieces.
uint32_t AttVerifyFile(Context& ctx, const VerifyParams* params, const char* input, const char* contentOutput,
                       VerifyResult* result) {
  if (uint32_t code = CheckVerifyArgs(ctx, params, result); code != 0) return code;
  if (input == nullptr) return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "input");
  const std::string in = DiskPath(input);
  SplitMessage split;
  // SplitFile records where the shell and the content lie in the file, and only the shell is
  // parsed as CMS.
  if (uint32_t code = SplitFile(&ctx, in, &split); code != 0) return code;
  CmsPtr cms;
  BioPtr shell(BIO_new_mem_buf(split.shell.data(), static_cast<int>(split.shell.size())));
  if (shell == nullptr) throw std::bad_alloc();
  if (uint32_t code = LoadCms(&ctx, shell.get(), in, &cms); code != 0) return code;
  if (!IsSigned(cms.get())) return Fail(&ctx, ORLAX_E_NOT_SIGNED_MESSAGE, in);
  // Without embedded content this attached-form entry refuses the message.
  if (!split.hasContent) return Fail(&ctx, ORLAX_E_WRONG_SIGNATURE_FORM, in);
  const bool wantContent = contentOutput != nullptr && *contentOutput != '\0';
  // Unless Commit succeeds, the OutputFile destructor deletes the file it opened. Every early
  // return below therefore removes a partial output.
  OutputFile output(wantContent ? DiskPath(contentOutput) : std::string());
  BIO* out = nullptr;
  if (wantContent && (out = output.Open()) == nullptr) return Fail(&ctx, ORLAX_E_FILE_CREATE, output.path());
  FilePtr file(OpenInputStream(in));
  if (file == nullptr) return Fail(&ctx, ORLAX_E_FILE_OPEN, in);
  // The BIO reads only the content range recorded by SplitFile.
  BioPtr content = ContentBio(file.get(), split.content);
  ContentDigests digests;
  AddSignerDigests(cms.get(), &digests);
  bool writeFailed = false;
  if (!PumpThrough(content.get(), &digests, out, &writeFailed)) {
    // A read failure here means the input message is bad, so the input path is named. A write
    // failure names the output path.
    return Fail(&ctx, writeFailed ? ORLAX_E_FILE_WRITE : ORLAX_E_BAD_MESSAGE, writeFailed ? output.path() : in);
  }
  digests.Finish();
  uint32_t code = VerifySigners(ctx, cms.get(), digests, result, params->flags);
  // The content is handed out only when every signature verified.
  if (code == 0 && wantContent && !output.Commit()) return Fail(&ctx, ORLAX_E_FILE_WRITE, output.path());
  return code;
}

// The signature file is parsed whole, while the data file is streamed; no content is written out.
uint32_t DetVerifyFile(Context& ctx, const VerifyParams* params, const char* data, const char* signature,
                       VerifyResult* result) {
  if (uint32_t code = CheckVerifyArgs(ctx, params, result); code != 0) return code;
  if (data == nullptr || signature == nullptr) return Fail(&ctx, ORLAX_E_INVALID_ARGUMENT, "data/signature");
  const std::string dataPath = DiskPath(data), sigPath = DiskPath(signature);
  CmsPtr cms;
  if (uint32_t code = LoadCmsFile(&ctx, sigPath, &cms); code != 0) return code;
  BioPtr bio = OpenInput(dataPath);
  if (bio == nullptr) return Fail(&ctx, ORLAX_E_FILE_OPEN, dataPath);
  bool writeFailed = false;
  // `writeFailed` cannot become true because no output BIO is given.
  return VerifyLoaded(ctx, cms.get(), bio.get(), nullptr, result, &writeFailed, params->flags);
}

// A message that cannot be split: parsed whole, the content gathered in a
// memory BIO and copied out.
uint32_t AttVerifyWhole(Context& ctx, const VerifyParams* params, const DataBlob* input, DataBlob* content,
                        VerifyResult* result, bool wantContent) {
  CmsPtr cms;
  if (uint32_t code = LoadCmsBlob(&ctx, input, &cms); code != 0) return code;
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (mem == nullptr) throw std::bad_alloc();
  bool writeFailed = false;
  uint32_t code =
      VerifyLoaded(ctx, cms.get(), nullptr, wantContent ? mem.get() : nullptr, result, &writeFailed, params->flags);
  // The gathered content is copied to the caller only after every signature verified. Otherwise it
  // is discarded with `mem`.
  if (code == 0 && wantContent) return BioToBlob(&ctx, mem.get(), content);
  return code;
}

// The content is digested in place in the caller's blob; when it is wanted
// it is read once, straight into the output's one buffer, and digested
// there.
uint32_t AttVerifyMem(Context& ctx, const VerifyParams* params, const DataBlob* input, DataBlob* content,
                      VerifyResult* result) {
  // Content is produced only when the flag asks for it and a destination blob was given.
  const bool wantContent = (params->flags & ORLAX_VERIFY_CONTENT) != 0 && content != nullptr;
  MemoryMessage message;
  bool inPlace = false;
  if (uint32_t code = SplitMemoryBlob(&ctx, input, &message, &inPlace); code != 0) return code;
  // When the blob cannot be read in place, the whole message is parsed and its content is gathered
  // in memory instead.
  if (!inPlace) return AttVerifyWhole(ctx, params, input, content, result, wantContent);
  CmsPtr cms;
  if (uint32_t code = LoadSplitShell(&ctx, message.split, "DataBlob", &cms); code != 0) return code;
  if (!IsSigned(cms.get())) return Fail(&ctx, ORLAX_E_NOT_SIGNED_MESSAGE, "");
  BioPtr in = ContentBio(message.file.get(), message.split.content);
  ContentDigests digests;
  AddSignerDigests(cms.get(), &digests);
  std::optional<BlobBuffer> gathered;
  // The buffer is sized to the content length up front, so reading into it needs no further
  // allocation.
  if (wantContent) gathered.emplace(message.split.content.length);
  bool writeFailed = false;
  // Either the content is read into the buffer while being digested, or it is only digested.
  const bool read = gathered ? gathered->ReadAll(in.get(), &digests) : PumpThrough(in.get(), &digests, nullptr, &writeFailed);
  if (!read) return Fail(&ctx, ORLAX_E_FILE_OPEN, "content");
  digests.Finish();
  uint32_t code = VerifySigners(ctx, cms.get(), digests, result, params->flags);
  // The content is handed out only when every signature verified.
  if (code == 0 && gathered) return gathered->HandOver(ctx, content);
  return code;
}

}  // namespace

extern "C" {

ORLAX_API uint32_t ORLAX_CmsStrAttVerifyFile(LibraryContext context, const VerifyParams* params, const char* input,
                                             const char* contentOutput, VerifyResult* result) {
  return WithContext("ORLAX_CmsStrAttVerifyFile", context,
                     [&](Context& ctx) { return AttVerifyFile(ctx, params, input, contentOutput, result); });
}

// Both detached variants go through DetVerifyFile, and the reserved argument is ignored.
ORLAX_API uint32_t ORLAX_CmsBlkDetVerifyFile(LibraryContext context, const VerifyParams* params, const char* data,
                                             const char* signature, const char* /*reserved*/, VerifyResult* result) {
  return WithContext("ORLAX_CmsBlkDetVerifyFile", context,
                     [&](Context& ctx) { return DetVerifyFile(ctx, params, data, signature, result); });
}

ORLAX_API uint32_t ORLAX_CmsStrDetVerifyFile(LibraryContext context, const VerifyParams* params, const char* data,
                                             const char* signature, const char* /*reserved*/, VerifyResult* result) {
  return WithContext("ORLAX_CmsStrDetVerifyFile", context,
                     [&](Context& ctx) { return DetVerifyFile(ctx, params, data, signature, result); });
}

ORLAX_API uint32_t ORLAX_CmsBlkAttVerifyMem(LibraryContext context, const VerifyParams* params, const DataBlob* input,
                                            DataBlob* content, VerifyResult* result) {
  return WithContext("ORLAX_CmsBlkAttVerifyMem", context, [&](Context& ctx) -> uint32_t {
    // The output blob is emptied before the arguments are checked, so a failing call leaves it
    // empty.
    if (content != nullptr) *content = {};
    if (uint32_t code = CheckVerifyArgs(ctx, params, result); code != 0) return code;
    return AttVerifyMem(ctx, params, input, content, result);
  });
}

// The context is not used. A null result returns 0.
ORLAX_API uint32_t ORLAX_FreeVerifyResult(LibraryContext /*context*/, VerifyResult* result) {
  if (result == nullptr) return 0;
  // The `signers != nullptr` guard skips freeing records when the array is absent. Because the
  // result is zeroed at the end, a second call frees nothing more.
  for (uint32_t i = 0; i < result->count && result->signers != nullptr; ++i) FreeCertRecord(result->signers[i].cert);
  std::free(result->signers);
  *result = {};
  return 0;
}

}  // extern "C"
