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
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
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
// The digest a signature by key is made with: GOST R 34.11-2012 of 512 bits
// for a GOST R 34.10-2012 512-bit key, of 256 bits for any other. Verifiers
// refuse a 512-bit key over a 256-bit digest, so the digest follows the key.
int SigningDigestNid(EVP_PKEY* key);
const EVP_MD* SigningDigest(EVP_PKEY* key);
// Makes the library's own kuznyechik-ctr-acpkm (qelm/kuznyechik_cipher.cpp)
// the default for that cipher in place of the engine's: the same messages at
// less cost per byte. Called once, when the engine has been loaded; false
// when it could not be registered (the engine's cipher then stays in use).
bool UseOwnKuznyechik(ENGINE* gost);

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

// A revocation list the context holds: the CA certificate of LOCAL whose key
// verified it, the trusted root that CA chains to, and its scope (ScopeKey).
struct HeldCrl {
  X509CrlPtr crl;
  X509Ptr signer;
  X509Ptr root;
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
  // LOCAL's and those loaded by ControlEx or asked of a certificate's own
  // points, each verified: of each issuer name, signing key and scope the
  // newest in force when taken in, and any not yet in force beside it.
  std::vector<HeldCrl> crls;
  // The context's profile loads lists (ORLAX_INIT_LOADS_CRL) or it was asked
  // to load lists (ControlEx): a certificate whose revocation status is
  // unknown makes it ask that certificate's own points first, each point at
  // most once in kPointPause seconds.
  bool loadsLists = false;
  std::map<std::string, time_t> askedPoints;
  // The issuer of the list each point last answered with, so that a status
  // left unknown can say a certificate's point answered another
  // authority's list.
  std::map<std::string, X509NamePtr> pointAnswers;
  // Bumped by every change of certs or crls, by the functions that change
  // them (AddCertificate, AdmitCrl): the kept chain answers belong to one
  // generation and are checked again in the next.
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

// Adds a certificate to the context's store (origin as StoredCert) and
// starts a new generation of its trust.
void AddCertificate(Context& context, X509Ptr cert, std::string origin);

// Revocation lists.
bool IsDeltaCrl(X509_CRL* crl);
// Every list of a file: PEM lists one after another, or DER ones.
std::vector<X509CrlPtr> ReadCrls(const std::string& path);
// The CA certificate of LOCAL that signed the list: its name is the list's
// issuer, its key may sign lists and verifies the list's signature, and it
// chains to a root of LOCAL (*root). Every certificate of that name is
// tried, those the list's authority key identifier names first. Null when
// there is none.
X509Ptr ListSigner(const Context& context, X509_CRL* crl, X509Ptr* root);
// Whether the list's signature is verified by the key of a certificate of
// its issuer's name that may not sign lists (when ListSigner found none).
bool SignedByOneThatMayNotSignLists(const Context& context, X509_CRL* crl);
// Why the library cannot take the list's scope (an indirect list, a list of
// attribute certificates, ...), or null when it can.
const char* UnhandledScope(X509_CRL* crl);
// Why the list tells nothing for a critical extension the library does not
// read (of the list or of an entry), or null when it has none.
const char* UnhandledExtension(X509_CRL* crl);
// The scope a list keeps to, as a key: empty for a full list; lists of one
// issuer and key are ordered only against lists of the same scope (a delta
// list and a list of some reasons have scopes of their own).
std::string ScopeKey(X509_CRL* crl);
bool SameSlot(const HeldCrl& held, X509_CRL* crl, X509* signer, const std::string& scope);
// Lists of one slot are ordered by CRL number, then by time of issue (<0, 0,
// >0 as a is older, the same, newer than b).
int CompareCrls(X509_CRL* a, X509_CRL* b);
// The list is in force at now: issued at or before it.
bool InForce(X509_CRL* crl, time_t now);
// Takes a list into the context when it verifies and its scope is handled:
// kNewer when it is now the newest in force of its slot, kPending when it is
// not in force yet (kept aside: it counts from its time of issue on, and
// never displaces the list in force before then), kSame or kOlder when the
// slot already holds it or a newer list in force. A list taken in is
// context.crls.back() and starts a new generation of the context's trust.
// *why tells what of the scope, or which critical extension, is not handled:
// a list with a critical extension the library does not read (or an entry
// with one) tells nothing and never displaces a list that does.
// kSignerMayNotSign: the key of a certificate of the issuer's name verifies
// the list, but that certificate may not sign lists (no CA, or no cRLSign).
enum class CrlAdmission {
  kNewer,
  kPending,
  kSame,
  kOlder,
  kUnverified,
  kSignerMayNotSign,
  kUnhandledScope,
  kUnhandledExtension
};
CrlAdmission AdmitCrl(Context& context, X509CrlPtr& crl, const char** why);
// The one rule of revocation, for every certificate of a verified chain but
// its trusted root: a list counts for a certificate when its issuer is the
// certificate's issuer (any key of that authority that chains to a root of
// the name of the chain's root), it is the newest in force now of its slot
// and its scope covers the certificate. CERT_REVOKED when any list that
// counts names a certificate of the chain; else REVOCATION_UNKNOWN when for
// one of them no complete list that counts (no delta, every reason) is
// before its next update; else 0. *uncovered gets the certificates whose
// status is unknown or known only by a list of another key than the one
// that issued them (when given).
uint32_t RevocationStatus(const Context& context, STACK_OF(X509) * chain, std::string* detail,
                          std::vector<X509*>* uncovered = nullptr);
// The HTTP and HTTPS addresses where the certificate says its lists are:
// its distribution points and its delta lists' points (freshestCRL).
void ListPointsOf(X509* cert, std::set<std::string>* urls);
// Asks the HTTP distribution points that the certificates name (those not
// asked in the last kPointPause seconds) for lists, takes what they give as
// a refresh does (stored in LOCAL) and says whether any list was taken in.
bool AskOwnPoints(Context& context, const std::vector<X509*>& certs);
constexpr time_t kPointPause = 300;

// The store for chain checks: self-signed certificates of LOCAL as roots;
// untrusted: the rest of the context's certificates. Checked now, or at a
// given moment (a time stamp's time); revocation is RevocationStatus's.
StorePtr MakeTrustStore(const Context& context, const time_t* at = nullptr);
X509StackPtr UntrustedCerts(const Context& context, STACK_OF(X509) * extra);
// Checks the chain of cert now and its revocation status (RevocationStatus,
// asking the certificates' own points first when the context loads lists);
// 0 or the code of the failure.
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
// critical time stamping, or only server or client authentication, code
// signing, time stamping or OCSP signing).
CertFault DocumentSignerFault(X509* cert);
// May cert take an encrypted file now: RECIPIENT_CERT when its key usage
// allows neither encipherment nor key agreement, else the chain's
// CERT_REVOKED, REVOCATION_UNKNOWN, CERT_EXPIRED or CERT_UNTRUSTED
// (CheckChainKept).
CertFault RecipientFault(Context& context, X509* cert);
// The context's own certificate checked as a verifier would check it, before
// anything is signed: the key is there, may sign documents, and its chain
// holds now and is not revoked (CheckChainKept). 0, PSE_NOT_FOUND,
// SIGNER_KEY_USAGE, SIGNER_EXT_KEY_USAGE, CERT_REVOKED, REVOCATION_UNKNOWN,
// CERT_EXPIRED or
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
