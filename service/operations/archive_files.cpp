// ARCH and UNAR: one file into a ZIP or GZIP archive of its own, and back.

#include "service/operations/archive_files.h"

// Before minizip's headers, whose ZIP_OK macro would otherwise rename this
// library's constant of that name.
#include "service/zip/zip_result.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <string>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "service/core/extraction_limit.h"
#include "service/core/file_pipeline.h"
#include "service/core/gzip_glue.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"
#include "service/operations/minizip_files.h"
#include "service/operations/operations.h"
#include "service/operations/unzip_reader.h"

namespace {

// minizip and the converters take char paths in the ANSI code page, while the pipeline holds wide
// paths; Wide turns a null pointer into an empty path.
std::string AnsiPath(const CString& path) { return platform::WideToMultiByte(path.str(), CP_ACP); }
CString Wide(LPCSTR path) { return CString(platform::MultiByteToWide(path != nullptr ? path : "", CP_ACP).c_str()); }

// The result, with the error text filled in when the caller left it empty.
DWORD FailArchive(DWORD code, CString& errorText) {
  if (errorText.IsEmpty()) {
    errorText = code == ZIP_E_TOO_LARGE ? ZipTooLargeDescription() : CompressionErrorDescription(code);
  }
  return code;
}

// The entry's DOS date and time, read as local time, as a FILETIME in UTC.
bool EntryTime(uLong dosDate, FILETIME& utc) {
  FILETIME local{};
  // The high word of dosDate is the DOS date and the low word the time; if either conversion
  // fails, false leaves the output's times untouched.
  return DosDateTimeToFileTime(static_cast<WORD>(dosDate >> 16), static_cast<WORD>(dosDate & 0xFFFF), &local) &&
         LocalFileTimeToFileTime(&local, &utc);
}

bool IsFolderEntry(const std::string& name) {
  // An empty name counts as a folder too, so UNAR refuses such an entry as not a single file.
  return name.empty() || name.back() == '/' || name.back() == '\\';
}

// ARCH and UNAR alike: the record names the verb, the input and the output
// with their sizes; the work makes the output from the claimed file with
// `convert` (gzip or zip, one way or the other), whose text says what
// failed.
template <typename Convert>
void SetArchiveWork(FileOperation& operation, const wchar_t* verb, Convert convert) {
  operation.describe = [verb](const PipelineFile& file, const CString& inputSize, const CString& outputSize) {
    CString text;
    text.Format(L"%s файла '%s' (размер: %s) с записью в файл '%s' (размер: %s)", verb, file.source.GetString(),
                ClaimedSizeText(file, inputSize).GetString(), file.output.GetString(), outputSize.GetString());
    return text;
  };
  operation.work = [convert](PipelineFile& file, WorkFailure& failure) {
    CString errorText;
    // The work reads file.claimed, not file.source, and both paths are narrowed to the ANSI code
    // page for the converters.
    const std::string source = AnsiPath(file.claimed), target = AnsiPath(file.output);
    const DWORD rc = convert(source.c_str(), target.c_str(), file.name, errorText);
    failure.code = rc;
    failure.description = errorText;
    failure.withoutStageText = true;  // the error text says what failed
    // Set on success and failure alike, naming the output that a failed conversion may leave
    // behind.
    failure.partialOutput = file.output;
    return rc;
  };
}

}  // namespace

