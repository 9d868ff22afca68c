#pragma once
// The publish batch of a FilePipeline: the files completed, their outputs
// put on disk together (data and the claim records' notes that name them,
// one sync), then named, each file recorded in its turn, and their inputs
// deleted once what stands for them is on disk. Everything between a work
// step's success and its input's deletion lives here; a file that fails on
// the way goes to the failed files (failed_files).
//
// Operations run on the worker thread only; nothing here is locked.

#include <cstddef>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/claim_records.h"
#include "service/core/held_claim.h"
#include "service/core/journal_since.h"
#include "service/core/outputs_on_disk.h"
#include "service/core/pipeline_context.h"
#include "service/core/pipeline_file.h"
#include "service/core/staged_outputs.h"

class ClaimGroups;
class FailedFiles;

class PublishBatch {
 public:
  PublishBatch(PipelineContext& context, ClaimGroups& groups, FailedFiles& failures)
      : context_(context), groups_(groups), failures_(failures) {}
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // Success: gives the outputs the input's permission bits (an output is
  // never more readable than its input), remakes OperationText with the real
  // sizes, gives the outputs written under temporary names their settled
  // names (never replacing: a name taken meanwhile goes through the conflict
  // rules again, else the file fails with "Создание файла" of that name),
  // records it with code 0 and deletes the claimed file(s) unless
  // deleteClaimed is false. Each output is noted in the claim record(s)
  // before it is published, so that a kill before the deletion leaves a file
  // the next run finishes rather than does again. No name is given before
  // the outputs' data and those notes are on disk: the files completed are
  // gathered (up to FilePipeline::BatchSize() files, kPublishBytes bytes of outputs,
  // kPublishWait of the clock) and published together after one sync
  // (PublishCompleted), each recorded in its turn. A file with nothing left
  // to publish is recorded at once, after those before it. The deletion
  // waits for its own batch (DeletePendingInputs). Returns 0 or the fatal
  // journal result.
  DWORD CompleteFile(PipelineFile& file, bool deleteClaimed = true);
  // For a file whose outputs could not be put on disk before its input was
  // to be deleted (error: the sync's): the input stays claimed with its
  // record, this rule's next pipeline takes it back, and the failure is
  // recorded: message operationText (the file's), extra the writing step
  // and where the file stays. Returns 0 or the fatal journal result.
  DWORD RecordKeptUnsynced(DWORD error, const CString& operationText, const CString& source,
                           const std::vector<CString>& claimed);
  // Puts the outputs of the files completed so far and the notes that name
  // them on disk (one sync of each file system they lie on), then gives the
  // outputs their names and records each file, in the order they were
  // completed. A failed sync fails each of them (the outputs go, the input
  // to the error folder, the sync's error recorded). Every record of
  // another file calls it first, so the journals keep the files' order;
  // RunFileOperation calls it at its end and the pipeline's destructor for what is
  // left. Returns 0 or the fatal result. claimAhead: the batch is full and
  // the run goes on, so the records of the next group of claims may be put
  // on disk by the same sync.
  DWORD PublishCompleted(bool claimAhead = false);
  // PublishCompleted once the first file waiting has waited kPublishWait
  // (RunFileOperation asks before each name): an output never waits long
  // for its name behind a slow file.
  DWORD PublishCompletedWhenDue();
  // For an operation whose claimed input(s) go to the output themselves,
  // unchanged, by its own renames (moves: each claimed file and its settled
  // name, in the order they are to be moved), after the outputs written
  // beside them: the claim records name the moves and those outputs before
  // any of them, and the record of the file moved last says so
  // (ClaimRecord::NoteMovedLast), then the outputs are published with the
  // input's permission bits, as CompleteFile publishes them. A take-back
  // after a kill then finds nothing published, or only outputs, which it
  // withdraws before giving the input(s) back whole, or everything but the
  // last file, which it moves there. 0, else the failure filled as
  // CompleteFile fails the file (the outputs withdrawn).
  DWORD PublishBeforeMovingInputs(PipelineFile& file, const std::vector<PublishedFile>& moves, WorkFailure& failure);
  // After a failed move of an input to the output, before the inputs go to
  // the error folder from where they lie now: the records name nothing
  // published any more, so that a take-back after a kill gives the inputs
  // back and never takes a file someone else put under an output name for
  // one of ours. Whatever was published for the file must be withdrawn
  // before this, or a kill right after it would leave it beside an input
  // that is done again.
  static void ForgetPublishing(const PipelineFile& file);
  // Puts the outputs of the completed files waiting for the deletion of
  // their inputs on disk (their data and the folder entries that name
  // them), then deletes those inputs. CompleteFile calls it once a batch is
  // full, the pipeline's destructor for the rest.
  void DeletePendingInputs();

