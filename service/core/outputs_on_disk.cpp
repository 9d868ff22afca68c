#include "service/core/outputs_on_disk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/kill_points.h"
#include "platform/sync.h"
#include "service/core/claim_records.h"

namespace {

// The temporary files of staged outputs named to a sync at once: its groups
// of descriptors are no larger, and no more paths are held.
constexpr std::size_t kStagedSyncedAtOnce = 1024;
// The folders of staged sets remembered in one sync, so that a folder two
// sets share is synced once.
constexpr std::size_t kFoldersMetAtMost = 1024;

}  // namespace

bool OutputsOnDisk(const WrittenToDisk& written) {
  platform::PausePoint("outputs-sync");
  // Each file and folder once; the records' data and folder with them,
  // where they lie on another file system too: without their notes a
  // take-back would do a file again beside its output.
  const UnsyncedClaimRecords records = ClaimRecordsToSync();
  std::vector<CString> files, folders, leftFolders;
  // Views of the paths given, which outlive the call: no second copy of an
  // archive's thousands of paths.
  std::unordered_set<std::wstring_view> seen;
  const auto add = [&seen](std::vector<CString>& to, const CString& path) {
    if (!path.IsEmpty() && seen.insert(std::wstring_view(path.GetString(), path.GetLength())).second)
      to.push_back(path);
  };
  for (const CString& file : written.files) add(files, file);
  for (const CString& record : records.records) add(files, record);
  // A folder inputs left waits for all the others, whatever else changed
  // in it.
  for (const CString& folder : written.leftFolders) add(leftFolders, folder);
  for (const CString& folder : written.folders) add(folders, folder);
  add(folders, records.folder);
  JournalFiles* journals = written.journals;
  const auto journalsOnDisk = [journals]() -> DWORD { return SyncJournals(*journals); };
  // Each set's temporary files are its own: none is among the paths above.
  std::size_t set = 0;
  std::uint32_t from = 0;
  const platform::PathPieces staged = [&written, &set, &from](std::vector<CString>& piece) {
    while (set < written.staged.size() && piece.size() < kStagedSyncedAtOnce) {
      const StagedOutputs& outputs = written.staged[set];
      from = outputs.TemporaryFilesFrom(from, kStagedSyncedAtOnce - piece.size(), piece);
      if (from >= static_cast<std::uint32_t>(outputs.Count())) {
        ++set;
        from = 0;
      }
    }
    return set < written.staged.size();
  };
  // The sets' folders, each once as far as a bounded list of those met
  // tells (a folder met twice past it is synced twice, never missed).
  std::size_t folderSet = 0;
  std::uint32_t folderFrom = 0;
  std::unordered_set<std::wstring> met;
  const std::size_t setsWithFolders = written.stagedFolders.size() + written.publishedFolders.size();
  const platform::PathPieces stagedFolders = [&](std::vector<CString>& piece) {
    std::vector<CString> found;
    while (folderSet < setsWithFolders && piece.size() < kStagedSyncedAtOnce) {
      const bool published = folderSet >= written.stagedFolders.size();
      const StagedOutputs& outputs = published ? written.publishedFolders[folderSet - written.stagedFolders.size()]
                                               : written.stagedFolders[folderSet];
      found.clear();
      folderFrom = outputs.FoldersFrom(folderFrom, kStagedSyncedAtOnce - piece.size(), published, found);
      for (CString& folder : found) {
        if (seen.count(std::wstring_view(folder.GetString(), folder.GetLength())) != 0) continue;
        if (met.count(folder.str()) != 0) continue;
        if (met.size() < kFoldersMetAtMost) met.insert(folder.str());
        piece.push_back(std::move(folder));
      }
      if (folderFrom >= outputs.FolderCount()) {
        ++folderSet;
        folderFrom = 0;
      }
    }
    return folderSet < setsWithFolders;
  };
  if (!platform::FlushTogether(files, folders, journals != nullptr ? journalsOnDisk : std::function<DWORD()>(),
                               leftFolders, written.staged.empty() ? platform::PathPieces() : staged,
                               setsWithFolders == 0 ? platform::PathPieces() : stagedFolders))
    return false;
  ClaimRecordsSynced(records);
  return true;
}
