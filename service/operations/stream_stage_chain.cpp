/*
 * Runs one input through a chain of streaming library stages. StreamFiles holds the input, the
 * writer and an optional copy of what stages take. StreamStageChain reads the input in chunks,
 * feeds each chunk through the switched-on stages in order, and writes whatever the last producing
 * stage gives. After the chunk loop, a closing run gives each stage in turn its empty Update and
 * its Final, and feeds each Final's output on to the next stage. Blobs travel as Held values that
 * release themselves on every way out. On any failure, Fail discards the files, finishes every
 * unfinished stage and fills the WorkFailure from the recorded failure point.
 */
#include "service/operations/stream_stage_chain.h"

#include <new>
#include <utility>

#include "common/error_description.h"
#include "common/library_error_stack.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/core/journal.h"
#include "service/core/record_texts.h"
#include "service/operations/crypto_operation_support.h"

namespace {


// MFC exceptions caught by pointer must be deleted by the catcher, so the cause is read before
// Delete.
DWORD CauseOf(CFileException* e) {
  DWORD cause = static_cast<DWORD>(e->m_cause);
  e->Delete();
  return cause;
}

}  // namespace

// The text for kFinal is the return after the switch, which also answers any value outside the
// three.
const wchar_t* StreamCallWords(StreamCall call) {
  switch (call) {
    case StreamCall::kInit:
      return L"Инициализация потоковой операции ";
    case StreamCall::kUpdate:
      return L"Обновление данных потоковой операции ";
    case StreamCall::kFinal:
      break;
  }
  return L"Завершение потоковой операции ";
}

// These predicates serve options_.attachStack. They decide by phase whether the library stack goes
// into failure.detail; Fail drains the stack either way. kFirstEmptyUpdate covers everything in
// the closing run before the first Final sets kClosing.
bool StackInLoopAndFirstEmptyUpdate(const StreamFailurePoint& point) {
  return point.phase == StreamPhase::kOpening || point.phase == StreamPhase::kLoop ||
         point.phase == StreamPhase::kFirstEmptyUpdate;
}
bool StackInLoopOnly(const StreamFailurePoint& point) {
  return point.phase == StreamPhase::kOpening || point.phase == StreamPhase::kLoop;
}
bool StackAlways(const StreamFailurePoint&) { return true; }

// ---------------------------------------------------------------------------
// StreamFiles

StreamFiles::StreamFiles(const CString& source, const CString& inputPath, const CString& shownOutput)
    : source_(source),
      inputPath_(inputPath),
      shownOutput_(shownOutput),
      input_(std::make_unique<CFile>()),
      writer_(std::make_unique<CFile>()),
      copy_(std::make_unique<CFile>()) {}

// Abort closes without throwing and does nothing on a file that is not open, so all three can be
// aborted whatever was opened. Deleting outputs is left to Discard and Close.
StreamFiles::~StreamFiles() {
  input_->Abort();
  writer_->Abort();
  copy_->Abort();
}

// Only the files that are given replace the ones made by the constructor; a null pointer keeps the
// existing one.
void StreamFiles::UseFiles(std::unique_ptr<CFile> input, std::unique_ptr<CFile> writer, std::unique_ptr<CFile> copy) {
  if (input) input_ = std::move(input);
  if (writer) writer_ = std::move(writer);
  if (copy) copy_ = std::move(copy);
}

// shareExclusive makes other opens of the file fail while the chain reads it.
DWORD StreamFiles::OpenInput(WorkFailure& failure) {
  CFileException error;
  if (input_->Open(inputPath_, CFile::modeRead | CFile::shareExclusive | CFile::modeNoTruncate | CFile::typeBinary,
                   &error)) {
    return 0;
  }
  return FileFailure(failure, static_cast<DWORD>(error.m_cause),
                     FormatText(L"Открытие файла %s (размер: %s)", source_, FileSizeText(inputPath_)));
}

// The path is kept so that Close and Discard can delete the file. A failure also aborts the input,
// and its text names shownOutput_, which can differ from path.
DWORD StreamFiles::CreateWriter(const CString& path, WorkFailure& failure) {
  CFileException error;
  if (writer_->Open(path, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive | CFile::typeBinary | CFile::osTemporary,
                    &error)) {
    writerPath_ = path;
    hasWriter_ = true;
    return 0;
  }
  input_->Abort();
  return FileFailure(failure, static_cast<DWORD>(error.m_cause), FormatText(kCreatingFileText, shownOutput_));
}

