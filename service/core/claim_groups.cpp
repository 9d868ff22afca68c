#include "service/core/claim_groups.h"

#include "platform/files.h"
#include "platform/kill_points.h"
#include "service/core/claim_records.h"
#include "service/core/find_files.h"
#include "service/core/lasting_conditions.h"
#include "service/core/path_names.h"
#include "service/core/record_texts.h"

void ClaimGroups::ListedLater(const CStringArray& names, int from) {
  listedLater_.clear();
  for (int i = from; i < names.GetCount(); ++i) listedLater_.push_back(names[i]);
}

bool ClaimGroups::ListedNameClaimedSince(const CString& folder, bool again, const std::vector<CString>& vanished) {
  // A name this pipeline listed and has not come to yet that lies under
  // its claimed name now was claimed since the listing by another
  // instance: this one claims a name only once it comes to it. One that is
  // gone altogether was taken and finished by another instance (or, where
  // nothing is claimed, deleted by another instance's DELE).
  if (folder != context_.rule.pathIn || (expectedAt_.empty() && listedLater_.empty() && vanished.empty()))
    return false;
  if (!context_.others.FirstLookThisCycle(folder) && !again) return false;
  return ListedNameTakenSince(folder) || ListingLagsBehind(folder, vanished);
}

bool ClaimGroups::ListedNameTakenSince(const CString& folder) const {
  // Only names listed and not yet come to are looked for: the folder's
  // described listing (a lookup a name) is read only when there are any.
  if (expectedAt_.empty() && listedLater_.empty()) return false;
  CStringArray present;
  if (FindFiles(folder, present, {CString(L"*")}) != 0) return false;
  const int extension = CString(kClaimedExtension).GetLength() + 1;
  std::set<std::wstring> there;
  for (const CString& name : present) {
    there.insert(std::wstring(JoinPath(folder, name).GetString()));
    if (!HasLastExtension(name, kClaimedExtension)) continue;
    const auto listed = expectedAt_.find(std::wstring(JoinPath(folder, name.Left(name.GetLength() - extension))));
    if (listed != expectedAt_.end() && listed->second > comeTo_) return true;
  }
  for (std::size_t i = comeTo_ + 1; i < expected_.size(); ++i)
    if (there.count(std::wstring(JoinPath(folder, expected_[i]).GetString())) == 0) return true;
  for (const CString& name : listedLater_)
    if (there.count(std::wstring(JoinPath(folder, name).GetString())) == 0) return true;
  return false;
}

bool ClaimGroups::ListingLagsBehind(const CString& folder, const std::vector<CString>& vanished) {
  // A listing that still holds a name the file system has just called gone
  // lags behind the folder: it was changed through another client of the
  // share (sshfs keeps a folder's listing for a while, and drops it at once
  // when a name changes through its own mount). On a local disk a listing
  // read after the name was found gone never holds it.
  std::vector<CString> names;
  for (const CString& path : vanished)
    if (FolderOf(path) == folder) names.push_back(BareName(path));
  return FolderListsAnyOf(folder, names) != FALSE;
}

void ClaimGroups::ExpectNames(const CStringArray& names, bool held) {
  heldNames_ = held;
  expected_.assign(names.begin(), names.end());
  expectedAt_.clear();
  comeTo_ = 0;
  for (std::size_t i = 0; i < expected_.size(); ++i)
    expectedAt_.emplace(std::wstring(JoinPath(context_.rule.pathIn, expected_[i]).GetString()), i);
  preparedUpTo_ = 0;
}

HeldClaim ClaimGroups::PreparedClaim(const CString& source) {
  const std::wstring key(source.GetString());
  if (auto found = prepared_.find(key); found != prepared_.end()) {
    HeldClaim claim = std::move(found->second);
    prepared_.erase(found);
    return claim;
  }
  const auto at = expectedAt_.find(key);
  if (at == expectedAt_.end() || at->second < preparedUpTo_) return HeldClaim();
  PrepareClaims(at->second);
  if (auto found = prepared_.find(key); found != prepared_.end()) {
    HeldClaim claim = std::move(found->second);
    prepared_.erase(found);
    return claim;
  }
  return HeldClaim();
}

void ClaimGroups::PrepareClaims(std::size_t first) {
  // The records of the next names, written and then put on disk by one
  // sync, as a database commits a group: a sync per claim would cost more
  // than a small file's whole work.
  ClaimGroup group = RecordClaimGroup(first);
  if (group.empty()) return;
  if (!ClaimRecordsOnDisk()) {
    RefuseUnsyncedClaims(group);
    return;
  }
  if (context_.lasting.ClaimRecordsWentToDisk()) RecordClaimsFolderFree();
  for (auto& [source, claim] : group) prepared_.emplace(source, std::move(claim));
}

