#pragma once
// Shared pieces of the library's implementation: OpenSSL handles with their
// deleters, the context, the error stack and the guard every exported
// function runs its body in. Nothing here is exported.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/qelm_api.h"
#include "platform/owned_files.h"
#include "qelm/chain_answers.h"

namespace qelm {

// ---------------------------------------------------------------------------
// OpenSSL objects owned by unique_ptr.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<FreeX509Stack>>;
inline void FreeCrlStack(STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), Deleter<FreeCrlStack>>;

// The GOST engine, loaded once and made the default for its algorithms.
// Null when it cannot be loaded.
ENGINE* GostEngine();
const EVP_MD* GostDigest256();

// ---------------------------------------------------------------------------
// Error stack lines.
struct ErrorLine {
  std::string text;
  std::string file;
  uint32_t line = 0;
  std::string data;
};

class ErrorStack {
 public:
  void Push(ErrorLine line);
  bool Pop(ErrorLine* line);

 private:
  std::mutex mutex_;
  std::vector<ErrorLine> lines_;
};

// The stack of calls made without a context.
ErrorStack& GlobalErrorStack();

// ---------------------------------------------------------------------------
// A certificate of the context's store.
struct StoredCert {
  X509Ptr cert;
  std::string origin;   // the file it came from
};

// A revocation list the context holds, with the CA certificate of LOCAL
// whose key verified it and its scope (ScopeKey).
struct HeldCrl {
  X509CrlPtr crl;
  X509Ptr signer;
  std::string scope;
};

struct Context {
  uint32_t flags = 0;
  bool minimal = false;
  std::string psePath;     // on-disk form
  std::string localPath;   // on-disk form
  // LOCAL as the context opened it: the files the library writes there
  // (a signer's certificate, a list) go into that folder, whatever its name
  // reaches later.
  platform::OwnedFolder localFolder;
  PkeyPtr key;
  X509Ptr cert;
  std::vector<StoredCert> certs;   // PSE's own certificate first, then LOCAL
  // LOCAL's and those loaded by ControlEx, each verified: the newest of
  // each issuer name, signing key and scope.
  std::vector<HeldCrl> crls;
  // Lists of LOCAL that cannot be used: those whose signature did not verify
  // against a CA of LOCAL, and verified ones of a scope the library does not
  // handle. Never in the ordering, but a CA with one of these and no usable
  // list fails the revocation check of its certificates instead of passing
  // as listless.
  std::vector<X509CrlPtr> unverifiedCrls;
  std::vector<HeldCrl> unhandledCrls;
  // Bumped by every change of certs, crls or unverifiedCrls (a refresh, a
  // signer's certificate copied in, lists read again): the kept chain
  // answers belong to one generation and are checked again in the next.
  uint64_t trustGeneration = 0;
  ChainAnswers chainAnswers;
  ErrorStack errors;
};

// Validates a handle given by a caller: the context, or null when unknown.
Context* LookupContext(LibraryContext handle);
void RegisterContext(Context* context);
void UnregisterContext(Context* context);

// Pushes one line with the library's text of code and returns code. The data
// gets the OpenSSL error queue appended (and the queue is emptied).
// The source file and line are those of the caller.
uint32_t Fail(Context* context, uint32_t code, std::string_view data = {}, const char* file = __builtin_FILE(),
              unsigned line = __builtin_LINE());
// Pushes a line with its own text (for skipped files and similar notes).
void Note(Context* context, std::string_view text, std::string_view data, const char* file = __builtin_FILE(),
          unsigned line = __builtin_LINE());

// Russian description of a library code (UTF-8), or null.
const char* CodeText(uint32_t code);

// Runs the body of an exported function: the test hook, exceptions turned
// into codes, the OpenSSL error queue cleared around it.
template <typename Fn>
uint32_t Guard(const char* name, Context* context, Fn&& body);
#if defined(QELM_TEST_HOOKS)
uint32_t TestHookCode(const char* name);
#else
// A build to be installed has no test hook.
inline uint32_t TestHookCode(const char*) { return 0; }
#endif
uint32_t GuardException(Context* context, const char* name);

// Runs body with the context looked up; INVALID_CONTEXT otherwise.
template <typename Fn>
uint32_t WithContext(const char* name, LibraryContext handle, Fn&& body) {
  Context* context = LookupContext(handle);
  return Guard(name, context, [&]() -> uint32_t {
    if (context == nullptr) return Fail(nullptr, ORLAX_E_INVALID_CONTEXT, name);
    return body(*context);
  });
}

// ---------------------------------------------------------------------------
// Text and paths.
std::string DiskPath(const char* ansiPath);     // ANSI code page -> bytes on disk
std::string ToAnsi(std::string_view utf8);      // UTF-8 -> ANSI code page
std::string FromAnsi(std::string_view ansi);    // ANSI code page -> UTF-8
std::string OpenSslErrors();                    // the queue as text, emptied

// Library-owned buffers handed out in DataBlobs (malloc'ed, freed by
// ORLAX_FreeMem). Throws std::bad_alloc.
void SetBlob(DataBlob* blob, const void* data, size_t length);
void SetBlobText(DataBlob* blob, std::string_view text);   // NUL-ended
char* DupText(std::string_view text);                       // malloc'ed copy
bool BlobToBio(const DataBlob* blob, BioPtr* bio);          // read-only memory BIO
uint32_t BioToBlob(Context* context, BIO* mem, DataBlob* blob);

// ---------------------------------------------------------------------------
// Certificates.
std::string OwnerDn(const X509_NAME* name);   // "CN=.., O=.., C=.." in UTF-8
// Fills a record (texts in the ANSI code page); free with FreeCertRecordFields.
void FillCertRecord(X509* cert, CertRecord* record);
void FreeCertRecordFields(CertRecord* record);
CertRecord* NewCertRecord(X509* cert);     // malloc'ed, filled
void FreeCertRecord(CertRecord* record);   // fields and the record

// Reads one certificate file (PEM or DER).
X509Ptr ReadCertFile(const std::string& path);

// The library's current time: the layer's wall clock, which tests drive.
time_t Now();

// Revocation lists. A delta list (Delta CRL Indicator) only holds changes
// since its base: it never enters the ordering, where it would stand for a
// full list and lift the base's revocations.
bool IsDeltaCrl(X509_CRL* crl);
// Every list of a file: PEM lists one after another, or DER ones.
std::vector<X509CrlPtr> ReadCrls(const std::string& path);
// The CA certificate of LOCAL that signed the list: its name is the list's
// issuer, its key may sign lists, matches the list's authority key
// identifier and verifies the list's signature, and it chains to a root of
// LOCAL. Null when there is none.
X509Ptr ListSigner(const Context& context, X509_CRL* crl);
// Why the library cannot take the list's scope (an indirect list, a list of
// some reasons only, ...), or null when it can.
const char* UnhandledScope(X509_CRL* crl);
// The scope a list keeps to, as a key: empty for a full list; lists of one
// issuer and key are ordered only against lists of the same scope.
std::string ScopeKey(X509_CRL* crl);
bool SameSlot(const HeldCrl& held, X509_CRL* crl, X509* signer, const std::string& scope);
// Lists of one slot are ordered by CRL number, then by time of issue (<0, 0,
// >0 as a is older, the same, newer than b).
int CompareCrls(X509_CRL* a, X509_CRL* b);
// Takes a list into the context: it is kept when it verifies, its scope is
// handled and it is newer than the held list of its slot (which it then
// replaces). With keepRefused, a list that does not verify or whose scope is
// not handled is kept aside to fail its issuer's certificates. *why tells
// what of the scope is not handled. On kNewer the list is context.crls.back().
enum class CrlAdmission { kNewer, kSame, kOlder, kDelta, kUnverified, kUnhandledScope };
CrlAdmission AdmitCrl(Context& context, X509CrlPtr& crl, bool keepRefused, const char** why);
// Makes a chain check on the store consult the context's lists: each
// certificate against the lists its own issuer's key signed.
void ArmRevocationCheck(const Context& context, X509_STORE* store);
// After the chain check: CERT_REVOKED when a certificate of the chain is on
// any list of its issuer's key whose scope covers it, not only on the one the
// check chose.
// The detail of a CRL_SCOPE refusal: which certificate no usable list covers.
std::string CrlScopeDetail(X509* cert);
uint32_t RevokedOnAnyList(const Context& context, STACK_OF(X509) * chain, std::string* detail);

// The store for chain checks: self-signed certificates of LOCAL as roots;
// untrusted: the rest of the context's certificates. Without a moment the
// chain is checked now with the context's CRLs; with one (a time stamp's
// time) it is checked at that moment for validity alone.
StorePtr MakeTrustStore(const Context& context, const time_t* at = nullptr);
X509StackPtr UntrustedCerts(const Context& context, STACK_OF(X509) * extra);
// Checks the chain of cert now; 0 or the code of the failure.
uint32_t CheckChain(Context& context, X509* cert, STACK_OF(X509) * extra, std::string* detail,
                    STACK_OF(X509) * *chainOut = nullptr);
// Checks that every certificate of the chain of cert is valid at `at`.
uint32_t CheckChainAt(Context& context, X509* cert, STACK_OF(X509) * extra, time_t at, std::string* detail);
// CheckChain now, for a certificate the context checks for file after file
// (its own, a recipient's): the answer kept in context.chainAnswers while the
// generation of its certificates and lists stays and the clock passes no
// bound of the validity of the chain's certificates or of the lists. No
// stack line: the caller says what the answer means.
ChainAnswer CheckChainKept(Context& context, X509* cert);

// Why a certificate may not serve: a code that names the reason and its text
// (UTF-8), code 0 when it may.
struct CertFault {
  uint32_t code = 0;
  std::string text;
};
// May cert sign documents: SIGNER_KEY_USAGE when its key usage allows neither
// digital signature nor non-repudiation, SIGNER_EXT_KEY_USAGE when its
// extended key usage keeps it to other work (a time-stamp authority's
// critical time stamping, or only server authentication, code signing, time
// stamping or OCSP signing).
CertFault DocumentSignerFault(X509* cert);
// May cert take an encrypted file now: RECIPIENT_CERT when its key usage
// allows neither encipherment nor key agreement, else the chain's
// CERT_REVOKED, CERT_EXPIRED or CERT_UNTRUSTED (CheckChainKept).
CertFault RecipientFault(Context& context, X509* cert);
// The context's own certificate checked as a verifier would check it, before
// anything is signed: the key is there, may sign documents, and its chain
// holds now and is not revoked (CheckChainKept). 0, PSE_NOT_FOUND,
// SIGNER_KEY_USAGE, SIGNER_EXT_KEY_USAGE, CERT_REVOKED, CERT_EXPIRED or
// CERT_UNTRUSTED, with a stack line naming the certificate and the reason.
uint32_t CheckSigningCert(Context& context);

// ---------------------------------------------------------------------------
// Files written completely or not at all.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Creates the file; null on failure.
  BIO* Open();
  // Flushes and closes; false when the data did not reach the file.
  bool Commit();
  // Commit in two steps, for outputs kept only together: Flush closes the
  // file (still removed by the destructor), Keep makes it stay.
  bool Flush();
  void Keep() { committed_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  BIO* bio_ = nullptr;
  bool opened_ = false;
  bool committed_ = false;
};

// Opens an input file (a regular file) for reading as the service's file
// layer sees it (platform::OpenInputFileStream): through the folders it
// holds, and only the claimed file under a claimed name; null when it cannot
// be opened.
std::FILE* OpenInputStream(const std::string& path);
// A file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
BioPtr OpenInput(const std::string& path);
// Reads a whole file into memory for the block forms.
uint32_t ReadWholeFile(Context* context, const std::string& path, std::string* bytes);
// The size of a file as OpenInputStream opens it, -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// ---------------------------------------------------------------------------
// Template definitions.
template <typename Fn>
uint32_t Guard(const char* name, Context* context, Fn&& body) {
  ERR_clear_error();
  if (uint32_t hooked = TestHookCode(name); hooked != 0) {
    Note(context, "Отказ по заданию теста", name);
    return hooked;
  }
  try {
    uint32_t code = body();
    ERR_clear_error();
    return code;
  } catch (...) {
    return GuardException(context, name);
  }
}

}  // namespace qelm