// shownCopy_ is set before the open so that the failure text, and later CopyWriteText, name the
// copy. Discard removes a writer that was already created.
DWORD StreamFiles::CreateCopy(const CString& path, const CString& shownCopy, WorkFailure& failure) {
  CFileException error;
  shownCopy_ = shownCopy;
  if (copy_->Open(path, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive | CFile::typeBinary | CFile::osTemporary, &error)) {
    copyPath_ = path;
    hasCopy_ = true;
    return 0;
  }
  Discard();
  return FileFailure(failure, static_cast<DWORD>(error.m_cause), FormatText(kCreatingFileText, shownCopy));
}

// The length taken here bounds ChunkLoop. A failure discards the outputs already created and is
// reported as a read of the source.
DWORD StreamFiles::MeasureInput(WorkFailure& failure) {
  try {
    totalLength_ = input_->GetLength();
    return 0;
  } catch (CFileException* e) {
    DWORD cause = CauseOf(e);
    Discard();
    return FileFailure(failure, cause, ReadText());
  }
}

DWORD StreamFiles::Close(WorkFailure& failure) {
  input_->Abort();
  // An output that could not be closed may not hold all that was written;
  // its partner is of no use without it.
  for (bool copy : {false, true}) {
    bool& open = copy ? hasCopy_ : hasWriter_;
    if (!open) continue;
    open = false;
    try {
      (copy ? copy_ : writer_)->Close();
    } catch (CFileException* e) {
      DWORD cause = CauseOf(e);
      DeleteFileW(copy ? copyPath_ : writerPath_);
      if (copy && !writerPath_.IsEmpty()) DeleteFileW(writerPath_);
      Discard();
      return FileFailure(failure, cause, copy ? CopyWriteText() : WriteText());
    }
  }
  return 0;
}

// Clearing the flags makes a second Discard, or a later Close, leave the deleted outputs alone.
void StreamFiles::Discard() {
  input_->Abort();
  if (hasWriter_) {
    hasWriter_ = false;
    writer_->Abort();
    DeleteFileW(writerPath_);
  }
  if (hasCopy_) {
    hasCopy_ = false;
    copy_->Abort();
    DeleteFileW(copyPath_);
  }
}

// The text names source_ but measures inputPath_, the file actually read.
CString StreamFiles::ReadText() const {
  return FormatText(L"Чтение файла %s (размер: %s)", source_, FileSizeText(inputPath_));
}

CString StreamFiles::WriteText() const {
  return FormatText(L"Запись файла %s (размер: %s)", shownOutput_, FileSizeText(shownOutput_));
}

CString StreamFiles::CopyWriteText() const {
  return FormatText(L"Запись файла %s (размер: %s)", shownCopy_, FileSizeText(shownCopy_));
}

// ---------------------------------------------------------------------------
// Held: one blob on its way through the chain, released once, at the latest
// when it goes out of scope (every way out of a failure included).

class StreamStageChain::Held {
 public:
  Held() = default;
  // A Held bound to a chain holds library output and returns it through chain_->Release.
  explicit Held(StreamStageChain* chain) : chain_(chain) {}
  // A chunk buffer of the chain's own.
  Held(BYTE* buffer, UINT length) : chunk_(true) { blob_ = {length, buffer}; }
  // The moved-from blob is zeroed, so exactly one Held releases it.
  Held(Held&& other) noexcept : chain_(other.chain_), blob_(other.blob_), chunk_(other.chunk_) {
    other.blob_ = {};
  }
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      Release();
      chain_ = other.chain_;
      blob_ = other.blob_;
      chunk_ = other.chunk_;
      other.blob_ = {};
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }

  const DataBlob& blob() const { return blob_; }
  // Only the length is tested, so a zero-length chunk counts as empty even though it has a buffer.
  bool Empty() const { return blob_.length == 0; }
  // Shortens a chunk to what the read gave; the whole buffer is still deleted with delete[].
  void SetLength(UINT length) { blob_.length = length; }
  // The blob for a stage to fill.
  DataBlob* Out() {
    // Whatever the Held had is released before a stage fills the blob again.
    Release();
    return &blob_;
  }
  // Chunk buffers are deleted here, and delete[] on the null buffer of an unread chunk does
  // nothing. Any other blob with data or a length goes back through the chain, which zeroes it.
  void Release() {
    if (chunk_) {
      delete[] blob_.data;
      blob_ = {};
    } else if (blob_.data != nullptr || blob_.length != 0) {
      chain_->Release(blob_);
    }
  }

 private:
  StreamStageChain* chain_ = nullptr;
  DataBlob blob_{};
  bool chunk_ = false;
};

