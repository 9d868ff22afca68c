#include "service/core/publish_batch.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "platform/sync.h"
#include "service/core/claim_groups.h"
#include "service/core/deletion_notes.h"
#include "service/core/failed_files.h"
#include "service/core/journal.h"
#include "service/core/lasting_conditions.h"
#include "service/core/output_permissions.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"

namespace {

// The step of a result that could not be put on disk.
constexpr const wchar_t* kWritingResultText = L"Запись на диск результата обработки файла '%s'";

}  // namespace

void PublishBatch::LimitOutputPermissions(const PipelineFile& file) {
  DWORD input = platform::GetFilePermissions(file.claimed);
  // The input itself went to the output (CHCK, DCHK, HASH): what is
  // published beside it, a report, gets the bits the input had when it was
  // claimed, less what no output has.
  const bool inputMoved = input == 0xFFFFFFFF;
  if (inputMoved) input = file.inputPermissions;
  if (input == 0xFFFFFFFF) return;
  file.staged.LimitPermissions(input);
  if (inputMoved || file.output.IsEmpty()) return;
  const DWORD output = platform::GetFilePermissions(file.output);
  const DWORD wanted = OutputPermissions(input);
  if (output != 0xFFFFFFFF && output != wanted) platform::SetFilePermissions(file.output, wanted);
}

DWORD PublishBatch::CompleteFile(PipelineFile& file, bool deleteClaimed) {
  // An operation's own publishing names its output later: what lies under
  // that name now is not ours to change.
  if (!file.publish) LimitOutputPermissions(file);
  // A file that fails at publishing is recorded as any failed file is: with
  // its text as it stood before the success's.
  const CString failureText = file.operationText;
  context_.Describe(file, true);  // the sizes of the outputs while they are staged
  // The claim records say what is published before it is: a kill between
  // the publishing and the deletion of the inputs then leaves a file that
  // the take-back finishes, never one done twice.
  bool begun = false;
  const PublishingNote note = [&](const std::vector<PublishedFile>& files) {
    // Everything published already (an operation that published before
    // moving its inputs): the set noted then stays the record's.
    if (files.empty() && !begun) return true;
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
      if (!begun) claim->BeginPublishing();
      if (!claim->NotePublishing(files)) return false;
    }
    begun = true;
    return true;
  };
  CString taken;
  if (DWORD code = file.staged.Announce(note, taken)) return FailPublishing(file, failureText, code, taken);
  Completion completion{file, deleteClaimed, failureText};
  if (file.staged.Unpublished() || file.publish) {
    // Named with the others once their data and notes are on disk.
    if (completed_.empty()) completedSince_ = GetTickCount64();
    completedBytes_ += file.staged.WrittenBytes();
    completed_.push_back(std::move(completion));
    if (completed_.size() >= context_.batchSize || completedBytes_ >= kPublishBytes) return PublishCompleted(true);
    return context_.result;
  }
  // Nothing to name: recorded now, after the files completed before it.
  if (DWORD fatal = PublishCompleted()) return fatal;
  PublishOne(completion);
  file = completion.file;
  return context_.result;
}

DWORD PublishBatch::FailPublishing(PipelineFile& file, const CString& failureText, DWORD code, const CString& taken) {
  file.operationText = failureText;
  WorkFailure failure;
  failure.code = code;
  failure.stageText = PublishingFailureText(code, taken, context_.renameConflicts);
  return failures_.FailFile(file, failure);
}

namespace {

// An output noted again as its final name holds it (sshfs numbers that name
// anew): written now, on disk with the batch's next sync of the records.
PublishingNote NotedAsNamed(const PipelineFile& file) {
  return [&file](const std::vector<PublishedFile>& files) {
    return file.claim.NotePublishing(files) && file.partnerClaim.NotePublishing(files);
  };
}

}  // namespace