  // For a file handed on by its own name as well as its claimed one (EXEC's
  // program gets it under its own): once its record is written, the
  // claimed name goes at once, its record on disk first, so that the claim
  // ends with its work and the file keeps only the name the program left
  // it, whatever the program did with it.
  void LetClaimedNameGo(const PipelineFile& file);

  // Keeps the file's claims (and its records) until its outputs are on
  // disk with the batch; with deleteClaimed, its claimed input(s) are then
  // deleted. movedTo: where the inputs went (the error folder), when that is
  // not where the file's names say.
  void DeleteClaimedLater(const PipelineFile& file, bool deleteClaimed = true,
                          const std::vector<CString>& movedTo = {});
  // Within PublishCompleted: the records it writes do not call it again.
  bool Publishing() const { return publishing_; }
  // Files completed wait to be recorded before any other record.
  bool Waiting() const { return !publishing_ && !completed_.empty(); }

 private:
  // A completed file whose outputs wait for their names.
  struct Completion {
    PipelineFile file;
    bool deleteClaimed = true;
    CString failureText;         // the record's text should its publishing fail
    bool ownPublishing = false;  // its operation's publish ran
  };
  void PublishOne(Completion& completion);
  // Gives the file's outputs their names (its operation's publishing
  // first): true when they have them and the file waits for its record;
  // false when it failed, recorded.
  bool NameOutputs(Completion& completion);
  // The success record, once the names are on disk; its input then waits
  // for the record to be on disk before it goes.
  // journalEnd: where the operations journal ended before the records of
  // the files named with this one.
  void RecordNamed(Completion& completion, const JournalPoint& journalEnd);
  // A file published whose success record can no longer be written (the
  // journal failed before it): its claim records stay, noting that record,
  // so that the next start's take-back writes it, once.
  void KeepUnrecorded(Completion& completion, const JournalPoint& journalEnd);
  // Names the batch's outputs, puts the names on disk by one sync of each
  // file system they lie on, then records each file. A failed sync makes
  // every output it covered untrusted (WithdrawUnsynced).
  void NameAndRecord(std::vector<Completion>& batch);
  static void AddNamedFolders(const Completion& completion, WrittenToDisk& written);
  // A file whose names could not be put on disk: its outputs are withdrawn
  // and its notes forgotten, its input stays claimed for the take-back to
  // give back, and the failure is recorded (no success record).
  void WithdrawUnsynced(Completion& completion, DWORD error);
  DWORD FailPublishing(PipelineFile& file, const CString& failureText, DWORD code, const CString& taken);
  static constexpr ULONGLONG kPublishBytes = 8ull << 20;
  static constexpr ULONGLONG kPublishWait = 1000;  // milliseconds
  void LimitOutputPermissions(const PipelineFile& file);

  // Completed files whose inputs wait to be deleted, with their claims.
  struct PendingDeletion {
    CString source;         // the listed input, for the record of a failure
    CString operationText;  // the file's record's message
    std::vector<CString> claimed;
    std::vector<HeldClaim> claims;
    // Where an input that was moved rather than deleted went, and the
    // folders of its claimed names and output.
    std::vector<CString> outputFolders;
    StagedOutputs staged;  // its outputs: the folders of those published
    CString inputFolder;   // the folder its input left, or was deleted from
  };
  // Deletes the claimed inputs of files whose outputs are on disk; their
  // claims and records go with them.
  void DeleteInputsOf(std::vector<PendingDeletion>& done);
  // The records that must say their claimed file goes before it does have
  // said so, on disk: false with the last error set when not.
  bool DeletionsNoted(const std::vector<PendingDeletion>& done);

  PipelineContext& context_;
  ClaimGroups& groups_;
  FailedFiles& failures_;
  std::vector<PendingDeletion> pending_;
  std::vector<Completion> completed_;  // waiting for PublishCompleted, in order
  ULONGLONG completedBytes_ = 0;
  ULONGLONG completedSince_ = 0;  // GetTickCount64 when the first of them came
  bool publishing_ = false;       // within PublishCompleted
};