// ---------------------------------------------------------------------------
// StreamStageChain

StreamStageChain::StreamStageChain(LibraryContext context, std::vector<StreamStage> stages, StreamFiles& files,
                                   StreamOptions options)
    : context_(context), stages_(std::move(stages)), files_(files), options_(std::move(options)) {
  // A fanned-out stage gets no context slot until StartStage pushes one per stream. Every other
  // stage gets one null slot for Init to fill.
  for (StreamStage& stage : stages_) {
    // One stream per stage; a fanned-out stage opens its own at its start.
    stage.contexts.assign(stage.fannedOut ? 0 : 1, nullptr);
  }
}

StreamStageChain::~StreamStageChain() = default;

// options_.release, when set, replaces ORLAX_FreeMem. In either case the blob is zeroed so that no
// Held releases it twice.
void StreamStageChain::Release(DataBlob& blob) {
  if (options_.release) {
    options_.release(blob);
  } else if (blob.data != nullptr) {
    ORLAX_FreeMem(context_, blob.data);
  }
  blob = {};
}

// Records the stage, call, stream index and current phase, which Fail reads once the calls have
// unwound.
DWORD StreamStageChain::LibraryFailed(std::size_t s, StreamCall call, std::size_t index, DWORD code) {
  point_ = {StreamFailureKind::kLibrary, phase_, static_cast<int>(s), call, index};
  code_ = code;
  return code;
}

// Stage -1 marks a failure outside any stage, so no stage is treated as the failing one when
// finishing.
DWORD StreamStageChain::OwnFailed(StreamFailureKind kind, DWORD code) {
  point_ = {kind, phase_, -1, StreamCall::kInit, 0};
  code_ = code;
  return code;
}

// Starts stage 0 under kOpening, which every stack predicate above counts. A failure is completed
// here through Fail.
DWORD StreamStageChain::StartFirstStage(const DataBlob& input, WorkFailure& failure) {
  phase_ = StreamPhase::kOpening;
  if (StartStage(0, input) != 0) return Fail(failure);
  return 0;
}

// The closing run follows only a loop that succeeded, and a failure from either is handed to Fail
// once.
DWORD StreamStageChain::Run(WorkFailure& failure) {
  if (ChunkLoop() != 0 || ClosingRun() != 0) return Fail(failure);
  return 0;
}

// With chunkSize 4 and a 10-byte input, the chunks are 4, 4 and 2. An empty input skips the loop
// and leaves every stage to the closing run.
DWORD StreamStageChain::ChunkLoop() {
  phase_ = StreamPhase::kLoop;
  const ULONGLONG total = files_.TotalLength();
  ULONGLONG position = 0;
  UINT chunk = options_.chunkSize;
  while (position < total) {
    // Only the last chunk is shorter.
    if (total - position < chunk) chunk = static_cast<UINT>(total - position);
    // Nothing is read here: a Held carrying only the chunk's length goes down the chain, and
    // position advances by the full chunk.
    if (options_.chunksUnread) {
      position += chunk;
      if (DWORD code = Feed(0, Held(nullptr, chunk), false, true)) return code;
      continue;
    }
    // The buffer is one byte longer than the chunk and zero-filled.
    BYTE* buffer = options_.allocateChunk ? options_.allocateChunk(std::size_t{chunk} + 1)
                                          : new (std::nothrow) BYTE[std::size_t{chunk} + 1]();
    if (buffer == nullptr) return OwnFailed(StreamFailureKind::kAllocation, ERROR_NOT_ENOUGH_MEMORY);
    Held data(buffer, chunk);
    UINT got = 0;
    try {
      // A short read does not end the loop. position advances only by got, so the next turn asks
      // for the rest.
      got = files_.Input().Read(buffer, chunk);
    } catch (CFileException* e) {
      return OwnFailed(StreamFailureKind::kRead, CauseOf(e));
    }
    // The chunk is what the read gave. A file that ends before the length
    // taken at the start has been cut meanwhile: its data must not be
    // signed or encrypted as if it were whole.
    if (got == 0) return OwnFailed(StreamFailureKind::kRead, CFileException::endOfFile);
    data.SetLength(got);
    position += got;
    // The chunk moves into Feed and is released there once the first stage has taken it.
    if (DWORD code = Feed(0, std::move(data), false, true)) return code;
  }
  return 0;
}

