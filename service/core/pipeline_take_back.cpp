#include "service/core/pipeline_take_back.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/core/claim_records.h"
#include "service/core/deletion_notes.h"
#include "service/core/journal.h"
#include "service/core/journal_since.h"
#include "service/core/lasting_conditions.h"
#include "service/core/outputs_on_disk.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"
#include "service/core/staged_outputs.h"

namespace {

// The description of a taken-back claim's record.
CString TakenBackText(const TakenBackClaim& taken) {
  CString text;
  if (taken.finished && !taken.movedTo.IsEmpty()) {
    if (taken.error != 0) return text;
    text.Format(
        L"Файл '%s' остался от прерванной обработки, результат которой уже опубликован (%s): файл перемещен "
        L"в '%s' и повторно не обрабатывается",
        taken.claimed.GetString(), Quoted(taken.published).GetString(), taken.movedTo.GetString());
    return text;
  }
  if (taken.finished) {
    if (taken.error != 0) return text;
    text.Format(
        L"Файл '%s' остался от прерванной обработки, результат которой уже опубликован (%s): файл удален "
        L"и повторно не обрабатывается",
        taken.claimed.GetString(), Quoted(taken.published).GetString());
    return text;
  }
  if (taken.undecided) {
    text.Format(
        L"Файл '%s' остался от прерванной обработки, но его файловая система смонтирована заново, и нельзя "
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
    text.Format(
        L"Файл '%s' остался от прерванной обработки%s; его исходное имя '%s' занято, и он возвращен под "
        L"именем '%s' для повторной обработки",
        taken.claimed.GetString(), withdrawn.GetString(), taken.original.GetString(), taken.restored.GetString());
  else
    text.Format(
        L"Файл '%s' остался от прерванной обработки%s и возвращен под исходным именем '%s' для повторной "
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

// What a take-back has journaled of the files it finished, and what the
// journal held past each point a claim record noted.
struct FinishedRecords {
  std::set<std::wstring> written;
  std::map<std::wstring, std::vector<std::string>> since;
};

// Writes the success record of a file the take-back finished, once;
// false on a journal failure.
bool RecordFinished(PipelineContext& context, const TakenBackClaim& taken, FinishedRecords& journaled) {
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
    text = context.rulePrefix + TakenBackText(taken);
    journalEnd = OperationsJournalEnd(context.journalFolder, context.journalFiles);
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
  return context.Record(0, text, CString(), CString());
}

}  // namespace

void RemoveAbandonedOutputs(PipelineContext& context) {
  // The error folder too: a failed input is copied there under a temporary
  // name when it lies on another file system. And the input folder: it is
  // the output folder of another rule or instance as often as not, whose
  // writer may have died there; its temporary names are never inputs, and
  // only a gone writer's files go.
  for (const CString* folder :
       {&context.rule.pathIn, &context.rule.pathOut, &context.rule.pathOut2, &context.rule.pathError}) {
    if (folder->IsEmpty() || !context.FirstTimeThisRun(ERR_ABANDONED_OUTPUT_REMOVED, *folder)) continue;
    for (const CString& removed : RemoveAbandonedStagedOutputs(*folder)) {
      const CString message =
          FormatText(L"Удаление временного файла '%s', оставшегося от прерванной обработки", removed);
      CString description;
      description.Format(L"Временный файл '%s' остался от прерванной обработки и удален", removed.GetString());
      if (!context.Record(ERR_ABANDONED_OUTPUT_REMOVED, context.rulePrefix + message, description, CString())) return;
    }
  }
}

void TakeBackAbandonedClaimsOnce(PipelineContext& context, std::vector<CString>& givenBack) {
  if (context.rule.pathIn.IsEmpty()) return;
  // The first pipeline of the run takes back the claims of every process
  // gone; each later one those of this process that no work holds any
  // longer (a failed file that neither the output nor the error folder
  // took stays claimed), so that its file is tried again in the next cycle
  // rather than passed over as a stranger's ".stp" until a restart.
  const bool first = context.writtenOnce.insert(context.TakeBackKey()).second;
  // The records of files finished go once their journal records are on
  // disk.
  std::vector<ClaimRecordPlace> finishedRecords;
  FinishedRecords journaled;
  DWORD deletionsFailed = 0;
  for (const TakenBackClaim& taken : TakeBackAbandonedClaims(context.rule.pathIn, !first)) {
    if (!taken.record.IsEmpty()) finishedRecords.push_back(taken.record);
    // A failed file whose copy reached the error folder is a failure still,
    // recorded as the take-back's.
    const bool failed = std::any_of(taken.published.begin(), taken.published.end(), [&context](const CString& path) {
      return FolderOf(path) == context.rule.pathError;
    });
    if (taken.finished && taken.error == 0 && !failed) {
      if (!RecordFinished(context, taken, journaled)) return;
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
        !context.lasting.GiveBackJournaled(context.rule.pathError,
                                           LastingConditions::FileKey(taken.original, taken.restored)))
      continue;
    const CString message = context.rulePrefix + TakenBackStep(taken);
    // A failure keeps the record: the next run tries again.
    CString step;
    if (taken.error != 0 && !taken.movedTo.IsEmpty())
      step = context.rulePrefix + FormatText(L"Перемещение файла '%s' в '%s'", taken.claimed, taken.movedTo);
    else if (taken.error != 0 && taken.finished)
      step = context.rulePrefix + FormatText(L"Удаление файла '%s'", taken.claimed);
    else if (taken.error != 0)
      step = context.rulePrefix +
             FormatText(L"Возврат файла '%s' под исходным именем '%s'", taken.claimed, taken.original);
    if (taken.error == 0 && !taken.finished && !taken.held && taken.movedTo.IsEmpty())
      givenBack.push_back(BareName(taken.restored));
    if (!context.Record(taken.error != 0 ? taken.error : ERR_CLAIM_TAKEN_BACK, message, TakenBackText(taken), step))
      return;
  }
  if (deletionsFailed != 0) {
    const CString step = context.rulePrefix + FormatText(kDeletionsOnDiskText, context.rule.pathIn);
    if (!context.Record(deletionsFailed, step, CString(), step)) return;
  }
  if (!finishedRecords.empty() && OutputsOnDisk({.journals = &context.journalFiles}))
    for (const ClaimRecordPlace& record : finishedRecords) ForgetClaimRecord(record);
  // Deletions a power loss kept while it lost their records: journaled now.
  TakeBackDeletionNotes(
      context.rule.pathIn,
      [&context](const NotedDeletion& deletion) { return context.Record(0, deletion.message, CString(), CString()); },
      [&context] { return OutputsOnDisk({.journals = &context.journalFiles}); });
}
