/*
 * Helpers for PipelineFile: the size text records show around the claim, and handing a file's
 * claims back for a later cycle.
 */
#include "service/core/pipeline_file.h"

#include "service/core/record_texts.h"

CString ClaimedSizeText(const PipelineFile& file, const CString& inputSize) {
  return file.claimedYet ? inputSize : FileSizeText(file.claimed);
}

void GiveClaimBack(PipelineFile& file) {
  // The partner's claim goes back first, then the listed file's.
  if (file.pair && file.partnerClaim) file.partnerClaim.GiveBack(file.partnerClaimed, file.partnerSource);
  if (file.claimedYet) file.claim.GiveBack(file.claimed, file.source);
  file.claimedYet = false;
  file.claimedSize = CString();
  file.pair = false;
  // Both claims are released even when nothing was given back.
  file.claim.Release();
  file.partnerClaim.Release();
}
