// The cryptographic library's reading of a time-stamp server's answer
// (ReadStampAnswer): arbitrary bytes as the answer to a request of a fixed
// imprint and nonce, on a context without keys. Whatever the bytes, it must
// answer with a code, without reading outside its input or leaking, and it
// may hand out a token only with 0.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/qelm_api.h"
#include "fuzz/fuzz_library.h"
#include "fuzz/fuzz_scratch.h"
#include "qelm/tsp_answer.h"

namespace {

// The nonce and imprint of the seeds' request (fuzz/run makes its answers).
constexpr uint64_t kNonce = 0x0102030405060708;
const std::string kImprint(32, '\x5A');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LibraryContext ctx = fuzz::MinimalContext();
  std::string token;
  const uint32_t code = qelm::ReadStampAnswer(ctx, std::string(reinterpret_cast<const char*>(data), size), kImprint,
                                              kNonce, "http://tsa.test/", &token);
  if (code != 0 && !token.empty()) std::abort();
  fuzz::DrainErrors(ctx);
  return 0;
}
