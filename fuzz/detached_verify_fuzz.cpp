// The cryptographic library's detached verification: arbitrary bytes split
// into a data part and a detached signature, verified in the block and the
// stream file forms and in the memory stream (the data in two pieces), on a
// context without keys. Whatever the bytes, each must answer with a code,
// without reading outside its input or leaking.

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "common/qelm_api.h"
#include "fuzz/fuzz_library.h"
#include "fuzz/fuzz_scratch.h"

// The GOST engine's own leak in ciphers with a MAC is not the library's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gost2015_process_unprotected_attributes\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  LibraryContext ctx = fuzz::MinimalContext();
  // The first two bytes give the length of the data part; the signature is
  // the rest.
  const size_t dataLength = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
  const uint8_t* content = data + 2;
  const uint8_t* signature = content + dataLength;
  const size_t signatureLength = size - 2 - dataLength;

  const std::filesystem::path dataFile = fuzz::WriteInput("data", content, dataLength);
  const std::filesystem::path signatureFile = fuzz::WriteInput("signature", signature, signatureLength);
  VerifyParams params{};
  params.flags = ORLAX_VERIFY_NOT_COPY_TO_LOCAL;
  VerifyResult result{};
  ORLAX_CmsBlkDetVerifyFile(ctx, &params, dataFile.c_str(), signatureFile.c_str(), nullptr, &result);
  ORLAX_FreeVerifyResult(ctx, &result);
  ORLAX_CmsStrDetVerifyFile(ctx, &params, dataFile.c_str(), signatureFile.c_str(), nullptr, &result);
  ORLAX_FreeVerifyResult(ctx, &result);

  StreamContext stream = nullptr;
  const DataBlob signatureBlob{static_cast<uint32_t>(signatureLength), const_cast<uint8_t*>(signature)};
  if (ORLAX_CmsStrDetVerifyInitMem(ctx, &params, &signatureBlob, &stream) == 0) {
    const size_t half = dataLength / 2;
    const DataBlob first{static_cast<uint32_t>(half), const_cast<uint8_t*>(content)};
    const DataBlob second{static_cast<uint32_t>(dataLength - half), const_cast<uint8_t*>(content + half)};
    // A started stream ends with its Final, whatever its Updates gave.
    if (ORLAX_CmsStrDetVerifyUpdateMem(ctx, &params, &stream, &first) == 0)
      ORLAX_CmsStrDetVerifyUpdateMem(ctx, &params, &stream, &second);
    DataBlob out{};
    ORLAX_CmsStrDetVerifyFinalMem(ctx, &params, &stream, &out, &result);
    ORLAX_FreeMem(ctx, out.data);
    ORLAX_FreeVerifyResult(ctx, &result);
  }
  fuzz::DrainErrors(ctx);
  return 0;
}
