#include "service/core/failed_files.h"

#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/files.h"
#include "service/core/error_folder.h"
#include "service/core/lasting_conditions.h"
#include "service/core/path_names.h"
#include "service/core/publish_batch.h"
#include "service/core/record_texts.h"

bool FailedFiles::RecordUnmoved(PipelineFile& file, DWORD code, const CString& stepText, const CString& description) {
  context_.Record(code, file.staged.Shown(file.operationText), file.staged.Shown(description),
                  stepText.IsEmpty() ? CString() : context_.rulePrefix + file.staged.Shown(stepText));
  return false;
}

bool FailedFiles::FailStep(PipelineFile& file, DWORD code, const CString& stepText) {
  WorkFailure failure;
  failure.code = code;
  failure.stageText = stepText;
  FailFile(file, failure);
  return false;
}

DWORD FailedFiles::MoveFailedPair(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full, CString& where,
                                  bool& moved) {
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
  const DWORD rc = MovePairToErrorFolder(context_.journalFolder, context_.journalFiles, data, signature, &full);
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

DWORD FailedFiles::MoveFailedFile(PipelineFile& file, const WorkFailure& failure, FullErrorFolder& full, CString& where,
                                  bool& moved) {
  moved = false;
  const DWORD rc = MoveToErrorFolder(context_.journalFolder, context_.journalFiles, file.claimed, file.errorName,
                                     failure.partialOutput, &moved, file.claim, &full);
  if (rc != 0) return rc;
  // A file the mover could not move is still claimed in the input folder;
  // the record says so rather than naming an error-folder file that does
  // not exist.
  where = moved ? FormatText(kMovedToErrorsText, file.errorName) : FormatText(kStaysClaimedText, file.claimed);
  return 0;
}

DWORD FailedFiles::FailFile(PipelineFile& file, const WorkFailure& workFailure) {
  // The files completed before it are recorded first (the mover records
  // too).
  if (!batch_.Publishing() && batch_.PublishCompleted() != 0) return context_.result;
  // Nothing of a failed file stays under a temporary name, and its records
  // name the outputs as they would have been called.
  file.staged.Discard();
  if (workFailure.takenByAnother) {
    context_.others.SeenAtWork(FolderOf(file.source), GetTickCount64());
    context_.PassedOverAsOthers();
    if (!workFailure.partialOutput.IsEmpty()) DeleteInputFile(workFailure.partialOutput);
    GiveClaimBack(file);
    return context_.result;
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
  for (const std::wstring& key : keys)
    full.quiet = full.quiet && context_.lasting.FullFolderJournaled(context_.rule.pathError, key);
  CString where;
  bool anyMoved = false;
  if (const DWORD rc = file.pair ? MoveFailedPair(file, failure, full, where, anyMoved)
                                 : MoveFailedFile(file, failure, full, where, anyMoved)) {
    context_.result = rc;
    return rc;
  }
  if (anyMoved) context_.lasting.ErrorFolderTookFile(context_.rule.pathError);
  if (!anyMoved && full.found) {
    for (const std::wstring& key : keys) context_.lasting.FullFolderJournaledFor(context_.rule.pathError, key);
  }
  if (anyMoved || !full.found || !full.quiet)
    context_.Record(failure.code, file.operationText + where, failure.description,
                    failure.withoutStageText ? CString() : context_.rulePrefix + failure.stageText, failure.detail);
  // The records go once the move to the error folder is on disk.
  batch_.DeleteClaimedLater(file, false, {file.errorName, file.partnerErrorName});
  return context_.result;
}

DWORD FailedFiles::FailForWantOfMemory(PipelineFile& file, const CString& name) {
  // The step that ran short gave no result of its own: the file fails with
  // the system's code and text for the shortage.
  if (file.source.IsEmpty()) file.source = JoinPath(context_.rule.pathIn, name);  // not prepared yet
  if (file.claimedYet) {
    WorkFailure failure;
    failure.code = ERROR_NOT_ENOUGH_MEMORY;
    failure.stageText = FormatText(L"Обработка файла '%s'", file.claimed);
    return FailFile(file, failure);
  }
  // Not claimed: it stays where it is for a later cycle, recorded once.
  if (context_.FirstTimeThisRun(ERROR_NOT_ENOUGH_MEMORY, file.source)) {
    const CString message = file.operationText.IsEmpty()
                                ? context_.rulePrefix + FormatText(L"Обработка файла '%s'", file.source)
                                : file.operationText;
    context_.Record(ERROR_NOT_ENOUGH_MEMORY, message, CString(),
                    context_.rulePrefix + OpeningText(file.source, file.source) + kLeftInInputText);
  }
  return context_.result;
}
