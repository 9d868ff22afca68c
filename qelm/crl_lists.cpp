// The revocation lists a context holds, and the one rule that decides a
// certificate's revocation status from them. A list counts under its
// issuer's name, the key that signed it and its scope, so that the lists of
// two generations of a re-keyed authority, or a delta list beside its base,
// never take each other's place; but a certificate is revoked when any list
// in force of its authority (any key of it under the same root, any scope,
// base or delta) names it, and its status is known only while a complete
// list in force covers it.

#include <openssl/pem.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <set>

#include "qelm/internal.h"

namespace qelm {
namespace {

using IdpPtr = std::unique_ptr<ISSUING_DIST_POINT, Deleter<ISSUING_DIST_POINT_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>>;
using PointsPtr = std::unique_ptr<CRL_DIST_POINTS, Deleter<CRL_DIST_POINTS_free>>;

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

bool IsSelfSignedRoot(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_SS) != 0; }

// The root of LOCAL the certificate chains to, whatever the time: the lists
// of an authority count as long as its certificates may be checked against
// them. A root of LOCAL is its own.
X509Ptr TrustedRootOf(const Context& ctx, X509* cert) {
  if (IsSelfSignedRoot(cert)) {
    for (const auto& stored : ctx.certs) {
      if (stored.origin != "PSE" && X509_cmp(stored.cert.get(), cert) == 0) {
        X509_up_ref(cert);
        return X509Ptr(cert);
      }
    }
  }
  const time_t now = Now();
  StorePtr store = MakeTrustStore(ctx, &now);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509StackPtr untrusted = UntrustedCerts(ctx, nullptr);
  StoreCtxPtr check(X509_STORE_CTX_new());
  if (check == nullptr) throw std::bad_alloc();
  X509Ptr root;
  if (X509_STORE_CTX_init(check.get(), store.get(), cert, untrusted.get()) == 1 &&
      X509_verify_cert(check.get()) == 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(check.get());
    X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
    X509_up_ref(top);
    root.reset(top);
  }
  ERR_clear_error();
  return root;
}

// May the certificate sign the list: a CA whose key usage, if it has one,
// allows signing lists, and whose key verifies the list.
bool MaySignList(X509* cert, X509_CRL* crl) {
  if (X509_check_ca(cert) == 0) return false;
  const uint32_t usage = X509_get_key_usage(cert);
  if (usage != UINT32_MAX && (usage & KU_CRL_SIGN) == 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const bool ok = key != nullptr && X509_CRL_verify(crl, key) == 1;
  ERR_clear_error();
  return ok;
}

time_t TimeOf(const ASN1_TIME* time, time_t otherwise) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return otherwise;
  return timegm(&tm);
}

// Past its next update: the list no longer tells the status of what it
// leaves out. A list without a next update never expires.
bool Expired(X509_CRL* crl, time_t now) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next != nullptr && TimeOf(next, 0) < now;
}

// The reasons a list tells the status for, one bit each (keyCompromise 1 to
// aACompromise 8): every reason but for a list kept to some of them, none
// for a delta, which tells only what changed since its base.
constexpr unsigned kAllReasons = 0x1FE;
unsigned ReasonsTold(X509_CRL* crl) {
  if (IsDeltaCrl(crl)) return 0;
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  if (idp == nullptr || idp->onlysomereasons == nullptr) return kAllReasons;
  unsigned reasons = 0;
  for (int bit = 1; bit <= 8; ++bit) {
    if (ASN1_BIT_STRING_get_bit(idp->onlysomereasons, bit) == 1) reasons |= 1u << bit;
  }
  return reasons;
}

bool SameGeneralNames(GENERAL_NAMES* a, GENERAL_NAMES* b) {
  for (int i = 0; i < sk_GENERAL_NAME_num(a); ++i) {
    for (int j = 0; j < sk_GENERAL_NAME_num(b); ++j) {
      if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(a, i), sk_GENERAL_NAME_value(b, j)) == 0) return true;
    }
  }
  return false;
}

// One of the directory names among names is name.
bool NamesDirectory(GENERAL_NAMES* names, const X509_NAME* name) {
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type == GEN_DIRNAME && SameName(entry->d.directoryName, name)) return true;
  }
  return false;
}

