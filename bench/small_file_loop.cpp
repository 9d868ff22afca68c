// The library's part of SIGN and ENCR on small files: one context signs a
// 4 KiB file n times (block form, attached, with its certificate), then
// searches every recipient and encrypts the file to them n times, as the
// service does file after file; prints the processor time per file of each.
// Run it with LD_LIBRARY_PATH naming another build's lib folder to put that
// library beside this one.
//
//   small_file_loop <pse> <local> <work folder> <n>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/qelm_api.h"

namespace {

double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <pse> <local> <work folder> <n>\n", argv[0]);
    return 2;
  }
  const std::string work = argv[3];
  const int n = std::atoi(argv[4]);
  InitParams params{};
  params.size = sizeof params;
  params.flags = 0x5;  // as the service opens its contexts
  params.pse = argv[1];
  params.local = argv[2];
  LibraryContext context = nullptr;
  if (const uint32_t code = ORLAX_InitializeEx(1, &params, &context); code != 0) {
    std::fprintf(stderr, "ORLAX_InitializeEx: 0x%X\n", code);
    return 1;
  }
  const std::string input = work + "/input.bin";
  std::ofstream(input, std::ios::binary) << std::string(4096, 'x');

  const double start = ProcessorSeconds();
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  for (int i = 0; i < n; ++i) {
    const std::string output = work + "/signed.p7s";
    if (const uint32_t code = ORLAX_CmsBlkAttSignFile(context, &sign, input.c_str(), output.c_str()); code != 0) {
      std::fprintf(stderr, "ORLAX_CmsBlkAttSignFile: 0x%X\n", code);
      return 1;
    }
    std::remove(output.c_str());
  }
  const double signedAt = ProcessorSeconds();
  for (int i = 0; i < n; ++i) {
    CertQuery query{};
    FindResult found{};
    uint32_t code = ORLAX_FindCert(context, &query, &found);
    EncryptParams encrypt{};
    encrypt.cipherFlags = ORLAX_CIPHER_GOST89;
    encrypt.certCount = found.count;
    encrypt.certs = found.certs;
    const std::string output = work + "/encrypted.p7e";
    if (code == 0) code = ORLAX_CmsBlkEncryptFile(context, &encrypt, input.c_str(), output.c_str());
    ORLAX_FreeFindResult(context, &found);
    if (code != 0) {
      std::fprintf(stderr, "search or encryption: 0x%X\n", code);
      return 1;
    }
    std::remove(output.c_str());
  }
  const double encryptedAt = ProcessorSeconds();
  std::printf("%d files: signing %.3f ms of processor time a file, search and encryption %.3f ms\n", n,
              (signedAt - start) * 1000 / n, (encryptedAt - signedAt) * 1000 / n);
  ORLAX_Uninitialize(context);
  std::remove(input.c_str());
  return 0;
}
