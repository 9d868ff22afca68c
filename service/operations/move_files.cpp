// MOVE: every listed file is moved to "Path Out" (in dated subfolders when
// "Folders" asks for them), with its extension changed by "DelExt" and
// "AddExt", and optionally copied first to "Path Out 2" (in "Copyfolders").
// The file is held under its own name (never renamed) and not probed; the
// move and its copy meet their conflicts together, under one name.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "service/core/conflict_names.h"
#include "service/core/file_pipeline.h"
#include "service/core/journal.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/staged_outputs.h"
#include "service/operations/crypto_operation_support.h"
#include "service/operations/name_templates.h"
#include "service/operations/operations.h"

namespace {

const wchar_t* const kMoveText = L"Перемещение файла '%s' (размер: %s) в '%s' (размер: %s)";
const wchar_t* const kMoveAndCopyText =
    L"Перемещение файла '%s' (размер: %s) в '%s' (размер: %s) и копирование в '%s' (размер: %s)";

// The names of one file on its way.
struct MoveTargets {
  CString sizeText;    // the source's size, taken once
  CString folder;      // "Path Out" and its subfolders
  CString copyFolder;  // "Path Out 2" and its subfolders; empty: no copy
  CString target;
  CString copyTarget;
  bool moved = false;  // the success record shows the real sizes
};

CString OutputName(const CString& name, const RuleRecord& rule) {
  CString out = name;
  if (!rule.delExt.IsEmpty() && HasLastExtension(out, rule.delExt)) out = WithoutLastExtension(out);
  if (!rule.addExt.IsEmpty()) out += L"." + rule.addExt;
  return out;
}

// Creates base and the subfolders of the template under it; folder receives
// the path. A folder (or file) already there is no failure.
DWORD MakeSubfolders(const CString& base, const CString& folderTemplate, CString& folder, WorkFailure& failure) {
  folder = base;
  if (folderTemplate.IsEmpty()) return 0;
  CStringArray components;
  ExpandDateTemplates(folderTemplate, components);
  for (const CString& component : components) folder = JoinPath(folder, component);
  platform::PausePoint("move-folders");
  // One name at a time, from the deepest held folder, never through a link
  // that a user could have made (SHCreateDirectoryExW of the layer).
  const int rc = SHCreateDirectoryExW(nullptr, folder, nullptr);
  if (rc == ERROR_SUCCESS || rc == static_cast<int>(ERROR_FILE_EXISTS) ||
      rc == static_cast<int>(ERROR_ALREADY_EXISTS)) {
    return 0;
  }
  return OwnFailure(failure, static_cast<DWORD>(rc), FormatText(L"Создание каталога '%s'", folder));
}

// The output folders, held for the rest of the call once they exist: those
// that were missing at the worker's folder check (MOVE makes them) are held
// from here on as the check holds those that exist, so that no move goes
// through a link put in their place. A folder reached through a link that
// another user could have made fails the file; one still missing fails it
// with the move's own error, and is held once a later file made it.
struct HeldOutputs {
  platform::HeldFolders folders;
  bool out = false;
  bool copy = false;
};
DWORD HoldOutputFolders(const RuleRecord& rule, HeldOutputs& held, WorkFailure& failure) {
  for (const CString* folder : {&rule.pathOut, &rule.pathOut2}) {
    bool& done = folder == &rule.pathOut ? held.out : held.copy;
    if (done || folder->IsEmpty()) continue;
    const DWORD code = held.folders.Hold(*folder);
    done = code == 0;
    if (code != ERROR_CANT_RESOLVE_FILENAME) continue;
    const wchar_t* step =
        folder == &rule.pathOut ? L"Проверка выходного каталога '%s'" : L"Проверка доп. выходного каталога '%s'";
    return OwnFailure(failure, code, FormatText(step, *folder));
  }
  return 0;
}

bool Taken(const MoveTargets& targets) {
  return PathFileExistsW(targets.target) || (!targets.copyFolder.IsEmpty() && PathFileExistsW(targets.copyTarget));
}

void NameTargets(MoveTargets& targets, const CString& outputName) {
  targets.target = JoinPath(targets.folder, outputName);
  if (!targets.copyFolder.IsEmpty()) targets.copyTarget = JoinPath(targets.copyFolder, outputName);
}

// A failure of the file system itself, not of the step: a network share
// whose connection is gone answers every call so.
bool ShareFailed(DWORD code) {
  return code == ERROR_GEN_FAILURE || code == ERROR_IO_DEVICE || code == ERROR_TIMEOUT;
}

// The file's own name gone from its folder, which is still seen: a share
// lost at this very moment (its names then lead nowhere, or to the empty
// folder it was mounted on) tells nothing of who moved the file.
bool SourceGone(const PipelineFile& file) {
  return PathFileExistsW(FolderOf(file.source)) && FileIntake::GoneAfresh(file.source);
}

// Moved by another instance since this one took hold of the file (a hold
// is seen by this machine alone): the target holds the very file held, or
// both names show one file (on a FUSE file system that numbers names rather
// than files, and whose caches may still show the source the other instance
// removed), or the file's own name is gone while the target is taken. The
// source is looked for last: the other's move is a link and then the
// source's removal, which may come between two of these looks, and a source
// still there at an earlier look but gone when the names are compared
// would leave none of them true. Passed over then, as the other instance
// records it.
bool MovedByAnotherInstance(const PipelineFile& file, const MoveTargets& targets, WorkFailure& failure) {
  // A share lost at this very moment tells nothing: what still answers for
  // it (its caches, the claim's own names) may show this instance's own
  // move, cut off half-way, as another's.
  if (!PathFileExistsW(targets.target) || !PathFileExistsW(FolderOf(file.source))) return false;
  platform::FileIdentity held, there;
  const bool sameNumber = platform::GetClaimedFileIdentity(file.claim.Handle(), &held) &&
                          platform::GetFileIdentityAt(targets.target, &there) && there.SameFile(held);
  // (A test stands here to make the other's removal of the source.)
  platform::PausePoint("move-names-compared");
  failure.takenByAnother =
      sameNumber || platform::NamesHoldOneFile(file.source, targets.target) || SourceGone(file);
  return failure.takenByAnother;
}

// Whether a move that failed with code may have landed all the same: a
// share lost in the middle of it (its connection cut between the rename or
// the link and the call's answer, or between the link and the removal of
// the file's own name) leaves the file under its target name, or under
// both. Known not to have landed only while the file's own name is seen
// holding it and the target seen free; a name taken at the target was
// met before the move. Such a move is settled by the claim record's
// take-back, which finds where the file is.
bool MayHaveLanded(DWORD code, const PipelineFile& file, const MoveTargets& targets) {
  if (code == 0 || IsNameTakenError(code)) return false;
  platform::FileIdentity held, there;
  const bool ownNameHoldsIt = platform::GetClaimedFileIdentity(file.claim.Handle(), &held) &&
                              platform::GetFileIdentityAt(file.source, &there) && there.SameFile(held);
  return !ownNameHoldsIt || !FileIntake::GoneAfresh(targets.target);
}

// Settles one name under which neither the target nor the copy target exists.
DWORD ResolveConflicts(const PipelineFile& file, bool renameConflicts, MoveTargets& targets, WorkFailure& failure) {
  if (!Taken(targets)) return 0;
  auto failed = [&](const wchar_t* tail) {
    CString step = FormatText(kMoveText, file.source, targets.sizeText, targets.target, FileSizeText(targets.target));
    return OwnFailure(failure, ERROR_FILE_EXISTS, step + tail);
  };
  if (!renameConflicts) return failed(L"");
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    NameTargets(targets, MakeConflictName(file.outputStem));
    if (!Taken(targets)) return 0;
  }
  return failed(kConflictCounterText);
}

