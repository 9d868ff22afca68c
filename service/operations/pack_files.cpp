// PACK: the listed files of a rule gathered into one ZIP archive in "Path
// Out", once enough of them are there, or once they have waited long enough.
// An archive is either written whole, and then its inputs are deleted, or
// deleted itself, and then every input it had taken gets its name back (the
// one file that broke it goes to the error folder).

// Before minizip's headers, whose ZIP_OK macro would otherwise rename this
// library's constant of that name.
#include "service/zip/zip_result.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/kill_points.h"
#include "service/core/conflict_names.h"
#include "service/core/file_pipeline.h"
#include "service/core/gzip_glue.h"
#include "service/core/journal.h"
#include "service/core/journal_since.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/staged_outputs.h"
#include "service/operations/minizip_files.h"
#include "service/operations/name_templates.h"
#include "service/operations/operations.h"

namespace {

// One minute in the 100-ns units of FILETIME.
constexpr std::int64_t kMinuteTicks = 600000000;
// The end-of-central-directory record that closes every archive.
constexpr ULONGLONG kEndRecordBytes = 22;
constexpr const wchar_t* kPackCounterText = L".\r\nСчетчик попыток переименования конфликтного файла достиг 100";

CString PackMessage(int count, const CString& pathIn, const CString& archive) {
  CString text;
  text.Format(L"Упаковка '%d' файлов из каталога '%s' в архив '%s' (размер: %s)", count, pathIn.GetString(),
              archive.GetString(), L"0");
  return text;
}

std::int64_t LocalNow() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  FILETIME now{};
  SystemTimeToFileTime(&local, &now);
  return static_cast<std::int64_t>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// How many listed names the count and the waiting time let into an archive
// now (0: none this cycle). Stores the start of a wait in waitStart.
int GateCount(const PackTriggers& triggers, int listed, std::int64_t& waitStart) {
  const int wanted = triggers.fileCount.value_or(listed);
  if (wanted <= listed) return wanted;
  if (!triggers.waitMinutes) return 0;
  const std::int64_t now = LocalNow();
  if (waitStart == 0) {
    waitStart = now;
    return 0;
  }
  const std::int64_t deadline = waitStart + static_cast<std::int64_t>(*triggers.waitMinutes) * kMinuteTicks;
  if (deadline > now) return 0;
  waitStart = now;
  return listed;
}

// "ArchSize": drops the claimed names and the files above the limit from the
// list (they stay where they are, unrecorded), then counts the names from the
// first whose sizes reach past the limit, the one that passes it included.
int SizeLimitCount(const RuleRecord& rule, ULONGLONG limit, CStringArray& names) {
  std::vector<ULONGLONG> sizes(static_cast<size_t>(names.GetCount()));
  for (int i = names.GetCount() - 1; i >= 0; --i) {
    if (HasLastExtension(names[i], kClaimedExtension)) {
      names.RemoveAt(i);
      sizes.erase(sizes.begin() + i);
      continue;
    }
    sizes[static_cast<size_t>(i)] = FileSizeOf(JoinPath(rule.pathIn, names[i]));
    if (sizes[static_cast<size_t>(i)] > limit) {
      names.RemoveAt(i);
      sizes.erase(sizes.begin() + i);
    }
  }
  ULONGLONG sum = 0;
  int count = 0;
  for (ULONGLONG size : sizes) {
    sum += size;
    ++count;
    if (sum > limit) break;
  }
  return count;
}

// How many of the first n names an archive without ZIP64 records can hold:
// at most 65535 entries, and their worst-case sizes below 4 GiB - 1 bytes. A
// first file too large on its own is let in; packing refuses it.
int CountWithoutZip64(const RuleRecord& rule, const CStringArray& names, int n) {
  ULONGLONG total = kEndRecordBytes;
  const int most = std::min<int>(n, static_cast<int>(kZipMaxEntries));
  for (int i = 0; i < most; ++i) {
    total += ZipEntryWorstCase(FileSizeOf(JoinPath(rule.pathIn, names[i])), OemEntryName(names[i]).size());
    if (total > kZipMaxBytes) return std::max(i, 1);
  }
  return most;
}

// The archive of one call, written under a temporary name in "Path Out" and
// given its name only when finished, so that a crash never leaves a partial
// archive under an archive's name. Until Complete, leaving it (a stop, a
// fatal journal result, a broken archive) deletes the archive and gives
// every input it took its name back.
class ArchiveInProgress {
 public:
  enum class Added { kPacked, kFailed, kWaits, kBroken };

