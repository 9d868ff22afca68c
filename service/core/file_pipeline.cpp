#include "service/core/file_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/files.h"
#include "platform/kill_points.h"
#include "platform/process.h"
#include "service/core/path_names.h"
#include "service/core/pipeline_take_back.h"

namespace {

// Descriptors kept for what is open beside the files at work: the
// process's own (its registry store, the event log, the library's
// contexts), the journals, the claim records' files, the folders held, a
// file's work and a group of syncs (which takes what is left, in smaller
// groups when little is).
constexpr std::size_t kDescriptorReserve = 96;

// What the descriptors left after the reserve let be held at once, at
// perFile each, from 1 to most.
std::size_t FilesTheDescriptorsAllow(std::size_t perFile, std::size_t most) {
  const std::size_t limit = platform::OpenFilesLimit();
  const std::size_t room = limit > kDescriptorReserve ? limit - kDescriptorReserve : 0;
  return std::clamp<std::size_t>(room / perFile, 1, most);
}

}  // namespace

std::size_t FilePipeline::BatchSize() {
  // A file holds its claim from its group's records on, and once worked on
  // the claims of its outputs' names until its batch is published: two
  // groups at once came to about 2,800 descriptors at their peak for 256
  // files, 11 a file, before every claim held its companion's descriptor
  // too (one more for the input's claim and each output's): 14 a file.
  constexpr std::size_t kDescriptorsPerFile = 14, kMost = 256;
  return FilesTheDescriptorsAllow(kDescriptorsPerFile, kMost);
}

std::size_t FilePipeline::PackedFilesAtOnce() {
  // A packed file holds its claim (the file and its companion) and the note
  // of its record until its archive is finished: four descriptors a file
  // as measured under a limit of 1,024, and one more to spare.
  constexpr std::size_t kDescriptorsPerPackedFile = 5;
  return FilesTheDescriptorsAllow(kDescriptorsPerPackedFile, SIZE_MAX);
}

FilePipeline::FilePipeline(const CString& journalFolder, WorkerState& worker, const CString& profileName, int ruleIndex,
                           const RuleRecord& rule, bool renameConflicts, RecordStyle style)
    : context_(journalFolder, worker, profileName, ruleIndex, rule, renameConflicts, style, BatchSize()),
      groups_(context_),
      failures_(context_, batch_),
      batch_(context_, groups_, failures_),
      intake_(context_, groups_, failures_) {
  context_.batch = &batch_;
  TakeBackAbandonedClaimsOnce(context_, givenBack_);
  RemoveAbandonedOutputs(context_);
}

FilePipeline::~FilePipeline() {
  batch_.PublishCompleted();
  batch_.DeletePendingInputs();
  groups_.DropAll();
}

FilePipeline::FilePipeline(const CString& journalFolder, const ProfileRecord& profile, WorkerState& worker,
                           const CString& profileName, int ruleIndex, RecordStyle style)
    : FilePipeline(journalFolder, worker, profileName, ruleIndex,
                   profile.rules.at(static_cast<size_t>(ruleIndex)), profile.renameConfFiles != 0, style) {}

PipelineFile FilePipeline::Prepare(const CString& name, const CString& outputStem,
                                   const CString& appended, DescribeFile describe) {
  PipelineFile file;
  file.name = name;
  file.source = JoinPath(context_.rule.pathIn, name);
  file.claimed = file.source + L"." + kClaimedExtension;
  groups_.ComeTo(file.source);
  file.errorName = JoinPath(context_.rule.pathError, name);
  file.outputStem = outputStem;
  file.appended = appended;
  file.output = JoinPath(context_.rule.pathOut, outputStem + appended);
  file.describe = std::move(describe);
  platform::AllocationFailPoint("file-prepare");
  if (context_.style == RecordStyle::kOperationText) context_.Describe(file);
  return file;
}
