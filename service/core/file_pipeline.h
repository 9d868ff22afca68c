#pragma once
// The per-file steps that every file operation of the service runs, once,
// here. An operation builds a FilePipeline for its call (PipelineFor) and takes its names
// in order:
//
//   for (const CString& name : names) {
//     if (pipeline.StopPoll()) return 0;
//     PipelineFile file = pipeline.Prepare(name, stem, ".p7e", describe);
//     const Admission admission = pipeline.Admit(file, Gates{});
//     if (admission == Admission::kFatal) return pipeline.Result();
//     if (admission == Admission::kSkip) continue;
//     WorkFailure failure;
//     if (<work step>(file, failure) != 0) {
//       if (DWORD fatal = pipeline.FailFile(file, failure)) return fatal;
//       continue;
//     }
//     if (DWORD fatal = pipeline.CompleteFile(file)) return fatal;
//   }
//   return 0;
//
// RunFileOperation does exactly this, with the hooks of a FileOperation
// (below) where the operations differ: the per-file state reset as a name is
// taken (startFile) and the output's stem made from it (outputStem); the
// Gates given to Admit; a step right after Prepare (afterPrepare: DELE and
// EXEC work on the unclaimed file and set file.claimed = file.source there,
// MOVE makes its output folders and may fail the file before any gate); what
// is appended to the output's stem when the listed name decides it
// (appendedFor: SIGN); the work step, which may change the file before it is
// failed or completed (HASH hands on the input it moved and the hash file it
// wrote as file.claimed and file.output); whether CompleteFile deletes the
// input (deleteInputOnSuccess); and, in place of the work step, one that ends
// the file itself (ownWork: EXEC records how its program ended, failing or
// completing the file, and returns false when the operation must end). A
// failure whose endsOperation is set ends the operation with 0 once its file
// is failed: the names not yet taken wait for the next cycle. An operation is
// then its work step and its texts. Two runs stay outside the loop: PACK,
// whose files go into one archive finished as a whole, writes it out around
// Admit, and EXEC's once-per-cycle run is one program for the whole listing,
// no file's way through the steps.
//
// The pipeline is a few rooms, each a type of its own that the operation
// reaches when it needs more than the loop above: Intake() takes files in
// (file_intake: the steps of Admit, claiming a pair, settling outputs, with
// the listing's claims recorded by group in claim_groups), Publishing() is
// the publish batch (publish_batch: completed files put on disk, named,
// recorded, their inputs deleted), Failures() fails a file (failed_files:
// the error folder and the record). The first pipeline of a run for a
// rule's folders takes back what gone processes left there
// (pipeline_take_back). They share one PipelineContext (the journal, the
// worker's state, the rule, the outcome so far).
//
// Admit runs the steps that take a file in (SkipTemporaryName,
// VanishedFileCheck, the claim, ProbeInputFile, the settling of the outputs)
// in that fixed order; the Gates an operation passes say which of them it
// takes and where its own steps go in between. Each step that can end a file
// records it in the journals itself; a step returns false when the file is
// finished (passed over, left, or moved to the error folder), and Fatal()
// then tells whether the journal writer or the error-folder mover failed,
// which ends the whole operation with Result() (the worker then stops the
// service).
//
// Paths: source = "Path In"/NAME, claimed = source + ".stp", error name =
// "Path Error"/NAME, output = "Path Out"/stem + appended extension. The
// steps are independent: an operation that leaves some out (DELE, EXEC take
// no claim, MOVE only holds its file) says so in its Gates, and one that
// works on the unclaimed file sets file.claimed = file.source after Prepare,
// so that FailFile moves and CompleteFile deletes the file it really used. An
// operation with conflicts of its own (a move onto a taken name) makes its
// names with MakeConflictName and ends the file with FailFile and its own
// code and step text.
//
// Operations run on the worker thread only; nothing here is locked.

#include <cstddef>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "common/config_records.h"
#include "service/core/claim_groups.h"
#include "service/core/claim_records.h"
#include "service/core/failed_files.h"
#include "service/core/file_intake.h"
#include "service/core/file_operation.h"
#include "service/core/held_claim.h"
#include "service/core/journal.h"
#include "service/core/outputs_on_disk.h"
#include "service/core/pipeline_context.h"
#include "service/core/pipeline_file.h"
#include "service/core/publish_batch.h"
#include "service/core/scratch_files.h"
#include "service/core/staged_outputs.h"
#include "service/core/worker_state.h"

class FilePipeline {
 public:
  // The claims of an operation's names are recorded (and put on disk) this
  // many at a time; as many completed files share one sync before their
  // outputs are named, and as many inputs one sync before they go. Every
  // such sync costs a commit of the file system whatever it covers, so that
  // on small files a batch of 64 left the rate set by those waits. But a
  // claimed file holds a few descriptors until its input goes, two groups
  // at once (about 2,800 descriptors at their peak for 256): 256 where the
  // process may open that many and more, else as many as the descriptors
  // it may open allow beside a reserve for the journals and the records (84
  // under a limit of 1,024, 14 under 256), so that no file fails for want
  // of one and the rest wait for the next batch.
  static std::size_t BatchSize();
  // How many files one archive may take at once: each holds its claim until
  // the archive is finished, and the rest go into the next.
  static std::size_t PackedFilesAtOnce();