// The list speaks for the certificate: it is its issuer's own list, or an
// indirect list of the authority that a distribution point of the
// certificate names as the issuer of its lists (cRLIssuer); and its scope
// covers it: its kind (CA or user certificates), and, when the list keeps to
// one distribution point, a point of the certificate of that authority with
// the same name (or, for a point named by its list issuer alone, that name).
bool Covers(X509_CRL* crl, X509* cert) {
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  if (idp == nullptr && present) return false;
  const X509_NAME* listIssuer = X509_CRL_get_issuer(crl);
  const bool ownIssuer = SameName(listIssuer, X509_get_issuer_name(cert));
  const bool indirect = idp != nullptr && idp->indirectCRL != 0;
  if (idp != nullptr) {
    const bool ca = X509_check_ca(cert) != 0;
    if ((idp->onlyCA && !ca) || (idp->onlyuser && ca) || idp->onlyattr) return false;
  }
  const bool wholeScope = idp == nullptr || idp->distpoint == nullptr;
  PointsPtr points(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // A point whose lists another authority issues takes only that
    // authority's indirect lists (or the issuer's own, named so).
    const bool ofThisIssuer = point->CRLissuer != nullptr
                                  ? NamesDirectory(point->CRLissuer, listIssuer) && (indirect || ownIssuer)
                                  : ownIssuer;
    if (!ofThisIssuer) continue;
    if (wholeScope) return true;
    if (idp->distpoint->type != 0) continue;  // a name relative to the issuer is not read
    GENERAL_NAMES* listPoint = idp->distpoint->name.fullname;
    if (point->distpoint != nullptr) {
      if (point->distpoint->type == 0 && SameGeneralNames(point->distpoint->name.fullname, listPoint)) return true;
    } else if (point->CRLissuer != nullptr && SameGeneralNames(point->CRLissuer, listPoint)) {
      return true;
    }
  }
  return ownIssuer && wholeScope;
}

// The list is the newest of its slot in force now: an older one of its slot
// was replaced, a newer one not yet in force does not count yet.
bool NewestInForce(const Context& ctx, const HeldCrl& held, time_t now) {
  if (!InForce(held.crl.get(), now)) return false;
  return std::none_of(ctx.crls.begin(), ctx.crls.end(), [&](const HeldCrl& other) {
    return &other != &held && SameSlot(other, held.crl.get(), held.signer.get(), held.scope) &&
           InForce(other.crl.get(), now) && CompareCrls(other.crl.get(), held.crl.get()) > 0;
  });
}

// The lists that count for cert in a chain ending at root.
std::vector<const HeldCrl*> CountingLists(const Context& ctx, X509* cert, X509* root, time_t now) {
  std::vector<const HeldCrl*> lists;
  for (const auto& held : ctx.crls) {
    if (!SameName(X509_get_subject_name(held.root.get()), X509_get_subject_name(root))) continue;
    if (!NewestInForce(ctx, held, now) || !Covers(held.crl.get(), cert)) continue;
    lists.push_back(&held);
  }
  return lists;
}

// How a list names a certificate.
enum class Entry { kNone, kRevoked, kRemoved };

Entry EntryOf(X509_CRL* crl, X509* cert) {
  X509_REVOKED* entry = nullptr;
  // An entry names the certificate by its serial number and its issuer: the
  // entry's certificateIssuer, else that of the entry before it, else the
  // list's issuer (as OpenSSL reads a list). 2: an entry with the reason
  // removeFromCRL, by which a delta list takes the certificate off the hold
  // its base put it on.
  const int found = X509_CRL_get0_by_cert(crl, &entry, cert);
  ERR_clear_error();
  return found == 1 ? Entry::kRevoked : found == 2 ? Entry::kRemoved : Entry::kNone;
}

using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

IntegerPtr CrlInteger(X509_CRL* crl, int nid) {
  IntegerPtr value(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr)));
  ERR_clear_error();
  return value;
}

// The delta applies to the base: the base it names is not newer than this
// one, and the delta itself is newer than it. A delta on an older base
// beside a newer one, or on a base not yet held, tells nothing.
bool DeltaOnBase(X509_CRL* delta, X509_CRL* base) {
  IntegerPtr named = CrlInteger(delta, NID_delta_crl);
  IntegerPtr deltaNumber = CrlInteger(delta, NID_crl_number);
  IntegerPtr baseNumber = CrlInteger(base, NID_crl_number);
  return named != nullptr && deltaNumber != nullptr && baseNumber != nullptr &&
         ASN1_INTEGER_cmp(named.get(), baseNumber.get()) <= 0 &&
         ASN1_INTEGER_cmp(deltaNumber.get(), baseNumber.get()) > 0;
}