bool PublishBatch::NameOutputs(Completion& completion) {
  PipelineFile& file = completion.file;
  if (file.publish) {
    const auto publish = std::move(file.publish);
    file.publish = nullptr;
    completion.ownPublishing = true;
    WorkFailure failure;
    if (DWORD code = publish(file, failure)) {
      if (failure.code == 0) failure.code = code;
      file.operationText = completion.failureText;
      if (failure.outcomeUnknown) {
        // Neither failed nor moved anywhere: the claim record says what
        // was about to be done, and the take-back records what it finds.
        for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) claim->KeepRecord();
        RecordKeptUnsynced(failure.code, file.operationText, file.source, {});
        return false;
      }
      failures_.FailFile(file, failure);
      return false;
    }
    LimitOutputPermissions(file);
    context_.Describe(file, true);
  }
  // Every output's note is on disk already; a conflict name's is put there
  // before the output is given that name.
  const PublishingNote note = [&file](const std::vector<PublishedFile>& files) {
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
      if (!claim->NotePublishing(files)) return false;
    }
    return ClaimRecordsOnDisk();
  };
  CString taken;
  if (DWORD code = file.staged.Publish(context_.renameConflicts, taken, note, NotedAsNamed(file))) {
    FailPublishing(file, completion.failureText, code, taken);
    return false;
  }
  return true;
}

void PublishBatch::RecordNamed(Completion& completion, const JournalPoint& journalEnd) {
  PipelineFile& file = completion.file;
  file.operationText = file.staged.Shown(file.operationText);
  // Done only once the names are on disk: until then a failed sync may
  // still withdraw them. The record about to be written is noted too, so
  // that a take-back that finishes the file writes that very record, and
  // only when it did not reach the journal.
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim})
    claim->NoteJournalRecord(journalEnd, file.operationText, completion.deleteClaimed);
  platform::KillPoint("outputs-published");
  if (!context_.Record(0, file.operationText, CString(), CString())) {
    // Published, and its record not in the journal (a full disk): the
    // claim record keeps what the take-back needs to write it.
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) claim->KeepRecord();
    context_.writtenOnce.erase(context_.TakeBackKey());
    return;
  }
  DeleteClaimedLater(file, completion.deleteClaimed);
}

void PublishBatch::KeepUnrecorded(Completion& completion, const JournalPoint& journalEnd) {
  PipelineFile& file = completion.file;
  file.operationText = file.staged.Shown(file.operationText);
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
    claim->NoteJournalRecord(journalEnd, file.operationText, completion.deleteClaimed);
    claim->KeepRecord();
  }
  context_.writtenOnce.erase(context_.TakeBackKey());
}

void PublishBatch::PublishOne(Completion& completion) {
  if (!NameOutputs(completion)) return;
  // Where the journal ends matters only to a claim record's note.
  const PipelineFile& file = completion.file;
  RecordNamed(completion, file.claim || file.partnerClaim
                              ? OperationsJournalEnd(context_.journalFolder, context_.journalFiles)
                              : JournalPoint());
}

void PublishBatch::AddNamedFolders(const Completion& completion, WrittenToDisk& written) {
  const PipelineFile& file = completion.file;
  written.publishedFolders.push_back(file.staged);
  // An operation's own publishing may have moved its input beside its
  // outputs.
  if (completion.ownPublishing) {
    for (const CString* path : {&file.claimed, &file.output}) {
      if (!path->IsEmpty()) written.folders.push_back(FolderOf(*path));
    }
    if (!file.source.IsEmpty()) written.leftFolders.push_back(FolderOf(file.source));
  }
}

void PublishBatch::WithdrawUnsynced(Completion& completion, DWORD error) {
  PipelineFile& file = completion.file;
  file.operationText = file.staged.Shown(completion.failureText);
  if (completion.ownPublishing || !completion.deleteClaimed) {
    // The input itself went where its outputs are: it cannot be given
    // back. The take-back finds the set and finishes it.
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) claim->KeepRecord();
  } else {
    // After a failed sync nothing tells which of these writes the disk
    // kept: the outputs go, the notes no longer name them, and the input,
    // still claimed, is taken back and done again. An output whose name
    // cannot be taken back (its folder out of reach: a share lost) stays
    // noted, so that the take-back knows it for ours: it finishes the file
    // when the output is whole, else withdraws it, and never does the file
    // again beside an output of its first try.
    if (file.staged.Withdraw()) ForgetPublishing(file);
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) claim->KeepRecord();
  }
  // An input that went where its outputs are no longer stays in the input
  // folder, whatever a later take-back makes of it.
  std::vector<CString> claimed;
  if (!completion.ownPublishing) claimed.push_back(file.claimed);
  if (file.pair && !completion.ownPublishing) claimed.push_back(file.partnerClaimed);
  RecordKeptUnsynced(error, file.operationText, file.source, claimed);
}

