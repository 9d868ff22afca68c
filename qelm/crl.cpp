// ControlEx: revocation lists loaded from the certificates' distribution
// points; and the points of a certificate whose revocation status is
// unknown, asked when it is checked.

#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "qelm/http.h"
#include "qelm/internal.h"
#include "qelm/local_files.h"

namespace qelm {
namespace {

// The HTTP points of one extension of the certificate (distribution points
// or freshestCRL, which share their form).
void PointsOfExtension(X509* cert, int nid, std::set<std::string>* urls) {
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr));
  if (points == nullptr) return;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
      if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) urls->insert(url);
    }
  }
  CRL_DIST_POINTS_free(points);
}

// The points of the certificates of PSE and LOCAL, and those a signer's
// certificate named when it was checked: the list of an intermediate is
// often named only in the certificates it issued.
std::set<std::string> DistributionPoints(const Context& ctx) {
  std::set<std::string> urls;
  for (const auto& stored : ctx.certs) ListPointsOf(stored.cert.get(), &urls);
  for (const auto& [url, when] : ctx.askedPoints) urls.insert(url);
  ERR_clear_error();
  return urls;
}

// The list a point answered with (DER or PEM), read from its file, which is
// closed (and gone) when the list is read.
X509CrlPtr ParseCrl(FilePtr body) {
  BioPtr bio(BIO_new_fp(body.get(), BIO_NOCLOSE));
  if (bio == nullptr) throw std::bad_alloc();
  X509CrlPtr crl(d2i_X509_CRL_bio(bio.get(), nullptr));
  if (crl == nullptr) {
    ERR_clear_error();
    if (BIO_seek(bio.get(), 0) != 0) return nullptr;
    crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  }
  return crl;
}

// One file per point, issuer, signing key and scope: a point that answers
// with another known authority's list, or with the list of another
// generation or scope of the same one, never takes the place of the list it
// gave before.
std::string FileNameFor(const std::string& url, const HeldCrl& held) {
  std::string key = url;
  key.push_back('\0');
  unsigned char* issuer = nullptr;
  int issuerLength = i2d_X509_NAME(X509_CRL_get_issuer(held.crl.get()), &issuer);
  if (issuerLength > 0) key.append(reinterpret_cast<char*>(issuer), static_cast<size_t>(issuerLength));
  OPENSSL_free(issuer);
  key.push_back('\0');
  if (const ASN1_BIT_STRING* signer = X509_get0_pubkey_bitstr(held.signer.get()); signer != nullptr) {
    key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signer)),
               static_cast<size_t>(ASN1_STRING_length(signer)));
  }
  key.push_back('\0');
  key += held.scope;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), md, &length, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "cdp-";
  for (unsigned i = 0; i < 8 && i < length; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  return name + ".crl";
}

// The file already holds a list of the same slot as held, as new or newer.
bool HoldsAsNew(const Context& ctx, const std::string& path, const HeldCrl& held) {
  for (auto& stored : ReadCrls(path)) {
    if (UnhandledScope(stored.get()) != nullptr || UnhandledExtension(stored.get()) != nullptr) continue;
    X509Ptr root;
    X509Ptr signer = ListSigner(ctx, stored.get(), &root);
    if (signer != nullptr && SameSlot(held, stored.get(), signer.get(), ScopeKey(stored.get())) &&
        CompareCrls(held.crl.get(), stored.get()) <= 0) {
      return true;
    }
  }
  return false;
}

// Stores the list in LOCAL so that later contexts find it too, unless the
// file there already holds this list or a newer one (another context may
// have stored it since this one was opened).
void StoreInLocal(Context& ctx, const std::string& url, const HeldCrl& held) {
  if (ctx.localPath.empty()) return;
  const std::string path = (std::filesystem::path(ctx.localPath) / FileNameFor(url, held)).string();
  if (HoldsAsNew(ctx, path, held)) return;
  ERR_clear_error();
  // Over the library's own older list, never over another's file.
  if (WriteLocalFile(ctx, FileNameFor(url, held), CrlDer(held.crl.get()), true) != 0)
    Note(&ctx, "Список отозванных сертификатов не сохранен в локальном справочнике", path);
  ERR_clear_error();
}

// Why a list a point gave is not taken, or empty when it is (newer lists are
// also stored in LOCAL).
std::string TakeFromPoint(Context& ctx, const std::string& url, X509CrlPtr crl) {
  const char* why = nullptr;
  switch (AdmitCrl(ctx, crl, &why)) {
    case CrlAdmission::kUnverified:
      return "подпись списка не проверена";
    case CrlAdmission::kSignerMayNotSign:
      return "издатель списка не вправе подписывать списки отозванных сертификатов";
    case CrlAdmission::kUnhandledScope:
      return std::string("область действия списка не поддерживается (") + why + ")";
    case CrlAdmission::kUnhandledExtension:
      return std::string("список не учитывается: ") + why;
    case CrlAdmission::kOlder:
      // An older list than the one held (a replay, or a point that lags):
      // taking it would lift the revocations made since.
      return "список старее имеющегося";
    case CrlAdmission::kNewer:
      StoreInLocal(ctx, url, ctx.crls.back());
      return {};
    case CrlAdmission::kPending:
      // Kept in the context until it is in force, never stored: in LOCAL
      // it could take the file of the list in force.
    case CrlAdmission::kSame:
      return {};
  }
  return {};
}