// The delta list that counts beside a base that counts: of the base's
// issuer, key and scope, the newest in force, and on that base.
const HeldCrl* DeltaOf(const std::vector<const HeldCrl*>& lists, const HeldCrl& base) {
  for (const HeldCrl* held : lists) {
    if (IsDeltaCrl(held->crl.get()) && SameSlot(*held, base.crl.get(), base.signer.get(), "D" + base.scope) &&
        DeltaOnBase(held->crl.get(), base.crl.get())) {
      return held;
    }
  }
  return nullptr;
}

// Whether the delta is on a base that counts; a delta on no base in force
// counts for nothing.
bool HasBase(const std::vector<const HeldCrl*>& lists, const HeldCrl& delta) {
  return std::any_of(lists.begin(), lists.end(), [&](const HeldCrl* base) {
    return !IsDeltaCrl(base->crl.get()) && DeltaOf(lists, *base) == &delta;
  });
}

// The certificate is revoked by the lists that count: named by a base that
// no delta on it takes off hold, or by a delta on a base that counts.
bool Revoked(const std::vector<const HeldCrl*>& lists, X509* cert) {
  for (const HeldCrl* held : lists) {
    X509_CRL* crl = held->crl.get();
    if (IsDeltaCrl(crl)) {
      if (HasBase(lists, *held) && EntryOf(crl, cert) == Entry::kRevoked) return true;
      continue;
    }
    if (EntryOf(crl, cert) != Entry::kRevoked) continue;
    const HeldCrl* delta = DeltaOf(lists, *held);
    if (delta == nullptr || EntryOf(delta->crl.get(), cert) != Entry::kRemoved) return true;
  }
  return false;
}

// The authority that issues lists for the certificate: its issuer, or one
// that a distribution point of it names (cRLIssuer).
bool IssuesListsFor(X509* cert, const X509_NAME* name) {
  if (SameName(X509_get_issuer_name(cert), name)) return true;
  PointsPtr points(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point->CRLissuer != nullptr && NamesDirectory(point->CRLissuer, name)) return true;
  }
  return false;
}

// Why the status is unknown; a context that never asks points says so, for
// the administrator looks for a list that was never going to be fetched,
// and a point of the certificate that answered with another authority's
// list is named with that authority, for the point is at fault.
std::string UnknownDetail(const Context& ctx, X509* cert, bool expired) {
  std::string detail = std::string("статус отзыва сертификата ") + OwnerDn(X509_get_subject_name(cert)) +
                       " неизвестен: " +
                       (expired ? "срок действия списка отозванных сертификатов издателя истек"
                                : "нет действующего списка отозванных сертификатов издателя") +
                       " (" + OwnerDn(X509_get_issuer_name(cert)) + ")";
  std::set<std::string> points;
  ListPointsOf(cert, &points);
  for (const std::string& url : points) {
    auto answered = ctx.pointAnswers.find(url);
    if (answered == ctx.pointAnswers.end() || answered->second == nullptr ||
        IssuesListsFor(cert, answered->second.get())) {
      continue;
    }
    detail += "; точка распространения " + url + " выдала список отозванных сертификатов другого издателя (" +
              OwnerDn(answered->second.get()) + ")";
  }
  if (!ctx.loadsLists) detail += "; загрузка списков отозванных сертификатов для профиля отключена";
  return detail;
}

}  // namespace

void AddCertificate(Context& ctx, X509Ptr cert, std::string origin) {
  ctx.certs.push_back({std::move(cert), std::move(origin)});
  ++ctx.trustGeneration;
}

bool IsDeltaCrl(X509_CRL* crl) { return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0; }

bool InForce(X509_CRL* crl, time_t now) {
  const ASN1_TIME* issued = X509_CRL_get0_lastUpdate(crl);
  return issued != nullptr && TimeOf(issued, now + 1) <= now;
}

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