  explicit ArchiveInProgress(const CString& path) : path_(path) {}
  ~ArchiveInProgress() {
    if (!completed_) Abandon();
  }
  ArchiveInProgress(const ArchiveInProgress&) = delete;
  ArchiveInProgress& operator=(const ArchiveInProgress&) = delete;

  // A new archive (never one that exists); false when it cannot be made.
  bool Create();
  // Adds the claimed file as one entry. kFailed: the file alone failed and
  // the archive goes on; kBroken: the archive cannot be finished; kWaits: the
  // file no longer fits and has its name back. failure is filled for
  // kFailed and kBroken.
  Added Add(const PipelineFile& file, WorkFailure& failure);
  // Completes the archive; false (the archive then abandoned) when its end
  // cannot be written.
  bool Finish();
  // Gives the finished archive the name path (or, when it is taken
  // meanwhile, the one nextName gives: PublishWithConflictNames), never
  // replacing. 0, or the error with path the last name tried; the archive
  // then stays under its temporary name until Abandon. Each packed input's
  // claim record names the archive before each name is tried: a kill once
  // it is published leaves inputs that the next run's take-back deletes,
  // never packs again.
  DWORD Publish(CString& path, bool renameConflicts, const std::function<DWORD(CString& next)>& nextName);
  // Deletes the archive and gives the packed inputs their names back.
  void Abandon();
  // The archive, published as published, is kept once its name is on
  // disk. 0, else the sync's error: nothing then tells what the disk kept,
  // so the archive is withdrawn (deleted, no longer noted) and the inputs
  // stay claimed with their records, for the take-back to give back.
  DWORD Complete(const CString& published);
  // Deletes the packed inputs once the archive's record (in journals) is on
  // disk, and puts the deletions on disk before their claim records go. 0,
  // else the sync's error: the inputs then stay claimed with their records,
  // which name the archive; when the sync of the deletions failed, only the
  // records stay, and unsyncedFolder names the folder of the inputs (a
  // power loss may bring their claimed names back, for the take-back to
  // finish).
  DWORD DeleteInputs(JournalFiles& journals, CString& unsyncedFolder);
  const std::vector<PipelineFile>& Packed() const { return packed_; }

 private:
  CString path_;
  StagedFile staged_;
  std::optional<ZipWriter> zip_;
  ULONGLONG used_ = kEndRecordBytes;
  std::vector<PipelineFile> packed_;
  // What a new file gets, less what any packed file lacks: the archive is
  // never more readable than one of its inputs.
  DWORD permissions_ = platform::DefaultFilePermissions();
  bool created_ = false;
  bool completed_ = false;
};

bool ArchiveInProgress::Create() {
  zlib_filefunc64_def functions;
  FillLayerFileFunctions(&functions);
  staged_.Stage(path_, FolderOf(path_));
  const std::string path = platform::WideToMultiByte(staged_.Path().str(), CP_ACP);
  zip_.emplace(zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions));
  created_ = zip_->get() != nullptr;
  return created_;
}

