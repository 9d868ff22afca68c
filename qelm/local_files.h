#pragma once
// The library's own files in a context's local directory (LOCAL): a list it
// refreshed, a signer's certificate copied in from a verified message. They
// are written whole (platform::WriteOwnedFile): under a private temporary
// name made without following a link, synced, then named, and the folder
// synced, so that a crash leaves the old file or the new one and no user
// who may write in LOCAL can aim the write elsewhere.

#include <string>

#include "qelm/internal.h"

namespace qelm {

// The DER encoding of a certificate or a list; empty when it cannot be made.
std::string CertificateDer(X509* cert);
std::string CrlDer(X509_CRL* crl);

// Writes der as name in the context's LOCAL, the folder the context opened
// (Context::localFolder), whatever LOCAL's name reaches by now: never over another's file;
// with replaceOwn over the library's own file of that name (a list it
// replaces with a newer one), else never over anything. 0, or the layer's
// code (183 when the name is taken and left as it is).
uint32_t WriteLocalFile(const Context& ctx, const std::string& name, const std::string& der, bool replaceOwn);

}  // namespace qelm
