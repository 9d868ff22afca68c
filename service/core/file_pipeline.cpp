#include "service/core/file_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "platform/process.h"
#include "platform/service_root.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "service/core/claim_records.h"
#include "service/core/conflict_names.h"
#include "service/core/deletion_notes.h"
#include "service/core/error_folder.h"
#include "service/core/find_files.h"
#include "service/core/journal.h"
#include "service/core/lasting_conditions.h"
#include "service/core/output_permissions.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"

namespace {

CString OpeningText(const CString& source, const CString& claimed) {
  CString text;
  text.Format(L"Открытие файла %s (размер: %s)", source.GetString(), FileSizeText(claimed).GetString());
  return text;
}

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

// The step of a result that could not be put on disk.
constexpr const wchar_t* kWritingResultText = L"Запись на диск результата обработки файла '%s'";

}  // namespace

namespace {

// Descriptors kept for what is open beside the files at work: the
// process's own (its registry store, the event log, the library's
// contexts), the journals, the claim records' files, the folders held, a
// file's work and a group of syncs (which takes what is left, in smaller
// groups when little is).
constexpr std::size_t kDescriptorReserve = 96;

// The temporary files of staged outputs named to a sync at once: its groups
// of descriptors are no larger, and no more paths are held.
constexpr std::size_t kStagedSyncedAtOnce = 1024;
// The folders of staged sets remembered in one sync, so that a folder two
// sets share is synced once.
constexpr std::size_t kFoldersMetAtMost = 1024;

// What the descriptors left after the reserve let be held at once, at
// perFile each, from 1 to most.
std::size_t FilesTheDescriptorsAllow(std::size_t perFile, std::size_t most) {
  const std::size_t limit = platform::OpenFilesLimit();
  const std::size_t room = limit > kDescriptorReserve ? limit - kDescriptorReserve : 0;
  return std::clamp<std::size_t>(room / perFile, 1, most);
}

}  // namespace

std::size_t FilePipeline::BatchSize() {
  // A file holds its claim from its group's records on, and once worked on
  // the claims of its outputs' names until its batch is published: two
  // groups at once came to about 2,800 descriptors at their peak for 256
  // files, 11 a file, before every claim held its companion's descriptor
  // too (one more for the input's claim and each output's): 14 a file.
  constexpr std::size_t kDescriptorsPerFile = 14, kMost = 256;
  return FilesTheDescriptorsAllow(kDescriptorsPerFile, kMost);
}

std::size_t FilePipeline::PackedFilesAtOnce() {
  // A packed file holds its claim (the file and its companion) and the note
  // of its record until its archive is finished: four descriptors a file
  // as measured under a limit of 1,024, and one more to spare.
  constexpr std::size_t kDescriptorsPerPackedFile = 5;
  return FilesTheDescriptorsAllow(kDescriptorsPerPackedFile, SIZE_MAX);
}

// The names of files, quoted, one after another; of a large set (an
// archive's entries) the first few and how many there are, so that one
// record stays a line a reader and the monitor can take.
CString Quoted(const std::vector<CString>& names) {
  constexpr std::size_t kNamedAtMost = 20;
  CString text;
  for (std::size_t i = 0; i < names.size() && i < kNamedAtMost; ++i)
    text += (text.IsEmpty() ? L"'" : L", '") + names[i] + L"'";
  if (names.size() > kNamedAtMost) {
    CString count;
    count.Format(L", ... (файлов всего: %d)", static_cast<int>(names.size()));
    text += count;
  }
  return text;
}

// The description of a taken-back claim's record.
CString TakenBackText(const TakenBackClaim& taken) {
  CString text;
  if (taken.finished && !taken.movedTo.IsEmpty()) {
    if (taken.error != 0) return text;
    text.Format(L"Файл '%s' остался от прерванной обработки, результат которой уже опубликован (%s): файл перемещен "
                L"в '%s' и повторно не обрабатывается",
                taken.claimed.GetString(), Quoted(taken.published).GetString(), taken.movedTo.GetString());
    return text;
  }
  if (taken.finished) {
    if (taken.error != 0) return text;
    text.Format(L"Файл '%s' остался от прерванной обработки, результат которой уже опубликован (%s): файл удален "
                L"и повторно не обрабатывается",
                taken.claimed.GetString(), Quoted(taken.published).GetString());
    return text;
  }
  if (taken.undecided) {
    text.Format(L"Файл '%s' остался от прерванной обработки, но его файловая система смонтирована заново, и нельзя "
                L"установить, что это тот же файл: он оставлен под этим именем, запись о захвате сохранена",
                taken.claimed.GetString());
    return text;
  }
  if (taken.error != 0) return text;
  CString withdrawn;
  if (!taken.withdrawn.empty())
    withdrawn.Format(L"; опубликованная часть результата (%s) удалена", Quoted(taken.withdrawn).GetString());
  if (taken.held)
    text.Format(L"Файл '%s' остался от прерванной обработки%s, и он будет обработан повторно",
                taken.claimed.GetString(), withdrawn.GetString());
  else if (taken.renamed)
    text.Format(L"Файл '%s' остался от прерванной обработки%s; его исходное имя '%s' занято, и он возвращен под "
                L"именем '%s' для повторной обработки",
                taken.claimed.GetString(), withdrawn.GetString(), taken.original.GetString(),
                taken.restored.GetString());
  else
    text.Format(L"Файл '%s' остался от прерванной обработки%s и возвращен под исходным именем '%s' для повторной "
                L"обработки",
                taken.claimed.GetString(), withdrawn.GetString(), taken.original.GetString());
  return text;
}


// What was done with a file a dead process left claimed, as the record's
// step: the operations journal shows it.
CString TakenBackStep(const TakenBackClaim& taken) {
  if (taken.finished && !taken.movedTo.IsEmpty())
    return FormatText(L"Перемещение файла '%s', оставшегося от прерванной обработки, в '%s'", taken.claimed,
                      taken.movedTo);
  if (taken.finished) return FormatText(L"Удаление файла '%s', оставшегося от прерванной обработки", taken.claimed);
  if (taken.held)
    return FormatText(L"Возврат файла '%s', оставшегося от прерванной обработки, к повторной обработке", taken.claimed);
  return FormatText(L"Возврат файла '%s', оставшегося от прерванной обработки, под именем '%s'", taken.claimed,
                    taken.renamed ? taken.restored : taken.original);
}

FilePipeline::FilePipeline(const CString& journalFolder, WorkerState& worker,
                           const CString& profileName, int ruleIndex, const RuleRecord& rule,
                           bool renameConflicts, RecordStyle style)
    : journalFolder_(journalFolder),
      journalFiles_(worker.journalFiles),
      writtenOnce_(worker.writtenOnce),
      lasting_(worker.lasting),
      others_(worker.otherClaimants),
      stopEvent_(worker.stopEvent),
      profileName_(profileName),
      rule_(rule),
      renameConflicts_(renameConflicts),
      style_(style),
      rulePrefix_(MakeRulePrefix(RuleNumber(rule, ruleIndex), rule.description)) {
  TakeBackAbandonedClaimsOnce();
  RemoveAbandonedOutputs();
}

FilePipeline::~FilePipeline() {
  PublishCompleted();
  DeletePendingInputs();
  std::vector<std::pair<std::wstring, HeldClaim>> left(std::make_move_iterator(prepared_.begin()),
                                                       std::make_move_iterator(prepared_.end()));
  prepared_.clear();
  DropPreparedClaims(left);
}

