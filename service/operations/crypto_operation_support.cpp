/*
 * Supports the crypto operations in four ways. It picks a rule's library context by table index.
 * It turns paths into the 8-bit form the library opens. It fills a WorkFailure from a failed call
 * with the code, the stage text, and either the context's error stack or a description. The Held
 * classes zero their library record when built and free it through the library on Release or on
 * destruction.
 */
#include "service/operations/crypto_operation_support.h"

#include <cstring>

#include "common/error_description.h"
#include "common/library_error_stack.h"
#include "platform/files.h"
#include "service/core/record_texts.h"
#include "service/core/result_codes.h"
#include "service/core/whole_file.h"

LibraryContext RuleContext(const DirectoryProfileTable* table, int tableIndex) {
  // A missing table, or any index outside 0 to size-1, gives a null context instead of reading out
  // of range; index 3 of a three-entry table gives null.
  if (table == nullptr || tableIndex < 0 || tableIndex >= static_cast<int>(table->size())) return nullptr;
  return (*table)[static_cast<size_t>(tableIndex)].context;
}

// The path returned by PathThroughHeld becomes a CString, and CStringA's conversion then narrows
// it to 8-bit text.
CStringA LibraryPath(const CString& path) { return CStringA(CString(platform::PathThroughHeld(path).c_str())); }

DWORD LibraryFailure(WorkFailure& failure, DWORD code, LibraryContext context, const CString& stageText) {
  failure.code = code;
  failure.stageText = stageText;
  // The stack is read here, so the detail shows this failure's stack and not the result of a later
  // call on the context.
  failure.detail = FormatLibraryErrorStack(context);
  return code;
}

DWORD OwnFailure(WorkFailure& failure, DWORD code, const CString& stageText, const CString& description) {
  failure.code = code;
  failure.stageText = stageText;
  failure.description = description;
  return code;
}

DWORD FileFailure(WorkFailure& failure, DWORD cause, const CString& stageText) {
  return OwnFailure(failure, cause, stageText, FileExceptionDescription(cause));
}

DWORD WholeFileReadFailure(const PipelineFile& file, int stage, DWORD code, WorkFailure& failure) {
  switch (stage) {
    case kWholeFileStageOpen:
      return FileFailure(failure, code,
                         FormatText(L"Открытие файла %s (размер: %s)", file.source, FileSizeText(file.claimed)));
    case kWholeFileStageSize:
      // Only this code gets its own description at the size stage; any other code is described as
      // a file exception.
      if (code == ERR_FILE_SIZE_UNSUPPORTED)
        return OwnFailure(failure, code, FormatText(L"Определение размера файла %s", file.source),
                          L"Размер файла больше 2ГБ или равен нулю");
      return FileFailure(failure, code, FormatText(L"Определение размера файла %s", file.source));
    default: {
      const CString step = FormatText(L"Чтение файла %s (размер: %s)", file.source, FileSizeText(file.claimed));
      // The buffer's allocation fails with the system's code, not a cause.
      if (code == ERROR_NOT_ENOUGH_MEMORY) return OwnFailure(failure, code, step);
      return FileFailure(failure, code, step);
    }
  }
}

HeldMessageInfo::HeldMessageInfo(LibraryContext context) : context_(context) {
  // A record that no call filled is still zeroed, so Release can hand it to the free call.
  std::memset(&info_, 0, sizeof(info_));
}
HeldMessageInfo::~HeldMessageInfo() { Release(); }
void HeldMessageInfo::Release() { ORLAX_CmsFreeMsgInf(context_, &info_); }

HeldVerifyResult::HeldVerifyResult(LibraryContext context) : context_(context) {
  std::memset(&result_, 0, sizeof(result_));
}
HeldVerifyResult::~HeldVerifyResult() { Release(); }
void HeldVerifyResult::Release() { ORLAX_FreeVerifyResult(context_, &result_); }

DecryptParams MakeDecryptParams() {
  DecryptParams params;
  std::memset(&params, 0, sizeof(params));
  params.mode = 0x8003;
  return params;
}

HeldDecryptResult::HeldDecryptResult(LibraryContext context) : context_(context) {
  std::memset(&result_, 0, sizeof(result_));
}
HeldDecryptResult::~HeldDecryptResult() { Release(); }
void HeldDecryptResult::Release() { ORLAX_FreeDecryptResult(context_, &result_); }

void HeldLibraryBlob::Release() {
  // The blob is freed only when data is set and is then emptied, so a Release followed by the
  // destructor frees it once.
  if (blob_.data != nullptr) ORLAX_FreeMem(context_, blob_.data);
  blob_ = {};
}

CString StampUrl(const CString& serverTsp) {
  CString url = serverTsp;
  url.TrimRight(L"/\\");
  return url + L"/";
}
