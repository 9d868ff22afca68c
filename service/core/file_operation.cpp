#include "service/core/file_operation.h"

#include <new>

#include "platform/kill_points.h"
#include "service/core/file_pipeline.h"

namespace {

// What became of one name: the operation goes on with the next, or ends
// with the code.
struct NameOutcome {
  bool goesOn = true;
  DWORD code = 0;
};

NameOutcome RunName(FilePipeline& pipeline, PipelineFile& file, const CString& name, const FileOperation& operation,
                    bool& completing) {
  // Fails the file; the operation goes on with the next name unless that
  // failure ends it.
  const auto fail = [&pipeline](PipelineFile& failed, WorkFailure& failure, DWORD rc) {
    if (failure.code == 0) failure.code = rc;
    const DWORD result = pipeline.FailFile(failed, failure);
    return NameOutcome{result == 0 && !failure.endsOperation, result};
  };
  if (operation.startFile) operation.startFile(name);
  CString stem = operation.outputStem ? operation.outputStem(name) : name;
  const CString appended = operation.appendedFor ? operation.appendedFor(name) : operation.appended;
  file = pipeline.Prepare(name, stem, appended, operation.describe);
  if (operation.afterPrepare) {
    WorkFailure failure;
    if (DWORD rc = operation.afterPrepare(file, failure)) return fail(file, failure, rc);
  }
  const Admission admission = pipeline.Admit(file, operation.gates);
  if (admission == Admission::kFatal) return {false, pipeline.Result()};
  if (admission == Admission::kSkip) return {};
  platform::AllocationFailPoint("file-work");
  if (operation.ownWork) return operation.ownWork(file) ? NameOutcome{} : NameOutcome{false, pipeline.Result()};
  WorkFailure failure;
  if (DWORD rc = operation.work(file, failure)) return fail(file, failure, rc);
  // Its outputs are written: one a cleaner removes before it takes its
  // name fails the file, however early.
  file.staged.MarkWritten();
  // From here the file joins the batch that is published together: what
  // runs short there runs short for the batch, not for this file.
  completing = true;
  const DWORD fatal = pipeline.CompleteFile(file, operation.deleteInputOnSuccess);
  return {fatal == 0, fatal};
}

DWORD RunEveryName(FilePipeline& pipeline, const CStringArray& names, const FileOperation& operation) {
  pipeline.ExpectNames(names, operation.gates.claim == Gates::Claim::kHold);
  for (const CString& name : names) {
    if (pipeline.StopPoll()) return 0;
    if (DWORD fatal = pipeline.Publishing().PublishCompletedWhenDue()) return fatal;
    PipelineFile file;
    bool completing = false;
    NameOutcome outcome;
    try {
      outcome = RunName(pipeline, file, name, operation, completing);
    } catch (const std::bad_alloc&) {
      // Out of memory while this file was worked on: the file fails, not
      // the instance. Once it has joined the batch to publish, the batch
      // is at stake: the worker's fatal stop takes it, and the next start
      // finishes every file claimed.
      if (completing) throw;
      const DWORD fatal = pipeline.Failures().FailForWantOfMemory(file, name);
      outcome = {fatal == 0, fatal};
    }
    if (!outcome.goesOn) return outcome.code;
  }
  return 0;
}

}  // namespace

DWORD RunFileOperation(FilePipeline& pipeline, const CStringArray& names, const FileOperation& operation) {
  if (DWORD fatal = RunEveryName(pipeline, names, operation)) return fatal;
  return pipeline.Publishing().PublishCompleted();
}