  // Per call of an operation: the journal folder, the worker's state (its
  // journal file names, updated by every record, and its records written
  // once per run), the profile name for the records, and the rule's folders
  // and description.
  // The first pipeline of a run for a rule's input folder takes back the
  // claims of this service there whose process is gone (ClaimRecord),
  // whatever the rule's masks: each gets its own name again (or a
  // conflict-free one when a new file took it meanwhile), with one 0xE1718021
  // record, and a later cycle processes it; one whose outputs were all
  // published whole is finished instead, with its operation's success
  // record, once (pipeline_take_back). The first pipeline of a run for
  // a rule's output and error folders ("Path Out", "Path Out 2", "Path
  // Error") removes the temporary files that a process which is gone left
  // there (never those of a live one, which may share the folder), with one
  // record per file removed.
  FilePipeline(const CString& journalFolder, WorkerState& worker, const CString& profileName,
               int ruleIndex, const RuleRecord& rule, bool renameConflicts,
               RecordStyle style = RecordStyle::kOperationText);
  // The same from a profile record (its rule ruleIndex and its "Rename conf
  // files"). worker must outlive this.
  FilePipeline(const CString& journalFolder, const ProfileRecord& profile, WorkerState& worker,
               const CString& profileName, int ruleIndex, RecordStyle style = RecordStyle::kOperationText);
  // Publishes the files completed and deletes the inputs still waiting
  // (PublishBatch::DeleteClaimedLater); lets go of the claims recorded and
  // not taken.
  ~FilePipeline();
  FilePipeline(const FilePipeline&) = delete;
  FilePipeline& operator=(const FilePipeline&) = delete;

  // The rooms: taking files in, the publish batch, failing a file.
  FileIntake& Intake() { return intake_; }
  PublishBatch& Publishing() { return batch_; }
  FailedFiles& Failures() { return failures_; }

  // The bare names this pipeline's take-back gave back to the input folder
  // (its first of the run for the folder): a listing made before it does
  // not hold them.
  const std::vector<CString>& GivenBack() const { return givenBack_; }

  // "Правило %d%s. ": the rule's position plus 1 and " ('<Descryption>')"
  // when the description is not empty. Begins every message and step text.
  const CString& RulePrefix() const { return context_.rulePrefix; }
  const RuleRecord& Rule() const { return context_.rule; }
  // True once a journal write or a mover failed: the operation must return
  // Result() at once, without any further record.
  bool Fatal() const { return context_.Fatal(); }
  DWORD Result() const { return context_.result; }

  // How many of the names taken so far were passed over, without a record,
  // as another instance's (claimed or finished by it, on a folder several
  // instances share): no work of this pipeline's.
  std::size_t TakenByOthers() const { return context_.takenByOthers; }

  // True when the worker's stop event (WorkerState::stopEvent) is set: the
  // operation returns 0 at once and the names not yet taken stay untouched.
  bool StopPoll() const { return context_.StopPoll(); }
  // The worker's stop event, for an operation that waits (null: none).
  HANDLE StopEvent() const { return context_.stopEvent; }

  // The names the operation is about to take, in order: their claims are
  // then recorded a group at a time, the records of the group put on disk
  // by one sync before the first of their renames (ClaimInputFile,
  // ClaimPair). Without it each claim's record is put on disk alone. held:
  // the files are held under their own names (HoldInputFile), and their
  // records need only their notes put on disk later, one sync each.
  void ExpectNames(const CStringArray& names, bool held = false) { groups_.ExpectNames(names, held); }
  // The names of the rule's listing after those of the next run, for an
  // operation that runs its listing a group at a time (DELE): a look for
  // another instance's work takes in the names of the later groups too.
  void ListedLater(const CStringArray& names, int from) { groups_.ListedLater(names, from); }

  // Builds the paths of a listed name and its first OperationText.
  PipelineFile Prepare(const CString& name, const CString& outputStem, const CString& appended,
                       DescribeFile describe);
  // Remakes OperationText with the current sizes (input from the claimed
  // file once claimed, output "0") or, with realOutputSize, the output's
  // real size.
  void Describe(PipelineFile& file, bool realOutputSize = false) const { context_.Describe(file, realOutputSize); }
  // For an operation whose messages show only sizes it takes itself (MOVE:
  // its source's once, its target's once moved): Describe then hands its
  // DescribeFile empty size texts and opens no file to size.
  void TakeNoSizes() { context_.takeSizes = false; }

  // The three steps of the loop, from their rooms: FileIntake::Admit,
  // FailedFiles::FailFile, PublishBatch::CompleteFile.
  Admission Admit(PipelineFile& file, const Gates& gates) { return intake_.Admit(file, gates); }
  DWORD FailFile(PipelineFile& file, const WorkFailure& failure) { return failures_.FailFile(file, failure); }
  DWORD CompleteFile(PipelineFile& file, bool deleteClaimed = true) { return batch_.CompleteFile(file, deleteClaimed); }

 private:
  PipelineContext context_;
  ClaimGroups groups_;
  FailedFiles failures_;
  PublishBatch batch_;
  FileIntake intake_;
  std::vector<CString> givenBack_;
};
