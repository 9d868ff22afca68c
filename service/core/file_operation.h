#pragma once
// The run of a file operation over its listing: the loop at the top of
// file_pipeline.h, with the hooks where the operations differ.

#include <functional>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/file_intake.h"
#include "service/core/pipeline_file.h"

class FilePipeline;

// The run of a file operation: every listed name through the steps its
// gates name, its work step in the middle (the loop at the top of
// file_pipeline.h). The defaults are the whole chain with one output, the input
// deleted on success. (PACK, whose files go into one archive finished as a
// whole, writes the loop out around Admit.)
struct FileOperation {
  std::function<CString(const CString& name)> outputStem;  // null: the name itself
  CString appended;                                        // appended to the stem
  // null: appended. What is appended to the stem when it depends on the
  // listed name (SIGN: a signed file signed again keeps its name).
  std::function<CString(const CString& name)> appendedFor;
  DescribeFile describe;
  // null: nothing; sets the per-file state from the listed name before Prepare
  std::function<void(const CString& name)> startFile;
  // What Admit takes the file through.
  Gates gates;
  // null: nothing. Right after Prepare, before Admit: the operation's own
  // naming of the file (file.claimed = file.source for the unclaimed file)
  // or a step of its own before the gates. Returns 0, or a failure's code
  // with failure filled: the file is then failed (FailFile) unadmitted.
  std::function<DWORD(PipelineFile& file, WorkFailure& failure)> afterPrepare;
  // Returns 0 or the failure's code with failure filled. It may change the
  // file (its claimed input, its output) before it is failed or completed.
  std::function<DWORD(PipelineFile& file, WorkFailure& failure)> work;
  bool deleteInputOnSuccess = true;
  // Set in place of work: a work step that ends the file itself (records
  // it, and fails or completes it). False ends the operation with Result()
  // (0 after a stop request, else the fatal result).
  std::function<bool(PipelineFile& file)> ownWork;
};
DWORD RunFileOperation(FilePipeline& pipeline, const CStringArray& names, const FileOperation& operation);
