// DELE: every listed file is deleted where it lies, without a claim, a probe
// or an output; a file that cannot be deleted goes to the error folder.

#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "service/core/deletion_notes.h"
#include "service/core/file_pipeline.h"
#include "service/core/journal.h"
#include "service/core/journal_since.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/operations/operations.h"

namespace {

constexpr int kDeletionGroup = 64;
constexpr const wchar_t* kNotingText = L"Запись на диск списка удаляемых файлов";

}  // namespace

DWORD DeleteFiles(const OperationCall& call) {
  FilePipeline pipeline = PipelineFor(call);
  // The size as noted before the group's deletions: the record shows the
  // size the file had, and is the very text the note holds, by which a
  // take-back finds it in the journal.
  CString sizeText;
  std::map<std::wstring, CString> notedSizes;
  DescribeFile describe = [&sizeText](const PipelineFile& file, const CString& inputSize, const CString&) {
    if (sizeText.IsEmpty()) sizeText = inputSize;
    return FormatText(L"Удаление файла %s (размер: %s)", file.source, sizeText);
  };

  FileOperation operation;
  operation.describe = describe;
  operation.startFile = [&sizeText, &notedSizes](const CString& name) {
    const auto noted = notedSizes.find(std::wstring(name.GetString()));
    sizeText = noted != notedSizes.end() ? noted->second : CString();
  };
  // Nothing is claimed: the mover and the records work on the file itself.
  operation.gates = {.claim = Gates::Claim::kNone, .probe = false, .outputs = Gates::Outputs::kNone};
  operation.afterPrepare = [](PipelineFile& file, WorkFailure&) -> DWORD {
    file.claimed = file.source;
    return 0;
  };
  // Each deletion is marked in its group's note as it is about to be made,
  // and as made or not, so that a take-back after a kill journals no noted
  // file this instance did not delete (on a shared folder another instance
  // may have deleted and recorded it).
  DeletionNote* note = nullptr;
  std::map<std::wstring, std::size_t> notedAt;
  operation.work = [&note, &notedAt](PipelineFile& file, WorkFailure& failure) -> DWORD {
    const auto at = notedAt.find(std::wstring(file.name.GetString()));
    const bool noted = note != nullptr && at != notedAt.end();
    if (noted) note->Attempting(at->second);
    platform::PausePoint("deletion");
    const bool deleted = DeleteFileW(file.source);
    const DWORD error = deleted ? 0 : GetLastError();
    // Made or not, marked: a take-back after a kill journals only the
    // deletions this instance made.
    if (noted) note->Attempted(at->second, deleted);
    if (deleted) return 0;
    failure.code = error;
    // Gone since it was found there: on a folder several instances share,
    // another one's DELE deleted it and recorded it. No fault of this one,
    // and nothing is left to move: passed over without a record.
    failure.takenByAnother = failure.code == ERROR_FILE_NOT_FOUND;
    return failure.code;
  };
  operation.deleteInputOnSuccess = false;
  // Deleting leaves nothing behind to tell another instance's deletion
  // from anybody else's: a listed file found gone is recorded only once
  // the group is done and nothing has shown another instance at work here.
  pipeline.Intake().HoldVanishedRecords();
  // A group at a time: its deletions noted, with their records, and the
  // note put on disk before the first of them, so that a power loss that
  // keeps a deletion and loses its record leaves the take-back a note to
  // journal it from. The note goes once the deletions and their records
  // are on disk.
  const RuleRecord& rule = pipeline.Rule();
  for (int first = 0; first < call.files.GetCount(); first += kDeletionGroup) {
    if (pipeline.StopPoll()) return 0;
    CStringArray group;
    std::vector<NotedDeletion> noted;
    notedSizes.clear();
    notedAt.clear();
    for (int i = first; i < call.files.GetCount() && i < first + kDeletionGroup; ++i) {
      notedAt[std::wstring(call.files[i].GetString())] = noted.size();
      group.Add(call.files[i]);
      const CString source = JoinPath(rule.pathIn, call.files[i]);
      const CString size = FileSizeText(source);
      notedSizes[std::wstring(call.files[i].GetString())] = size;
      noted.push_back({source, pipeline.RulePrefix() + FormatText(L"Удаление файла %s (размер: %s)", source, size)});
    }
    DeletionNote groupNote;
    if (!groupNote.Write(rule.pathIn, OperationsJournalEnd(call.journalFolder, call.worker.journalFiles), noted)) {
      // Nothing deleted: the files wait for a cycle that can note them.
      const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      return WriteJournal(call.journalFolder, call.worker.journalFiles, call.profileName,
                          {.code = error,
                           .message = noted.front().message + kLeftInInputText,
                           .step = pipeline.RulePrefix() + kNotingText});
    }
    note = &groupNote;
    pipeline.ListedLater(call.files, first + static_cast<int>(group.GetCount()));
    DWORD fatal = RunFileOperation(pipeline, group, operation);
    note = nullptr;
    if (fatal == 0 && !pipeline.Intake().SettleVanished()) fatal = pipeline.Result();
    if (fatal != 0) {
      groupNote.Keep();
      return fatal;
    }
    // Not known to be on disk: the note stays for the next start, which
    // journals again each deletion it finds made.
    if (!OutputsOnDisk(
            {.folders = {rule.pathError}, .leftFolders = {rule.pathIn}, .journals = &call.worker.journalFiles})) {
      const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      groupNote.Keep();
      const CString step = pipeline.RulePrefix() + FormatText(kDeletionsOnDiskText, rule.pathIn);
      if (DWORD fatal = WriteJournal(call.journalFolder, call.worker.journalFiles, call.profileName,
                                     {.code = error, .message = step, .step = step}))
        return fatal;
    }
  }
  return 0;
}
