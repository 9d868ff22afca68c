// UNPK: every input file is a ZIP archive whose folders and files are written
// below "Path Out". An archive either unpacks whole or leaves nothing of its
// own behind (no file, no folder it made that is still empty) and goes to
// the error folder.

#include "service/operations/unpack_entry_path.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "service/core/conflict_names.h"
#include "service/core/extraction_limit.h"
#include "service/core/file_pipeline.h"
#include "service/core/gzip_glue.h"
#include "service/core/journal.h"
#include "service/core/output_permissions.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"
#include "service/core/spilled_bytes.h"
#include "service/core/spilled_paths.h"
#include "service/operations/minizip_files.h"
#include "service/operations/operations.h"
#include "service/operations/unzip_reader.h"

namespace {

constexpr const wchar_t* kClashText = L"При распаковке директории произрошел конфликт имен с существующим файлом";
constexpr const wchar_t* kOutsideText = L"Путь элемента архива выходит за пределы выходного каталога";
constexpr const wchar_t* kCounterText = L".\r\nСчетчик попыток переименования конфликтного файла достиг 100";

// Windows' mark of a symbolic link, which the layer reports by itself.
constexpr DWORD kLinkAttribute = 0x400;

// A link is never a folder to write into.
bool IsRealFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & kLinkAttribute) == 0;
}

// The entry the reader stands on, opened, with the header that declares it.
struct OpenEntry {
  UnzipReader& zip;
  const unz_file_info64& info;
};

// One archive on its way out. Its files are written under temporary names
// in "Path Out" (the file's outputs, StagedOutputs) and get their names in
// their folders only when the whole archive is unpacked, so that a crash
// leaves no partial file under an entry's name; a failed archive leaves none
// of its files.
class ArchiveUnpacking {
 public:
  ArchiveUnpacking(const RuleRecord& rule, bool renameConflicts)
      : pathOut_(rule.pathOut), renameConflicts_(renameConflicts) {}
  ArchiveUnpacking(const ArchiveUnpacking&) = delete;
  ArchiveUnpacking& operator=(const ArchiveUnpacking&) = delete;

  // Unpacks the claimed archive into file's staged outputs; false with the
  // failure filled.
  bool Run(PipelineFile& file, WorkFailure& failure);
  // Removes the folders this archive made (the last made first) that are
  // still empty: a failed archive leaves nothing of its own behind.
  void RemoveMadeFolders();

 private:
  // A step without a text of its own gives the record none at all.
  bool Fail(WorkFailure& failure, DWORD code, const CString& stepText, const CString& description = CString()) {
    failure.code = code;
    failure.stageText = stepText;
    failure.withoutStageText = stepText.IsEmpty();
    failure.description = description;
    return false;
  }
  bool FailReading(WorkFailure& failure, DWORD code = COMPRESS_E_OPEN_PACKED) {
    return Fail(failure, code, CString(), CompressionErrorDescription(code));
  }
  // files: the file entries found (folders aside).
  bool DeclaredSizesFit(unzFile zip, ULONGLONG archiveSize, std::size_t& files, WorkFailure& failure);
  bool MakeFolders(const CStringArray& folders, const StagedOutputs& staged, CString& path, WorkFailure& failure);
  bool SettleFolder(const CString& parent, const CString& component, const StagedOutputs& staged, CString& path,
                    WorkFailure& failure);
  bool FolderAside(const CString& parent, const CString& component, const StagedOutputs& staged, CString& path,
                   WorkFailure& failure);
  // Makes the folder (its parent exists) and notes it as this archive's.
  int MakeFolder(const CString& path);
  // The folder the path an entry named settled on, when it was settled.
  bool Settled(const CString& path, CString& settledOn, WorkFailure& failure) const;
  // Whether path is a folder this archive made, or one its entries were
  // found to go into.
  bool KnownFolder(const CString& path) const;
  bool MadeHere(const CString& path) const;
  bool FoldersUnreadable(WorkFailure& failure) const;
  bool WriteFileEntry(const OpenEntry& entry, const CString& folder, const CString& fileName, StagedOutputs& staged,
                      WorkFailure& failure);