X509Ptr ListSigner(const Context& ctx, X509_CRL* crl, X509Ptr* root) {
  int critical = -1;
  AkidPtr akid(static_cast<AUTHORITY_KEYID*>(
      X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, &critical, nullptr)));
  ERR_clear_error();
  if (akid == nullptr && critical != -1) return nullptr;  // there, but unreadable or twice
  // Every certificate of the list's issuer name, those its key identifier
  // names first: which file of LOCAL sorts first decides nothing.
  std::vector<X509*> candidates;
  for (const auto& stored : ctx.certs) {
    X509* cert = stored.cert.get();
    if (stored.origin == "PSE" || !SameName(X509_get_subject_name(cert), X509_CRL_get_issuer(crl))) continue;
    candidates.push_back(cert);
  }
  std::stable_partition(candidates.begin(), candidates.end(), [&](X509* cert) {
    return akid != nullptr && X509_check_akid(cert, akid.get()) == X509_V_OK;
  });
  ERR_clear_error();
  for (X509* cert : candidates) {
    if (!MaySignList(cert, crl)) continue;
    X509Ptr chainedTo = TrustedRootOf(ctx, cert);
    if (chainedTo == nullptr) continue;
    *root = std::move(chainedTo);
    X509_up_ref(cert);
    return X509Ptr(cert);
  }
  return nullptr;
}

bool SignedByOneThatMayNotSignLists(const Context& ctx, X509_CRL* crl) {
  for (const auto& stored : ctx.certs) {
    X509* cert = stored.cert.get();
    if (stored.origin == "PSE" || !SameName(X509_get_subject_name(cert), X509_CRL_get_issuer(crl))) continue;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const bool verifies = key != nullptr && X509_CRL_verify(crl, key) == 1;
    ERR_clear_error();
    if (verifies && !MaySignList(cert, crl)) return true;
  }
  return false;
}

const char* UnhandledScope(X509_CRL* crl) {
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  if (!present) return nullptr;
  if (idp == nullptr) return "точка выпуска списка не читается";
  if (idp->onlyattr) return "список только сертификатов атрибутов";
  // A point named relative to the list's issuer is not matched against the
  // certificates' points: such a list would cover nothing, so it says so.
  if (idp->distpoint != nullptr && idp->distpoint->type != 0)
    return "точка выпуска списка задана именем относительно издателя";
  if (idp->onlyuser && idp->onlyCA) return "список одновременно только пользователей и только УЦ";
  return nullptr;
}

namespace {

bool UnknownCritical(const STACK_OF(X509_EXTENSION) * extensions, std::initializer_list<int> known) {
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    if (X509_EXTENSION_get_critical(extension) == 0) continue;
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    if (std::find(known.begin(), known.end(), nid) == known.end()) return true;
  }
  return false;
}

}  // namespace

const char* UnhandledExtension(X509_CRL* crl) {
  // Those the library reads; a critical one it does not read may change
  // what the list means, so the list tells nothing.
  if (UnknownCritical(X509_CRL_get0_extensions(crl), {NID_crl_number, NID_authority_key_identifier,
                                                      NID_issuing_distribution_point, NID_delta_crl})) {
    return "неизвестное критическое расширение списка";
  }
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    // An entry's issuer that cannot be read (or is there twice) leaves the
    // issuer of every entry after it unknown.
    int critical = -1;
    GENERAL_NAMES* issuer = static_cast<GENERAL_NAMES*>(
        X509_REVOKED_get_ext_d2i(sk_X509_REVOKED_value(entries, i), NID_certificate_issuer, &critical, nullptr));
    GENERAL_NAMES_free(issuer);
    ERR_clear_error();
    if (issuer == nullptr && critical != -1) return "издатель записи списка не читается";
    if (UnknownCritical(X509_REVOKED_get0_extensions(sk_X509_REVOKED_value(entries, i)),
                        {NID_crl_reason, NID_invalidity_date, NID_hold_instruction_code, NID_certificate_issuer})) {
      return "неизвестное критическое расширение записи списка";
    }
  }
  return nullptr;
}

std::string ScopeKey(X509_CRL* crl) {
  bool present = false;
  IdpPtr idp = IssuingPoint(crl, &present);
  std::string key = IsDeltaCrl(crl) ? "D" : "";
  if (idp == nullptr) return key;
  // An indirect list tells of other authorities' certificates too: a scope
  // of its own, numbered apart from the issuer's direct lists.
  if (idp->indirectCRL) key += "I";
  key += idp->onlyuser ? "U" : idp->onlyCA ? "C" : "";
  if (idp->onlysomereasons != nullptr) {
    key += "R";
    key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(idp->onlysomereasons)),
               static_cast<size_t>(ASN1_STRING_length(idp->onlysomereasons)));
  }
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
// time of issue.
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

