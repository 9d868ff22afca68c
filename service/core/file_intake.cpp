#include "service/core/file_intake.h"

#include <set>
#include <string>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "service/core/claim_groups.h"
#include "service/core/claim_records.h"
#include "service/core/conflict_names.h"
#include "service/core/failed_files.h"
#include "service/core/journal.h"
#include "service/core/lasting_conditions.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"
#include "service/core/worker_state.h"

namespace {

bool IsLink(const CString& path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// True when the name holds a byte that no character of the file-name
// encoding stands for.
bool HoldsStrayBytes(const CString& name) {
  for (int i = 0; i < name.GetLength(); ++i) {
    if (platform::FileNameByte(name[i]) >= 0) return true;
  }
  return false;
}

}  // namespace

Admission FileIntake::Admit(PipelineFile& file, const Gates& gates) {
  const auto claim = [&] {
    switch (gates.claim) {
      case Gates::Claim::kNone:
        return true;
      case Gates::Claim::kInput:
        return ClaimInputFile(file);
      case Gates::Claim::kHold:
        return HoldInputFile(file);
      case Gates::Claim::kPair:
        return ClaimPair(file, gates.pairExtension);
    }
    return false;
  };
  const auto outputs = [&] {
    switch (gates.outputs) {
      case Gates::Outputs::kNone:
        return true;
      case Gates::Outputs::kOne:
        return ResolveOutputConflict(file);
      case Gates::Outputs::kOwn:
        return gates.ownOutputs(file);
    }
    return false;
  };
  // context_.Fatal() is asked only of a file that a step refused, as every step that
  // fails the journal or the mover refuses its file.
  const auto refused = [&] { return context_.Fatal() ? Admission::kFatal : Admission::kSkip; };
  const auto passedOver = [&] { return gates.passOver && gates.passOver(file); };
  if (gates.passOverFirst && passedOver()) return Admission::kSkip;
  if (gates.skipTemporaryName && !SkipTemporaryName(file)) return refused();
  if (!gates.passOverFirst && passedOver()) return Admission::kSkip;
  if (gates.vanishedFileCheck && !VanishedFileCheck(file)) return refused();
  if (!claim()) return refused();
  platform::AllocationFailPoint("file-claimed");
  if (gates.afterClaim) gates.afterClaim(file);
  if (gates.probe && !ProbeInputFile(file)) return refused();
  if (!outputs()) return refused();
  platform::AllocationFailPoint("file-outputs");
  return Admission::kProceed;
}

bool FileIntake::SkipTemporaryName(PipelineFile& file) {
  if (!HasLastExtension(file.name, kClaimedExtension)) return true;
  // Claims of this service left by a process that is gone were taken back
  // when the rule first met its folder; what is listed now is a live claim
  // (another instance at work) or a file of somebody else's that merely
  // ends so. Either is left alone; only a name that no claim explains is
  // journaled, since another instance's claim is no fault of this one.
  if (platform::FileHeldByAClaim(file.source)) {
    context_.others.SeenAtWork(context_.rule.pathIn, GetTickCount64());
    return context_.PassedOverAsOthers();
  }
  // A claimant lets go of its claim only once the claimed name is gone: a
  // name no claim holds that is gone by now was another instance's, done
  // since the listing.
  if (!PathFileExistsW(file.source)) {
    context_.others.Gone(file.source);
    context_.others.SeenAtWork(context_.rule.pathIn, GetTickCount64());
    return context_.PassedOverAsOthers();
  }
  // Where the file system shows no other host's claim, a claimed name is
  // taken for one at work until it has stayed longer than a claim lasts.
  // Where it shows them, another host's claim shows its tag a moment after
  // its rename (its lock is never seen here): a name met in between is
  // taken for a claim at work until a later cycle lists it untagged again.
  if (platform::FileSystemShowsClaims(file.source)
          ? !context_.others.ListedInAnEarlierCycle(file.source, GetTickCount64())
          : context_.others.ListedFor(file.source, GetTickCount64()) < OtherClaimants::kClaimLastsAtMost)
    return context_.PassedOverAsOthers();
  if (!context_.FirstTimeThisRun(ERR_TEMPORARY_NAME_SKIPPED, file.source)) return false;
  CString description;
  description.Format(L"Файл '%s' с временным расширением %s был пропущен", file.source.GetString(), kClaimedExtension);
  context_.Record(ERR_TEMPORARY_NAME_SKIPPED, context_.StyleMessage(file), description, CString());
  return false;
}

bool FileIntake::SetAsideUnencodableNames(CStringArray& names) {
  CStringArray usable;
  for (const CString& name : names) {
    if (!HoldsStrayBytes(name)) {
      usable.Add(name);
      continue;
    }
    const CString source = JoinPath(context_.rule.pathIn, name);
    if (!context_.FirstTimeThisRun(ERR_FILE_NAME_UNUSABLE, source)) continue;
    CString step;
    step.Format(L"Проверка файла '%s'", source.GetString());
    CString description;
    description.Format(L"Имя файла '%s' недопустимо в кодировке имен файлов", source.GetString());
    if (!context_.Record(ERR_FILE_NAME_UNUSABLE, context_.rulePrefix + step, description + kLeftInInputText,
                         context_.rulePrefix + step))
      return false;
  }
  names.Copy(usable);
  return true;
}

bool FileIntake::VanishedFileCheck(PipelineFile& file) {
  if (PathFileExistsW(file.source)) return true;
  RecordVanished(file, file.source);
  return false;
}

void FileIntake::RecordVanished(const PipelineFile& file, const CString& source) {
  const ULONGLONG now = GetTickCount64();
  // Taken since the listing by another instance, which holds it under its
  // claimed name: no fault of this one, and no record.
  if (PathFileExistsW(source + L"." + kClaimedExtension)) {
    context_.others.SeenAtWork(FolderOf(source), now);
    context_.PassedOverAsOthers();
    return;
  }
  // Gone without a trace while another instance was at work in its folder:
  // taken and finished by that one before this instance came to it, as a
  // listing made ahead of the other's work holds many such names.
  if (context_.others.AtWork(FolderOf(source), now)) {
    context_.PassedOverAsOthers();
    return;
  }
  // Or done by another instance of the same rule that has since gone on to
  // other work: its output under this rule's name is there.
  if (source == file.source && !context_.rule.pathOut.IsEmpty() && PathFileExistsW(file.output)) {
    context_.others.SeenAtWork(FolderOf(source), now);
    context_.PassedOverAsOthers();
    return;
  }
  if (groups_.ListedNameClaimedSince(FolderOf(source), false, {source})) {
    context_.others.SeenAtWork(FolderOf(source), now);
    context_.PassedOverAsOthers();
    return;
  }
  CString description;
  description.Format(L"Файл '%s' был выбран для обработки но не был найден", source.GetString());
  if (holdVanished_) {
    heldVanished_.push_back({source, context_.StyleMessage(file), description});
    return;
  }
  if (HeldForLaterSigns(source, context_.StyleMessage(file), description)) return;
  context_.Record(ERR_FILE_VANISHED, context_.StyleMessage(file), description, CString());
}

bool FileIntake::HeldForLaterSigns(const CString& source, const CString& message, const CString& description) {
  // Where only this machine reaches the folder, no other instance can have
  // taken the file without a sign: recorded at once.
  const CString folder = FolderOf(source);
  if (!platform::FolderOtherHostsReach(folder)) return false;
  return context_.others.Hold({.folder = folder,
                               .found = GetTickCount64(),
                               .journalFolder = context_.journalFolder,
                               .profileName = context_.profileName,
                               .message = message,
                               .description = description});
}

bool FileIntake::SettleVanished() {
  if (heldVanished_.empty()) return !context_.Fatal();
  std::vector<HeldVanished> held;
  held.swap(heldVanished_);
  // Every name this run passed over without a record before now was
  // another instance's (a claim of its own at work, a file it took first):
  // it was at work here while this one fell behind its listing.
  // (Records held for a later sign are counted among those names, and
  // show nothing.)
  const bool othersSeenThisRun = context_.takenByOthers > heldForSigns_;
  // One look a run at most, however many names it held.
  const ULONGLONG now = GetTickCount64();
  std::vector<CString> sources;
  for (const HeldVanished& name : held) sources.push_back(name.source);
  if (othersSeenThisRun || context_.others.AtWork(context_.rule.pathIn, now) ||
      groups_.ListedNameClaimedSince(context_.rule.pathIn, true, sources)) {
    context_.others.SeenAtWork(context_.rule.pathIn, now);
    for (std::size_t i = 0; i < held.size(); ++i) context_.PassedOverAsOthers();
    return true;
  }
  for (const HeldVanished& name : held) {
    // Not this instance's work either way: a count of files done leaves
    // it out.
    if (HeldForLaterSigns(name.source, name.message, name.description)) {
      context_.PassedOverAsOthers();
      ++heldForSigns_;
      continue;
    }
    if (!context_.Record(ERR_FILE_VANISHED, name.message, name.description, CString())) return false;
  }
  return true;
}

DWORD WriteHeldVanishedRecords(WorkerState& worker, bool every) {
  for (const OtherClaimants::HeldRecord& record : worker.otherClaimants.TakeDueRecords(GetTickCount64(), every)) {
    if (DWORD rc = WriteJournal(record.journalFolder, worker.journalFiles, record.profileName,
                                {.code = ERR_FILE_VANISHED, .message = record.message, .description = record.description}))
      return rc;
  }
  return 0;
}

bool FileIntake::RefuseLinkedInput(PipelineFile& file) {
  if (!IsLink(file.source)) return true;
  // The link itself goes to the error folder, the way a claimed file would.
  PipelineFile link = file;
  link.claimed = file.source;
  WorkFailure failure;
  failure.code = ERR_INPUT_IS_LINK;
  failure.stageText.Format(L"Проверка файла '%s'", file.source.GetString());
  failure.description.Format(L"Файл '%s' является символической ссылкой: файлы по ссылкам не обрабатываются",
                             file.source.GetString());
  failures_.FailFile(link, failure);
  file.errorName = link.errorName;
  return false;
}

bool FileIntake::GoneAfresh(const CString& path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Takes the claim of source and renames it to claimed under that claim
// (claimed empty: the file keeps its name).
namespace {

// The claim's rename, which another instance on a shared folder may be
// making at the same moment (a test stands here to make the other's step).
bool RenameToClaimed(const CString& source, const CString& claimed) {
  platform::PausePoint("claim-rename");
  return MoveFileW(source, claimed) != FALSE;
}

}  // namespace

bool FileIntake::TakeClaim(PipelineFile& file, const CString& source, const CString& claimed, HeldClaim& claim) {
  // Claimed and recorded with its group (the records of the names listed
  // next, put on disk at once), or alone.
  claim = claimed.IsEmpty() && !groups_.Held() ? HeldClaim() : groups_.PreparedClaim(source);
  claimRecordFailed_ = false;
  if (!claim && groups_.Unsynced(source)) return false;  // recorded with its group
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_FILE_INVALID;
  if (claim) {
    // The name must still hold the file recorded: a producer that wrote it
    // anew since the listing put another file there.
    platform::FileIdentity recorded, now;
    if (platform::GetClaimedFileIdentity(claim.Handle(), &recorded) && platform::GetFileIdentityAt(source, &now) &&
        now.SameFile(recorded)) {
      handle = claim.Handle();
      if (claimed.IsEmpty() || RenameToClaimed(source, claimed)) {
        claim.RenameWon();
        platform::PausePoint("claim-won");
        return true;
      }
      error = GetLastError();
    }
    claim.RenameLost();
    claim.Release();
  }
  // That other file (or one the group left out) is claimed alone, as it is
  // now.
  if (error == ERROR_FILE_INVALID) {
    handle = platform::ClaimFile(source);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (error == 0) {
    if (claimed.IsEmpty()) {
      claim = HeldClaim::Holding(handle, source);
      return true;
    }
    // Written down before the rename, so that a kill at any point after it
    // leaves a claim that is known for ours.
    claim = HeldClaim::Recorded(handle, claimed);
    error = claim.RecordError();
    claimRecordFailed_ = error != 0;
    if (!claimRecordFailed_ && context_.lasting.ClaimRecordsWentToDisk()) groups_.RecordClaimsFolderFree();
    if (error == 0 && RenameToClaimed(source, claimed)) {
      claim.RenameWon();
      platform::PausePoint("claim-won");
      return true;
    }
    if (error == 0) error = GetLastError();
    claim.RenameLost();
    claim.Release();
  }
  // Another instance is taking this file right now: a passing state, which
  // a later cycle settles without a record. (A program that has it open in
  // a way that refuses the rename, a sharing violation, is recorded below.)
  if (error == ERROR_LOCK_VIOLATION) {
    context_.others.SeenAtWork(FolderOf(source), GetTickCount64());
    return context_.PassedOverAsOthers();
  }
  // Gone since the listing: another instance has claimed it. (A rename
  // made as a link and an unlink finds the source gone as a missing path.)
  if (error == ERROR_FILE_NOT_FOUND || (error == ERROR_PATH_NOT_FOUND && !claimed.IsEmpty() &&
                                        PathFileExistsW(FolderOf(source)) && GoneAfresh(source))) {
    RecordVanished(file, source);
    return false;
  }
  // Lost to another instance, which renamed the file to the same claimed
  // name first (a file system without a rename that never replaces answers
  // the loser of the race as "taken", "missing" or "another file"): no fault
  // of this one.
  if (!claimed.IsEmpty() && TakenByAnotherClaimant(source, claimed, error)) {
    context_.others.SeenAtWork(FolderOf(source), GetTickCount64());
    return context_.PassedOverAsOthers();
  }
  CString description;
  if (error == ERROR_FILENAME_EXCED_RANGE && handle != INVALID_HANDLE_VALUE) {
    // The source itself could be opened: only its claimed name is too long.
    description.Format(L"Имя файла '%s' слишком длинное для временного имени '%s'", source.GetString(),
                       claimed.GetString());
    description += kLeftInInputText;
    RecordNotClaimed(file, ERR_FILE_NAME_UNUSABLE, source, claimed, description);
    return false;
  }
  RecordNotClaimed(file, error, source, claimed, description);
  return false;
}

bool FileIntake::TakenByAnotherClaimant(const CString& source, const CString& claimed, DWORD error) {
  // The claimed name was taken when this instance renamed (sshfs answers a
  // link onto a taken name as a refusal), and the file is gone since: the
  // other instance has finished it already.
  const bool nameTaken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED;
  if (!PathFileExistsW(claimed)) return nameTaken && GoneAfresh(source);
  // A mount's cache may still show the name the other instance removed a
  // moment ago: both names holding one file tell the same. That cache may
  // also show the file as it was before the other changed it (a check
  // takes the write bits of others away), or lose the name between two
  // looks: the name taken at the rename and the file gone as an open asks
  // the server tell it too.
  return !PathFileExistsW(source) || platform::FileHeldByAClaim(claimed) ||
         platform::NamesHoldOneFile(source, claimed) || (nameTaken && GoneAfresh(source));
}

void FileIntake::RecordNotClaimed(PipelineFile& file, DWORD code, const CString& source, const CString& claimed,
                                  const CString& description) {
  // The same failure of the same file is recorded once per run: it would
  // otherwise give a record every cycle. A claim record that cannot be
  // written or put on disk is recorded again once records went to disk
  // since.
  if (claimRecordFailed_ && IsDiskFullError(code)) {
    groups_.RecordClaimsFolderFull(code);
    return;
  }
  if (claimRecordFailed_ ? !context_.lasting.ClaimRecordsFailedFor(source) : !context_.FirstTimeThisRun(code, source))
    return;
  const CString claimText = claimed.IsEmpty() || claimed == source ? context_.rulePrefix + OpeningText(source, source)
                                                                   : context_.ClaimText(source, claimed);
  if (context_.style == RecordStyle::kOperationText)
    context_.Record(code, file.operationText, description, claimText);
  else
    context_.Record(code, claimText, description, CString());
}

bool FileIntake::ClaimInputFile(PipelineFile& file) {
  if (!RefuseLinkedInput(file)) return false;
  if (!TakeClaim(file, file.source, file.claimed, file.claim)) return false;
  file.claimedYet = true;
  file.claimedSize = FileSizeText(file.claimed);
  if (context_.style == RecordStyle::kClaimTextUntilClaimed) context_.Describe(file);
  return true;
}

bool FileIntake::HoldInputFile(PipelineFile& file) {
  if (!RefuseLinkedInput(file)) return false;
  return TakeClaim(file, file.source, CString(), file.claim);
}

bool FileIntake::ClaimPair(PipelineFile& file, const CString& dsigExt) {
  if (HasLastExtension(file.name, dsigExt)) {
    file.listedIsData = false;
    file.partnerName = file.name.Left(file.name.GetLength() - dsigExt.GetLength() - 1);
  } else {
    file.listedIsData = true;
    file.partnerName = file.name + L"." + dsigExt;
  }
  file.partnerSource = JoinPath(context_.rule.pathIn, file.partnerName);
  file.partnerClaimed = file.partnerSource + L"." + kClaimedExtension;
  file.partnerErrorName = JoinPath(context_.rule.pathError, file.partnerName);
  if (!PathFileExistsW(file.partnerSource)) return false;  // no pair yet: no record

  if (!ClaimInputFile(file)) return false;
  PipelineFile partner = file;
  partner.name = file.partnerName;
  partner.source = file.partnerSource;
  partner.errorName = file.partnerErrorName;
  if (!RefuseLinkedInput(partner) || !TakeClaim(file, file.partnerSource, file.partnerClaimed, file.partnerClaim)) {
    // Give the listed file its name back, so that the pair is whole again
    // for the next cycle.
    GiveClaimBack(file);
    return false;
  }
  file.pair = true;
  if (context_.style == RecordStyle::kClaimTextUntilClaimed) context_.Describe(file);
  return true;
}

bool FileIntake::ProbeOne(PipelineFile& file, const CString& source, const CString& claimed, HANDLE claim) {
  DWORD attributes = GetFileAttributesW(claimed);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return failures_.RecordUnmoved(file, error, OpeningText(source, claimed) + FormatText(kStaysClaimedText, claimed));
  }
  // Held open for writing by a program outside (a producer still writing
  // it), or held by another instance sizing it: a passing state, not a fault
  // of the file. A program that only reads it holds nothing back. The claim
  // answers for every writer but itself, so the open below shares with it.
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SHARING_VIOLATION;
  if (claim == nullptr || !platform::ClaimedFileOpenForWriting(claim)) {
    const DWORD share = claim == nullptr ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    handle = CreateFileW(claimed, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) error = GetLastError();
  }
  if (handle == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION) {
    // No record: another instance sizing or claiming the same name holds it
    // for an instant, as a program outside the layer holds it while it
    // writes it.
    GiveClaimBack(file);
    return false;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    CString step = OpeningText(source, claimed);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) step += L". Файл доступен только для чтения";
    return failures_.FailStep(file, error, step);
  }
  CloseHandle(handle);
  return true;
}

bool FileIntake::ProbeInputFile(PipelineFile& file) {
  if (!ProbeOne(file, file.source, file.claimed, file.claim.Handle())) return false;
  if (file.pair && !ProbeOne(file, file.partnerSource, file.partnerClaimed, file.partnerClaim.Handle())) return false;
  file.inputPermissions = platform::GetFilePermissions(file.claimed);
  return true;
}

bool FileIntake::ResolveOutputConflict(PipelineFile& file) {
  const StemOutput output{file.appended, &file.output};
  if (!ResolveStemOutputs(file, context_.rule.pathOut, file.outputStem, {&output, 1})) return false;
  context_.Describe(file);
  return true;
}

namespace {

bool AnyTaken(std::span<const StemOutput> outputs, const CString& folder, const CString* stem) {
  for (const StemOutput& output : outputs) {
    if (!output.used) continue;
    const CString path = stem != nullptr ? JoinPath(folder, *stem + output.suffix) : *output.path;
    if (PathFileExistsW(path)) return true;
  }
  return false;
}

// The output a refused conflict names: the first of the set, unless only
// companions named alone are taken; then the first of those that is.
const CString& RefusedOutput(std::span<const StemOutput> outputs) {
  for (const StemOutput& output : outputs) {
    if (output.used && !output.namedAlone && PathFileExistsW(*output.path)) return *outputs.front().path;
  }
  for (const StemOutput& output : outputs) {
    if (output.used && PathFileExistsW(*output.path)) return *output.path;
  }
  return *outputs.front().path;
}

}  // namespace

bool FileIntake::ResolveStemOutputs(PipelineFile& file, const CString& folder, const CString& stem,
                                    std::span<const StemOutput> outputs) {
  if (outputs.empty()) return true;
  if (!AnyTaken(outputs, folder, nullptr)) {
    StageOutputs(file, stem, outputs);
    return true;
  }
  if (!context_.renameConflicts)
    return failures_.FailStep(file, ERROR_FILE_EXISTS, FormatText(kCreatingFileText, RefusedOutput(outputs)));
  CString marked;
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    marked = MakeConflictName(stem);
    if (AnyTaken(outputs, folder, &marked)) continue;
    for (const StemOutput& output : outputs) {
      if (output.used) *output.path = JoinPath(folder, marked + output.suffix);
    }
    StageOutputs(file, stem, outputs);
    return true;
  }
  return failures_.FailStep(
      file, ERROR_FILE_EXISTS,
      FormatText(kCreatingFileText, JoinPath(folder, marked + outputs.front().suffix)) + kConflictCounterText);
}

void FileIntake::StageOutputs(PipelineFile& file, const CString& stem, std::span<const StemOutput> outputs) {
  for (const StemOutput& output : outputs) {
    if (output.used && output.staged) *output.path = file.staged.Stage(*output.path, stem, output.suffix);
  }
}
