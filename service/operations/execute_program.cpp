// EXEC: an outside program started from the rule's command template, once
// per cycle or once per listed file (claimed, and handed to the program by
// its own name), and waited for.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/kill_points.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "service/core/file_pipeline.h"
#include "service/core/journal.h"
#include "service/core/journal_since.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/operations/name_templates.h"
#include "service/operations/operations.h"

namespace {

// The code recorded when a stop request ended the wait.
constexpr DWORD kStoppedCode = 1223;
// The step of a failed sync of the call's records; "%s" is the input folder.
constexpr const wchar_t* kRecordsOnDiskText = L"Запись на диск журналов обработки файлов из каталога '%s'";

struct ProgramRun {
  bool started = false;
  DWORD error = 0;       // why it did not start
  DWORD exitCode = 0;
  bool timedOut = false;
  bool stopped = false;
};

// The command's arguments as the program receives them: every inserted value
// stays one piece of the argument where it stands, whatever blanks, quotes
// or backslashes it holds; ANSI text, or OEM text when the template asks.
std::vector<std::string> Arguments(const CString& command, const std::vector<InsertedValue>& inserted, bool oem) {
  std::vector<platform::LiteralSpan> spans;
  for (const InsertedValue& value : inserted) spans.push_back({value.start, value.length});
  std::vector<std::string> arguments;
  for (const std::wstring& argument : platform::SplitCommandLine(std::wstring_view(command.str()), spans)) {
    const std::string ansi = platform::WideToMultiByte(argument, CP_ACP);
    arguments.push_back(oem ? platform::WideToMultiByte(platform::MultiByteToWide(ansi, CP_ACP), CP_OEMCP) : ansi);
  }
  return arguments;
}

// Ends the program and every process of its group, and waits until it has.
void EndProgram(HANDLE process, DWORD code) {
  TerminateProcess(process, code);
  WaitForSingleObject(process, INFINITE);
}

// Starts the program and waits for it, for the stop event (null: none) and for the time
// limit (0: none). A program past its limit or met by a stop is ended with
// its whole group: nothing it started keeps running unwatched.
ProgramRun RunProgram(const std::vector<std::string>& arguments, ULONGLONG limitMs, HANDLE stop) {
  ProgramRun run;
  platform::KillPoint("program-starting");
  PROCESS_INFORMATION info{};
  if (!platform::CreateProcessFromArguments(arguments, &info)) {
    run.error = GetLastError();
    return run;
  }
  run.started = true;
  platform::FileHandle process(info.hProcess), thread(info.hThread);
  HANDLE objects[] = {process.get(), stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  ULONGLONG left = limitMs;
  for (;;) {
    // Waits longer than a DWORD can say go in pieces.
    const DWORD piece = limitMs == 0 ? INFINITE : static_cast<DWORD>(std::min<ULONGLONG>(left, INFINITE - 1));
    const DWORD result = WaitForMultipleObjects(count, objects, FALSE, piece);
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_OBJECT_0 + 1) {
      run.stopped = true;
      EndProgram(process.get(), kStoppedCode);
      return run;
    }
    if (result == WAIT_TIMEOUT && limitMs != 0) {
      left -= piece;
      if (left > 0) continue;
      run.timedOut = true;
      EndProgram(process.get(), WAIT_TIMEOUT);
      return run;
    }
    if (result == WAIT_FAILED) {
      run.error = GetLastError();
      EndProgram(process.get(), run.error);
      run.started = false;
      return run;
    }
  }
  GetExitCodeProcess(process.get(), &run.exitCode);
  return run;
}

// NAME split at its first "." unless the name begins with it.
void SplitName(const CString& name, CString& namePart, CString& extensionPart) {
  const int dot = name.Find(L'.');
  if (dot > 0) {
    namePart = name.Left(dot);
    extensionPart = name.Mid(dot + 1);
  } else {
    namePart = name;
    extensionPart.Empty();
  }
}

class ExecRun {
 public:
  // limitMs: how long the program may run, 0 without a limit.
  ExecRun(FilePipeline& pipeline, const RuleRecord& rule, ULONGLONG limitMs)
      : pipeline_(pipeline), rule_(rule), limitMs_(limitMs) {}

  DescribeFile TextOf(const CString& shown) const {
    const CString pathIn = rule_.pathIn;
    return [shown, pathIn](const PipelineFile&, const CString&, const CString&) {
      CString text;
      text.Format(L"Исполнение файла '%s' в каталоге '%s'", shown.GetString(), pathIn.GetString());
      return text;
    };
  }