  CString pathOut_;
  bool renameConflicts_;  // "Rename conf files"
  // The bits the entries are published with (the archive's own, less what
  // no output has), given each as it is closed, and those its folders are
  // made with; 0xFFFFFFFF when unknown (the publishing gives the entries
  // theirs, the folders are their owner's alone).
  DWORD permissions_ = 0xFFFFFFFF;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::unique_ptr<ExtractionLimit> limit_;
  // The folders this archive's entries were found to go into, and those it
  // made, kept in stores of bounded memory (an archive may make a folder
  // for each of a million entries). A path's value holds kMadeHere for a
  // folder this archive made (nothing but its own entries is looked for in
  // it before they are published: a name another program takes meanwhile
  // is met by the publishing, which never replaces) and, for a path an
  // entry named (the parent's as settled, "/", the entry's component), the
  // number of the folder it settled on plus one (itself, or one aside). An
  // archive names the same few folders for thousands of entries: each is
  // made or checked once.
  static constexpr std::uint32_t kMadeHere = 0x80000000u;
  static constexpr std::uint32_t kSettledOn = 0x7FFFFFFFu;
  SpilledPaths folders_;
  // The numbers of the folders made, in the order they were made.
  SpilledBytes made_{16 * 1024, 4};
  std::uint32_t madeCount_ = 0;
  // The folders the last entry named and the one they settled on: an
  // archive's entries come folder by folder.
  std::vector<CString> lastFolders_;
  CString lastFolder_;
  bool lastMadeHere_ = false;  // lastFolder_ was made by this archive
};

int ArchiveUnpacking::MakeFolder(const CString& path) {
  const int rc = SHCreateDirectoryExW(nullptr, path, nullptr);
  if (rc == ERROR_SUCCESS) {
    const std::uint32_t index = folders_.Add(path.str());
    folders_.SetValue(index, folders_.Value(index) | kMadeHere);
    made_.Write(std::uint64_t{madeCount_} * sizeof index, &index, sizeof index);
    ++madeCount_;
    // Made as the creation mask and the folder above allow (a set-group-ID
    // bit included): given its own bits before any entry goes in. One that
    // cannot be given them takes no entry, and goes with the archive's
    // other folders.
    if (!platform::SetFolderPermissions(path, OutputFolderPermissions(permissions_ != 0xFFFFFFFF ? permissions_ : 0)))
      return static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED);
  }
  return rc;
}

void ArchiveUnpacking::RemoveMadeFolders() {
  for (std::uint32_t i = madeCount_; i-- > 0;) {
    std::uint32_t index = SpilledPaths::kNone;
    made_.Read(std::uint64_t{i} * sizeof index, &index, sizeof index);
    // A record that cannot be read back could name a folder that is not
    // this archive's: that folder is left as it is.
    if (made_.Error() != 0 || index >= folders_.Count()) continue;
    const CString folder = folders_.At(index);
    if (folders_.Error() == 0 && (folders_.Value(index) & kMadeHere) != 0) RemoveDirectoryW(folder);
  }
  madeCount_ = 0;
}

bool ArchiveUnpacking::Settled(const CString& path, CString& settledOn, WorkFailure& failure) const {
  const std::uint32_t index = folders_.Find(path.str());
  if (index == SpilledPaths::kNone) return false;
  const std::uint32_t on = folders_.Value(index) & kSettledOn;
  if (on == 0 || FoldersUnreadable(failure)) return false;
  settledOn = folders_.At(on - 1);
  return true;
}

bool ArchiveUnpacking::KnownFolder(const CString& path) const {
  const std::uint32_t index = folders_.Find(path.str());
  return index != SpilledPaths::kNone && folders_.Value(index) != 0;
}

bool ArchiveUnpacking::MadeHere(const CString& path) const {
  const std::uint32_t index = folders_.Find(path.str());
  return index != SpilledPaths::kNone && (folders_.Value(index) & kMadeHere) != 0;
}

// What is read from a store that failed is not to be trusted: an entry is
// never written where a path read wrongly would put it.
bool ArchiveUnpacking::FoldersUnreadable(WorkFailure& failure) const {
  const DWORD error = folders_.Error() != 0 ? folders_.Error() : made_.Error();
  if (error == 0) return false;
  failure.code = error;
  failure.stageText.Empty();
  failure.withoutStageText = true;
  failure.description = CString();
  return true;
}

