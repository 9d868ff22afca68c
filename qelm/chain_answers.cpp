// The chain checks of certificates a context meets again and again, kept
// until something they depend on changes.

#include "qelm/chain_answers.h"

#include <algorithm>
#include <limits>

#include "qelm/internal.h"

namespace qelm {
namespace {

// The certificate's DER: two certificates alike in every byte are one.
std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) throw std::bad_alloc();
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// The moments around `at` where the answer may change: the nearest bound at
// or after it (before) and the nearest one earlier (after).
struct Bounds {
  time_t at;
  time_t after = std::numeric_limits<time_t>::min();
  time_t before = std::numeric_limits<time_t>::max();

  void Add(const ASN1_TIME* time) {
    if (time == nullptr) return;
    time_t moment = 0;
    struct tm tm {};
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
      // A time that cannot be read keeps nothing for long.
      after = before = at;
      return;
    }
    moment = timegm(&tm);
    if (moment < at) {
      if (moment > after) after = moment;
    } else if (moment < before) {
      before = moment;
    }
  }
  void AddCert(X509* cert) {
    Add(X509_get0_notBefore(cert));
    Add(X509_get0_notAfter(cert));
  }
  void AddList(X509_CRL* crl) {
    Add(X509_CRL_get0_lastUpdate(crl));
    Add(X509_CRL_get0_nextUpdate(crl));
  }
};

}  // namespace

const ChainAnswer* ChainAnswers::Find(X509* cert, uint64_t generation, time_t now) const {
  if (generation != generation_ || entries_.empty()) return nullptr;
  auto it = entries_.find(DerOf(cert));
  if (it == entries_.end() || now <= it->second.after || now >= it->second.before) return nullptr;
  return &it->second.answer;
}

void ChainAnswers::Keep(X509* cert, uint64_t generation, time_t after, time_t before, ChainAnswer answer) {
  if (generation != generation_) {
    entries_.clear();
    generation_ = generation;
  }
  entries_[DerOf(cert)] = {std::move(answer), after, before};
}

ChainAnswer CheckChainKept(Context& context, X509* cert) {
  const time_t now = Now();
  if (const ChainAnswer* kept = context.chainAnswers.Find(cert, context.trustGeneration, now); kept != nullptr) {
    return *kept;
  }
  ChainAnswer answer;
  STACK_OF(X509)* chain = nullptr;
  answer.code = CheckChain(context, cert, nullptr, &answer.detail, &chain);
  X509StackPtr held(chain);
  // A chain that holds depends on its own links; one that fails, perhaps on
  // a link it could not reach, on every certificate the context holds.
  Bounds bounds{now};
  bounds.AddCert(cert);
  if (held != nullptr) {
    for (int i = 0; i < sk_X509_num(held.get()); ++i) bounds.AddCert(sk_X509_value(held.get(), i));
  } else {
    for (const auto& stored : context.certs) bounds.AddCert(stored.cert.get());
  }
  // A list begins to count at its time of issue and may stop at its next
  // update, whichever issuer it is of.
  for (const auto& held : context.crls) bounds.AddList(held.crl.get());
  // An unknown status is asked of the points again after a pause.
  if (answer.code == ORLAX_E_REVOCATION_UNKNOWN && context.loadsLists) bounds.before = std::min(bounds.before, now + kPointPause);
  // The check read the clock itself: an answer of another second than the
  // bounds were taken around is given once, not kept.
  if (Now() == now) context.chainAnswers.Keep(cert, context.trustGeneration, bounds.after, bounds.before, answer);
  return answer;
}

}  // namespace qelm
