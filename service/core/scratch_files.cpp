#include "service/core/scratch_files.h"

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/service_root.h"
#include "platform/utf16.h"
#include "service/core/staged_outputs.h"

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
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ==
        0)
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