bool ArchiveUnpacking::Run(PipelineFile& file, WorkFailure& failure) {
  LARGE_INTEGER size{};
  {
    platform::FileHandle archive(CreateFileW(file.claimed, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!archive.valid()) {
      DWORD error = GetLastError();
      CString step;
      step.Format(L"Открытие файла %s (размер: %s)", file.source.GetString(), FileSizeText(file.claimed).GetString());
      return Fail(failure, error, step);
    }
    if (!GetFileSizeEx(archive.get(), &size)) {
      DWORD error = GetLastError();
      CString step;
      step.Format(L"Определение размера файла %s", file.source.GetString());
      return Fail(failure, error, step);
    }
    // An archive without entries unpacks as no files.
    if (IsEmptyZipArchive(archive.get(), static_cast<ULONGLONG>(size.QuadPart))) return true;
  }
  const std::string claimed = platform::WideToMultiByte(file.claimed.str(), CP_ACP);
  UnzipReader zip(claimed.c_str());
  if (zip.get() == nullptr) return FailReading(failure);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) return FailReading(failure);
  const DWORD archivePermissions = platform::GetFilePermissions(file.claimed);
  if (archivePermissions != 0xFFFFFFFF) permissions_ = OutputPermissions(archivePermissions);
  buffer_ = AllocateArchiveChunk();
  if (!buffer_) return Fail(failure, ERROR_NOT_ENOUGH_MEMORY, L"Выделение памяти");
  std::size_t files = 0;
  if (global.number_entry > 0 &&
      !DeclaredSizesFit(zip.get(), static_cast<ULONGLONG>(size.QuadPart), files, failure))
    return false;
  // Counted in the archive itself, not taken from what it declares.
  file.staged.Reserve(static_cast<std::size_t>(file.staged.Count()) + files);

  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    if (i > 0 && unzGoToNextFile(zip.get()) != UNZ_OK) return FailReading(failure);
    ZipEntryHeader header;
    if (GetCurrentEntry(zip.get(), header) != UNZ_OK || !zip.OpenEntry(header)) return FailReading(failure);
    const unz_file_info64& info = header.info;
    EntryPath entry;
    if (DWORD rc = EntryNameToPath(header.name, entry)) {
      if (rc == ERR_ARCHIVE_PATH_OUTSIDE) return Fail(failure, rc, CString(), kOutsideText);
      return FailReading(failure, rc);
    }
    CString folder;
    if (!MakeFolders(entry.folders, file.staged, folder, failure)) return false;
    // A folder's data, if it has any, is never read.
    if (!entry.folder && !WriteFileEntry({zip, info}, folder, entry.fileName, file.staged, failure)) return false;
  }
  return true;
}

// Archives come from outside: the sizes they declare are held to what their
// size can give and the disk can take before anything is written.
bool ArchiveUnpacking::DeclaredSizesFit(unzFile zip, ULONGLONG archiveSize, std::size_t& files,
                                        WorkFailure& failure) {
  limit_ = std::make_unique<ExtractionLimit>(archiveSize, pathOut_, true);
  ULONGLONG declared = 0;
  int rc = unzGoToFirstFile(zip);
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    ZipEntryHeader header;
    if (GetCurrentEntry(zip, header) != UNZ_OK) return FailReading(failure);
    if (!header.name.empty() && header.name.back() != '/' && header.name.back() != '\\') ++files;
    declared += std::min<ULONGLONG>(header.info.uncompressed_size, limit_->Limit() + 1);
    if (!limit_->AllowsDeclared(declared))
      return Fail(failure, ERR_ARCHIVE_TOO_LARGE, CString(), CompressionErrorDescription(ERR_ARCHIVE_TOO_LARGE));
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE || unzGoToFirstFile(zip) != UNZ_OK) return FailReading(failure);
  return true;
}