  // Runs the cycle's command and records how it ended. Returns false when
  // the operation must end (a stop request, or a fatal journal result).
  bool RunOnce(PipelineFile& run, const ExecCommand& built) {
    run.describe = TextOf(built.command);
    pipeline_.Describe(run);
    const ProgramRun program =
        RunProgram(Arguments(built.command, built.inserted, built.oem), limitMs_, pipeline_.StopEvent());
    if (!program.started) {
      pipeline_.Failures().RecordUnmoved(run, program.error, CString());
      return !pipeline_.Fatal();
    }
    if (program.stopped) {
      pipeline_.Failures().RecordUnmoved(run, kStoppedCode, CString());
      return false;
    }
    RecordEnd(run, program);
    return !pipeline_.Fatal();
  }

  // Hands the claimed file to the program under its own name, runs the
  // file's command and records how it ended; the claimed name then goes.
  // Returns false when the operation must end (a stop request, or a fatal
  // journal result).
  bool RunOnFile(PipelineFile& file, const ExecCommand& built, const JournalPoint& journalEnd) {
    // The output check's name is no output: nothing is published for the
    // file, and its record is written as soon as its run ends, not with a
    // batch of outputs.
    file.staged = StagedOutputs();
    file.describe = TextOf(built.command);
    pipeline_.Describe(file);
    WorkFailure failure;
    if (!HandOver(file, journalEnd, failure)) {
      pipeline_.FailFile(file, failure);
      return !pipeline_.Fatal();
    }
    const ProgramRun program =
        RunProgram(Arguments(built.command, built.inserted, built.oem), limitMs_, pipeline_.StopEvent());
    if (!program.started) {
      // Never handed on after all: the file goes to the error folder whole,
      // by its claimed name alone.
      if (platform::NamesHoldOneFile(file.source, file.claimed)) DeleteFileW(file.source);
      PublishBatch::ForgetPublishing(file);
      failure.code = program.error;
      failure.withoutStageText = true;
      pipeline_.FailFile(file, failure);
      return !pipeline_.Fatal();
    }
    if (program.stopped) {
      pipeline_.Failures().RecordUnmoved(file, kStoppedCode, CString());
      if (!pipeline_.Fatal()) pipeline_.Publishing().LetClaimedNameGo(file);
      return false;
    }
    if (RecordEnd(file, program)) {
      pipeline_.Publishing().DeletePendingInputs();
    } else if (!pipeline_.Fatal()) {
      pipeline_.Publishing().LetClaimedNameGo(file);
    }
    return !pipeline_.Fatal();
  }

 private:
  // The record of a program that ran to its end or past its limit: true
  // for a success, recorded as completed.
  bool RecordEnd(PipelineFile& file, const ProgramRun& program) {
    if (program.timedOut) {
      pipeline_.Failures().RecordUnmoved(file, WAIT_TIMEOUT, CString());
      return false;
    }
    if (program.exitCode != 0) {
      CString description;
      description.Format(L"Программа завершилась с кодом %u", program.exitCode);
      pipeline_.Failures().RecordUnmoved(file, program.exitCode, CString(), description);
      return false;
    }
    pipeline_.CompleteFile(file, true);
    return true;
  }

  // The program gets the file by the name it was listed under, as though it
  // had never been claimed, while the claimed name stays with it: another
  // instance that comes to that name finds it claimed and passes it over,
  // so the program runs on the file once. The claim record says first that
  // the file is handed on under its own name, then (once it is) that it is
  // done with, with the record its run is about to get: a take-back after a
  // kill only lets the claimed name go, whatever the program did with the
  // file meanwhile, and journals that record once; a kill before the file
  // had its own name again gives the claimed file its name back. False with
  // failure filled when the file could not be handed on.
  static bool HandOver(PipelineFile& file, const JournalPoint& journalEnd, WorkFailure& failure) {
    PublishedFile handed(file.claimed, file.source);
    handed.input = true;  // the user's own file: a take-back never deletes it
    file.claim.BeginPublishing();
    if (!file.claim.NotePublishing({handed}) || !file.claim.NotesOnDisk()) {
      failure.code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
      failure.stageText = FormatText(kCreatingFileText, file.source);
      PublishBatch::ForgetPublishing(file);
      return false;
    }
    if (!platform::LinkClaimedFileAt(file.claimed, file.source)) {
      // A new file took the name meanwhile: it stays, and this one goes to
      // the error folder rather than be run under another file's name.
      failure.code = GetLastError();
      failure.stageText = FormatText(kCreatingFileText, file.source);
      PublishBatch::ForgetPublishing(file);
      return false;
    }
    file.claim.NoteJournalRecord(journalEnd, file.operationText, true);
    if (file.claim.NotesOnDisk()) return true;
    failure.code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    failure.stageText = FormatText(kCreatingFileText, file.source);
    if (platform::NamesHoldOneFile(file.source, file.claimed)) DeleteFileW(file.source);
    PublishBatch::ForgetPublishing(file);
    return false;
  }

