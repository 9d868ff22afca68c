#pragma once
// Conditions that last from one cycle to the next and would otherwise give
// the same records in every cycle: claim records that cannot be written or
// put on disk (every claim tried again meets the failure again; a full
// folder of theirs, which every claim meets, is one condition), and an
// error folder that is full (a failed file it cannot take stays in the
// input folder, is tried again in the next cycle and fails again). Each is
// journaled when it begins, not again while it lasts, and again once it has
// cleared (claim records went to disk; the folder took a file) and comes
// back. The worker keeps them for its run in its WorkerState.
// Worker thread only.

#include <map>
#include <set>
#include <string>

#include "platform/cstring.h"
#include "platform/windows_types.h"

class LastingConditions {
 public:
  // Claim records could not be written or put on disk for `what` (a rule's
  // input folder for a group of its files, a file for a claim alone): TRUE
  // when that is to be journaled, the first time since claim records last
  // went to disk.
  bool ClaimRecordsFailedFor(const CString& what);
  // The folder of the claim records is full: every claim fails alike while
  // it lasts, whatever its file. TRUE when that is to be journaled, the
  // first time since claim records last went to disk.
  bool ClaimsFolderFull();
  // Claim records went to disk: a failure, when it comes back, is
  // journaled again. TRUE when the folder was journaled full: its end is to
  // be journaled.
  [[nodiscard]] bool ClaimRecordsWentToDisk();

  // A file (FileKey) that errorFolder could not take because it is full:
  // TRUE when its failure is journaled already and the folder has taken no
  // file since, so that it is not journaled again.
  bool FullFolderJournaled(const CString& errorFolder, const std::wstring& file) const;
  // The failure of that file in the full folder is journaled.
  void FullFolderJournaledFor(const CString& errorFolder, const std::wstring& file);
  // The claim of such a file, given back to be tried again: TRUE when the
  // give-back is to be journaled (the first time while the folder stays
  // full; never for a file whose failure is not held back).
  bool GiveBackJournaled(const CString& errorFolder, const std::wstring& file);
  // The folder took a file: it is full no longer.
  void ErrorFolderTookFile(const CString& errorFolder) { fullErrorFolders_.erase(Key(errorFolder)); }

  // What tells a file in the input folder from another under the same name:
  // its own name (source) and the identity of the file lying at `where`
  // (its claimed name, or source itself).
  static std::wstring FileKey(const CString& source, const CString& where);

 private:
  static std::wstring Key(const CString& text) { return std::wstring(text.GetString()); }

  std::set<std::wstring> claimRecordsFailed_;
  bool claimsFolderFull_ = false;
  // Per error folder found full: the files whose failure was journaled,
  // each with whether the give-back of its claim was.
  std::map<std::wstring, std::map<std::wstring, bool>> fullErrorFolders_;
};

// TRUE for the codes of a disk, or a user's quota on it, that is full.
bool IsDiskFullError(DWORD code);
