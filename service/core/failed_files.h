#pragma once
// A file that fails after it was prepared: its outputs deleted, its claimed
// input(s) moved to "Path Error" (service/core/error_folder), and the
// failure recorded with where the file now is; or, for a step that leaves
// the file where it is, the record alone. The records of the files
// completed before it come first (publish_batch), and its claim records go
// once the move is on disk, with the batch's deletions.

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/pipeline_context.h"
#include "service/core/pipeline_file.h"

class PublishBatch;
struct FullErrorFolder;

class FailedFiles {
 public:
  FailedFiles(PipelineContext& context, PublishBatch& batch) : context_(context), batch_(batch) {}
  FailedFiles(const FailedFiles&) = delete;
  FailedFiles& operator=(const FailedFiles&) = delete;

  // Failure after the claim: deletes the outputs still under temporary
  // names, moves the claimed file(s) to the error folder, then records the
  // failure with OperationText + where the file now is.
  // Returns 0 or the fatal result of the mover or the journal writer.
  DWORD FailFile(PipelineFile& file, const WorkFailure& failure);
  // FailFile with code and a step text alone; false, as a refusing step
  // returns.
  bool FailStep(PipelineFile& file, DWORD code, const CString& stepText);
  // Records a failure of a step that leaves the file where it is (not
  // moved): message OperationText, extra RulePrefix + stepText (none at all
  // when stepText is empty). False.
  bool RecordUnmoved(PipelineFile& file, DWORD code, const CString& stepText, const CString& description = CString());
  // An allocation failed while file (of the listed name) was worked on, if
  // only prepared: a claimed file fails
  // as any failed file does (its outputs deleted, moved whole to "Path
  // Error"); one not claimed yet stays where it is, recorded once a run.
  // Either record names the shortage (ERROR_NOT_ENOUGH_MEMORY). 0, or the
  // code that ends the operation.
  DWORD FailForWantOfMemory(PipelineFile& file, const CString& name);

 private:
  // FailFile's moves to the error folder, of a pair or of one file: 0 or
  // the mover's fatal result; where says where the file(s) now are, as the
  // record tells it, and moved whether any file went.
  DWORD MoveFailedPair(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full, CString& where,
                       bool& moved);
  DWORD MoveFailedFile(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full, CString& where,
                       bool& moved);

  PipelineContext& context_;
  PublishBatch& batch_;
};
