/*
 * Encodes certificates and CRLs as DER and writes DER bytes into the context's local folder.
 */
#include "qelm/local_files.h"

#include "platform/errors.h"
#include "platform/owned_files.h"

namespace qelm {

std::string CertificateDer(X509* cert) {
  // A first call without a buffer returns the length. The second call writes into the string, and
  // a failure or a different length yields an empty string.
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return std::string();
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  return i2d_X509(cert, &out) == length ? der : std::string();
}

// Uses the same two-pass encoding as for certificates.
std::string CrlDer(X509_CRL* crl) {
  const int length = i2d_X509_CRL(crl, nullptr);
  if (length <= 0) return std::string();
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  return i2d_X509_CRL(crl, &out) == length ? der : std::string();
}

uint32_t WriteLocalFile(const Context& ctx, const std::string& name, const std::string& der, bool replaceOwn) {
  // Empty input, such as a failed encoding from above, is refused with ERROR_INVALID_DATA.
  if (der.empty()) return ERROR_INVALID_DATA;
  // Into LOCAL as the context opened it, never through what its name
  // reaches now.
  return ctx.localFolder.Write(name, der.data(), der.size(), replaceOwn);
}

}  // namespace qelm