ArchiveInProgress::Added ArchiveInProgress::Add(const PipelineFile& file, WorkFailure& failure) {
  auto fail = [&failure](Added kind, DWORD code, const CString& step, const CString& description = CString()) {
    failure.code = code == 0 ? ERROR_GEN_FAILURE : code;  // never a success code for a failure
    failure.stageText = step;
    failure.description = description;
    return kind;
  };
  auto archiving = [&file, this]() {
    CString step;
    step.Format(L"Архивация файла '%s' (размер: %s) с записью в файл '%s' (размер: %s)", file.source.GetString(),
                FileSizeText(file.claimed).GetString(), path_.GetString(), FileSizeText(staged_.Path()).GetString());
    return step;
  };
  CString step;
  platform::FileHandle input(CreateFileW(file.claimed, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) {
    const DWORD error = GetLastError();
    step.Format(L"Открытие файла %s (размер: %s)", file.source.GetString(), FileSizeText(file.claimed).GetString());
    return fail(Added::kFailed, error, step);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(input.get(), &size)) {
    const DWORD error = GetLastError();
    step.Format(L"Определение размера файла %s", file.source.GetString());
    return fail(Added::kFailed, error, step);
  }
  auto buffer = AllocateArchiveChunk();
  if (!buffer) return fail(Added::kFailed, ERROR_NOT_ENOUGH_MEMORY, L"Выделение памяти");
  FILETIME lastWrite{};
  zip_fileinfo info{};
  if (!GetFileTime(input.get(), nullptr, nullptr, &lastWrite) || !ZipEntryDate(lastWrite, info)) {
    const DWORD error = GetLastError();
    step.Format(L"Получение времени создания файла '%s' (размер: %s)", file.source.GetString(),
                FileSizeText(file.claimed).GetString());
    return fail(Added::kFailed, error, step);
  }

  // Without ZIP64 records an archive past 4 GiB would be corrupt, and its
  // inputs deleted: a file that cannot fit any archive is refused whole, one
  // that has grown past what is left of this one waits for the next.
  const std::string name = OemEntryName(file.name);
  const ULONGLONG total = static_cast<ULONGLONG>(size.QuadPart);
  const ULONGLONG worst = ZipEntryWorstCase(total, name.size());
  if (kEndRecordBytes + worst > kZipMaxBytes)
    return fail(Added::kFailed, ZIP_E_TOO_LARGE, archiving(), ZipTooLargeDescription());
  if (used_ + worst > kZipMaxBytes) {
    input.Close();
    file.claim.GiveBack(file.claimed, file.source);
    return Added::kWaits;
  }

  const CString writeFailed = CompressionErrorDescription(COMPRESS_E_WRITE_PACKED);
  if (zipOpenNewFileInZip3_64(zip_->get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                              -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
    return fail(Added::kBroken, COMPRESS_E_WRITE_PACKED, archiving(), writeFailed);
  for (ULONGLONG done = 0; done < total;) {
    const DWORD piece = static_cast<DWORD>(std::min<ULONGLONG>(kArchiveChunkSize, total - done));
    if (!ReadArchiveChunk(input.get(), buffer.get(), piece)) {
      const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_HANDLE_EOF;  // a short read
      step.Format(L"Чтение файла %s (размер: %s)", file.source.GetString(), FileSizeText(file.claimed).GetString());
      return fail(Added::kBroken, error, step);
    }
    if (zipWriteInFileInZip(zip_->get(), buffer.get(), piece) != ZIP_OK)
      return fail(Added::kBroken, COMPRESS_E_WRITE_PACKED, archiving(), writeFailed);
    done += piece;
  }
  input.Close();
  if (zipCloseFileInZip(zip_->get()) != ZIP_OK)
    return fail(Added::kBroken, COMPRESS_E_WRITE_PACKED, archiving(), writeFailed);
  used_ += worst;
  const DWORD permissions = platform::GetFilePermissions(file.claimed);
  if (permissions != 0xFFFFFFFF) permissions_ &= permissions;
  packed_.push_back(file);
  return Added::kPacked;
}

bool ArchiveInProgress::Finish() {
  if (zip_->Close() == ZIP_OK) return true;
  Abandon();
  return false;
}

DWORD ArchiveInProgress::Publish(CString& path, bool renameConflicts,
                                  const std::function<DWORD(CString& next)>& nextName) {
  staged_.SetPermissions(permissions_);
  bool begun = false;
  const PublishingNote note = [&](const std::vector<PublishedFile>& files) {
    for (const PipelineFile& file : packed_) {
      if (!begun) file.claim.BeginPublishing();
      if (!file.claim.NotePublishing(files)) return false;
    }
    begun = true;
    // The archive's data, the notes that say it is ours and the claims'
    // renames on disk before it has the name: a power loss that keeps the
    // name but not the data then leaves an archive the take-back knows for
    // ours, and one that kept the name never finds the inputs unclaimed
    // beside it.
    std::vector<CString> folders{FolderOf(staged_.Path())};
    for (const PipelineFile& file : packed_) folders.push_back(FolderOf(file.claimed));
    return OutputsOnDisk({.files = {staged_.Path()}, .folders = folders});
  };
  return PublishWithConflictNames(staged_, path, renameConflicts, nextName, note);
}

void ArchiveInProgress::Abandon() {
  if (zip_) zip_->Close();
  if (created_) staged_.Discard();
  created_ = false;
  for (const PipelineFile& file : packed_) file.claim.GiveBack(file.claimed, file.source);
  packed_.clear();
}

DWORD ArchiveInProgress::Complete(const CString& published) {
  completed_ = true;
  platform::KillPoint("outputs-published");
  // The archive's name on disk before the claim records or the journal say
  // it is there: a sync that fails on its file system may still put the
  // records' on disk, and a record that says published is finished by a
  // take-back whatever became of the archive.
  if (OutputsOnDisk({.folders = {FolderOf(published)}})) {
    for (const PipelineFile& file : packed_) file.claim.NotePublished();
    return 0;
  }
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  DeleteFileW(published);
  for (const PipelineFile& file : packed_) {
    PublishBatch::ForgetPublishing(file);
    file.claim.KeepRecord();
  }
  return error;
}

DWORD ArchiveInProgress::DeleteInputs(JournalFiles& journals, CString& unsyncedFolder) {
  // The archive's record on disk before its inputs go: a power loss must
  // not leave the inputs gone and nothing journaled.
  if (!OutputsOnDisk({.journals = &journals})) {
    for (const PipelineFile& file : packed_) file.claim.KeepRecord();
    return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  }
  for (const PipelineFile& file : packed_) DeleteFileW(file.claimed);
  // The deletions on disk before the claim records that stand for them go
  // (with the claims, as this goes): the records may lie on another file
  // system, and a power loss that kept their removal but not the inputs'
  // would leave the inputs claimed with nothing that knows them for ours.
  // Where that cannot be known, the records stay, naming the archive, and
  // the take-back finishes the inputs.
  std::vector<CString> folders;
  for (const PipelineFile& file : packed_) {
    const CString folder = FolderOf(file.claimed);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const CString& folder : folders) {
    if (platform::FlushFolder(folder)) continue;
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    for (const PipelineFile& file : packed_) file.claim.KeepRecord();
    unsyncedFolder = folder;
    return error;
  }
  return 0;
}

// Whether a search of the folder hands a out before b: by letters without
// their case first, as the listing is ordered.
bool ListedBefore(const CString& a, const CString& b) {
  const int folded = a.CompareNoCase(b);
  return folded != 0 ? folded < 0 : a.Compare(b) < 0;
}

// Adds the names given back that the listing lacks, each where the
// listing's order puts it.
void WithGivenBack(CStringArray& names, const std::vector<CString>& givenBack) {
  for (const CString& back : givenBack) {
    int at = 0;
    bool listed = false;
    for (; at < names.GetCount(); ++at) {
      if (names[at] == back) listed = true;
      if (listed || ListedBefore(back, names[at])) break;
    }
    if (!listed) names.InsertAt(at, back);
  }
}

}  // namespace

namespace {

// The archive's name as the rule builds it: "Path Out"/name + extension,
// and the conflict-free names made from it.
struct ArchiveName {
  CString folder{};
  CString name{};
  CString extension{};

  CString Built() const { return JoinPath(folder, name + extension); }
  CString Conflict() const { return JoinPath(folder, name + MakeConflictName(CString()) + extension); }
};

// The journal record of the call's own failures and of its archive.
using PackRecord = std::function<DWORD(DWORD code, const CString& message, const CString& description,
                                       const CString& step)>;

// A name taken before the archive is begun goes through the conflict rules:
// archive is the built name, or a conflict-free one made from it. 0, or the
// record's result of the failure when no name is free.
DWORD SettleArchiveName(const OperationCall& call, const FilePipeline& pipeline, const ArchiveName& names,
                        const CString& operationText, const PackRecord& record, CString& archive) {
  archive = names.Built();
  if (!PathFileExistsW(archive)) return 0;
  CString step;
  if (!call.settings.renameConflicts) {
    step.Format(L"Создание файла %s", archive.GetString());
    return record(ERROR_FILE_EXISTS, operationText, CString(), pipeline.RulePrefix() + step);
  }
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    archive = names.Conflict();
    if (!PathFileExistsW(archive)) return 0;
  }
  step.Format(L"Создание файла %s", archive.GetString());
  return record(ERROR_FILE_EXISTS, operationText, CString(), pipeline.RulePrefix() + step + kPackCounterText);
}

// What became of the names taken up.
enum class Gathered { kTaken, kNone, kEnded };

// Takes the first n names into the archive. kTaken when a file was packed or
// failed (moved to the error folder): an archive is made once one is,
// however many fail; kNone when names were only passed over or given back
// (claimed elsewhere, still being written), which would make an empty
// archive in every cycle; kEnded when the call ends here with result
// (a stop, a fatal failure, a broken archive, a claim whose record cannot
// be put on disk), the archive abandoned where it must be.
Gathered GatherFiles(FilePipeline& pipeline, ArchiveInProgress& packing, const CStringArray& names, int n,
                     const CString& message, DWORD& result) {
  auto describe = [message](const PipelineFile&, const CString&, const CString&) { return message; };
  bool taken = false;
  for (int i = 0; i < n; ++i) {
    if (pipeline.StopPoll()) return Gathered::kEnded;
    PipelineFile file = pipeline.Prepare(names[i], names[i], CString(), describe);
    const Admission admission = pipeline.Admit(file, {.outputs = Gates::Outputs::kNone});
    if (admission == Admission::kFatal) {
      result = pipeline.Result();
      return Gathered::kEnded;
    }
    if (admission == Admission::kSkip) {
      // A claim refused because its record cannot be put on disk: the disk
      // fails. An archive of the others would take the name the refused
      // file waits for; nothing is packed this cycle, and the files taken so
      // far get their names back.
      if (pipeline.Intake().ClaimRecordFailed()) {
        packing.Abandon();
        return Gathered::kEnded;
      }
      // Only the probe refuses a file that is claimed by then.
      taken |= file.claimedYet && !PathFileExistsW(file.claimed);  // refused and moved
      continue;
    }
    WorkFailure failure;
    switch (packing.Add(file, failure)) {
      case ArchiveInProgress::Added::kPacked:
        taken = true;
        continue;
      case ArchiveInProgress::Added::kWaits:
        continue;
      case ArchiveInProgress::Added::kFailed:
        taken = true;
        if ((result = pipeline.FailFile(file, failure)) != 0) return Gathered::kEnded;
        continue;
      case ArchiveInProgress::Added::kBroken:
        // The archive goes, and the others' names come back, before this
        // file moves: the record then tells the whole outcome.
        packing.Abandon();
        result = pipeline.FailFile(file, failure);
        return Gathered::kEnded;
    }
  }
  return taken ? Gathered::kTaken : Gathered::kNone;
}

// Finishes the archive, gives it its name, records it and deletes its
// inputs, each once the step before is on disk.
DWORD PublishArchive(const OperationCall& call, FilePipeline& pipeline, ArchiveInProgress& packing,
                     const ArchiveName& names, CString archive, int n, const CString& operationText,
                     const PackRecord& record) {
  const RuleRecord& rule = pipeline.Rule();
  if (!packing.Finish()) {
    CString step;
    step.Format(L"Запись файла %s (размер: %s)", archive.GetString(), FileSizeText(archive).GetString());
    return record(COMPRESS_E_WRITE_PACKED, operationText, CompressionErrorDescription(COMPRESS_E_WRITE_PACKED),
                  pipeline.RulePrefix() + step);
  }
  // A name taken while the archive was written goes through the conflict
  // rules as a name taken before.
  if (DWORD code = packing.Publish(archive, call.settings.renameConflicts, [&](CString& next) {
        next = names.Conflict();
        return DWORD{0};
      })) {
    packing.Abandon();
    return record(code, operationText, CString(),
                  pipeline.RulePrefix() + PublishingFailureText(code, archive, call.settings.renameConflicts));
  }
  const auto keptUnsynced = [&](DWORD error) {
    for (const PipelineFile& file : packing.Packed())
      if (DWORD rc = pipeline.Publishing().RecordKeptUnsynced(error, file.operationText, file.source, {file.claimed}))
        return rc;
    return DWORD{0};
  };
  if (const DWORD unsynced = packing.Complete(archive)) return keptUnsynced(unsynced);
  // The archive's record noted for each input first: a take-back that
  // finishes them writes it, once, unless it reached the journal.
  const CString packed = pipeline.RulePrefix() + PackMessage(n, rule.pathIn, archive);
  const JournalPoint journalEnd = OperationsJournalEnd(call.journalFolder, call.worker.journalFiles);
  for (const PipelineFile& file : packing.Packed()) file.claim.NoteJournalRecord(journalEnd, packed, false);
  if (DWORD rc = record(0, packed, CString(), CString())) return rc;
  CString unsyncedFolder;
  const DWORD unsynced = packing.DeleteInputs(call.worker.journalFiles, unsyncedFolder);
  if (unsynced == 0) return 0;
  if (unsyncedFolder.IsEmpty()) return keptUnsynced(unsynced);
  // The inputs are packed and gone; only their claimed names may come back
  // after a power loss, and their records then finish them.
  const CString step = pipeline.RulePrefix() + FormatText(kDeletionsOnDiskText, unsyncedFolder);
  return record(unsynced, step, CString(), step);
}

}  // namespace

DWORD PackFiles(const OperationCall& call, const PackingArguments& arguments) {
  FilePipeline pipeline = PipelineFor(call);
  // The files its take-back gave back belong with the others: packed
  // apart, one batch cut by a power loss would come out as two archives.
  CStringArray names(call.files);
  WithGivenBack(names, pipeline.GivenBack());
  if (names.GetCount() == 0) return 0;
  const RuleRecord& rule = pipeline.Rule();
  const PackRecord record = [&](DWORD code, const CString& message, const CString& description,
                                const CString& step) {
    return WriteJournal(call.journalFolder, call.worker.journalFiles, call.profileName,
                        {.code = code, .message = message, .description = description, .step = step});
  };

  ArchiveName archiveName{.folder = rule.pathOut};
  ExpandPackName(rule.archName, archiveName.name);
  if (!arguments.archExt.IsEmpty()) archiveName.extension = L"." + arguments.archExt;

  std::int64_t unused = 0;
  const PackTriggers& triggers = call.settings.pack;
  int n = GateCount(triggers, names.GetCount(), arguments.waitStart != nullptr ? *arguments.waitStart : unused);
  if (n > 0 && triggers.sizeLimit) n = std::min(n, SizeLimitCount(rule, *triggers.sizeLimit, names));
  if (n > 0) n = CountWithoutZip64(rule, names, n);
  // No more than the descriptors can hold till the archive is finished:
  // the rest go into the next archive.
  n = std::min(n, static_cast<int>(std::min<std::size_t>(FilePipeline::PackedFilesAtOnce(), INT_MAX)));
  if (n == 0) return 0;

  const CString message = PackMessage(n, rule.pathIn, archiveName.Built());
  const CString operationText = pipeline.RulePrefix() + message;
  CString archive;
  if (DWORD rc = SettleArchiveName(call, pipeline, archiveName, operationText, record, archive)) return rc;

  ArchiveInProgress packing(archive);
  if (!packing.Create())
    return record(COMPRESS_E_CREATE_PACKED, operationText, CompressionErrorDescription(COMPRESS_E_CREATE_PACKED),
                  CString());
  // Not the one per-file loop: the files are gathered into one archive that
  // is finished, published or abandoned as a whole after the last of them,
  // so no file is completed on its own, a broken archive ends the batch,
  // and a stop leaves the archive unfinished.
  // A name gone by the time it is taken up leaves nothing behind to tell
  // another instance's work from anybody else's: on a shared folder a host
  // far behind another finds the names of its listing packed and gone one
  // after another. Such a name is recorded only once the archive's names
  // are gathered and nothing has shown another instance at work here (a
  // claimed name, or a name listed after this archive's now claimed or
  // gone).
  pipeline.Intake().HoldVanishedRecords();
  pipeline.ListedLater(names, n);
  DWORD result = 0;
  const Gathered gathered = GatherFiles(pipeline, packing, names, n, message, result);
  if (gathered != Gathered::kEnded && !pipeline.Intake().SettleVanished()) return pipeline.Result();
  switch (gathered) {
    case Gathered::kEnded:
      return result;
    case Gathered::kNone:
      return 0;
    case Gathered::kTaken:
      break;
  }
  // The archive and its record are the call's result whatever became of
  // each file taken, even when none was packed: each file that failed has
  // its own record, and the count is that of the names taken up, less
  // those another instance on a shared folder took or finished first
  // (passed over, they are its work and in its records).
  const int taken = n - static_cast<int>(std::min<std::size_t>(pipeline.TakenByOthers(), n));
  const CString takenText =
      taken == n ? operationText : pipeline.RulePrefix() + PackMessage(taken, rule.pathIn, archiveName.Built());
  return PublishArchive(call, pipeline, packing, archiveName, archive, taken, takenText, record);
}