bool ArchiveUnpacking::MakeFolders(const CStringArray& folders, const StagedOutputs& staged, CString& path,
                                   WorkFailure& failure) {
  if (!lastFolders_.empty() &&
      std::equal(folders.begin(), folders.end(), lastFolders_.begin(), lastFolders_.end())) {
    path = lastFolder_;
    return true;
  }
  path = pathOut_;
  for (const CString& component : folders) {
    const CString parent = path;
    path = parent + L"/" + component;
    const CString key = path;
    if (Settled(key, path, failure)) continue;
    if (FoldersUnreadable(failure)) return false;
    if (!SettleFolder(parent, component, staged, path, failure)) return false;
    const std::uint32_t on = folders_.Add(path.str());
    const std::uint32_t index = folders_.Add(key.str());
    folders_.SetValue(index, (folders_.Value(index) & kMadeHere) | (on + 1));
    if (FoldersUnreadable(failure)) return false;
  }
  lastFolders_.assign(folders.begin(), folders.end());
  lastFolder_ = path;
  // Settled: made already, by this archive or another program, for good.
  lastMadeHere_ = MadeHere(path);
  return true;
}

// Makes the folder path (parent/component), or takes the folder there, or,
// when a file or a link holds the name, one aside as the profile says.
bool ArchiveUnpacking::SettleFolder(const CString& parent, const CString& component, const StagedOutputs& staged,
                                    CString& path, WorkFailure& failure) {
  CString step;
  // A file an earlier entry of this archive wrote holds the name as a
  // file already there does, though it gets the name only at the end.
  const bool stagedFile = staged.Holds(path);
  int rc = stagedFile ? ERROR_FILE_EXISTS : MakeFolder(path);
  if (rc == ERROR_SUCCESS) return true;
  if (rc != ERROR_FILE_EXISTS && rc != ERROR_ALREADY_EXISTS) {
    step.Format(L"Создание каталога '%s'", pathOut_.GetString());
    return Fail(failure, static_cast<DWORD>(rc), step);
  }
  const DWORD attributes = stagedFile ? FILE_ATTRIBUTE_NORMAL : GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    step.Format(L"Открытие файла %s (размер: %s)", pathOut_.GetString(), FileSizeText(pathOut_).GetString());
    return Fail(failure, error, step);
  }
  if (IsRealFolder(attributes)) return true;
  // A file, or a link that is never followed, holds the name.
  if (!renameConflicts_) {
    step.Format(L"Создание каталога '%s'", pathOut_.GetString());
    return Fail(failure, ERR_UNPACK_NAME_CLASH, step, kClashText);
  }
  return FolderAside(parent, component, staged, path, failure);
}

// The folder made aside for a clashing name: one made before (the name, "~"
// and eight characters), or a new conflict-free one. The mark goes into the
// clashing component alone, so the folder stays beside the name it stands
// for whatever "." the path above holds.
bool ArchiveUnpacking::FolderAside(const CString& parent, const CString& component, const StagedOutputs& staged,
                                   CString& path, WorkFailure& failure) {
  const CString pattern = parent + L"/" + component + L"~????????";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      CString step;
      step.Format(L"Поиск файлов в директории %s", parent.GetString());
      return Fail(failure, error, step);
    }
  } else {
    bool reused = false;
    do {
      const CString candidate = parent + L"/" + found.cFileName;
      if (found.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY && PathMatchSpecW(candidate, pattern) &&
          IsRealFolder(GetFileAttributesW(candidate))) {
        path = candidate;
        reused = true;
      }
    } while (!reused && FindNextFileW(search, &found));
    FindClose(search);
    if (reused) return true;
  }
  CString candidate;
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    candidate = parent + L"/" + MakeConflictName(component);
    if (PathFileExistsW(candidate) || staged.Holds(candidate)) continue;
    int rc = MakeFolder(candidate);
    if (rc == ERROR_SUCCESS) {
      path = candidate;
      return true;
    }
    if (rc != ERROR_FILE_EXISTS && rc != ERROR_ALREADY_EXISTS) {
      CString step;
      step.Format(L"Создание каталога '%s'", pathOut_.GetString());
      return Fail(failure, static_cast<DWORD>(rc), step);
    }
  }
  CString step;
  step.Format(L"Создание файла %s", pathOut_.GetString());
  return Fail(failure, ERR_UNPACK_NAME_CLASH, step + kCounterText, kClashText);
}

