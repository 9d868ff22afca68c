#pragma once
// Time stamps shared by the file, block and stream forms.

#include "qelm/cms_common.h"
#include "qelm/tsp_answer.h"

namespace qelm {

// Asks the server at url for a stamp of the index-th signature and puts it
// into that signature's unsigned attributes.
uint32_t StampSignature(Context& ctx, CMS_ContentInfo* cms, uint32_t index, const char* url);
// ReadStampAnswer on an opened context.
uint32_t ReadStampAnswer(Context& ctx, const std::string& answer, const std::string& imprint, uint64_t nonce,
                         const std::string& address, std::string* tokenDer);
// Checks the stamp of the index-th signature; fills result when it can.
uint32_t VerifyStamp(Context& ctx, CMS_ContentInfo* cms, uint32_t index, TspVerifyResult* result);

}  // namespace qelm
