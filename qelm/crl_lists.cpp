// The revocation lists a context holds. A list counts under its issuer's
// name, the key that signed it and its scope, so that the lists of two
// generations of a re-keyed authority, or its list of CA certificates beside
// its list of user certificates, never take each other's place. The chain
// check is offered only the lists signed by the key of each certificate's own
// issuer, and an authority whose lists in LOCAL cannot be used never passes
// as one that has none.

#include <openssl/pem.h>

#include <algorithm>
#include <new>

#include "qelm/internal.h"

namespace qelm {
namespace {

using IdpPtr = std::unique_ptr<ISSUING_DIST_POINT, Deleter<ISSUING_DIST_POINT_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>>;

bool SameName(const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) == 0; }

bool SameKey(X509* a, X509* b) {
  const ASN1_BIT_STRING* keyA = X509_get0_pubkey_bitstr(a);
  const ASN1_BIT_STRING* keyB = X509_get0_pubkey_bitstr(b);
  return keyA != nullptr && keyB != nullptr && ASN1_STRING_cmp(keyA, keyB) == 0;
}

// The list's issuing distribution point; null without one. *present tells
// whether the extension is there at all (once): one that is there and cannot
// be read is no scope the library handles.
IdpPtr IssuingPoint(X509_CRL* crl, bool* present) {
  int critical = -1;
  IdpPtr idp(static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &critical, nullptr)));
  ERR_clear_error();
  *present = critical != -1;
  return idp;
}

// The certificate chains to a root of LOCAL, whatever the time: the lists of
// an authority count as long as its certificates may be checked against them.
bool ChainsToTrustedRoot(const Context& ctx, X509* cert) {
  const time_t now = Now();
  StorePtr store = MakeTrustStore(ctx, &now);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509StackPtr untrusted = UntrustedCerts(ctx, nullptr);
  StoreCtxPtr check(X509_STORE_CTX_new());
  if (check == nullptr) throw std::bad_alloc();
  const bool ok = X509_STORE_CTX_init(check.get(), store.get(), cert, untrusted.get()) == 1 &&
                  X509_verify_cert(check.get()) == 1;
  ERR_clear_error();
  return ok;
}

const Context* ContextOf(const X509_STORE_CTX* check) {
  return static_cast<const Context*>(X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(check), 0));
}

// The issuer of the certificate being checked: the next one up the chain, or
// the root itself.
X509* IssuerOfCurrent(const X509_STORE_CTX* check) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(check);
  const int depth = X509_STORE_CTX_get_error_depth(check);
  const int count = sk_X509_num(chain);
  if (depth < 0 || depth >= count) return nullptr;
  return sk_X509_value(chain, depth + 1 < count ? depth + 1 : depth);
}

bool SignedBy(const HeldCrl& held, X509* issuer) {
  return SameName(X509_CRL_get_issuer(held.crl.get()), X509_get_subject_name(issuer)) &&
         SameKey(held.signer.get(), issuer);
}

// What the chain check finds for a certificate's issuer: only the lists that
// the issuer's own key signed.
STACK_OF(X509_CRL) * ListsOfIssuer(const X509_STORE_CTX* check, const X509_NAME* /*name*/) {
  const Context* ctx = ContextOf(check);
  X509* issuer = IssuerOfCurrent(check);
  if (ctx == nullptr || issuer == nullptr) return nullptr;
  STACK_OF(X509_CRL)* lists = sk_X509_CRL_new_null();
  if (lists == nullptr) return nullptr;
  for (const auto& held : ctx->crls) {
    if (!SignedBy(held, issuer)) continue;
    X509_CRL_up_ref(held.crl.get());
    if (sk_X509_CRL_push(lists, held.crl.get()) <= 0) X509_CRL_free(held.crl.get());
  }
  if (sk_X509_CRL_num(lists) == 0) {
    sk_X509_CRL_free(lists);
    return nullptr;
  }
  return lists;
}

bool AtTrustAnchor(const X509_STORE_CTX* check) {
  return X509_STORE_CTX_get_error_depth(check) == sk_X509_num(X509_STORE_CTX_get0_chain(check)) - 1;
}