DWORD CopyFailed(const PipelineFile& file, const MoveTargets& targets, DWORD error, WorkFailure& failure) {
  return OwnFailure(failure, error,
                    FormatText(L"Копирование файла '%s' (размер: %s) в '%s' (размер: %s)", file.source,
                               targets.sizeText, targets.copyTarget, FileSizeText(targets.copyTarget)));
}

// True when target's folder lies on another file system than source (as
// far as both can be looked at: else the move is taken for a rename).
bool AcrossFileSystems(const CString& source, const CString& target) {
  platform::FileIdentity from, to;
  return platform::GetFileIdentityAt(source, &from) && platform::GetFileIdentityAt(FolderOf(target), &to) &&
         from.device != to.device;
}

// The size text of the moved file under its target name: taken from the
// file's hold, which still has it open, when the name leads to that file
// (no open of it again for a record), else as every record sizes a file.
CString MovedSizeText(const PipelineFile& file, const CString& target) {
  platform::FileIdentity held, there;
  if (file.claim && platform::GetClaimedFileIdentity(file.claim.Handle(), &held) &&
      platform::GetFileIdentityAt(target, &there) && there.SameFile(held))
    return FormatText(L"%lld", static_cast<long long>(held.size));
  return FileSizeText(target);
}

// One file's move from its work step to its publishing with the batch: its
// names, and the copy to "Path Out 2" written under a temporary name.
struct PendingMove {
  MoveTargets targets;
  std::unique_ptr<StagedFile> copy;
};