// Stages close in order, so a stage's Final output reaches the next stage before that stage gets
// its own empty Update and Final.
DWORD StreamStageChain::ClosingRun() {
  phase_ = StreamPhase::kFirstEmptyUpdate;
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    StreamStage& stage = stages_[s];
    if (!stage.switchedOn) continue;
    if (!stage.started && stage.startsEmptyBeforeFinal) {
      if (DWORD code = StartStage(s, DataBlob{})) return code;
    }
    // kWhenNeverUpdated gives an empty Update to a stage that no call has updated.
    // kWhenNotUpdatedInLoop gives one to a stage the chunk loop did not update, even if a late
    // start in this run did.
    const bool emptyUpdate = (stage.emptyUpdate == EmptyUpdate::kWhenNeverUpdated && !stage.updatedOnce) ||
                             (stage.emptyUpdate == EmptyUpdate::kWhenNotUpdatedInLoop && !stage.updatedInLoop);
    if (emptyUpdate) {
      Held output(this);
      if (DWORD code = UpdateStage(s, DataBlob{}, &output)) return code;
      if (stage.kind == StageKind::kProducesData) {
        if (DWORD code = Feed(s + 1, std::move(output), false, true)) return code;
      }
    }
    // Set before the first Final and never reset, so every later stage closes under kClosing.
    phase_ = StreamPhase::kClosing;
    Held output(this);
    if (DWORD code = FinalStage(s, &output)) return code;
    if (stage.kind == StageKind::kProducesData) {
      // fromFinal is true here, which lets a kEmptyUpdateAfterFinal stage that this output starts
      // be updated at once.
      if (DWORD code = Feed(s + 1, std::move(output), true, true)) return code;
    }
  }
  phase_ = StreamPhase::kClosing;
  return 0;
}

// Hands input to the first switched-on stage from `from` on, or to the
// writer when there is none; what that stage gives flows on the same way.
DWORD StreamStageChain::Feed(std::size_t from, Held input, bool fromFinal, bool testEmpty) {
  // Switched-off stages are skipped; when none is left, the input goes to the writer and is
  // released.
  std::size_t s = from;
  while (s < stages_.size() && !stages_[s].switchedOn) ++s;
  if (s == stages_.size()) {
    DWORD code = Write(input.blob());
    input.Release();
    return code;
  }
  StreamStage& stage = stages_[s];
  const bool inLoop = phase_ == StreamPhase::kLoop;
  // When testing, empty input is dropped, except during the loop for a stage that takes empty
  // input. This keeps an empty Update output from starting or updating a later stage.
  if (testEmpty && input.Empty() && !(inLoop && stage.takesEmptyInput)) return 0;
  // A passing stage hands its own input, not its output, to the next stage, so the input is kept
  // rather than released.
  const bool passesOn = stage.kind == StageKind::kConsumesPassingOn;
  // What a stage fed by a Final's output gives goes on untested unless the
  // options say otherwise.
  const bool testNext = fromFinal ? options_.testEmptyAfterFinalFeed : true;

  if (!stage.started) {
    // Started with an empty Init, then updated with the input in the code below.
    if (stage.start == StageStart::kEmptyThenUpdate) {
      if (DWORD code = StartStage(s, DataBlob{})) return code;
    } else {
      // The input itself goes to Init, and no Update follows for it unless the start is late.
      DWORD code = StartStage(s, input.blob());
      if (code == 0) code = CopyInput(stage, input.blob());
      if (!passesOn) input.Release();
      if (code != 0) return code;
      // Outside the loop, a late start adds an empty Update right after Init:
      // kEmptyUpdateAfterFinal only when the stage is fed by a Final, kEmptyUpdateInClosingRun
      // always.
      const bool late = !inLoop && ((stage.lateStart == LateStart::kEmptyUpdateAfterFinal && fromFinal) ||
                                    stage.lateStart == LateStart::kEmptyUpdateInClosingRun);
      if (!late) return passesOn ? Feed(s + 1, std::move(input), false, testEmpty) : 0;
      Held output(this);
      if (DWORD code = UpdateStage(s, DataBlob{}, &output)) return code;
      if (stage.kind == StageKind::kConsumes) return 0;
      if (passesOn) return Feed(s + 1, std::move(input), false, testEmpty);
      return Feed(s + 1, std::move(output), false, testNext);
    }
  }
  Held output(this);
  // The copy receives the input only after a successful Update, so it holds just what the stage
  // took.
  DWORD code = UpdateStage(s, input.blob(), &output);
  if (code == 0) code = CopyInput(stage, input.blob());
  if (!passesOn) input.Release();
  if (code != 0) {
    output.Release();
    return code;
  }
  // A consuming stage ends the flow here; its output slot was never filled.
  if (stage.kind == StageKind::kConsumes) return 0;
  if (passesOn) return Feed(s + 1, std::move(input), false, testEmpty);
  return Feed(s + 1, std::move(output), false, testNext);
}