// No usable list for the certificate's issuer. Passing as an authority that
// publishes none is right only when LOCAL holds no list in its name at all:
// lists its key signed that do not apply fail the certificate for their
// scope (but for the root, see RevocationVerdict), and lists in its name
// that did not verify fail it for their signature, whatever they carry.
int NoListFound(X509_STORE_CTX* check) {
  const Context* ctx = ContextOf(check);
  X509* issuer = IssuerOfCurrent(check);
  if (ctx == nullptr || issuer == nullptr) return 1;
  auto signedByIssuer = [&](const HeldCrl& held) { return SignedBy(held, issuer); };
  const bool listsOfItsKey = std::any_of(ctx->crls.begin(), ctx->crls.end(), signedByIssuer) ||
                             std::any_of(ctx->unhandledCrls.begin(), ctx->unhandledCrls.end(), signedByIssuer);
  if (listsOfItsKey && !AtTrustAnchor(check)) {
    X509_STORE_CTX_set_error(check, X509_V_ERR_DIFFERENT_CRL_SCOPE);
    return 0;
  }
  const X509_NAME* name = X509_get_subject_name(issuer);
  if (std::any_of(ctx->unverifiedCrls.begin(), ctx->unverifiedCrls.end(),
                  [&](const X509CrlPtr& crl) { return SameName(X509_CRL_get_issuer(crl.get()), name); })) {
    X509_STORE_CTX_set_error(check, X509_V_ERR_CRL_SIGNATURE_FAILURE);
    return 0;
  }
  return 1;
}

// A missing or stale list is no failure: revocation is checked where a list
// is at hand. A list whose scope leaves the certificate out is: the
// authority's list for it is missing. The root alone vouches for itself by
// being in LOCAL, whatever its lists cover.
int RevocationVerdict(int ok, X509_STORE_CTX* check) {
  if (ok) return ok;
  switch (X509_STORE_CTX_get_error(check)) {
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      return 1;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return NoListFound(check);
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
      return AtTrustAnchor(check) ? 1 : 0;
    default:
      return 0;
  }
}

// The list applies to the certificate by what its scope keeps it to (CA or
// user certificates). Lists kept to one distribution point are left to the
// chain check's own matching of points.
bool CoversByKind(const HeldCrl& held, X509* cert) {
  if (held.scope.empty()) return true;
  if (held.scope.size() > 1) return false;
  const bool ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  return held.scope == "C" ? ca : !ca;
}

}  // namespace

bool IsDeltaCrl(X509_CRL* crl) { return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0; }

std::vector<X509CrlPtr> ReadCrls(const std::string& path) {
  std::vector<X509CrlPtr> lists;
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (bio == nullptr) return lists;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) lists.emplace_back(crl);
  ERR_clear_error();
  if (lists.empty()) {
    // DER lists one after another, as `cat` joins them.
    BIO_reset(bio.get());
    std::string bytes;
    char buffer[16384];
    for (int n; (n = BIO_read(bio.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
      X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(end - p)));
      if (crl == nullptr) break;
      lists.push_back(std::move(crl));
    }
  }
  ERR_clear_error();
  return lists;
}

X509Ptr ListSigner(const Context& ctx, X509_CRL* crl) {
  int critical = -1;
  AkidPtr akid(static_cast<AUTHORITY_KEYID*>(
      X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, &critical, nullptr)));
  ERR_clear_error();
  if (akid == nullptr && critical != -1) return nullptr;  // there, but unreadable or twice
  for (const auto& stored : ctx.certs) {
    X509* cert = stored.cert.get();
    if (stored.origin == "PSE" || !SameName(X509_get_subject_name(cert), X509_CRL_get_issuer(crl))) continue;
    if (X509_check_ca(cert) == 0) continue;
    // A certificate with a key usage signs lists only when it says so.
    const uint32_t usage = X509_get_key_usage(cert);
    if (usage != UINT32_MAX && (usage & KU_CRL_SIGN) == 0) continue;
    if (akid != nullptr && X509_check_akid(cert, akid.get()) != X509_V_OK) continue;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || X509_CRL_verify(crl, key) != 1) continue;
    if (!ChainsToTrustedRoot(ctx, cert)) continue;
    ERR_clear_error();
    X509_up_ref(cert);
    return X509Ptr(cert);
  }
  ERR_clear_error();
  return nullptr;
}

const char* UnhandledScope(X509_CRL* crl) {
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  if (!present) return nullptr;
  if (idp == nullptr) return "точка выпуска списка не читается";
  if (idp->indirectCRL) return "косвенный список";
  if (idp->onlysomereasons != nullptr) return "список только некоторых причин отзыва";
  if (idp->onlyattr) return "список только сертификатов атрибутов";
  if (idp->onlyuser && idp->onlyCA) return "список одновременно только пользователей и только УЦ";
  return nullptr;
}

