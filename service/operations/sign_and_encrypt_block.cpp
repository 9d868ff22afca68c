// SGEN's block mode: the whole file in memory, one library call per step
// (sign, time stamp, archive, encrypt), the result written in one piece.
// Every block is released as soon as the step that reads it returns, so at
// most the input and three transformed copies are held at once.

#include <cstdlib>
#include <memory>

#include "service/core/record_texts.h"
#include "service/core/journal.h"
#include "service/core/whole_file.h"
#include "service/operations/crypto_operation_support.h"
#include "service/operations/sign_and_encrypt.h"

namespace sgen {

// Builds the journal text for the encryption step. The output size and both recipient and
// certificate counts are passed as the literal "0", while the source size is read from
// file.claimed when the text is made.
CString EncryptionText(const Job& job, const PipelineFile& file) {
  return FormatText(L"Профиль справочника : '%s'. Зашифрование файла '%s' (размер: %s) в '%s' (размер: %s) "
                    L"(количество получателей - %s, сертификатов - %s)",
                    job.rule.zcsProfile, file.source, FileSizeText(file.claimed), file.output, L"0", L"0", L"0");
}

// The signature index is the number of signatures the target already carries: a target holding 2
// signatures gives signatureIndex 2.
TspStampParams StampParams(const Target& target) {
  TspStampParams params{};
  params.kind = 6;
  params.signatureIndex = target.existingSignatureCount;
  return params;
}

namespace {

// The input buffer is freed with delete[] and data cleared before the code is checked. On success
// and on failure alike, the caller's blob is left empty and must not be freed again.
DWORD Sign(const Job& job, const PipelineFile& file, DataBlob& data, HeldLibraryBlob& signedMessage,
           WorkFailure& failure) {
  DWORD code = ORLAX_CmsBlkAttSignMem(job.context, &job.signParams, &data, signedMessage.get());
  delete[] data.data;  // ReadWholeFile's buffer
  data = {};
  if (code == 0) return 0;
  return LibraryFailure(failure, code, job.context,
                        FormatText(L"Профиль справочника : '%s'. Создание ЭП файла '%s' (размер: %s) в файл '%s' "
                                   L"(размер: %s)",
                                   job.rule.zcsProfile, file.source, FileSizeText(file.claimed), file.output, L"0"));
}

// signedMessage is released right after the stamp call, whatever its code, so after a success only
// stamped holds the message.
DWORD Stamp(const FileWork& work, HeldLibraryBlob& signedMessage, HeldLibraryBlob& stamped, WorkFailure& failure) {
  const auto& [job, file, target] = work;
  const TspStampParams params = StampParams(target);
  DWORD code = ORLAX_TspBlkUrlStampCmsMem(job.context, &params, LibraryPath(StampUrl(job.serverTsp)),
                                          signedMessage.get(), stamped.get());
  signedMessage.Release();
  if (code == 0) return 0;
  return LibraryFailure(failure, code, job.context,
                        FormatText(L"Установка штампа времени с сервера %s на последнюю ЭП файла %s (размер: %s) с "
                                   L"записью в файл %s (размер: %s)",
                                   job.serverTsp, file.source, FileSizeText(file.claimed), file.output, L"0"));
}

// encrypted is released before the code is checked. On failure, the stage that WriteWholeFile
// reports picks the text: the open stage gives the creation text, and any later stage gives the
// opening text.
DWORD Write(const PipelineFile& file, HeldLibraryBlob& encrypted, WorkFailure& failure) {
  int stage = 0;
  DWORD code = WriteWholeFile(file.output, &stage, *encrypted);
  encrypted.Release();
  if (code == 0) return 0;
  // What was written of it goes with the input's move.
  failure.partialOutput = file.output;
  return FileFailure(failure, code,
                     stage == kWholeFileStageOpen ? FormatText(L"Создание файла %s", file.output)
                                                  : FormatText(L"Открытие файла %s (размер: %s)", file.output, L"0"));
}

}  // namespace

// Runs sign, then the optional stamp, then the optional archive, then encrypt and write. Each step
// releases the block it read, and message refers to stamped whenever stamping is on.
DWORD SignAndEncryptBlock(const Job& job, const PipelineFile& file, const Target& target, DataBlob& data,
                          WorkFailure& failure) {
  const FileWork work{job, file, target};
  HeldLibraryBlob signedMessage(job.context), stamped(job.context), encrypted(job.context);
  if (DWORD code = Sign(job, file, data, signedMessage, failure)) return code;
  if (job.stampSignatures) {
    if (DWORD code = Stamp(work, signedMessage, stamped, failure)) return code;
  }
  const DataBlob& message = job.stampSignatures ? *stamped : *signedMessage;
  // Owns the archive buffer and frees it with free(), which matches the malloc in ZipInMemory and
  // the GZIP buffer.
  std::unique_ptr<BYTE, decltype(&std::free)> archiveBuffer(nullptr, &std::free);
  DataBlob archive{};
  if (Archives(job.settings.archive)) {
    DWORD code = ArchiveInMemory(work, message, archive, failure);
    // Ownership is taken before the code is checked, so a failed archive step's buffer is freed as
    // well. Once the archive exists, the message blocks are no longer needed.
    archiveBuffer.reset(archive.data);
    signedMessage.Release();
    stamped.Release();
    if (code != 0) return code;
  }
  const DataBlob& input = Archives(job.settings.archive) ? archive : message;
  DWORD code = ORLAX_CmsBlkEncryptMem(job.context, &job.encryptParams, &input, encrypted.get());
  // These releases cover the path without archiving, where the message itself was the encryption
  // input until this call.
  signedMessage.Release();
  stamped.Release();
  archiveBuffer.reset();
  if (code != 0) return LibraryFailure(failure, code, job.context, EncryptionText(job, file));
  return Write(file, encrypted, failure);
}

}  // namespace sgen
