// The cryptographic library's reading of the files of a directory profile:
// certificates and revocation lists in LOCAL, the certificate of the PSE.
// The input is up to three files cut at each "\n--8<--\n": a certificate
// file of LOCAL, a revocation list of LOCAL and the PSE's cert.pem (its
// key.pem is missing). A context is opened on LOCAL alone and its
// certificates listed, then on the PSE and LOCAL. Whatever the bytes, each
// call must answer with a code, without reading outside its input or leaking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/qelm_api.h"
#include "fuzz/fuzz_library.h"
#include "fuzz/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> Parts(std::string_view input) {
  constexpr std::string_view kCut = "\n--8<--\n";
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const size_t at = input.find(kCut);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kCut.size());
  }
  parts.push_back(input);
  parts.resize(3);
  return parts;
}

void Put(const fs::path& file, std::string_view bytes) {
  fuzz::WriteInput(file.lexically_relative(fuzz::Scratch()).c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size());
}

void Open(const char* pse, const char* local) {
  InitParams params{};
  params.size = sizeof(InitParams);
  params.flags = ORLAX_INIT_NOT_COPY_TO_LOCAL;
  params.pse = pse;
  params.local = local;
  LibraryContext context = nullptr;
  if (ORLAX_InitializeEx(1, &params, &context) != 0 || context == nullptr) {
    fuzz::DrainErrors(nullptr);  // a failed open leaves its lines on the library's own stack
    return;
  }
  CertQuery query{};
  query.subjectKind = ORLAX_SUBJECT_KIND_DN;
  query.subject = "*=*";
  FindResult found{};
  ORLAX_FindCert(context, &query, &found);
  ORLAX_FreeFindResult(context, &found);
  fuzz::DrainErrors(context);
  ORLAX_Uninitialize(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path local = fuzz::Scratch() / "local", pse = fuzz::Scratch() / "pse";
  std::error_code ec;
  fs::remove_all(local, ec);
  fs::remove_all(pse, ec);
  fs::create_directories(local);
  fs::create_directories(pse);
  const std::vector<std::string_view> parts = Parts({reinterpret_cast<const char*>(data), size});
  Put(local / "certificate.cer", parts[0]);
  Put(local / "list.crl", parts[1]);
  Put(pse / "cert.pem", parts[2]);
  Open(nullptr, local.c_str());
  Open(pse.c_str(), local.c_str());
  return 0;
}