DWORD PublishBatch::PublishCompleted(bool claimAhead) {
  if (completed_.empty() || publishing_ || context_.Fatal()) return context_.result;
  publishing_ = true;
  // When the claims recorded so far are all taken and more names follow,
  // the records of the next group ride on this sync instead of one of their
  // own: half the syncs for a folder of small files.
  ClaimGroup nextClaims;
  if (claimAhead) nextClaims = groups_.RecordAhead();
  std::vector<Completion> batch;
  batch.swap(completed_);
  completedBytes_ = 0;
  // The outputs' data and the notes that say they are ours on disk before
  // any of them has a name: a power loss that keeps a name but not the data
  // written before it then leaves an output the take-back knows for ours.
  // One sync serves the files published before too: their outputs' names
  // go to disk with it, and their inputs then go without a sync of their
  // own.
  std::vector<PendingDeletion> earlier;
  earlier.swap(pending_);
  WrittenToDisk written{.journals = &context_.journalFiles};
  std::vector<CString>& folders = written.folders;
  for (const PendingDeletion& pending : earlier) {
    folders.insert(folders.end(), pending.outputFolders.begin(), pending.outputFolders.end());
    written.publishedFolders.push_back(pending.staged);
    written.leftFolders.push_back(pending.inputFolder);
  }
  for (const Completion& completion : batch) {
    written.stagedFolders.push_back(completion.file.staged);
    // Walked in pieces by the sync: an archive's entries are thousands of
    // paths.
    written.staged.push_back(completion.file.staged);
    written.files.insert(written.files.end(), completion.file.ownOutputs.begin(), completion.file.ownOutputs.end());
    if (completion.file.publish) folders.push_back(FolderOf(completion.file.output));
    // The claims' renames too, where the inputs lie on a file system of
    // their own: an output named beside an input whose claim the disk lost
    // would be taken for a stranger's, and the input done again.
    for (const CString* claimed : {&completion.file.claimed, &completion.file.partnerClaimed}) {
      if (!claimed->IsEmpty()) folders.push_back(FolderOf(*claimed));
    }
  }
  // The records of the files published before are in the journals: on
  // disk with this sync before their inputs go.
  if (OutputsOnDisk(written)) {
    const bool claimsFolderFree = !nextClaims.empty() && context_.lasting.ClaimRecordsWentToDisk();
    groups_.Keep(nextClaims);
    DeleteInputsOf(earlier);
    NameAndRecord(batch);
    if (claimsFolderFree) groups_.RecordClaimsFolderFree();
  } else {
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    pending_.swap(earlier);  // they wait for a sync of their own
    for (Completion& completion : batch) {
      if (context_.Fatal()) break;
      completion.file.operationText = completion.failureText;
      WorkFailure failure;
      failure.code = error;
      failure.stageText = FormatText(kWritingResultText, completion.file.source);
      failures_.FailFile(completion.file, failure);
    }
    if (!nextClaims.empty()) {
      SetLastError(error);
      groups_.RefuseUnsyncedClaims(nextClaims);
    }
  }
  // After a journal failure the files not yet recorded get their names
  // back, unpublished, for the next start to take as they were.
  for (Completion& completion : batch) {
    if (!context_.Fatal() || !(completion.file.staged.Unpublished() || completion.file.publish)) continue;
    completion.file.publish = nullptr;
    completion.file.staged.Discard();
    ForgetPublishing(completion.file);
    GiveClaimBack(completion.file);
  }
  publishing_ = false;
  return context_.result;
}

