/*
 * Implements PipelineContext's shared steps: writing a record once the waiting batch has published
 * its completed files, the once-a-run check, polling for stop, and the texts of a file's messages.
 * FirstTimeThisRun and TakeBackKey build keys of one form, so both live in the worker's
 * writtenOnce set.
 */
#include "service/core/pipeline_context.h"

#include "platform/sync.h"
#include "service/core/journal.h"
#include "service/core/publish_batch.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"

CString OpeningText(const CString& source, const CString& claimed) {
  CString text;
  text.Format(L"Открытие файла %s (размер: %s)", source.GetString(), FileSizeText(claimed).GetString());
  return text;
}

// At most 20 names are quoted, joined by commas; for 25 names the text holds the first 20, then ",
// ... " and the total count 25.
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

PipelineContext::PipelineContext(const CString& journalFolder, WorkerState& worker, const CString& profileName,
                                 int ruleIndex, const RuleRecord& rule, bool renameConflicts, RecordStyle style,
                                 std::size_t batchSize)
    : batchSize(batchSize),
      journalFolder(journalFolder),
      journalFiles(worker.journalFiles),
      writtenOnce(worker.writtenOnce),
      lasting(worker.lasting),
      others(worker.otherClaimants),
      stopEvent(worker.stopEvent),
      profileName(profileName),
      rule(rule),
      renameConflicts(renameConflicts),
      style(style),
      rulePrefix(MakeRulePrefix(RuleNumber(rule, ruleIndex), rule.description)) {}

// The key is the code as eight hex digits, a bar, then the path: code 5 on path p gives
// "00000005|p". The set's insert reports false when the key was already there, so the caller skips
// the repeat record.
bool PipelineContext::FirstTimeThisRun(DWORD code, const CString& path) {
  CString key;
  key.Format(L"%08X|%s", code, path.GetString());
  return writtenOnce.insert(std::wstring(key.GetString())).second;
}

// A zero timeout only polls and never blocks; with no stop event the worker is never seen as
// stopping.
bool PipelineContext::StopPoll() const {
  return stopEvent != nullptr && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

void PipelineContext::Describe(PipelineFile& file, bool realOutputSize) const {
  // The input's size: the source's as it stands until the claim; once
  // claimed the input no longer changes, so its size is the one taken then.
  CString inputSize, outputSize;
  // With takeSizes off, both size texts stay empty when handed to describe.
  if (takeSizes) {
    inputSize = !file.claimedYet             ? FileSizeText(file.source)
                : file.claimedSize.IsEmpty() ? FileSizeText(file.claimed)
                                             : file.claimedSize;
    outputSize = realOutputSize ? FileSizeText(file.output) : CString(L"0");
  }
  file.operationText = rulePrefix;
  if (file.describe) file.operationText += file.describe(file, inputSize, outputSize);
}

// When the waiting batch fails to publish its completed files, false is returned and this record
// is never written.
bool PipelineContext::Record(DWORD code, const CString& message, const CString& description, const CString& extra,
                             const CString& detail) {
  // The files completed before this record's are recorded first.
  if (batch != nullptr && batch->Waiting() && batch->PublishCompleted() != 0) return false;
  DWORD rc =
      WriteJournal(journalFolder, journalFiles, profileName,
                   {.code = code, .message = message, .description = description, .step = extra, .detail = detail});
  // Only a failure sets result, so a later successful write never clears an earlier failure that
  // Fatal reports.
  if (rc != 0) result = rc;
  return rc == 0;
}

CString PipelineContext::ClaimText(const CString& source, const CString& claimed) const {
  CString text;
  text.Format(L"Переименование файла '%s' (размер: %s) во временный формат '%s'", source.GetString(),
              FileSizeText(source).GetString(), claimed.GetString());
  return rulePrefix + text;
}

CString PipelineContext::StyleMessage(const PipelineFile& file) const {
  return style == RecordStyle::kOperationText ? file.operationText : ClaimText(file.source, file.claimed);
}

// Same key form as FirstTimeThisRun, with ERR_CLAIM_TAKEN_BACK and the rule's input folder, so a
// rule's take-back is recorded once a run.
std::wstring PipelineContext::TakeBackKey() const {
  CString key;
  key.Format(L"%08X|%s", ERR_CLAIM_TAKEN_BACK, rule.pathIn.GetString());
  return std::wstring(key.GetString());
}