// Why the answer of a point was not taken, or empty when it was.
std::string TakeAnswer(Context& ctx, const std::string& url, HttpAnswer& answer) {
  ctx.pointAnswers.erase(url);
  if (answer.code != 0) {
    RecordHttpFailure(&ctx, answer);
    return answer.reason.empty() ? "нет ответа" : answer.reason;
  }
  X509CrlPtr crl = ParseCrl(std::move(answer.body));
  if (crl != nullptr) ctx.pointAnswers[url].reset(X509_NAME_dup(X509_CRL_get_issuer(crl.get())));
  if (crl == nullptr) {
    // A status other than 200 (a redirect without an address, ...) is
    // told: the administrator then knows the point answered something else.
    return "ответ не является списком отозванных сертификатов" +
           (answer.status != 200 && answer.status != 0 ? " (код HTTP " + std::to_string(answer.status) + ")"
                                                       : std::string());
  }
  return TakeFromPoint(ctx, url, std::move(crl));
}

uint32_t LoadCrls(Context& ctx, DataBlob* message) {
  std::string failures;
  size_t loaded = 0, failed = 0;
  const std::set<std::string> points = DistributionPoints(ctx);
  const std::vector<std::string> urls(points.begin(), points.end());
  // All points are asked at once, each with the usual time-out, so that dead
  // points cost one time-out together; their answers are taken in order.
  std::vector<HttpAnswer> answers = HttpGetAll(urls);
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    const std::string reason = TakeAnswer(ctx, url, answers[i]);
    if (reason.empty()) {
      ++loaded;
      continue;
    }
    ++failed;
    Fail(&ctx, ORLAX_E_CRL_LOAD, url + ": " + reason);
    failures += (failures.empty() ? "" : "; ") + url + ": " + reason;
  }
  if (failed == 0) return 0;
  if (message != nullptr && message->data != nullptr && message->length > 0) {
    std::string text = ToAnsi("Не загружены списки отозванных сертификатов: " + failures);
    size_t n = std::min<size_t>(text.size(), message->length - 1);
    std::memcpy(message->data, text.data(), n);
    message->data[n] = '\0';
  }
  return loaded > 0 ? ORLAX_E_CRL_TOLERATED : ORLAX_E_CRL_LOAD;
}

}  // namespace

void ListPointsOf(X509* cert, std::set<std::string>* urls) {
  // A delta list's point is asked with the same bounds as the base list's:
  // the library applies a delta beside the base it is on.
  PointsOfExtension(cert, NID_crl_distribution_points, urls);
  PointsOfExtension(cert, NID_freshest_crl, urls);
  ERR_clear_error();
}

bool AskOwnPoints(Context& ctx, const std::vector<X509*>& certs) {
  std::set<std::string> points;
  for (X509* cert : certs) ListPointsOf(cert, &points);
  ERR_clear_error();
  const time_t now = Now();
  std::vector<std::string> urls;
  for (const auto& url : points) {
    auto asked = ctx.askedPoints.find(url);
    // A point that failed or gave nothing new a moment ago is not asked for
    // every file again.
    if (asked != ctx.askedPoints.end() && now >= asked->second && now - asked->second < kPointPause) continue;
    ctx.askedPoints[url] = now;
    urls.push_back(url);
  }
  if (urls.empty()) return false;
  const uint64_t before = ctx.trustGeneration;
  std::vector<HttpAnswer> answers = HttpGetAll(urls);
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string reason = TakeAnswer(ctx, urls[i], answers[i]);
    if (!reason.empty()) Note(&ctx, "Список отозванных сертификатов не загружен", urls[i] + ": " + reason);
  }
  return ctx.trustGeneration != before;
}

}  // namespace qelm

using namespace qelm;

extern "C" {

ORLAX_API uint32_t ORLAX_ControlEx(LibraryContext context, uint32_t /*reserved0*/, uint32_t operation,
                                   const void* /*input*/, DataBlob* message, uint32_t /*reserved1*/) {
  return WithContext("ORLAX_ControlEx", context, [&](Context& ctx) -> uint32_t {
    if (operation != ORLAX_CONTROL_LOAD_CRL) return Fail(&ctx, ORLAX_E_UNSUPPORTED, std::to_string(operation));
    ctx.loadsLists = true;
    return LoadCrls(ctx, message);
  });
}

}  // extern "C"