void PublishBatch::NameAndRecord(std::vector<Completion>& batch) {
  std::vector<Completion*> named;
  WrittenToDisk written;
  for (Completion& completion : batch) {
    if (context_.Fatal()) return;
    if (!NameOutputs(completion)) continue;
    named.push_back(&completion);
    AddNamedFolders(completion, written);
  }
  if (named.empty()) return;
  // No file is recorded done before the names of its outputs are on disk:
  // a power loss after a success record must find the outputs it names.
  if (OutputsOnDisk(written)) {
    const JournalPoint journalEnd = OperationsJournalEnd(context_.journalFolder, context_.journalFiles);
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (context_.Fatal()) {
        // The files not yet recorded get their names back, their outputs
        // withdrawn, for the next start to take as they were. One whose
        // input went beside its outputs cannot be taken back so: its claim
        // record stays, with the record it is owed, and the next start's
        // take-back writes that record once.
        for (std::size_t j = i; j < named.size(); ++j) {
          PipelineFile& file = named[j]->file;
          if (named[j]->ownPublishing || !named[j]->deleteClaimed) {
            KeepUnrecorded(*named[j], journalEnd);
            continue;
          }
          file.staged.Withdraw();
          ForgetPublishing(file);
          GiveClaimBack(file);
        }
        return;
      }
      RecordNamed(*named[i], journalEnd);
    }
    return;
  }
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  for (Completion* completion : named) {
    if (context_.Fatal()) return;
    WithdrawUnsynced(*completion, error);
  }
}

DWORD PublishBatch::PublishCompletedWhenDue() {
  if (completed_.empty() || GetTickCount64() - completedSince_ < kPublishWait) return context_.result;
  return PublishCompleted();
}

namespace {

// The failure of moves that their claim records could not announce: none of
// them is made.
DWORD FailMovesUnnoted(const std::vector<PublishedFile>& moves, WorkFailure& failure) {
  const DWORD error = GetLastError();
  failure.code = error != 0 ? error : ERROR_WRITE_FAULT;
  if (moves.empty()) return failure.code;
  failure.stageText.Format(L"Перемещение файла '%s' (размер: %s) в '%s' (размер: %s)", moves.front().file.GetString(),
                           FileSizeText(moves.front().file).GetString(), moves.front().final.GetString(),
                           FileSizeText(moves.front().final).GetString());
  return failure.code;
}

}  // namespace

DWORD PublishBatch::PublishBeforeMovingInputs(PipelineFile& file, const std::vector<PublishedFile>& moves,
                                              WorkFailure& failure) {
  // Called once the operation has written its outputs: one removed from
  // now on, before its set is announced too, fails the file.
  file.staged.MarkWritten();
  platform::PausePoint("outputs-written");
  // The moved files are the user's own: noted as inputs, which a take-back
  // never withdraws.
  std::vector<PublishedFile> inputs = moves;
  for (PublishedFile& input : inputs) input.input = true;
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
    claim->BeginPublishing();
    if (!claim->NotePublishing(inputs)) return FailMovesUnnoted(moves, failure);
  }
  // Without the note that the last file follows the others, a take-back
  // after a kill between the moves would give that file back alone: no move
  // begins. It is written once the outputs beside the moves are noted too
  // (before the first of them is published): written before, a kill in
  // between would leave a record whose set is the moved file alone, and the
  // take-back would move it to the output without its report.
  platform::KillPoint("moves-noted");
  const HeldClaim* last =
      moves.empty() ? nullptr : &(moves.back().file == file.claimed ? file.claim : file.partnerClaim);
  bool lastNoted = last == nullptr;
  DWORD movedLastError = 0;
  if (file.inputPermissions != 0xFFFFFFFF) file.staged.LimitPermissions(file.inputPermissions);
  const PublishingNote note = [&](const std::vector<PublishedFile>& files) {
    if (!file.claim.NotePublishing(files) || !file.partnerClaim.NotePublishing(files)) return false;
    if (lastNoted) return true;
    lastNoted = last->NoteMovedLast();
    if (!lastNoted) movedLastError = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    return lastNoted;
  };
  CString taken;
  DWORD code = file.staged.Announce(note, taken);
  if (code == 0 && !lastNoted && !last->NoteMovedLast())
    movedLastError = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  if (movedLastError != 0) {
    // Recorded as the moves' failure, which it is: none of them began.
    SetLastError(movedLastError);
    return FailMovesUnnoted(moves, failure);
  }
  if (code == 0) {
    // The outputs' data and every note on disk before the first name
    // changes: a power loss that keeps the names but not the data written
    // before them then leaves a set the take-back knows for ours.
    std::vector<CString> folders;
    for (const PublishedFile& move : moves) folders.push_back(FolderOf(move.final));
    // The claims' renames too: the take-back knows the inputs by them.
    for (const CString* claimed : {&file.claimed, &file.partnerClaimed}) {
      if (!claimed->IsEmpty()) folders.push_back(FolderOf(*claimed));
    }
    if (!OutputsOnDisk({.staged = {file.staged}, .folders = folders, .stagedFolders = {file.staged}})) {
      failure.code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      failure.stageText = FormatText(kWritingResultText, file.source);
      file.staged.Discard();
      return failure.code;
    }
    // A conflict name's note goes on disk before the output takes it.
    const PublishingNote conflictNote = [&file](const std::vector<PublishedFile>& files) {
      return file.claim.NotePublishing(files) && file.partnerClaim.NotePublishing(files) && ClaimRecordsOnDisk();
    };
    code = file.staged.Publish(context_.renameConflicts, taken, conflictNote, NotedAsNamed(file));
    // The outputs' names on disk before any input moves: a file system
    // need not keep one folder's name changes in their order, and a power
    // loss must not keep an input's move without the report beside it.
    if (code == 0 && !OutputsOnDisk({.publishedFolders = {file.staged}})) {
      failure.code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      failure.stageText = FormatText(kWritingResultText, file.source);
      file.staged.Withdraw();
      return failure.code;
    }
  }
  if (code == 0) return 0;
  failure.code = code;
  failure.stageText = PublishingFailureText(code, taken, context_.renameConflicts);
  return code;
}

