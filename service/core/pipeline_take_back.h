#pragma once
// What the first FilePipeline of a run does when it meets a rule's folders:
// it cleans up after processes that are gone. In the input folder the
// claims of this service whose process is gone (ClaimRecord) are taken
// back, whatever the rule's masks: each gets its own name again (or a
// conflict-free one when a new file took it meanwhile), with one 0xE1718021
// record, and a later cycle processes it; one whose outputs were all
// published whole is finished instead, with its operation's success record,
// once. In its output, error and input folders the temporary files that a
// process which is gone left there are removed (never those of a live one,
// which may share the folder), with one record per file removed.

#include <vector>

#include "platform/cstring.h"
#include "service/core/pipeline_context.h"

// Takes back the claims of the rule's input folder: those of every process
// gone for the first pipeline of the run, those of this process that no
// work holds any longer for each later one. givenBack receives the bare
// names given back under their own (or a conflict-free) name: a listing
// made before does not hold them.
void TakeBackAbandonedClaimsOnce(PipelineContext& context, std::vector<CString>& givenBack);
// Removes what gone writers left under temporary names in the rule's
// folders, once a run for each folder.
void RemoveAbandonedOutputs(PipelineContext& context);