CrlAdmission AdmitCrl(Context& ctx, X509CrlPtr& crl, const char** why) {
  *why = nullptr;
  X509Ptr root;
  X509Ptr signer = ListSigner(ctx, crl.get(), &root);
  if (signer == nullptr) {
    return SignedByOneThatMayNotSignLists(ctx, crl.get()) ? CrlAdmission::kSignerMayNotSign
                                                          : CrlAdmission::kUnverified;
  }
  if (const char* unhandled = UnhandledExtension(crl.get()); unhandled != nullptr) {
    *why = unhandled;
    return CrlAdmission::kUnhandledExtension;
  }
  if (const char* unhandled = UnhandledScope(crl.get()); unhandled != nullptr) {
    *why = unhandled;
    return CrlAdmission::kUnhandledScope;
  }
  const time_t now = Now();
  std::string scope = ScopeKey(crl.get());
  const bool inForce = InForce(crl.get(), now);
  for (const auto& held : ctx.crls) {
    if (!SameSlot(held, crl.get(), signer.get(), scope)) continue;
    const int order = CompareCrls(crl.get(), held.crl.get());
    if (order == 0) return CrlAdmission::kSame;
    // A list in force of the slot outranks an older one for good.
    if (order < 0 && InForce(held.crl.get(), now)) return CrlAdmission::kOlder;
  }
  if (inForce) {
    // Lists of the slot it outranks count no more: an older list would lift
    // what this one revokes once it is gone.
    std::erase_if(ctx.crls, [&](const HeldCrl& held) {
      return SameSlot(held, crl.get(), signer.get(), scope) && CompareCrls(crl.get(), held.crl.get()) > 0;
    });
  }
  ctx.crls.push_back({std::move(crl), std::move(signer), std::move(root), std::move(scope)});
  ++ctx.trustGeneration;
  return inForce ? CrlAdmission::kNewer : CrlAdmission::kPending;
}

uint32_t RevocationStatus(const Context& ctx, STACK_OF(X509) * chain, std::string* detail,
                          std::vector<X509*>* uncovered) {
  const int count = sk_X509_num(chain);
  if (count <= 0) return 0;
  X509* root = sk_X509_value(chain, count - 1);
  const time_t now = Now();
  uint32_t code = 0;
  std::string unknown;
  // The trusted root vouches for itself by being in LOCAL.
  for (int i = 0; i + 1 < count; ++i) {
    X509* cert = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1);
    const std::vector<const HeldCrl*> lists = CountingLists(ctx, cert, root, now);
    if (Revoked(lists, cert)) {
      if (detail != nullptr) {
        *detail = std::string(X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED)) + ": " +
                  OwnerDn(X509_get_subject_name(cert));
      }
      return ORLAX_E_CERT_REVOKED;
    }
    // Known when the lists in force tell every reason: one full list, or
    // lists kept to some reasons that together tell all.
    unsigned reasons = 0, reasonsByItsKey = 0;
    bool expired = false;
    for (const HeldCrl* held : lists) {
      const unsigned told = ReasonsTold(held->crl.get());
      if (told == 0) continue;
      if (Expired(held->crl.get(), now)) {
        expired = true;
        continue;
      }
      reasons |= told;
      // An indirect list of the authority the certificate names for its
      // lists is that authority's word, whichever key signed the certificate.
      if (SameKey(held->signer.get(), issuer) ||
          !SameName(X509_CRL_get_issuer(held->crl.get()), X509_get_issuer_name(cert))) {
        reasonsByItsKey |= told;
      }
    }
    const bool known = reasons == kAllReasons, byItsKey = reasonsByItsKey == kAllReasons;
    // Known only by another key's list: the certificate's own points may
    // still hold a list of the key that issued it.
    if (uncovered != nullptr && !byItsKey) uncovered->push_back(cert);
    if (known) continue;
    if (code == 0) unknown = UnknownDetail(ctx, cert, expired);
    code = ORLAX_E_REVOCATION_UNKNOWN;
  }
  if (code != 0 && detail != nullptr) *detail = unknown;
  return code;
}

}  // namespace qelm