void PublishBatch::ForgetPublishing(const PipelineFile& file) {
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
    claim->BeginPublishing();
    claim->NotePublishing({});
  }
}

void PublishBatch::LetClaimedNameGo(const PipelineFile& file) {
  DeleteClaimedLater(file);
  DeletePendingInputs();
}

void PublishBatch::DeleteClaimedLater(const PipelineFile& file, bool deleteClaimed,
                                      const std::vector<CString>& movedTo) {
  if (!file.claim && !file.partnerClaim) return;  // worked on unclaimed: no record waits
  PendingDeletion pending;
  pending.source = file.source;
  pending.operationText = file.operationText;
  if (deleteClaimed) {
    pending.claimed.push_back(file.claimed);
    if (file.pair) pending.claimed.push_back(file.partnerClaimed);
  }
  pending.claims.push_back(file.claim);
  if (file.pair) pending.claims.push_back(file.partnerClaim);
  pending.staged = file.staged;
  // An input that went to the output itself (HASH, CHCK, DCHK, MOVE) or to
  // the error folder: its new name, and its old folder's entry, are on disk
  // before the record that could take it back goes.
  if (!deleteClaimed) {
    for (const CString* path : {&file.claimed, &file.partnerClaimed, &file.output}) {
      if (!path->IsEmpty()) pending.outputFolders.push_back(FolderOf(*path));
    }
    if (!file.source.IsEmpty()) pending.inputFolder = FolderOf(file.source);
    for (const CString& path : movedTo) {
      if (!path.IsEmpty()) pending.outputFolders.push_back(FolderOf(path));
    }
  }
  pending_.push_back(std::move(pending));
  // While a batch is published, the next batch's sync serves its inputs.
  if (pending_.size() >= context_.batchSize && !publishing_) DeletePendingInputs();
}

