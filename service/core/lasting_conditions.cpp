/*
 * Remembers conditions that last across cycles, so that each is journaled once instead of at every
 * attempt. Claim-record failures are kept per Key and a full claims folder as one flag;
 * ClaimRecordsWentToDisk clears both. For full error folders it keeps, per folder, the files
 * already journaled and whether their give-back was journaled.
 */
#include "service/core/lasting_conditions.h"

#include "platform/errors.h"
#include "platform/files.h"

bool LastingConditions::ClaimRecordsFailedFor(const CString& what) {
  // True only when the key is new; it stays false until ClaimRecordsWentToDisk clears the set.
  return claimRecordsFailed_.insert(Key(what)).second;
}

bool LastingConditions::ClaimsFolderFull() {
  const bool first = !claimsFolderFull_;
  claimsFolderFull_ = true;
  return first;
}

bool LastingConditions::ClaimRecordsWentToDisk() {
  claimRecordsFailed_.clear();
  const bool wasFull = claimsFolderFull_;
  claimsFolderFull_ = false;
  // Returns whether a full-folder state ended here.
  return wasFull;
}

bool LastingConditions::FullFolderJournaled(const CString& errorFolder, const std::wstring& file) const {
  const auto folder = fullErrorFolders_.find(Key(errorFolder));
  return folder != fullErrorFolders_.end() && folder->second.count(file) != 0;
}

void LastingConditions::FullFolderJournaledFor(const CString& errorFolder, const std::wstring& file) {
  fullErrorFolders_[Key(errorFolder)].emplace(file, false);
}

bool LastingConditions::GiveBackJournaled(const CString& errorFolder, const std::wstring& file) {
  const auto folder = fullErrorFolders_.find(Key(errorFolder));
  // A file never recorded as full always answers true; a recorded one answers true only once.
  if (folder == fullErrorFolders_.end()) return true;
  const auto found = folder->second.find(file);
  if (found == folder->second.end()) return true;
  const bool first = !found->second;
  found->second = true;
  return first;
}

std::wstring LastingConditions::FileKey(const CString& source, const CString& where) {
  std::wstring key(source.GetString());
  platform::FileIdentity identity;
  // When the identity cannot be read, the key is the source text alone.
  if (platform::GetFileIdentityAt(where, &identity)) {
    key += L'|' + std::to_wstring(identity.device) + L':' + std::to_wstring(identity.index) + L':' +
           std::to_wstring(identity.birth) + L':' + std::to_wstring(identity.tag);
  }
  return key;
}

bool IsDiskFullError(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_DISK_QUOTA_EXCEEDED;
}
