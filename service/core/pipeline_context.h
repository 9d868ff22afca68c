#pragma once
// What every room of one FilePipeline shares: the call's journal, the
// worker's state, the rule, the outcome so far, and the few steps they all
// take (a record, the once-a-run check, the file's message). FilePipeline
// owns it; its rooms (claim_groups, file_intake, publish_batch,
// failed_files) hold it by reference.
//
// Operations run on the worker thread only; nothing here is locked.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "common/config_records.h"
#include "service/core/journal.h"
#include "service/core/pipeline_file.h"
#include "service/core/worker_state.h"

class PublishBatch;

struct PipelineContext {
  PipelineContext(const CString& journalFolder, WorkerState& worker, const CString& profileName, int ruleIndex,
                  const RuleRecord& rule, bool renameConflicts, RecordStyle style, std::size_t batchSize);
  PipelineContext(const PipelineContext&) = delete;
  PipelineContext& operator=(const PipelineContext&) = delete;

  // True once a journal write or a mover failed: the operation must return
  // result at once, without any further record.
  bool Fatal() const { return result != 0; }
  // True when the worker's stop event is set.
  bool StopPoll() const;
  // Counts a name passed over as another instance's (takenByOthers);
  // false, as the step that passes it over returns.
  bool PassedOverAsOthers() {
    ++takenByOthers;
    return false;
  }
  // Records that would repeat every cycle for the same file and cause (a
  // name that cannot be claimed, a claim another instance holds) are written
  // once per run of the worker: true the first time a key is seen.
  bool FirstTimeThisRun(DWORD code, const CString& path);
  // One record; the files completed before it (batch) are recorded first.
  // False on a journal failure (result then holds it).
  bool Record(DWORD code, const CString& message, const CString& description, const CString& extra,
              const CString& detail = CString());
  // RulePrefix + the text of the claim's rename of source to claimed.
  CString ClaimText(const CString& source, const CString& claimed) const;
  // The message of a file's records as its RecordStyle has it now.
  CString StyleMessage(const PipelineFile& file) const;
  // Remakes OperationText with the current sizes (input from the claimed
  // file once claimed, output "0") or, with realOutputSize, the output's
  // real size.
  void Describe(PipelineFile& file, bool realOutputSize = false) const;
  // The key of this rule's take-back among the worker's records written
  // once per run.
  std::wstring TakeBackKey() const;

  const std::size_t batchSize;  // claims a group, files a batch
  CString journalFolder;
  JournalFiles& journalFiles;
  std::set<std::wstring>& writtenOnce;  // the worker's records written once per run
  LastingConditions& lasting;           // the worker's lasting conditions journaled
  OtherClaimants& others;               // what the worker saw of other claimants
  HANDLE stopEvent;                     // the worker's stop event
  CString profileName;
  const RuleRecord& rule;
  bool renameConflicts;  // "Rename conf files"
  RecordStyle style;
  bool takeSizes = true;  // Describe sizes the input and the output
  CString rulePrefix;
  DWORD result = 0;
  std::size_t takenByOthers = 0;
  // The batch whose files are recorded before any other record (null while
  // the pipeline is being built).
  PublishBatch* batch = nullptr;
};

// "Открытие файла %s (размер: %s)": the step of an open of source, sized as
// claimed.
CString OpeningText(const CString& source, const CString& claimed);

// The names of files, quoted, one after another; of a large set (an
// archive's entries) the first few and how many there are, so that one
// record stays a line a reader and the monitor can take.
CString Quoted(const std::vector<CString>& names);
