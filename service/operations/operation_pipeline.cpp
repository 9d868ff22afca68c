/*
 * Builds an operation's FilePipeline from its call's journal folder, worker, profile, rule
 * position, rule and conflict-renaming switch.
 */
#include "service/operations/operations.h"

#include "service/core/file_pipeline.h"

FilePipeline PipelineFor(const OperationCall& call, RecordStyle style) {
  return FilePipeline(call.journalFolder, call.worker, call.profileName, call.ruleIndex, call.rule,
                      call.settings.renameConflicts, style);
}