bool ArchiveUnpacking::WriteFileEntry(const OpenEntry& entry, const CString& folder, const CString& fileName,
                                      StagedOutputs& staged, WorkFailure& failure) {
  CString out = folder + L"/" + fileName;
  CString step;
  // A name an earlier entry of the archive took counts as taken too.
  const bool folderMadeHere = folder == lastFolder_ ? lastMadeHere_ : MadeHere(folder);
  auto taken = [&](const CString& path) {
    return staged.Holds(path) || KnownFolder(path) || (!folderMadeHere && PathFileExistsW(path));
  };
  if (taken(out)) {
    if (!renameConflicts_) {
      step.Format(L"Создание файла %s", out.GetString());
      return Fail(failure, ERROR_FILE_EXISTS, step);
    }
    bool free = false;
    for (int attempt = 0; attempt < kConflictNameAttempts && !free; ++attempt) {
      out = folder + L"/" + MakeConflictName(fileName);
      free = !taken(out);
    }
    if (!free) {
      step.Format(L"Создание файла %s", out.GetString());
      return Fail(failure, ERROR_FILE_EXISTS, step + kCounterText);
    }
  }
  // Created new: a link in the way is never written through.
  const CString temporary = staged.Stage(out, fileName, CString(), pathOut_);
  platform::FileHandle output(staged.CreateLastStaged());
  if (!output.valid()) {
    const DWORD error = GetLastError();
    step.Format(L"Создание файла %s", out.GetString());
    return Fail(failure, error, step);
  }
  for (;;) {
    const int got = entry.zip.Read(buffer_.get(), kArchiveChunkSize);
    if (got < 0) return FailReading(failure, COMPRESS_E_INFLATE);
    if (got == 0) break;
    if (!limit_->Write(static_cast<ULONGLONG>(got)))
      return Fail(failure, ERR_ARCHIVE_TOO_LARGE, CString(), CompressionErrorDescription(ERR_ARCHIVE_TOO_LARGE));
    DWORD done = 0;
    if (!WriteFile(output.get(), buffer_.get(), static_cast<DWORD>(got), &done, nullptr) ||
        done != static_cast<DWORD>(got)) {
      const DWORD error = GetLastError();
      step.Format(L"Запись файла %s (размер: %s)", out.GetString(), L"0");
      return Fail(failure, error, step);
    }
  }
  // The bytes the entry declares, whole and with its CRC.
  if (entry.zip.CloseEntry() != UNZ_OK) return FailReading(failure, COMPRESS_E_INFLATE);
  // Whole: it may be as readable as it is published.
  if (!staged.CloseLastStaged(output, permissions_)) {
    const DWORD error = GetLastError();
    step.Format(L"Запись файла %s (размер: %s)", out.GetString(), FileSizeText(temporary).GetString());
    return Fail(failure, error, step);
  }
  return true;
}

}  // namespace

DWORD UnpackArchives(const OperationCall& call) {
  FilePipeline pipeline = PipelineFor(call);
  const RuleRecord& rule = pipeline.Rule();
  // The size is the claimed archive's: "0" until the claim.
  auto describe = [&rule](const PipelineFile& file, const CString&, const CString&) {
    CString text;
    text.Format(L"Распаковка файлов из архива '%s' (размер: %s) в каталог '%s'", file.source.GetString(),
                FileSizeText(file.claimed).GetString(), rule.pathOut.GetString());
    return text;
  };
  FileOperation operation;
  operation.describe = describe;
  // A claimed name is passed over without a record (claims of a process
  // that is gone were taken back when the rule first met its folder); the
  // outputs are the archive's entries, settled one by one as they come.
  operation.gates = {.skipTemporaryName = false,
                     .passOver = [](const PipelineFile& f) { return HasLastExtension(f.name, kClaimedExtension); },
                     .outputs = Gates::Outputs::kNone};
  operation.work = [&](PipelineFile& file, WorkFailure& failure) -> DWORD {
    ArchiveUnpacking unpacking(rule, call.settings.renameConflicts);
    if (!unpacking.Run(file, failure)) {
      // Every file written from the archive goes before the archive moves
      // (FailFile), and so do the folders made for them.
      file.staged.Discard();
      unpacking.RemoveMadeFolders();
      // A failure is never taken for success: with no code of its own the
      // archive still goes to the error folder, never deleted.
      return failure.code != 0 ? failure.code : ERROR_GEN_FAILURE;
    }
    CString count;
    count.Format(L" (распаковано файлов: %d)", file.staged.Count());
    file.describe = [describe, count](const PipelineFile& done, const CString& in, const CString& out) {
      return describe(done, in, out) + count;
    };
    return 0;
  };
  return RunFileOperation(pipeline, call.files, operation);
}
