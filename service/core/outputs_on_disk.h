#pragma once
// Putting on disk, a power loss included, exactly what a step wrote and the
// claim records' notes that name it: the batch's outputs before their names
// and before their inputs go, an archive before its record, the take-back's
// journal records before the claim records they stand for.

#include <vector>

#include "platform/cstring.h"
#include "service/core/journal.h"
#include "service/core/staged_outputs.h"

// What a step wrote that must be on disk before anything stands on it.
struct WrittenToDisk {
  // Data: outputs under their temporary names, an archive, a hash file.
  std::vector<CString> files{};
  // Data too: the outputs of these sets still under their temporary names
  // (StagedOutputs::TemporaryFiles), taken a piece at a time.
  std::vector<StagedOutputs> staged{};
  // Entries: the folders that names were given, renamed or deleted in.
  std::vector<CString> folders{};
  // Entries too: the folders of these sets' outputs (StagedOutputs::Folders,
  // and those of only their published outputs), taken a piece at a time: an
  // archive may make a folder for each entry.
  std::vector<StagedOutputs> stagedFolders{};
  std::vector<StagedOutputs> publishedFolders{};
  // Entries put on disk only once all the others are: the folders that
  // inputs left (a move may be a link in its new folder and an unlink in
  // its old one, and a power loss must never keep the unlink alone).
  std::vector<CString> leftFolders{};
  // The records written to them since their last sync (may be null).
  JournalFiles* journals = nullptr;
};

// Puts on disk, a power loss included, what was written and the claim
// records' notes (ClaimRecordsToSync): the files' data, the records' and the
// journals' side by side, then each folder once. Exactly these, never the
// rest of a file system: other programs' dirty pages are not written out
// for the service, and do not hold it up. False when that is not known to
// have worked; the inputs must then stay, for the next run's take-back to
// finish their files.
bool OutputsOnDisk(const WrittenToDisk& written);