// The copy is written under a temporary name and published, never
// replacing, before the move; a move across file systems is written the
// same way. Neither leaves a partial file under its name. The copy and the
// move are one set in the claim record, on disk before either is named: a
// power loss may keep a rename and lose what was written after it, and the
// take-back then withdraws a copy without its moved original (the file is
// moved again as a whole, never copied twice) or journals a move whose own
// record was lost. Here the copy is written and the set noted; with
// noteOnDisk the note is put on disk at once, else the batch's sync puts
// the notes of all its files there before the first of them is named.
DWORD StageCopyAndMove(const PipelineFile& file, const RuleRecord& rule, PendingMove& move, bool noteOnDisk,
                       WorkFailure& failure) {
  const MoveTargets& targets = move.targets;
  const bool copies = !targets.copyFolder.IsEmpty();
  std::vector<PublishedFile> set;
  move.copy.reset();
  if (copies) {
    move.copy = std::make_unique<StagedFile>();
    move.copy->Stage(targets.copyTarget, rule.pathOut2);
    DWORD error = CopyFileW(file.source, move.copy->Path(), TRUE) ? 0 : GetLastError();
    if (error == 0) error = CopyOnDisk(move.copy->Path());
    if (error != 0) return CopyFailed(file, targets, error, failure);
    set.emplace_back(move.copy->Path(), targets.copyTarget);
  }
  PublishedFile moved(file.source, targets.target);
  moved.input = true;  // the user's own file: a take-back never withdraws it
  // Where the file system numbers its files anew at every mount and keeps
  // no tag or birth time (sshfs), the note carries the file's modification
  // time, which its move keeps: after a remount the file moved is known
  // under its target name by its size and that time, not its name alone.
  platform::FileIdentity held;
  if (platform::ClaimedFileNumbersNames(file.claim.Handle()) &&
      platform::GetClaimedFileIdentity(file.claim.Handle(), &held) && held.tag == 0 && held.birth == 0)
    moved.modified = held.modified;
  set.push_back(moved);
  file.claim.BeginPublishing();
  if (!file.claim.NotePublishing(set))
    return OwnFailure(failure, GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT, CString());
  // A record made for this file alone (not with its group) is not named on
  // disk yet: it goes there now, with its note, whatever the batch syncs.
  if (!noteOnDisk && file.claim.RecordNamedOnDisk()) return 0;
  // A move to another file system puts its own note (of the copy that
  // becomes the file) on disk before naming it: one sync less per file
  // when there is no copy before it.
  if ((copies || !AcrossFileSystems(file.source, targets.target)) && !file.claim.NotesOnDisk())
    return OwnFailure(failure, GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT, CString());
  return 0;
}

// Names the copy, puts its name on disk, and moves the file, once their set
// is noted on disk.
DWORD PlaceCopyAndMove(const PipelineFile& file, const RuleRecord& rule, PendingMove& move, WorkFailure& failure) {
  const MoveTargets& targets = move.targets;
  const bool copies = move.copy != nullptr;
  if (copies) {
    DWORD error = move.copy->Publish(targets.copyTarget);
    // On disk before the input leaves its folder; a copy named but not
    // known to be on disk is withdrawn, and the input stays.
    if (error == 0 && (error = CopyNamedOnDisk(targets.copyTarget)) != 0) DeleteInputFile(targets.copyTarget);
    if (error != 0) return CopyFailed(file, targets, error, failure);
    platform::KillPoint("copy-published");
  }
  platform::PausePoint("move-rename");
  if (!MoveFileStaged(file.source, targets.target, rule.pathOut, file.claim, false, MoveSource::kShared)) {
    const DWORD error = GetLastError();
    // A copy without its moved original must not stay behind.
    if (copies) failure.partialOutput = targets.copyTarget;
    return OwnFailure(failure, error, CString());
  }
  return 0;
}

