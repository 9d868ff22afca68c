#pragma once
// Answers of the chain checks a context repeats for every file it works on:
// its own certificate before each signature, the recipients of each
// envelope. A whole chain check (signatures of every link, the lists) costs
// more than signing a small file, and its answer changes only when the
// context's certificates or lists change or the clock passes a moment where
// a certificate or list of the chain begins or ends.

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace qelm {

// What one chain check said: 0 when the chain holds now, else the code of
// the failure (CERT_REVOKED, CERT_EXPIRED, CERT_UNTRUSTED) and its reason.
struct ChainAnswer {
  uint32_t code = 0;
  std::string detail;
};

// The answers of one context, by certificate. Kept answers belong to one
// generation of the context's certificates and lists: an answer of another
// generation is never given, and keeping one of a new generation drops the
// rest. Not thread-safe: a context is used by one thread at a time.
class ChainAnswers {
 public:
  // The answer kept for cert in this generation, when now lies strictly
  // between the bounds it was kept with; else null.
  const ChainAnswer* Find(X509* cert, uint64_t generation, time_t now) const;
  // Keeps answer for cert, good while after < now < before.
  void Keep(X509* cert, uint64_t generation, time_t after, time_t before, ChainAnswer answer);

 private:
  struct Entry {
    ChainAnswer answer;
    time_t after = 0;
    time_t before = 0;
  };
  uint64_t generation_ = 0;
  std::map<std::string, Entry> entries_;  // by the certificate's DER
};

}  // namespace qelm
