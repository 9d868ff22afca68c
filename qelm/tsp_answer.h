#pragma once
// The reading of a time-stamp server's answer, apart from the exchange that
// brings it: what a server sends is outside input.

#include <cstdint>
#include <string>

#include "common/qelm_api.h"

namespace qelm {

// Reads answer, the bytes a server at address sent for a request of a stamp
// of imprint (a GOST R 34.11-2012 256-bit digest) with nonce (its 63 low
// bits): it must be granted, belong to that request and carry a token that
// holds (TokenFault). 0 with the token's DER in tokenDer, else TSP_RESPONSE
// or TSP_INVALID with a line on the context's stack.
uint32_t ReadStampAnswer(LibraryContext context, const std::string& answer, const std::string& imprint, uint64_t nonce,
                         const std::string& address, std::string* tokenDer);

}  // namespace qelm