DWORD ZipOneFile(LPCSTR source, LPCSTR archive, const CString& entryName, CString& errorText) {
  auto buffer = AllocateArchiveChunk();
  if (!buffer) return FailArchive(COMPRESS_E_NO_MEMORY, errorText);
  // Share mode 0 opens the source exclusively, so a file held open elsewhere fails here with
  // COMPRESS_E_OPEN_SOURCE.
  platform::FileHandle input(CreateFileW(Wide(source), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) return FailArchive(COMPRESS_E_OPEN_SOURCE, errorText);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(input.get(), &size)) return FailArchive(COMPRESS_E_SOURCE_SIZE, errorText);
  // An empty source is refused rather than archived as an empty entry.
  if (size.QuadPart == 0) return FailArchive(COMPRESS_E_SOURCE_EMPTY, errorText);
  const std::string name = OemEntryName(entryName);
  const ULONGLONG total = static_cast<ULONGLONG>(size.QuadPart);
  // Without ZIP64 records an archive past 4 GiB would be corrupt, and ARCH
  // deletes the input after a success: such a file is refused whole.
  if (ZipEntryWorstCase(total, name.size()) + 22 > kZipMaxBytes) return FailArchive(ZIP_E_TOO_LARGE, errorText);

  zlib_filefunc64_def functions;
  FillLayerFileFunctions(&functions);
  // APPEND_STATUS_CREATE starts a new archive; the layer file functions route minizip's file I/O
  // through FillLayerFileFunctions.
  ZipWriter zip(zipOpen2_64(archive, APPEND_STATUS_CREATE, nullptr, &functions));
  if (zip.get() == nullptr) return FailArchive(COMPRESS_E_CREATE_PACKED, errorText);
  FILETIME lastWrite{};
  zip_fileinfo info{};
  // A missing or unconvertible modification time aborts with ERR_GZIP_TIME, even though this is
  // the ZIP path.
  if (!GetFileTime(input.get(), nullptr, nullptr, &lastWrite) || !ZipEntryDate(lastWrite, info))
    return FailArchive(ERR_GZIP_TIME, errorText);
  // Deflate at level 9 with minizip's usual window and memory settings. The final argument 0 turns
  // ZIP64 off, which is why the size was checked against kZipMaxBytes above.
  if (zipOpenNewFileInZip3_64(zip.get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                              -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
    return FailArchive(COMPRESS_E_WRITE_PACKED, errorText);
  // Exactly the size measured at open is copied, in chunks; with a chunk size of 4 units, a
  // 10-unit file goes 4, 4, 2.
  for (ULONGLONG done = 0; done < total;) {
    const DWORD piece = static_cast<DWORD>(std::min<ULONGLONG>(kArchiveChunkSize, total - done));
    if (!ReadArchiveChunk(input.get(), buffer.get(), piece)) return FailArchive(COMPRESS_E_READ_SOURCE, errorText);
    if (zipWriteInFileInZip(zip.get(), buffer.get(), piece) != ZIP_OK)
      return FailArchive(COMPRESS_E_WRITE_PACKED, errorText);
    done += piece;
  }
  // The entry must be closed before the archive; a failure of either is reported as a write error.
  if (zipCloseFileInZip(zip.get()) != ZIP_OK || zip.Close() != ZIP_OK)
    return FailArchive(COMPRESS_E_WRITE_PACKED, errorText);
  return 0;
}

DWORD UnzipOneFile(LPCSTR archive, LPCSTR target, CString& errorText) {
  auto buffer = AllocateArchiveChunk();
  if (!buffer) return FailArchive(COMPRESS_E_NO_MEMORY, errorText);
  LARGE_INTEGER size{};
  {
    platform::FileHandle packed(
        CreateFileW(Wide(archive), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!packed.valid()) return FailArchive(COMPRESS_E_OPEN_PACKED, errorText);
    if (!GetFileSizeEx(packed.get(), &size)) return FailArchive(COMPRESS_E_PACKED_SIZE, errorText);
    if (size.QuadPart == 0) return FailArchive(COMPRESS_E_PACKED_EMPTY, errorText);
  }
  UnzipReader zip(archive);
  if (zip.get() == nullptr) return FailArchive(COMPRESS_E_OPEN_PACKED, errorText);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) return FailArchive(COMPRESS_E_OPEN_PACKED, errorText);
  // Returned directly rather than through FailArchive, so this specific text is kept.
  if (global.number_entry > 1) {
    errorText = L"Поддерживаются только архивы, содержащие один файл";
    return ERR_ARCHIVE_NOT_SINGLE;
  }
  ZipEntryHeader header;
  if (GetCurrentEntry(zip.get(), header) != UNZ_OK) return FailArchive(COMPRESS_E_OPEN_PACKED, errorText);
  const unz_file_info64& entry = header.info;
  // A lone folder entry is refused the same way as several entries.
  if (IsFolderEntry(header.name)) {
    errorText = L"Поддерживаются только архивы, содержащие один файл";
    return ERR_ARCHIVE_NOT_SINGLE;
  }
  // The limit is built from the packed size and the target path. The declared size is checked
  // first, and each chunk is counted with Write before it reaches the disk.
  ExtractionLimit limit(static_cast<ULONGLONG>(size.QuadPart), Wide(target));
  if (!limit.AllowsDeclared(entry.uncompressed_size)) return FailArchive(ERR_ARCHIVE_TOO_LARGE, errorText);
  if (!zip.OpenEntry(header)) return FailArchive(COMPRESS_E_OPEN_PACKED, errorText);

  // CREATE_NEW fails if the target already exists, so an existing file is never overwritten.
  platform::FileHandle output(CreateFileW(Wide(target), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!output.valid()) return FailArchive(COMPRESS_E_CREATE_UNPACKED, errorText);
  for (;;) {
    const int got = zip.Read(buffer.get(), kArchiveChunkSize);
    // A negative count is an inflate error and zero is the end of the entry.
    if (got < 0) return FailArchive(COMPRESS_E_INFLATE, errorText);
    if (got == 0) break;
    if (!limit.Write(static_cast<ULONGLONG>(got))) return FailArchive(ERR_ARCHIVE_TOO_LARGE, errorText);
    DWORD done = 0;
    if (!WriteFile(output.get(), buffer.get(), static_cast<DWORD>(got), &done, nullptr) ||
        done != static_cast<DWORD>(got))
      return FailArchive(COMPRESS_E_WRITE_UNPACKED, errorText);
  }
  // An entry that gives fewer bytes than it declares, or other bytes, is
  // damaged data.
  if (zip.CloseEntry() != UNZ_OK) return FailArchive(COMPRESS_E_INFLATE, errorText);
  FILETIME stamp{};
  // Creation and last-write times both take the entry's time; a failure to convert or set it is
  // ignored.
  if (EntryTime(entry.dosDate, stamp)) SetFileTime(output.get(), &stamp, nullptr, &stamp);
  // The result of the close is checked, so a failing final flush still counts as a write error.
  if (!output.Close()) return FailArchive(COMPRESS_E_WRITE_UNPACKED, errorText);
  return 0;
}

DWORD ArchiveFiles(const OperationCall& call, CString archExt) {
  FilePipeline pipeline = PipelineFor(call);
  // The format is chosen once per call from the archive setting and applies to every file.
  const bool gzip = GzipArchive(call.settings.archive);
  FileOperation operation;
  // With archExt "zip", "a.txt" gets the output name "a.txt.zip"; an empty archExt appends
  // nothing.
  if (!archExt.IsEmpty()) operation.appended = L"." + archExt;
  SetArchiveWork(operation, L"Архивация",
                 [gzip](LPCSTR source, LPCSTR target, const CString& name, CString& errorText) {
                   // Both converters store the file's name as the entry name.
                   return gzip ? GzipOneFile(source, target, name, errorText)
                               : ZipOneFile(source, target, name, errorText);
                 });
  return RunFileOperation(pipeline, call.files, operation);
}

DWORD UnarchiveFiles(const OperationCall& call, CString archExt) {
  FilePipeline pipeline = PipelineFor(call);
  const bool gzip = GzipArchive(call.settings.archive);
  // UNAR passes over claimed names without a record.
  CStringArray names;
  for (const CString& name : call.files) {
    // Only names whose last extension is not kClaimedExtension go to the pipeline.
    if (!HasLastExtension(name, kClaimedExtension)) names.Add(name);
  }
  FileOperation operation;
  operation.outputStem = [archExt](const CString& name) {
    // With archExt "zip", "a.txt.zip" becomes "a.txt", while "a.txt" has no such extension and
    // stays as it is.
    return !archExt.IsEmpty() && HasLastExtension(name, archExt) ? WithoutLastExtension(name) : name;
  };
  SetArchiveWork(operation, L"Распаковка", [gzip](LPCSTR source, LPCSTR target, const CString&, CString& errorText) {
    // The entry name is unused here; gunzip and unzip take the output name from the target path.
    return gzip ? GunzipOneFile(source, target, errorText) : UnzipOneFile(source, target, errorText);
  });
  return RunFileOperation(pipeline, names, operation);
}