// Every stream of a fanned-out stage gets the same input. A failing Init stops the loop and leaves
// the contexts opened so far in place. started is set only when every Init succeeded.
DWORD StreamStageChain::StartStage(std::size_t s, const DataBlob& input) {
  StreamStage& stage = stages_[s];
  if (stage.fannedOut) {
    stage.contexts.clear();
    for (std::size_t i = 0; i < stage.streams; ++i) {
      StreamContext context = nullptr;
      if (DWORD code = stage.calls.init(i, input, &context)) return LibraryFailed(s, StreamCall::kInit, i, code);
      stage.contexts.push_back(context);
    }
  } else if (DWORD code = stage.calls.init(0, input, &stage.contexts[0])) {
    // The failed Init's slot is reset to null.
    stage.contexts[0] = nullptr;
    return LibraryFailed(s, StreamCall::kInit, 0, code);
  }
  stage.started = true;
  return 0;
}

DWORD StreamStageChain::UpdateStage(std::size_t s, const DataBlob& input, Held* output) {
  StreamStage& stage = stages_[s];
  // On a producing stage with two streams, the second stream's Out releases the first stream's
  // output, so only the last stream's output is fed on.
  for (std::size_t i = 0; i < stage.contexts.size(); ++i) {
    DataBlob* out = stage.kind == StageKind::kProducesData ? output->Out() : nullptr;
    if (DWORD code = stage.calls.update(i, &stage.contexts[i], input, out)) {
      output->Release();
      return LibraryFailed(s, StreamCall::kUpdate, i, code);
    }
  }
  stage.updatedOnce = true;
  // updatedInLoop stays false for Updates made in the closing run, which kWhenNotUpdatedInLoop
  // relies on.
  if (phase_ == StreamPhase::kLoop) stage.updatedInLoop = true;
  return 0;
}

// Every stream of the stage is finished, also after a failing one; the last
// failing stream's code is the stage's.
DWORD StreamStageChain::FinalStage(std::size_t s, Held* output) {
  StreamStage& stage = stages_[s];
  DWORD result = 0;
  std::size_t failing = 0;
  // If streams 0 and 2 of three fail, the result is stream 2's code, recorded with index 2.
  for (std::size_t i = 0; i < stage.contexts.size(); ++i) {
    DataBlob* out = stage.kind == StageKind::kProducesData ? output->Out() : nullptr;
    if (DWORD code = stage.calls.final(i, &stage.contexts[i], out)) {
      result = code;
      failing = i;
    }
    // Each context is nulled and the stage marked finished whatever the result, so no Final is
    // called on it again.
    stage.contexts[i] = nullptr;
  }
  stage.finished = true;
  if (result == 0) return 0;
  output->Release();
  return LibraryFailed(s, StreamCall::kFinal, failing, result);
}