// A step that met the target taken or the source gone (code) may have lost
// to another instance that moved the file between this one's look at the
// target and its own move: on a file system without a rename that never
// replaces, the other's move is a link under the target's name and then
// the source's removal, and this one's move meets either. The other moved
// it under the name the file's own name gives (this one may have gone on to
// a conflict name for it meanwhile). Passed over then, without a record;
// any other failure keeps its code.
DWORD UnlessMovedByAnother(DWORD code, const PipelineFile& file, const MoveTargets& targets, WorkFailure& failure) {
  if (code == 0) return 0;
  // The share itself failed (its connection lost): the file at the target
  // may be this instance's own move, cut off between its link and the
  // removal of the file's own name, and what the caches still show of
  // either name says nothing of another instance.
  if (ShareFailed(code)) return code;
  MoveTargets first = targets;
  NameTargets(first, file.outputStem);
  if (MovedByAnotherInstance(file, targets, failure) ||
      (first.target != targets.target && MovedByAnotherInstance(file, first, failure)))
    return ERROR_FILE_EXISTS;
  // The source gone at the move itself: another instance moved it into an
  // output folder of its own, which this one never looks at (each host its
  // own "Path Out"), and recorded it; a name this move had given it was
  // withdrawn again (the move fails as one whose source is gone).
  if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && SourceGone(file))
    failure.takenByAnother = true;
  return code;
}

// Settles the conflicts of targets, unless the file was moved there by
// another instance meanwhile (asked again once a conflict is met, as the
// other's move may come between the look and the conflict rules).
DWORD SettleTargets(const PipelineFile& file, bool renameConflicts, MoveTargets& targets, WorkFailure& failure) {
  if (MovedByAnotherInstance(file, targets, failure)) return ERROR_FILE_EXISTS;
  platform::PausePoint("move-conflicts");
  const DWORD code = ResolveConflicts(file, renameConflicts, targets, failure);
  return UnlessMovedByAnother(code, file, targets, failure);
}

// Publishes a move noted with its batch. A target taken since the note (by
// a file of the same batch moved before it, whose name it shares, or by
// another program) goes through the conflict rules again, as at the work
// step, where a file moved in an earlier batch meets them; a name taken at
// the copy's publishing or at the move itself fails that step, and both
// names then get a new mark when the profile allows renaming. A move under
// a name other than the one noted is noted again and put on disk alone
// before it. A file another instance moved meanwhile is passed over at any
// of these steps, before a conflict name is tried for it.
DWORD PublishMove(const PipelineFile& file, const RuleRecord& rule, bool renameConflicts, PendingMove& move,
                  WorkFailure& failure) {
  bool noted = true;
  if (PathFileExistsW(move.targets.target)) {
    if (DWORD code = SettleTargets(file, renameConflicts, move.targets, failure)) return code;
    noted = false;
  }
  for (int attempt = 0;; ++attempt) {
    DWORD code = noted ? 0 : StageCopyAndMove(file, rule, move, true, failure);
    noted = false;
    if (code == 0) code = PlaceCopyAndMove(file, rule, move, failure);
    code = UnlessMovedByAnother(code, file, move.targets, failure);
    if (!failure.takenByAnother && MayHaveLanded(code, file, move.targets)) failure.outcomeUnknown = true;
    if (code == 0 || failure.takenByAnother || !IsNameTakenError(code) || !renameConflicts) return code;
    if (attempt == kConflictNameAttempts) {
      failure.stageText += kConflictCounterText;
      return code;
    }
    if (!failure.partialOutput.IsEmpty()) DeleteFileW(failure.partialOutput);
    failure = WorkFailure();
    NameTargets(move.targets, MakeConflictName(file.outputStem));
  }
}

}  // namespace