std::string ScopeKey(X509_CRL* crl) {
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  if (idp == nullptr) return {};
  std::string key = idp->onlyuser ? "U" : idp->onlyCA ? "C" : "";
  if (idp->distpoint != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_DIST_POINT_NAME(idp->distpoint, &der);
    key += "@";
    if (length > 0) key.append(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
  return key;
}

bool SameSlot(const HeldCrl& held, X509_CRL* crl, X509* signer, const std::string& scope) {
  return SameName(X509_CRL_get_issuer(held.crl.get()), X509_CRL_get_issuer(crl)) &&
         SameKey(held.signer.get(), signer) && held.scope == scope;
}

// The CRL number decides when both lists carry one and they differ, else the
// time of issue. An expired list still counts by its number: it revokes what
// it lists, and an older list never takes its place.
int CompareCrls(X509_CRL* a, X509_CRL* b) {
  using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
  IntegerPtr numberA(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(a, NID_crl_number, nullptr, nullptr)));
  IntegerPtr numberB(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(b, NID_crl_number, nullptr, nullptr)));
  ERR_clear_error();
  if (numberA != nullptr && numberB != nullptr) {
    int order = ASN1_INTEGER_cmp(numberA.get(), numberB.get());
    if (order != 0) return order < 0 ? -1 : 1;
  }
  int order = ASN1_TIME_compare(X509_CRL_get0_lastUpdate(a), X509_CRL_get0_lastUpdate(b));
  return order == -2 ? 0 : order;  // an unreadable time decides nothing
}

CrlAdmission AdmitCrl(Context& ctx, X509CrlPtr& crl, bool keepRefused, const char** why) {
  *why = nullptr;
  if (IsDeltaCrl(crl.get())) return CrlAdmission::kDelta;
  X509Ptr signer = ListSigner(ctx, crl.get());
  if (signer == nullptr) {
    if (keepRefused) ctx.unverifiedCrls.push_back(std::move(crl));
    return CrlAdmission::kUnverified;
  }
  if (const char* unhandled = UnhandledScope(crl.get()); unhandled != nullptr) {
    *why = unhandled;
    if (keepRefused) ctx.unhandledCrls.push_back({std::move(crl), std::move(signer), {}});
    return CrlAdmission::kUnhandledScope;
  }
  std::string scope = ScopeKey(crl.get());
  auto held = std::find_if(ctx.crls.begin(), ctx.crls.end(), [&](const HeldCrl& h) {
    return SameSlot(h, crl.get(), signer.get(), scope);
  });
  if (held != ctx.crls.end()) {
    const int order = CompareCrls(crl.get(), held->crl.get());
    if (order < 0) return CrlAdmission::kOlder;
    if (order == 0) return CrlAdmission::kSame;
    ctx.crls.erase(held);
  }
  ctx.crls.push_back({std::move(crl), std::move(signer), std::move(scope)});
  return CrlAdmission::kNewer;
}

void ArmRevocationCheck(const Context& ctx, X509_STORE* store) {
  X509_STORE_set_ex_data(store, 0, const_cast<Context*>(&ctx));
  X509_STORE_set_lookup_crls(store, ListsOfIssuer);
  X509_STORE_set_verify_cb(store, RevocationVerdict);
  if (!ctx.crls.empty() || !ctx.unverifiedCrls.empty() || !ctx.unhandledCrls.empty()) {
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
}

std::string CrlScopeDetail(X509* cert) {
  std::string text = "ни один применимый список отозванных сертификатов издателя не охватывает сертификат";
  if (cert != nullptr) text += " " + OwnerDn(X509_get_subject_name(cert));
  return text + " (" + X509_verify_cert_error_string(X509_V_ERR_DIFFERENT_CRL_SCOPE) + ")";
}

uint32_t RevokedOnAnyList(const Context& ctx, STACK_OF(X509) * chain, std::string* detail) {
  const int count = sk_X509_num(chain);
  for (int i = 0; i < count; ++i) {
    X509* cert = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1 < count ? i + 1 : i);
    for (const auto& held : ctx.crls) {
      if (!SignedBy(held, issuer) || !CoversByKind(held, cert)) continue;
      X509_REVOKED* entry = nullptr;
      if (X509_CRL_get0_by_cert(held.crl.get(), &entry, cert) == 1) {
        if (detail != nullptr) *detail = X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED);
        return ORLAX_E_CERT_REVOKED;
      }
    }
  }
  ERR_clear_error();
  return 0;
}

}  // namespace qelm