FilePipeline::FilePipeline(const CString& journalFolder, const ProfileRecord& profile, WorkerState& worker,
                           const CString& profileName, int ruleIndex, RecordStyle style)
    : FilePipeline(journalFolder, worker, profileName, ruleIndex,
                   profile.rules.at(static_cast<size_t>(ruleIndex)), profile.renameConfFiles != 0, style) {}

bool FilePipeline::FirstTimeThisRun(DWORD code, const CString& path) {
  CString key;
  key.Format(L"%08X|%s", code, path.GetString());
  return writtenOnce_.insert(std::wstring(key.GetString())).second;
}

bool FilePipeline::StopPoll() const {
  return stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0;
}

PipelineFile FilePipeline::Prepare(const CString& name, const CString& outputStem,
                                   const CString& appended, DescribeFile describe) {
  PipelineFile file;
  file.name = name;
  file.source = JoinPath(rule_.pathIn, name);
  file.claimed = file.source + L"." + kClaimedExtension;
  if (const auto at = expectedAt_.find(std::wstring(file.source.GetString())); at != expectedAt_.end())
    comeTo_ = at->second;
  file.errorName = JoinPath(rule_.pathError, name);
  file.outputStem = outputStem;
  file.appended = appended;
  file.output = JoinPath(rule_.pathOut, outputStem + appended);
  file.describe = std::move(describe);
  platform::AllocationFailPoint("file-prepare");
  if (style_ == RecordStyle::kOperationText) Describe(file);
  return file;
}

CString ClaimedSizeText(const PipelineFile& file, const CString& inputSize) {
  return file.claimedYet ? inputSize : FileSizeText(file.claimed);
}

void FilePipeline::Describe(PipelineFile& file, bool realOutputSize) const {
  // The input's size: the source's as it stands until the claim; once
  // claimed the input no longer changes, so its size is the one taken then.
  CString inputSize, outputSize;
  if (takeSizes_) {
    inputSize = !file.claimedYet                ? FileSizeText(file.source)
                : file.claimedSize.IsEmpty() ? FileSizeText(file.claimed)
                                               : file.claimedSize;
    outputSize = realOutputSize ? FileSizeText(file.output) : CString(L"0");
  }
  file.operationText = rulePrefix_;
  if (file.describe) file.operationText += file.describe(file, inputSize, outputSize);
}

bool FilePipeline::Record(DWORD code, const CString& message, const CString& description,
                          const CString& extra, const CString& detail) {
  // The files completed before this record's are recorded first.
  if (!publishing_ && !completed_.empty() && PublishCompleted() != 0) return false;
  DWORD rc = WriteJournal(journalFolder_, journalFiles_, profileName_,
                          {.code = code, .message = message, .description = description, .step = extra,
                           .detail = detail});
  if (rc != 0) result_ = rc;
  return rc == 0;
}

CString FilePipeline::ClaimText(const CString& source, const CString& claimed) const {
  CString text;
  text.Format(L"Переименование файла '%s' (размер: %s) во временный формат '%s'", source.GetString(),
              FileSizeText(source).GetString(), claimed.GetString());
  return rulePrefix_ + text;
}

CString FilePipeline::StyleMessage(const PipelineFile& file) const {
  return style_ == RecordStyle::kOperationText ? file.operationText : ClaimText(file.source, file.claimed);
}