DWORD StreamStageChain::Write(const DataBlob& blob) {
  CFile* writer = files_.Writer();
  // No writer, or an empty blob, writes nothing.
  if (writer == nullptr || blob.length == 0) return 0;
  try {
    writer->Write(blob.data, blob.length);
  } catch (CFileException* e) {
    return OwnFailed(StreamFailureKind::kWrite, CauseOf(e));
  }
  return 0;
}

DWORD StreamStageChain::CopyInput(const StreamStage& stage, const DataBlob& input) {
  CFile* copy = files_.Copy();
  // Only stages marked copiesInput write to the copy, and only when a copy was created.
  if (!stage.copiesInput || copy == nullptr || input.length == 0) return 0;
  try {
    copy->Write(input.data, input.length);
  } catch (CFileException* e) {
    return OwnFailed(StreamFailureKind::kCopyWrite, CauseOf(e));
  }
  return 0;
}

// Finishes every unfinished stage so that no library stream stays open.
void StreamStageChain::FinalizeAfterFailure() {
  const bool afterInit = point_.kind == StreamFailureKind::kLibrary && point_.call == StreamCall::kInit;
  std::vector<std::size_t> order;
  const bool closing = phase_ == StreamPhase::kFirstEmptyUpdate || phase_ == StreamPhase::kClosing;
  if (options_.finalsOrder == FinalsOrder::kFailingStageFirstWhenClosing && closing && point_.stage >= 0) {
    order.push_back(static_cast<std::size_t>(point_.stage));
  }
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    // With four stages and a failure at stage 2 while closing, in the failing-first order, the
    // stages finish in the order 2, 0, 1, 3.
    if (order.empty() || s != order.front()) order.push_back(s);
  }
  for (std::size_t s : order) {
    StreamStage& stage = stages_[s];
    if (stage.finished) continue;
    const bool failing = static_cast<int>(s) == point_.stage;
    // The failing stage gets a Final only when it is marked finalWhenFailing.
    if (failing && !stage.finalWhenFailing) continue;
    // With kByCall after a failed Init, stages after the failing one are left alone.
    if (options_.finals == FinalsAfterFailure::kByCall && afterInit && static_cast<int>(s) > point_.stage) continue;
    for (std::size_t i = 0; i < stage.contexts.size(); ++i) {
      Held output(this);
      // Final's code and output are dropped; the Held releases the output.
      stage.calls.final(i, &stage.contexts[i], stage.kind == StageKind::kProducesData ? output.Out() : nullptr);
      stage.contexts[i] = nullptr;
    }
    stage.finished = true;
  }
}

DWORD StreamStageChain::Fail(WorkFailure& failure) {
  // Files are discarded before the Finals are called, so no output stays behind.
  files_.Discard();
  FinalizeAfterFailure();
  failure.code = code_;
  failure.description.Empty();
  failure.partialOutput.Empty();
  failure.detail.Empty();
  switch (point_.kind) {
    case StreamFailureKind::kLibrary: {
      // point_.stage is a valid index only for library failures, where LibraryFailed set it.
      const StreamStage& stage = stages_[static_cast<std::size_t>(point_.stage)];
      failure.stageText = stage.stepText ? stage.stepText(point_.call, point_.index) : CString();
      // Read after the Finals; drained also where the record carries none,
      // so that no later record of the context shows these lines.
      CString stack = FormatLibraryErrorStack(stage.stackContext != nullptr ? stage.stackContext : context_);
      if (options_.attachStack && options_.attachStack(point_)) failure.detail = stack;
      break;
    }
    case StreamFailureKind::kWrite:
      failure.stageText = files_.WriteText();
      failure.description = FileExceptionDescription(code_);
      break;
    case StreamFailureKind::kCopyWrite:
      failure.stageText = files_.CopyWriteText();
      failure.description = FileExceptionDescription(code_);
      break;
    case StreamFailureKind::kAllocation:
      // options_.allocationText replaces the read text when one is given.
      failure.stageText = options_.allocationText.IsEmpty() ? files_.ReadText() : options_.allocationText;
      break;
    // kRead, and any other kind, reports as a read of the source with the file exception's
    // description.
    default:
      failure.stageText = files_.ReadText();
      failure.description = FileExceptionDescription(code_);
      break;
  }
  return code_;
}