ClaimGroup ClaimGroups::RecordClaimGroup(std::size_t first) {
  // A name that cannot be claimed or recorded now is left out, and its
  // claim, taken alone, meets and records the failure.
  ClaimGroup group;
  // Their records share one file: one sync puts them all on disk, and each
  // later one what the group noted since.
  const std::shared_ptr<ClaimRecordGroup> records = NewClaimRecordGroup();
  std::size_t i = first;
  for (; i < expected_.size() && group.size() < context_.batchSize; ++i) {
    if (HasLastExtension(expected_[i], kClaimedExtension)) continue;
    const CString source = JoinPath(context_.rule.pathIn, expected_[i]);
    HANDLE handle = platform::ClaimFile(source);
    if (handle == INVALID_HANDLE_VALUE) continue;
    HeldClaim claim = heldNames_
                          ? HeldClaim::Recorded(handle, source, false, true, records)
                          : HeldClaim::Recorded(handle, source + L"." + kClaimedExtension, false, false, records);
    if (claim.RecordError() != 0) continue;
    group.emplace_back(std::wstring(source.GetString()), std::move(claim));
  }
  preparedUpTo_ = i;
  platform::KillPoint("claims-recorded");
  return group;
}

void ClaimGroups::RefuseUnsyncedClaims(ClaimGroup& group) {
  // After a failed sync the kernel may have dropped what it was to write,
  // and a later sync that works proves nothing of it: no claim of the group
  // goes on, not even alone, and its files stay in their folder for the
  // rule's next pipeline. One record for the group.
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  std::vector<CString> names;
  for (const auto& [source, claim] : group) {
    unsynced_.insert(source);
    names.emplace_back(source.c_str());
  }
  DropPreparedClaims(group);
  // Every cycle meets it again while it lasts: journaled once.
  if (!context_.lasting.ClaimRecordsFailedFor(context_.rule.pathIn)) return;
  const CString step = FormatText(L"Запись на диск записей о захвате файлов каталога '%s'", context_.rule.pathIn);
  CString description;
  description.Format(L"Файлы остаются во входном каталоге под своими именами: %s", Quoted(names).GetString());
  context_.Record(error, context_.rulePrefix + step, description, context_.rulePrefix + step);
}

void ClaimGroups::DropPreparedClaims(ClaimGroup& claims) {
  // Never renamed: their records go with them (no tag was written: that
  // waits for the rename).
  for (auto& [source, claim] : claims) {
    claim.RenameLost();
    claim.Release();
  }
  claims.clear();
}

void ClaimGroups::RecordClaimsFolderFull(DWORD code) {
  // Every claim meets it until the folder has room again: one record, not
  // one a file.
  if (!context_.lasting.ClaimsFolderFull()) return;
  context_.Record(
      code, context_.rulePrefix + FormatText(L"Запись записей о захвате файлов в каталог '%s'", ClaimRecordFolder()),
      CString(), L"Файлы остаются во входных каталогах под своими именами, пока в каталоге нет места");
}

void ClaimGroups::RecordClaimsFolderFree() {
  context_.Record(0,
                  context_.rulePrefix +
                      FormatText(L"Записи о захвате файлов снова записываются в каталог '%s'", ClaimRecordFolder()),
                  CString(), CString());
}

void ClaimGroups::ComeTo(const CString& source) {
  if (const auto at = expectedAt_.find(std::wstring(source.GetString())); at != expectedAt_.end()) comeTo_ = at->second;
}

ClaimGroup ClaimGroups::RecordAhead() {
  // Only where claims are recorded by group at all (a group was recorded
  // before).
  if (!prepared_.empty() || preparedUpTo_ == 0 || preparedUpTo_ >= expected_.size() || context_.StopPoll()) return {};
  return RecordClaimGroup(preparedUpTo_);
}

void ClaimGroups::Keep(ClaimGroup& group) {
  for (auto& [source, claim] : group) prepared_.emplace(source, std::move(claim));
  group.clear();
}

void ClaimGroups::DropAll() {
  ClaimGroup left(std::make_move_iterator(prepared_.begin()), std::make_move_iterator(prepared_.end()));
  prepared_.clear();
  DropPreparedClaims(left);
}