Admission FilePipeline::Admit(PipelineFile& file, const Gates& gates) {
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
  // Fatal() is asked only of a file that a step refused, as every step that
  // fails the journal or the mover refuses its file.
  const auto refused = [&] { return Fatal() ? Admission::kFatal : Admission::kSkip; };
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

bool FilePipeline::SkipTemporaryName(PipelineFile& file) {
  if (!HasLastExtension(file.name, kClaimedExtension)) return true;
  // Claims of this service left by a process that is gone were taken back
  // when the rule first met its folder; what is listed now is a live claim
  // (another instance at work) or a file of somebody else's that merely
  // ends so. Either is left alone; only a name that no claim explains is
  // journaled, since another instance's claim is no fault of this one.
  if (platform::FileHeldByAClaim(file.source)) return PassedOverAsOthers();
  // A claimant lets go of its claim only once the claimed name is gone: a
  // name no claim holds that is gone by now was another instance's, done
  // since the listing.
  if (!PathFileExistsW(file.source)) {
    others_.Gone(file.source);
    others_.SeenAtWork(rule_.pathIn, GetTickCount64());
    return PassedOverAsOthers();
  }
  // Where the file system shows no other host's claim, a claimed name is
  // taken for one at work until it has stayed longer than a claim lasts.
  // Where it shows them, another host's claim shows its tag a moment after
  // its rename (its lock is never seen here): a name met in between is
  // taken for a claim at work until a later cycle lists it untagged again.
  if (platform::FileSystemShowsClaims(file.source)
          ? !others_.ListedInAnEarlierCycle(file.source, GetTickCount64())
          : others_.ListedFor(file.source, GetTickCount64()) < OtherClaimants::kClaimLastsAtMost)
    return PassedOverAsOthers();
  if (!FirstTimeThisRun(ERR_TEMPORARY_NAME_SKIPPED, file.source)) return false;
  CString description;
  description.Format(L"Файл '%s' с временным расширением %s был пропущен", file.source.GetString(),
                     kClaimedExtension);
  Record(ERR_TEMPORARY_NAME_SKIPPED, StyleMessage(file), description, CString());
  return false;
}

bool FilePipeline::SetAsideUnencodableNames(CStringArray& names) {
  CStringArray usable;
  for (const CString& name : names) {
    if (!HoldsStrayBytes(name)) {
      usable.Add(name);
      continue;
    }
    const CString source = JoinPath(rule_.pathIn, name);
    if (!FirstTimeThisRun(ERR_FILE_NAME_UNUSABLE, source)) continue;
    CString step;
    step.Format(L"Проверка файла '%s'", source.GetString());
    CString description;
    description.Format(L"Имя файла '%s' недопустимо в кодировке имен файлов", source.GetString());
    if (!Record(ERR_FILE_NAME_UNUSABLE, rulePrefix_ + step, description + kLeftInInputText, rulePrefix_ + step))
      return false;
  }
  names.Copy(usable);
  return true;
}

bool FilePipeline::VanishedFileCheck(PipelineFile& file) {
  if (PathFileExistsW(file.source)) return true;
  RecordVanished(file, file.source);
  return false;
}

void FilePipeline::RecordVanished(const PipelineFile& file, const CString& source) {
  const ULONGLONG now = GetTickCount64();
  // Taken since the listing by another instance, which holds it under its
  // claimed name: no fault of this one, and no record.
  if (PathFileExistsW(source + L"." + kClaimedExtension)) {
    others_.SeenAtWork(FolderOf(source), now);
    PassedOverAsOthers();
    return;
  }
  // Gone without a trace while another instance was at work in its folder:
  // taken and finished by that one before this instance came to it, as a
  // listing made ahead of the other's work holds many such names.
  if (others_.AtWork(FolderOf(source), now)) {
    PassedOverAsOthers();
    return;
  }
  // Or done by another instance of the same rule that has since gone on to
  // other work: its output under this rule's name is there.
  if (source == file.source && !rule_.pathOut.IsEmpty() && PathFileExistsW(file.output)) {
    others_.SeenAtWork(FolderOf(source), now);
    PassedOverAsOthers();
    return;
  }
  if (ListedNameClaimedSince(FolderOf(source))) {
    others_.SeenAtWork(FolderOf(source), now);
    PassedOverAsOthers();
    return;
  }
  CString description;
  description.Format(L"Файл '%s' был выбран для обработки но не был найден", source.GetString());
  if (holdVanished_) {
    heldVanished_.emplace_back(StyleMessage(file), description);
    return;
  }
  Record(ERR_FILE_VANISHED, StyleMessage(file), description, CString());
}

void FilePipeline::ListedLater(const CStringArray& names, int from) {
  listedLater_.clear();
  for (int i = from; i < names.GetCount(); ++i) listedLater_.push_back(names[i]);
}

bool FilePipeline::SettleVanished() {
  if (heldVanished_.empty()) return !Fatal();
  std::vector<std::pair<CString, CString>> held;
  held.swap(heldVanished_);
  // One look a run at most, however many names it held.
  const ULONGLONG now = GetTickCount64();
  if (others_.AtWork(rule_.pathIn, now) || ListedNameClaimedSince(rule_.pathIn, true)) {
    others_.SeenAtWork(rule_.pathIn, now);
    for (std::size_t i = 0; i < held.size(); ++i) PassedOverAsOthers();
    return true;
  }
  for (const auto& [message, description] : held)
    if (!Record(ERR_FILE_VANISHED, message, description, CString())) return false;
  return true;
}

bool FilePipeline::ListedNameClaimedSince(const CString& folder, bool again) {
  // A name this pipeline listed and has not come to yet that lies under
  // its claimed name now was claimed since the listing by another
  // instance: this one claims a name only once it comes to it. One that is
  // gone altogether was taken and finished by another instance (or, where
  // nothing is claimed, deleted by another instance's DELE).
  if (folder != rule_.pathIn || expectedAt_.empty()) return false;
  if (!others_.FirstLookThisCycle(folder) && !again) return false;
  CStringArray present;
  if (FindFiles(folder, present, {CString(L"*")}) != 0) return false;
  const int extension = CString(kClaimedExtension).GetLength() + 1;
  std::set<std::wstring> there;
  for (const CString& name : present) {
    there.insert(std::wstring(JoinPath(folder, name).GetString()));
    if (!HasLastExtension(name, kClaimedExtension)) continue;
    const auto listed = expectedAt_.find(std::wstring(JoinPath(folder, name.Left(name.GetLength() - extension))));
    if (listed != expectedAt_.end() && listed->second > comeTo_) return true;
  }
  for (std::size_t i = comeTo_ + 1; i < expected_.size(); ++i)
    if (there.count(std::wstring(JoinPath(folder, expected_[i]).GetString())) == 0) return true;
  for (const CString& name : listedLater_)
    if (there.count(std::wstring(JoinPath(folder, name).GetString())) == 0) return true;
  return false;
}

void FilePipeline::RemoveAbandonedOutputs() {
  // The error folder too: a failed input is copied there under a temporary
  // name when it lies on another file system. And the input folder: it is
  // the output folder of another rule or instance as often as not, whose
  // writer may have died there; its temporary names are never inputs, and
  // only a gone writer's files go.
  for (const CString* folder : {&rule_.pathIn, &rule_.pathOut, &rule_.pathOut2, &rule_.pathError}) {
    if (folder->IsEmpty() || !FirstTimeThisRun(ERR_ABANDONED_OUTPUT_REMOVED, *folder)) continue;
    for (const CString& removed : RemoveAbandonedStagedOutputs(*folder)) {
      const CString message =
          FormatText(L"Удаление временного файла '%s', оставшегося от прерванной обработки", removed);
      CString description;
      description.Format(L"Временный файл '%s' остался от прерванной обработки и удален", removed.GetString());
      if (!Record(ERR_ABANDONED_OUTPUT_REMOVED, rulePrefix_ + message, description, CString())) return;
    }
  }
}

std::wstring FilePipeline::TakeBackKey() const {
  CString key;
  key.Format(L"%08X|%s", ERR_CLAIM_TAKEN_BACK, rule_.pathIn.GetString());
  return std::wstring(key.GetString());
}

void FilePipeline::TakeBackAbandonedClaimsOnce() {
  if (rule_.pathIn.IsEmpty()) return;
  // The first pipeline of the run takes back the claims of every process
  // gone; each later one those of this process that no work holds any
  // longer (a failed file that neither the output nor the error folder
  // took stays claimed), so that its file is tried again in the next cycle
  // rather than passed over as a stranger's ".stp" until a restart.
  const bool first = writtenOnce_.insert(TakeBackKey()).second;
  // The records of files finished go once their journal records are on
  // disk.
  std::vector<ClaimRecordPlace> finishedRecords;
  FinishedRecords journaled;
  DWORD deletionsFailed = 0;
  for (const TakenBackClaim& taken : TakeBackAbandonedClaims(rule_.pathIn, !first)) {
    if (!taken.record.IsEmpty()) finishedRecords.push_back(taken.record);
    // A failed file whose copy reached the error folder is a failure still,
    // recorded as the take-back's.
    const bool failed = std::any_of(taken.published.begin(), taken.published.end(),
                                    [this](const CString& path) { return FolderOf(path) == rule_.pathError; });
    if (taken.finished && taken.error == 0 && !failed) {
      if (!RecordFinished(taken, journaled)) return;
      continue;
    }
    // A file done whose claimed input cannot go yet (its outputs or the
    // deletion not put on disk: a failing disk) keeps its claim and its
    // record, and a later take-back finishes it. It did not fail: its
    // outcome is its success record, written before or once it is
    // finished. The failure is the folder's, journaled once for it.
    if (taken.finished && taken.error != 0 && taken.movedTo.IsEmpty() && !failed) {
      if (deletionsFailed == 0) deletionsFailed = taken.error;
      continue;
    }
    // A file the full error folder holds up is given back in every cycle
    // while it lasts: journaled the first time.
    if (!taken.finished && !taken.held && taken.error == 0 && !taken.renamed &&
        !lasting_.GiveBackJournaled(rule_.pathError, LastingConditions::FileKey(taken.original, taken.restored)))
      continue;
    const CString message = rulePrefix_ + TakenBackStep(taken);
    // A failure keeps the record: the next run tries again.
    CString step;
    if (taken.error != 0 && !taken.movedTo.IsEmpty())
      step = rulePrefix_ + FormatText(L"Перемещение файла '%s' в '%s'", taken.claimed, taken.movedTo);
    else if (taken.error != 0 && taken.finished)
      step = rulePrefix_ + FormatText(L"Удаление файла '%s'", taken.claimed);
    else if (taken.error != 0)
      step = rulePrefix_ + FormatText(L"Возврат файла '%s' под исходным именем '%s'", taken.claimed, taken.original);
    if (taken.error == 0 && !taken.finished && !taken.held && taken.movedTo.IsEmpty())
      givenBack_.push_back(BareName(taken.restored));
    if (!Record(taken.error != 0 ? taken.error : ERR_CLAIM_TAKEN_BACK, message, TakenBackText(taken), step)) return;
  }
  if (deletionsFailed != 0) {
    const CString step = rulePrefix_ + FormatText(kDeletionsOnDiskText, rule_.pathIn);
    if (!Record(deletionsFailed, step, CString(), step)) return;
  }
  if (!finishedRecords.empty() && OutputsOnDisk({.journals = &journalFiles_}))
    for (const ClaimRecordPlace& record : finishedRecords) ForgetClaimRecord(record);
  // Deletions a power loss kept while it lost their records: journaled now.
  TakeBackDeletionNotes(
      rule_.pathIn, [this](const NotedDeletion& deletion) { return Record(0, deletion.message, CString(), CString()); },
      [this] { return OutputsOnDisk({.journals = &journalFiles_}); });
}

bool FilePipeline::RecordFinished(const TakenBackClaim& taken, FinishedRecords& journaled) {
  // A file finished is a success, and gets its operation's record: the one
  // its claim record noted before it was written, unless the journal holds
  // it past where it ended then (a kill after the record, before the input
  // went) or this take-back wrote it already (an archive's one record,
  // noted for each of its inputs). A file whose process ended before that note
  // gets the take-back's own, noted the same way first, so that a take-back
  // after a kill before its claim record goes writes it no second time.
  CString text = taken.journalText;
  JournalPoint journalEnd = taken.journalEnd;
  if (text.IsEmpty()) {
    text = rulePrefix_ + TakenBackText(taken);
    journalEnd = OperationsJournalEnd(journalFolder_, journalFiles_);
    NoteTakenBackRecord(taken.record, journalEnd, text);
  }
  const std::wstring key(text.GetString());
  if (!journaled.written.insert(key).second) return true;
  CString where;
  where.Format(L"%s|%s|%llu", journalEnd.folder.GetString(), journalEnd.file.GetString(),
               static_cast<unsigned long long>(journalEnd.size));
  auto found = journaled.since.find(std::wstring(where.GetString()));
  if (found == journaled.since.end()) {
    std::vector<std::string> messages;
    // Unreadable: written, as nothing says the record is there.
    if (!OperationsMessagesSince(journalEnd, messages)) messages.clear();
    found = journaled.since.emplace(std::wstring(where.GetString()), std::move(messages)).first;
  }
  if (RecordReachedJournal(found->second, text)) return true;
  return Record(0, text, CString(), CString());
}

bool FilePipeline::RefuseLinkedInput(PipelineFile& file) {
  if (!IsLink(file.source)) return true;
  // The link itself goes to the error folder, the way a claimed file would.
  PipelineFile link = file;
  link.claimed = file.source;
  WorkFailure failure;
  failure.code = ERR_INPUT_IS_LINK;
  failure.stageText.Format(L"Проверка файла '%s'", file.source.GetString());
  failure.description.Format(L"Файл '%s' является символической ссылкой: файлы по ссылкам не обрабатываются",
                             file.source.GetString());
  FailFile(link, failure);
  file.errorName = link.errorName;
  return false;
}

bool FilePipeline::GoneAfresh(const CString& path) {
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

bool FilePipeline::TakeClaim(PipelineFile& file, const CString& source, const CString& claimed,
                             HeldClaim& claim) {
  // Claimed and recorded with its group (the records of the names listed
  // next, put on disk at once), or alone.
  claim = claimed.IsEmpty() && !heldNames_ ? HeldClaim() : PreparedClaim(source);
  claimRecordFailed_ = false;
  if (!claim && unsynced_.count(std::wstring(source.GetString())) != 0) return false;  // recorded with its group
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
    if (!claimRecordFailed_ && lasting_.ClaimRecordsWentToDisk()) RecordClaimsFolderFree();
    if (error == 0 && RenameToClaimed(source, claimed)) {
      claim.RenameWon();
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
    others_.SeenAtWork(FolderOf(source), GetTickCount64());
    return PassedOverAsOthers();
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
    others_.SeenAtWork(FolderOf(source), GetTickCount64());
    return PassedOverAsOthers();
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

bool FilePipeline::TakenByAnotherClaimant(const CString& source, const CString& claimed, DWORD error) {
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

void FilePipeline::ExpectNames(const CStringArray& names, bool held) {
  heldNames_ = held;
  expected_.assign(names.begin(), names.end());
  expectedAt_.clear();
  comeTo_ = 0;
  for (std::size_t i = 0; i < expected_.size(); ++i)
    expectedAt_.emplace(std::wstring(JoinPath(rule_.pathIn, expected_[i]).GetString()), i);
  preparedUpTo_ = 0;
}

HeldClaim FilePipeline::PreparedClaim(const CString& source) {
  const std::wstring key(source.GetString());
  if (auto found = prepared_.find(key); found != prepared_.end()) {
    HeldClaim claim = std::move(found->second);
    prepared_.erase(found);
    return claim;
  }
  const auto at = expectedAt_.find(key);
  if (at == expectedAt_.end() || at->second < preparedUpTo_) return HeldClaim();
  PrepareClaims(at->second);
  if (auto found = prepared_.find(key); found != prepared_.end()) {
    HeldClaim claim = std::move(found->second);
    prepared_.erase(found);
    return claim;
  }
  return HeldClaim();
}

void FilePipeline::PrepareClaims(std::size_t first) {
  // The records of the next names, written and then put on disk by one
  // sync, as a database commits a group: a sync per claim would cost more
  // than a small file's whole work.
  std::vector<std::pair<std::wstring, HeldClaim>> group = RecordClaimGroup(first);
  if (group.empty()) return;
  if (!ClaimRecordsOnDisk()) {
    RefuseUnsyncedClaims(group);
    return;
  }
  if (lasting_.ClaimRecordsWentToDisk()) RecordClaimsFolderFree();
  for (auto& [source, claim] : group) prepared_.emplace(source, std::move(claim));
}

std::vector<std::pair<std::wstring, HeldClaim>> FilePipeline::RecordClaimGroup(std::size_t first) {
  // A name that cannot be claimed or recorded now is left out, and its
  // claim, taken alone, meets and records the failure.
  std::vector<std::pair<std::wstring, HeldClaim>> group;
  // Their records share one file: one sync puts them all on disk, and each
  // later one what the group noted since.
  const std::shared_ptr<ClaimRecordGroup> records = NewClaimRecordGroup();
  std::size_t i = first;
  for (; i < expected_.size() && group.size() < batch_; ++i) {
    if (HasLastExtension(expected_[i], kClaimedExtension)) continue;
    const CString source = JoinPath(rule_.pathIn, expected_[i]);
    HANDLE handle = platform::ClaimFile(source);
    if (handle == INVALID_HANDLE_VALUE) continue;
    HeldClaim claim = heldNames_ ? HeldClaim::Recorded(handle, source, false, true, records)
                                 : HeldClaim::Recorded(handle, source + L"." + kClaimedExtension, false, false, records);
    if (claim.RecordError() != 0) continue;
    group.emplace_back(std::wstring(source.GetString()), std::move(claim));
  }
  preparedUpTo_ = i;
  platform::KillPoint("claims-recorded");
  return group;
}

void FilePipeline::RefuseUnsyncedClaims(std::vector<std::pair<std::wstring, HeldClaim>>& group) {
  // After a failed sync the kernel may have dropped what it was to write,
  // and a later sync that works proves nothing of it: no claim of the group
  // goes on, not even alone, and its files stay in their folder for the
  // rule's next pipeline. One record for the group.
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  std::vector<CString> names;
  for (const auto& [source, claim] : group) {
    unsynced_.insert(source);
    names.emplace_back(source.c_str());
  }
  DropPreparedClaims(group);
  // Every cycle meets it again while it lasts: journaled once.
  if (!lasting_.ClaimRecordsFailedFor(rule_.pathIn)) return;
  const CString step = FormatText(L"Запись на диск записей о захвате файлов каталога '%s'", rule_.pathIn);
  CString description;
  description.Format(L"Файлы остаются во входном каталоге под своими именами: %s", Quoted(names).GetString());
  Record(error, rulePrefix_ + step, description, rulePrefix_ + step);
}

void FilePipeline::DropPreparedClaims(std::vector<std::pair<std::wstring, HeldClaim>>& claims) {
  // Never renamed: their records go with them (no tag was written: that
  // waits for the rename).
  for (auto& [source, claim] : claims) {
    claim.RenameLost();
    claim.Release();
  }
  claims.clear();
}

void FilePipeline::RecordNotClaimed(PipelineFile& file, DWORD code, const CString& source, const CString& claimed,
                                    const CString& description) {
  // The same failure of the same file is recorded once per run: it would
  // otherwise give a record every cycle. A claim record that cannot be
  // written or put on disk is recorded again once records went to disk
  // since.
  if (claimRecordFailed_ && IsDiskFullError(code)) {
    RecordClaimsFolderFull(code);
    return;
  }
  if (claimRecordFailed_ ? !lasting_.ClaimRecordsFailedFor(source) : !FirstTimeThisRun(code, source)) return;
  const CString claimText =
      claimed.IsEmpty() || claimed == source ? rulePrefix_ + OpeningText(source, source) : ClaimText(source, claimed);
  if (style_ == RecordStyle::kOperationText)
    Record(code, file.operationText, description, claimText);
  else
    Record(code, claimText, description, CString());
}

void FilePipeline::RecordClaimsFolderFull(DWORD code) {
  // Every claim meets it until the folder has room again: one record, not
  // one a file.
  if (!lasting_.ClaimsFolderFull()) return;
  Record(code, rulePrefix_ + FormatText(L"Запись записей о захвате файлов в каталог '%s'", ClaimRecordFolder()),
         CString(), L"Файлы остаются во входных каталогах под своими именами, пока в каталоге нет места");
}

void FilePipeline::RecordClaimsFolderFree() {
  Record(0, rulePrefix_ + FormatText(L"Записи о захвате файлов снова записываются в каталог '%s'",
                                     ClaimRecordFolder()),
         CString(), CString());
}

bool FilePipeline::ClaimInputFile(PipelineFile& file) {
  if (!RefuseLinkedInput(file)) return false;
  if (!TakeClaim(file, file.source, file.claimed, file.claim)) return false;
  file.claimedYet = true;
  file.claimedSize = FileSizeText(file.claimed);
  if (style_ == RecordStyle::kClaimTextUntilClaimed) Describe(file);
  return true;
}

bool FilePipeline::HoldInputFile(PipelineFile& file) {
  if (!RefuseLinkedInput(file)) return false;
  return TakeClaim(file, file.source, CString(), file.claim);
}

bool FilePipeline::ClaimPair(PipelineFile& file, const CString& dsigExt) {
  if (HasLastExtension(file.name, dsigExt)) {
    file.listedIsData = false;
    file.partnerName = file.name.Left(file.name.GetLength() - dsigExt.GetLength() - 1);
  } else {
    file.listedIsData = true;
    file.partnerName = file.name + L"." + dsigExt;
  }
  file.partnerSource = JoinPath(rule_.pathIn, file.partnerName);
  file.partnerClaimed = file.partnerSource + L"." + kClaimedExtension;
  file.partnerErrorName = JoinPath(rule_.pathError, file.partnerName);
  if (!PathFileExistsW(file.partnerSource)) return false;  // no pair yet: no record

  if (!ClaimInputFile(file)) return false;
  PipelineFile partner = file;
  partner.name = file.partnerName;
  partner.source = file.partnerSource;
  partner.errorName = file.partnerErrorName;
  if (!RefuseLinkedInput(partner) ||
      !TakeClaim(file, file.partnerSource, file.partnerClaimed, file.partnerClaim)) {
    // Give the listed file its name back, so that the pair is whole again
    // for the next cycle.
    GiveClaimBack(file);
    return false;
  }
  file.pair = true;
  if (style_ == RecordStyle::kClaimTextUntilClaimed) Describe(file);
  return true;
}

bool FilePipeline::RecordUnmoved(PipelineFile& file, DWORD code, const CString& stepText,
                                 const CString& description) {
  Record(code, file.staged.Shown(file.operationText), file.staged.Shown(description),
         stepText.IsEmpty() ? CString() : rulePrefix_ + file.staged.Shown(stepText));
  return false;
}

bool FilePipeline::FailStep(PipelineFile& file, DWORD code, const CString& stepText) {
  WorkFailure failure;
  failure.code = code;
  failure.stageText = stepText;
  FailFile(file, failure);
  return false;
}

// Gives the claimed file(s) their own names back and drops the claims: the
// file is taken again in a later cycle.
void FilePipeline::GiveClaimBack(PipelineFile& file) {
  if (file.pair && file.partnerClaim) file.partnerClaim.GiveBack(file.partnerClaimed, file.partnerSource);
  if (file.claimedYet) file.claim.GiveBack(file.claimed, file.source);
  file.claimedYet = false;
  file.claimedSize = CString();
  file.pair = false;
  file.claim.Release();
  file.partnerClaim.Release();
}

bool FilePipeline::ProbeOne(PipelineFile& file, const CString& source, const CString& claimed, HANDLE claim) {
  DWORD attributes = GetFileAttributesW(claimed);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return RecordUnmoved(file, error, OpeningText(source, claimed) + FormatText(kStaysClaimedText, claimed));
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
    return FailStep(file, error, step);
  }
  CloseHandle(handle);
  return true;
}

bool FilePipeline::ProbeInputFile(PipelineFile& file) {
  if (!ProbeOne(file, file.source, file.claimed, file.claim.Handle())) return false;
  if (file.pair && !ProbeOne(file, file.partnerSource, file.partnerClaimed, file.partnerClaim.Handle())) return false;
  file.inputPermissions = platform::GetFilePermissions(file.claimed);
  return true;
}

bool FilePipeline::ResolveOutputConflict(PipelineFile& file) {
  const StemOutput output{file.appended, &file.output};
  if (!ResolveStemOutputs(file, rule_.pathOut, file.outputStem, {&output, 1})) return false;
  Describe(file);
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

bool FilePipeline::ResolveStemOutputs(PipelineFile& file, const CString& folder, const CString& stem,
                                      std::span<const StemOutput> outputs) {
  if (outputs.empty()) return true;
  if (!AnyTaken(outputs, folder, nullptr)) {
    StageOutputs(file, stem, outputs);
    return true;
  }
  if (!renameConflicts_) return FailStep(file, ERROR_FILE_EXISTS, FormatText(kCreatingFileText, RefusedOutput(outputs)));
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
  return FailStep(file, ERROR_FILE_EXISTS,
                  FormatText(kCreatingFileText, JoinPath(folder, marked + outputs.front().suffix)) +
                      kConflictCounterText);
}

void FilePipeline::StageOutputs(PipelineFile& file, const CString& stem, std::span<const StemOutput> outputs) {
  for (const StemOutput& output : outputs) {
    if (output.used && output.staged) *output.path = file.staged.Stage(*output.path, stem, output.suffix);
  }
}

void FilePipeline::LimitOutputPermissions(const PipelineFile& file) {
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

DWORD FilePipeline::CompleteFile(PipelineFile& file, bool deleteClaimed) {
  // An operation's own publishing names its output later: what lies under
  // that name now is not ours to change.
  if (!file.publish) LimitOutputPermissions(file);
  // A file that fails at publishing is recorded as any failed file is: with
  // its text as it stood before the success's.
  const CString failureText = file.operationText;
  Describe(file, true);  // the sizes of the outputs while they are staged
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
    if (completed_.size() >= batch_ || completedBytes_ >= kPublishBytes) return PublishCompleted(true);
    return result_;
  }
  // Nothing to name: recorded now, after the files completed before it.
  if (DWORD fatal = PublishCompleted()) return fatal;
  PublishOne(completion);
  file = completion.file;
  return result_;
}

DWORD FilePipeline::FailPublishing(PipelineFile& file, const CString& failureText, DWORD code, const CString& taken) {
  file.operationText = failureText;
  WorkFailure failure;
  failure.code = code;
  failure.stageText = PublishingFailureText(code, taken, renameConflicts_);
  return FailFile(file, failure);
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

bool FilePipeline::NameOutputs(Completion& completion) {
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
      FailFile(file, failure);
      return false;
    }
    LimitOutputPermissions(file);
    Describe(file, true);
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
  if (DWORD code = file.staged.Publish(renameConflicts_, taken, note, NotedAsNamed(file))) {
    FailPublishing(file, completion.failureText, code, taken);
    return false;
  }
  return true;
}

void FilePipeline::RecordNamed(Completion& completion, const JournalPoint& journalEnd) {
  PipelineFile& file = completion.file;
  file.operationText = file.staged.Shown(file.operationText);
  // Done only once the names are on disk: until then a failed sync may
  // still withdraw them. The record about to be written is noted too, so
  // that a take-back that finishes the file writes that very record, and
  // only when it did not reach the journal.
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim})
    claim->NoteJournalRecord(journalEnd, file.operationText, completion.deleteClaimed);
  platform::KillPoint("outputs-published");
  if (!Record(0, file.operationText, CString(), CString())) {
    // Published, and its record not in the journal (a full disk): the
    // claim record keeps what the take-back needs to write it.
    for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) claim->KeepRecord();
    writtenOnce_.erase(TakeBackKey());
    return;
  }
  DeleteClaimedLater(file, completion.deleteClaimed);
}

void FilePipeline::KeepUnrecorded(Completion& completion, const JournalPoint& journalEnd) {
  PipelineFile& file = completion.file;
  file.operationText = file.staged.Shown(file.operationText);
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
    claim->NoteJournalRecord(journalEnd, file.operationText, completion.deleteClaimed);
    claim->KeepRecord();
  }
  writtenOnce_.erase(TakeBackKey());
}

void FilePipeline::PublishOne(Completion& completion) {
  if (!NameOutputs(completion)) return;
  // Where the journal ends matters only to a claim record's note.
  const PipelineFile& file = completion.file;
  RecordNamed(completion, file.claim || file.partnerClaim ? OperationsJournalEnd(journalFolder_, journalFiles_)
                                                          : JournalPoint());
}

void FilePipeline::AddNamedFolders(const Completion& completion, WrittenToDisk& written) {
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

void FilePipeline::WithdrawUnsynced(Completion& completion, DWORD error) {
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

DWORD FilePipeline::PublishCompleted(bool claimAhead) {
  if (completed_.empty() || publishing_ || Fatal()) return result_;
  publishing_ = true;
  // When the claims recorded so far are all taken and more names follow,
  // the records of the next group ride on this sync instead of one of their
  // own: half the syncs for a folder of small files. Only where claims are
  // recorded by group at all (a group was recorded before).
  std::vector<std::pair<std::wstring, HeldClaim>> nextClaims;
  if (claimAhead && prepared_.empty() && preparedUpTo_ > 0 && preparedUpTo_ < expected_.size() && !StopPoll()) {
    nextClaims = RecordClaimGroup(preparedUpTo_);
  }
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
  WrittenToDisk written{.journals = &journalFiles_};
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
    const bool claimsFolderFree = !nextClaims.empty() && lasting_.ClaimRecordsWentToDisk();
    for (auto& [source, claim] : nextClaims) prepared_.emplace(source, std::move(claim));
    DeleteInputsOf(earlier);
    NameAndRecord(batch);
    if (claimsFolderFree) RecordClaimsFolderFree();
  } else {
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    pending_.swap(earlier);  // they wait for a sync of their own
    for (Completion& completion : batch) {
      if (Fatal()) break;
      completion.file.operationText = completion.failureText;
      WorkFailure failure;
      failure.code = error;
      failure.stageText = FormatText(kWritingResultText, completion.file.source);
      FailFile(completion.file, failure);
    }
    if (!nextClaims.empty()) {
      SetLastError(error);
      RefuseUnsyncedClaims(nextClaims);
    }
  }
  // After a journal failure the files not yet recorded get their names
  // back, unpublished, for the next start to take as they were.
  for (Completion& completion : batch) {
    if (!Fatal() || !(completion.file.staged.Unpublished() || completion.file.publish)) continue;
    completion.file.publish = nullptr;
    completion.file.staged.Discard();
    ForgetPublishing(completion.file);
    GiveClaimBack(completion.file);
  }
  publishing_ = false;
  return result_;
}

void FilePipeline::NameAndRecord(std::vector<Completion>& batch) {
  std::vector<Completion*> named;
  WrittenToDisk written;
  for (Completion& completion : batch) {
    if (Fatal()) return;
    if (!NameOutputs(completion)) continue;
    named.push_back(&completion);
    AddNamedFolders(completion, written);
  }
  if (named.empty()) return;
  // No file is recorded done before the names of its outputs are on disk:
  // a power loss after a success record must find the outputs it names.
  if (OutputsOnDisk(written)) {
    const JournalPoint journalEnd = OperationsJournalEnd(journalFolder_, journalFiles_);
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (Fatal()) {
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
    if (Fatal()) return;
    WithdrawUnsynced(*completion, error);
  }
}

DWORD FilePipeline::PublishCompletedWhenDue() {
  if (completed_.empty() || GetTickCount64() - completedSince_ < kPublishWait) return result_;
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

DWORD FilePipeline::PublishBeforeMovingInputs(PipelineFile& file, const std::vector<PublishedFile>& moves,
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
    code = file.staged.Publish(renameConflicts_, taken, conflictNote, NotedAsNamed(file));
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
  failure.stageText = PublishingFailureText(code, taken, renameConflicts_);
  return code;
}

void FilePipeline::ForgetPublishing(const PipelineFile& file) {
  for (const HeldClaim* claim : {&file.claim, &file.partnerClaim}) {
    claim->BeginPublishing();
    claim->NotePublishing({});
  }
}

void FilePipeline::LetClaimedNameGo(const PipelineFile& file) {
  DeleteClaimedLater(file);
  DeletePendingInputs();
}

void FilePipeline::DeleteClaimedLater(const PipelineFile& file, bool deleteClaimed,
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
  if (pending_.size() >= batch_ && !publishing_) DeletePendingInputs();
}

bool OutputsOnDisk(const WrittenToDisk& written) {
  platform::PausePoint("outputs-sync");
  // Each file and folder once; the records' data and folder with them,
  // where they lie on another file system too: without their notes a
  // take-back would do a file again beside its output.
  const UnsyncedClaimRecords records = ClaimRecordsToSync();
  std::vector<CString> files, folders, leftFolders;
  // Views of the paths given, which outlive the call: no second copy of an
  // archive's thousands of paths.
  std::unordered_set<std::wstring_view> seen;
  const auto add = [&seen](std::vector<CString>& to, const CString& path) {
    if (!path.IsEmpty() && seen.insert(std::wstring_view(path.GetString(), path.GetLength())).second)
      to.push_back(path);
  };
  for (const CString& file : written.files) add(files, file);
  for (const CString& record : records.records) add(files, record);
  // A folder inputs left waits for all the others, whatever else changed
  // in it.
  for (const CString& folder : written.leftFolders) add(leftFolders, folder);
  for (const CString& folder : written.folders) add(folders, folder);
  add(folders, records.folder);
  JournalFiles* journals = written.journals;
  const auto journalsOnDisk = [journals]() -> DWORD { return SyncJournals(*journals); };
  // Each set's temporary files are its own: none is among the paths above.
  std::size_t set = 0;
  std::uint32_t from = 0;
  const platform::PathPieces staged = [&written, &set, &from](std::vector<CString>& piece) {
    while (set < written.staged.size() && piece.size() < kStagedSyncedAtOnce) {
      const StagedOutputs& outputs = written.staged[set];
      from = outputs.TemporaryFilesFrom(from, kStagedSyncedAtOnce - piece.size(), piece);
      if (from >= static_cast<std::uint32_t>(outputs.Count())) {
        ++set;
        from = 0;
      }
    }
    return set < written.staged.size();
  };
  // The sets' folders, each once as far as a bounded list of those met
  // tells (a folder met twice past it is synced twice, never missed).
  std::size_t folderSet = 0;
  std::uint32_t folderFrom = 0;
  std::unordered_set<std::wstring> met;
  const std::size_t setsWithFolders = written.stagedFolders.size() + written.publishedFolders.size();
  const platform::PathPieces stagedFolders = [&](std::vector<CString>& piece) {
    std::vector<CString> found;
    while (folderSet < setsWithFolders && piece.size() < kStagedSyncedAtOnce) {
      const bool published = folderSet >= written.stagedFolders.size();
      const StagedOutputs& outputs = published ? written.publishedFolders[folderSet - written.stagedFolders.size()]
                                               : written.stagedFolders[folderSet];
      found.clear();
      folderFrom = outputs.FoldersFrom(folderFrom, kStagedSyncedAtOnce - piece.size(), published, found);
      for (CString& folder : found) {
        if (seen.count(std::wstring_view(folder.GetString(), folder.GetLength())) != 0) continue;
        if (met.count(folder.str()) != 0) continue;
        if (met.size() < kFoldersMetAtMost) met.insert(folder.str());
        piece.push_back(std::move(folder));
      }
      if (folderFrom >= outputs.FolderCount()) {
        ++folderSet;
        folderFrom = 0;
      }
    }
    return folderSet < setsWithFolders;
  };
  if (!platform::FlushTogether(files, folders, journals != nullptr ? journalsOnDisk : std::function<DWORD()>(),
                               leftFolders, written.staged.empty() ? platform::PathPieces() : staged,
                               setsWithFolders == 0 ? platform::PathPieces() : stagedFolders))
    return false;
  ClaimRecordsSynced(records);
  return true;
}

void FilePipeline::DeletePendingInputs() {
  PublishCompleted();  // the files completed wait for their names first
  if (pending_.empty()) return;
  // The outputs' data and the entries that name them on disk before their
  // inputs go, a power loss included.
  // Their records too: an input never goes before the record that says
  // what became of it is on disk.
  WrittenToDisk written{.journals = &journalFiles_};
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
    writtenOnce_.erase(TakeBackKey());
    for (const std::wstring& folder : folders) {
      const CString step = rulePrefix_ + FormatText(kDeletionsOnDiskText, folder.c_str());
      if (!Record(error, step, CString(), step)) return;
    }
    return;
  }
  DeleteInputsOf(pending_);
}

void FilePipeline::DeleteInputsOf(std::vector<PendingDeletion>& done) {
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
    Record(error, rulePrefix_ + step, CString(), rulePrefix_ + step);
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

bool FilePipeline::DeletionsNoted(const std::vector<PendingDeletion>& done) {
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

DWORD FilePipeline::RecordKeptUnsynced(DWORD error, const CString& operationText, const CString& source,
                                       const std::vector<CString>& claimed) {
  // The rule's next pipeline takes the file back, not only the next start.
  writtenOnce_.erase(TakeBackKey());
  CString where;
  for (const CString& name : claimed) where += FormatText(kStaysClaimedText, name);
  Record(error, operationText, CString(), rulePrefix_ + FormatText(kWritingResultText, source) + where);
  return result_;
}

DWORD FilePipeline::MoveFailedPair(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full,
                                   CString& where, bool& moved) {
  CString& dataError = file.listedIsData ? file.errorName : file.partnerErrorName;
  CString& signatureError = file.listedIsData ? file.partnerErrorName : file.errorName;
  const CString dataClaimed = file.DataClaimed();
  const CString signatureClaimed = file.SignatureClaimed();
  ErrorFolderMove data{.source = dataClaimed,
                       .target = dataError,
                       .partialOutput = failure.partialOutput,
                       .claim = file.listedIsData ? file.claim : file.partnerClaim};
  ErrorFolderMove signature{.source = signatureClaimed,
                            .target = signatureError,
                            .partialOutput = failure.partnerPartialOutput,
                            .claim = file.listedIsData ? file.partnerClaim : file.claim};
  const DWORD rc = MovePairToErrorFolder(journalFolder_, journalFiles_, data, signature, &full);
  dataError = data.target;
  signatureError = signature.target;
  moved = data.moved || signature.moved;
  if (rc != 0) return rc;
  if (data.moved && signature.moved) {
    // The signature's name comes first, as in every record of a pair.
    where.Format(L". Файлы перемещены в каталог ошибок под именами %s ; %s", signatureError.GetString(),
                 dataError.GetString());
    return 0;
  }
  where = data.moved ? FormatText(kMovedToErrorsText, dataError) : FormatText(kStaysClaimedText, dataClaimed);
  where += FormatText(kStaysClaimedText, signatureClaimed);
  return 0;
}

DWORD FilePipeline::MoveFailedFile(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full,
                                   CString& where, bool& moved) {
  moved = false;
  const DWORD rc = MoveToErrorFolder(journalFolder_, journalFiles_, file.claimed, file.errorName,
                                     failure.partialOutput, &moved, file.claim, &full);
  if (rc != 0) return rc;
  // A file the mover could not move is still claimed in the input folder;
  // the record says so rather than naming an error-folder file that does
  // not exist.
  where = moved ? FormatText(kMovedToErrorsText, file.errorName) : FormatText(kStaysClaimedText, file.claimed);
  return 0;
}

DWORD FilePipeline::FailFile(PipelineFile& file, const WorkFailure& workFailure) {
  // The files completed before it are recorded first (the mover records
  // too).
  if (!publishing_ && PublishCompleted() != 0) return result_;
  // Nothing of a failed file stays under a temporary name, and its records
  // name the outputs as they would have been called.
  file.staged.Discard();
  if (workFailure.takenByAnother) {
    others_.SeenAtWork(FolderOf(file.source), GetTickCount64());
    PassedOverAsOthers();
    if (!workFailure.partialOutput.IsEmpty()) DeleteInputFile(workFailure.partialOutput);
    GiveClaimBack(file);
    return result_;
  }
  WorkFailure failure = workFailure;
  for (CString* text : {&file.operationText, &failure.stageText, &failure.description, &failure.detail})
    *text = file.staged.Shown(*text);
  // While the error folder is full, a file it cannot take stays in the
  // input folder and fails again in every cycle: journaled the first time.
  std::vector<std::wstring> keys{LastingConditions::FileKey(file.source, file.claimed)};
  if (file.pair) keys.push_back(LastingConditions::FileKey(file.partnerSource, file.partnerClaimed));
  FullErrorFolder full;
  full.quiet = true;
  for (const std::wstring& key : keys) full.quiet = full.quiet && lasting_.FullFolderJournaled(rule_.pathError, key);
  CString where;
  bool anyMoved = false;
  if (const DWORD rc = file.pair ? MoveFailedPair(file, failure, full, where, anyMoved)
                                 : MoveFailedFile(file, failure, full, where, anyMoved)) {
    result_ = rc;
    return rc;
  }
  if (anyMoved) lasting_.ErrorFolderTookFile(rule_.pathError);
  if (!anyMoved && full.found) {
    for (const std::wstring& key : keys) lasting_.FullFolderJournaledFor(rule_.pathError, key);
  }
  if (anyMoved || !full.found || !full.quiet)
    Record(failure.code, file.operationText + where, failure.description,
           failure.withoutStageText ? CString() : rulePrefix_ + failure.stageText, failure.detail);
  // The records go once the move to the error folder is on disk.
  DeleteClaimedLater(file, false, {file.errorName, file.partnerErrorName});
  return result_;
}

TemporaryWorkFile::~TemporaryWorkFile() {
  claim_.Release();
  Delete();
  if (!reserved_.IsEmpty()) DeleteFileW(reserved_);
}

void TemporaryWorkFile::Delete() {
  if (path_.IsEmpty()) return;
  // What was written into it may have made it read-only (an unpacked
  // entry keeps its attributes): it goes all the same.
  if (!DeleteFileW(path_) && SetFileAttributesW(path_, FILE_ATTRIBUTE_NORMAL)) DeleteFileW(path_);
  path_.Empty();
}

namespace {

// The service's own folder for scratch files, with its separator: under the
// service root, root's alone (0700, made when missing), so that every file
// in it is one the service made and none another user's. A shared temporary
// folder ($TMPDIR, /tmp) is neither used nor swept: what lies there is
// anyone's. 0, or the code of the folder that cannot be had (5 when another
// user could write it).
DWORD ScratchFolder(CString& folder) {
  const std::string path = std::string(platform::QelmRoot()) + "/scratch";
  if (DWORD code = platform::MakeServiceRootFolder(path, 0700)) return code;
  folder = CString(platform::Utf8ToWide(path + "/").c_str());
  return 0;
}

}  // namespace

void RemoveAbandonedScratchFiles() {
  CString path;
  if (ScratchFolder(path) != 0) return;
  CStringArray names;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(path + L"~xx*", &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                   FILE_ATTRIBUTE_DEVICE)) == 0)
      names.Add(CString(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  const CString suffix = L".tmp";
  const CString writerSuffix = L".out.tmp";
  const auto endsWith = [](const CString& name, const CString& end) {
    return name.GetLength() > end.GetLength() && name.Right(end.GetLength()) == end;
  };
  for (const CString& name : names) {
    // A work file that the library wrote beside a scratch file (the scratch
    // file's name, ".~" and hex digits) goes with that file.
    CString owner = name;
    LibraryWorkFileOwner(name, owner);
    if (!endsWith(owner, suffix)) continue;
    // A live process holds the claim of each of its scratch files; a file
    // made for a writer goes with the reservation it was named after.
    const CString reservation =
        endsWith(owner, writerSuffix) ? owner.Left(owner.GetLength() - writerSuffix.GetLength()) + suffix : owner;
    HeldClaim taken;
    if (WriterIsGone(path + reservation, taken)) DeleteFileW(path + name);
  }
}

DWORD TemporaryWorkFile::CreateForWriter(WorkFailure& failure) {
  if (DWORD code = Create(failure)) return code;
  reserved_ = path_;
  path_ = reserved_.Left(reserved_.GetLength() - 4) + L".out.tmp";
  return 0;
}

DWORD TemporaryWorkFile::Create(WorkFailure& failure) {
  CString folder;
  if (DWORD code = ScratchFolder(folder)) {
    failure.code = code;
    failure.stageText = L"Определение директории для временных файлов";
    return failure.code;
  }
  if (folder.GetLength() >= MAX_PATH) {
    failure.code = ERROR_FILENAME_EXCED_RANGE;
    failure.stageText = L"Определение директории для временных файлов";
    return failure.code;
  }
  std::vector<wchar_t> name(MAX_PATH + 1, L'\0');
  if (GetTempFileNameW(folder, L"~xx", 0, name.data()) == 0) {
    failure.code = GetLastError();
    failure.stageText.Format(L"Генерация имени для временного файла в каталоге '%s'", folder.GetString());
    return failure.code;
  }
  path_ = name.data();
  HANDLE claim = platform::ClaimFile(path_);
  claim_ = HeldClaim(claim);
  return 0;
}

DWORD FilePipeline::FailForWantOfMemory(PipelineFile& file, const CString& name) {
  // The step that ran short gave no result of its own: the file fails with
  // the system's code and text for the shortage.
  if (file.source.IsEmpty()) file.source = JoinPath(rule_.pathIn, name);  // not prepared yet
  if (file.claimedYet) {
    WorkFailure failure;
    failure.code = ERROR_NOT_ENOUGH_MEMORY;
    failure.stageText = FormatText(L"Обработка файла '%s'", file.claimed);
    return FailFile(file, failure);
  }
  // Not claimed: it stays where it is for a later cycle, recorded once.
  if (FirstTimeThisRun(ERROR_NOT_ENOUGH_MEMORY, file.source)) {
    const CString message =
        file.operationText.IsEmpty() ? rulePrefix_ + FormatText(L"Обработка файла '%s'", file.source)
                                     : file.operationText;
    Record(ERROR_NOT_ENOUGH_MEMORY, message, CString(), rulePrefix_ + OpeningText(file.source, file.source) +
                                                            kLeftInInputText);
  }
  return result_;
}

namespace {

// What became of one name: the operation goes on with the next, or ends
// with the code.
struct NameOutcome {
  bool goesOn = true;
  DWORD code = 0;
};

NameOutcome RunName(FilePipeline& pipeline, PipelineFile& file, const CString& name,
                    const FileOperation& operation, bool& completing) {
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
    if (DWORD fatal = pipeline.PublishCompletedWhenDue()) return fatal;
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
      const DWORD fatal = pipeline.FailForWantOfMemory(file, name);
      outcome = {fatal == 0, fatal};
    }
    if (!outcome.goesOn) return outcome.code;
  }
  return 0;
}

}  // namespace

DWORD RunFileOperation(FilePipeline& pipeline, const CStringArray& names, const FileOperation& operation) {
  if (DWORD fatal = RunEveryName(pipeline, names, operation)) return fatal;
  return pipeline.PublishCompleted();
}