void PublishBatch::DeletePendingInputs() {
  PublishCompleted();  // the files completed wait for their names first
  if (pending_.empty()) return;
  // The outputs' data and the entries that name them on disk before their
  // inputs go, a power loss included.
  // Their records too: an input never goes before the record that says
  // what became of it is on disk.
  WrittenToDisk written{.journals = &context_.journalFiles};
  for (const PendingDeletion& pending : pending_) {
    written.folders.insert(written.folders.end(), pending.outputFolders.begin(), pending.outputFolders.end());
    written.publishedFolders.push_back(pending.staged);
    written.leftFolders.push_back(pending.inputFolder);
  }
  const DWORD refused = platform::FailPoint("inputs-deletion-sync");
  if (refused != 0) SetLastError(refused);
  if (refused != 0 || !OutputsOnDisk(written)) {
    // Not known to be on disk: the inputs and their records stay, and the
    // take-back finishes the files once it can put them on disk: the next
    // pipeline of this rule takes them back (a claim that ends here is a
    // claim of a process gone as far as its record is concerned), not only
    // the next start. Each of these files is done and recorded so: the
    // failure is recorded once for each input folder, never as a second
    // outcome of a file.
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    std::vector<PendingDeletion> kept;
    kept.swap(pending_);
    std::set<std::wstring> folders;
    for (const PendingDeletion& pending : kept) {
      for (const HeldClaim& claim : pending.claims) claim.KeepRecord();
      if (!pending.source.IsEmpty()) folders.insert(std::wstring(FolderOf(pending.source).GetString()));
    }
    context_.writtenOnce.erase(context_.TakeBackKey());
    for (const std::wstring& folder : folders) {
      const CString step = context_.rulePrefix + FormatText(kDeletionsOnDiskText, folder.c_str());
      if (!context_.Record(error, step, CString(), step)) return;
    }
    return;
  }
  DeleteInputsOf(pending_);
}

void PublishBatch::DeleteInputsOf(std::vector<PendingDeletion>& done) {
  std::set<std::wstring> folders;
  for (const PendingDeletion& pending : done) {
    for (const CString& claimed : pending.claimed) folders.insert(std::wstring(FolderOf(claimed).GetString()));
  }
  // The files are done; only their claimed names may come back after a
  // power loss, and their records then finish them. Where a deletion or
  // what it needs is not known to be on disk, the records stay for the
  // take-back.
  const auto keepRecords = [this, &done](const std::wstring& folder) {
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    for (const PendingDeletion& pending : done)
      for (const HeldClaim& claim : pending.claims) claim.KeepRecord();
    done.clear();
    const CString step = FormatText(kDeletionsOnDiskText, folder.c_str());
    context_.Record(error, context_.rulePrefix + step, CString(), context_.rulePrefix + step);
  };
  if (!folders.empty() && !DeletionsNoted(done)) return keepRecords(*folders.begin());
  for (const PendingDeletion& pending : done) {
    // A leftover claimed file keeps its record, and the next run's
    // take-back finishes it: never lost, never done twice.
    for (const CString& claimed : pending.claimed) DeleteFileW(claimed);
  }
  if (!folders.empty()) platform::KillPoint("inputs-deleted");
  // The deletions on disk before the records that stand for them go: the
  // records may lie on another file system, and a power loss that kept a
  // record's deletion but not its input's would leave a claimed file nobody
  // knows for ours.
  for (const std::wstring& folder : folders) {
    if (!platform::FlushFolder(folder.c_str())) return keepRecords(folder);
  }
  done.clear();  // the claims and their records go
}

bool PublishBatch::DeletionsNoted(const std::vector<PendingDeletion>& done) {
  // A record that knows its claimed file by name, size and time alone (a
  // share that numbers its files anew at every mount) says that the file
  // goes, on disk before it does: once it is gone, its name may hold the
  // next claimant's file of that name, size and time, which the take-back
  // must never finish or give back as ours.
  bool noted = false, written = true;
  for (const PendingDeletion& pending : done) {
    if (pending.claimed.empty()) continue;
    for (const HeldClaim& claim : pending.claims) {
      bool one = false;
      written = claim.NoteLeaving(one) && written;
      noted = noted || one;
    }
  }
  return !noted || (written && ClaimRecordsOnDisk());
}

DWORD PublishBatch::RecordKeptUnsynced(DWORD error, const CString& operationText, const CString& source,
                                       const std::vector<CString>& claimed) {
  // The rule's next pipeline takes the file back, not only the next start.
  context_.writtenOnce.erase(context_.TakeBackKey());
  CString where;
  for (const CString& name : claimed) where += FormatText(kStaysClaimedText, name);
  context_.Record(error, operationText, CString(),
                  context_.rulePrefix + FormatText(kWritingResultText, source) + where);
  return context_.result;
}