  FilePipeline& pipeline_;
  const RuleRecord& rule_;
  ULONGLONG limitMs_;
};

// A program's work can be neither taken back nor done again, and the
// service deletes no input after it, so no batch's sync waits for its
// record: each run's record goes on disk before the next program starts,
// or a power loss could keep what the programs did and lose the records of
// them all. (What the program itself writes is its own to put on disk.)
// 0, or the failed sync's error, journaled; fatal: a fatal journal result.
DWORD RecordsOnDisk(const OperationCall& call, const FilePipeline& pipeline, DWORD& fatal) {
  fatal = 0;
  if (OutputsOnDisk({.journals = &call.worker.journalFiles})) return 0;
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  const CString step = pipeline.RulePrefix() + FormatText(kRecordsOnDiskText, pipeline.Rule().pathIn);
  fatal = WriteJournal(call.journalFolder, call.worker.journalFiles, call.profileName,
                      {.code = error, .message = step, .step = step});
  return error;
}

// unsynced: a run's record could not be put on disk (journaled already).
DWORD RunPrograms(const OperationCall& call, FilePipeline& pipeline, bool& unsynced) {
  const RuleRecord& rule = pipeline.Rule();
  ExecRun exec(pipeline, rule, call.settings.execTimeLimitMs);
  ExecCommand cycle;
  BuildExecCommand(rule.execName, {.inputFolder = rule.pathIn, .outputFolder = rule.pathOut}, cycle);

  // Once per cycle: one run for the whole listing, not a file's way through
  // the steps, so it takes no part of the per-file loop.
  if (!cycle.perFile) {
    if (pipeline.StopPoll()) return 0;
    PipelineFile run = pipeline.Prepare(CString(), CString(), CString(), exec.TextOf(rule.execName));
    exec.RunOnce(run, cycle);
    return pipeline.Publishing().PublishCompleted();
  }

  // Each file is claimed as every input is, so that of several instances
  // on one folder one alone runs the program on it; the program still
  // gets it by its own name (ExecRun::RunOnFile).
  FileOperation operation;
  operation.describe = exec.TextOf(rule.execName);
  // The run records how the program ended, failing or completing the file,
  // and its record goes on disk before the next program starts: one file at
  // a time, start, wait, record. A record that cannot be put on disk ends
  // the call: the files left wait for a cycle whose records can be kept.
  DWORD fatal = 0;
  operation.ownWork = [&](PipelineFile& file) {
    CString namePart, extensionPart;
    SplitName(file.name, namePart, extensionPart);
    ExecCommand built;
    BuildExecCommand(rule.execName, {rule.pathIn, namePart, extensionPart, rule.pathOut, file.name}, built);
    const bool goOn =
        exec.RunOnFile(file, built, OperationsJournalEnd(call.journalFolder, call.worker.journalFiles));
    if (pipeline.Fatal()) return false;
    unsynced = RecordsOnDisk(call, pipeline, fatal) != 0;
    return !unsynced && goOn;
  };
  if (DWORD result = RunFileOperation(pipeline, call.files, operation)) return result;
  return fatal;
}

}  // namespace

DWORD ExecuteProgram(const OperationCall& call) {
  FilePipeline pipeline = PipelineFor(call);
  bool unsynced = false;
  if (DWORD fatal = RunPrograms(call, pipeline, unsynced)) return fatal;
  if (unsynced) return 0;
  // The records written since the last run's (the take-back's, a file
  // passed over, the one run of a cycle): on disk before the call ends.
  DWORD fatal = 0;
  RecordsOnDisk(call, pipeline, fatal);
  return fatal;
}