DWORD MoveFiles(const OperationCall& call) {
  HeldOutputs held;
  FilePipeline pipeline = PipelineFor(call);
  // Every size a record shows is taken here (describe).
  pipeline.TakeNoSizes();
  const RuleRecord& rule = pipeline.Rule();
  const bool copies = !rule.pathOut2.IsEmpty();
  // Each file's move waits for its batch, and its records are made after
  // the files taken after it started: its names stay its own until then.
  std::map<std::wstring, std::shared_ptr<PendingMove>> moves;
  std::shared_ptr<PendingMove> current;
  DescribeFile describe = [&](const PipelineFile& file, const CString&, const CString&) {
    const auto found = moves.find(std::wstring(file.name.GetString()));
    const MoveTargets& targets = found != moves.end() ? found->second->targets : current->targets;
    const CString targetSize = targets.moved ? MovedSizeText(file, targets.target) : CString(L"0");
    if (!copies) return FormatText(kMoveText, file.source, targets.sizeText, targets.target, targetSize);
    const CString copySize = targets.moved ? FileSizeText(targets.copyTarget) : CString(L"0");
    return FormatText(kMoveAndCopyText, file.source, targets.sizeText, targets.target, targetSize,
                      targets.copyTarget, copySize);
  };

  FileOperation operation;
  operation.outputStem = [&rule](const CString& name) { return OutputName(name, rule); };
  operation.describe = describe;
  operation.startFile = [&](const CString& name) {
    current = std::make_shared<PendingMove>();
    moves[std::wstring(name.GetString())] = current;
    MoveTargets& targets = current->targets;
    targets.sizeText = FileSizeText(JoinPath(rule.pathIn, name));
    targets.folder = rule.pathOut;
    if (copies) targets.copyFolder = rule.pathOut2;
    NameTargets(targets, OutputName(name, rule));
  };
  // The file keeps its name, but is held as every claimed input is: a link
  // goes to the error folder unread, and a file that another instance is
  // moving is left to it. MOVE takes no temporary-name step: it renames
  // nothing to a claimed name, and only holds the file under its own.
  operation.gates = {.skipTemporaryName = false,
                     .claim = Gates::Claim::kHold,
                     .probe = false,
                     .outputs = Gates::Outputs::kNone};
  // The output folders are made before the file is held; a folder that
  // cannot be made fails the file.
  operation.afterPrepare = [&](PipelineFile& file, WorkFailure& failure) -> DWORD {
    // Nothing is renamed: the mover and the records work on the file itself.
    file.claimed = file.source;
    MoveTargets& targets = current->targets;
    DWORD code = MakeSubfolders(rule.pathOut, rule.folders, targets.folder, failure);
    if (code == 0 && copies) code = MakeSubfolders(rule.pathOut2, rule.copyFolders, targets.copyFolder, failure);
    if (code == 0) code = HoldOutputFolders(rule, held, failure);
    if (code == 0) NameTargets(targets, file.outputStem);
    return code;
  };
  // The copy is written and the move noted here; both are named with the
  // batch, once one sync has put the notes of all its files on disk (a sync
  // of its own per file would cost more than the move itself).
  operation.work = [&](PipelineFile& file, WorkFailure& failure) -> DWORD {
    const std::shared_ptr<PendingMove> move = current;
    DWORD code = SettleTargets(file, call.settings.renameConflicts, move->targets, failure);
    if (code == 0)
      code = UnlessMovedByAnother(StageCopyAndMove(file, rule, *move, false, failure), file, move->targets, failure);
    if (code != 0) return code;
    // The folder the batch puts on disk with the notes.
    file.output = move->targets.target;
    file.publish = [&rule, &call, move](PipelineFile& done, WorkFailure& failed) -> DWORD {
      const DWORD error = PublishMove(done, rule, call.settings.renameConflicts, *move, failed);
      if (error != 0) return error;
      move->targets.moved = true;
      done.output = move->targets.target;
      return 0;
    };
    return 0;
  };
  // The input itself has gone to the output.
  operation.deleteInputOnSuccess = false;
  // Into an output folder of each host's own, another instance's move leaves
  // nothing here to tell it from anybody else's removal: a listed file found
  // gone is recorded only once the listing is done and nothing has shown
  // another instance at work here.
  pipeline.Intake().HoldVanishedRecords();
  if (DWORD fatal = RunFileOperation(pipeline, call.files, operation)) return fatal;
  return pipeline.Intake().SettleVanished() ? 0 : pipeline.Result();
}
