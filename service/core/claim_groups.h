#pragma once
// The listing a FilePipeline's operation is about to take, and the claims of
// its names recorded a group at a time: the records of a group are written
// and put on disk by one sync before the first of their renames, as a
// database commits a group, since a sync per claim would cost more than a
// small file's whole work. The intake (file_intake) takes a name's claim
// from here; the publish batch (publish_batch) lets the next group's
// records ride on its own sync.

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/held_claim.h"
#include "service/core/pipeline_context.h"

// Claims recorded together, each with the source it claims.
using ClaimGroup = std::vector<std::pair<std::wstring, HeldClaim>>;

class ClaimGroups {
 public:
  explicit ClaimGroups(PipelineContext& context) : context_(context) {}
  ClaimGroups(const ClaimGroups&) = delete;
  ClaimGroups& operator=(const ClaimGroups&) = delete;

  // The names the operation is about to take, in order: their claims are
  // then recorded a group at a time. Without it each claim's record is put
  // on disk alone. held: the files are held under their own names
  // (HoldInputFile), and their records need only their notes put on disk
  // later, one sync each.
  void ExpectNames(const CStringArray& names, bool held);
  bool Held() const { return heldNames_; }
  // The operation has come to source (prepared it): the names after it are
  // not come to yet.
  void ComeTo(const CString& source);
  // The names of the rule's listing after those of the next run, for an
  // operation that runs its listing a group at a time (DELE, PACK's
  // archives): a look for another instance's work takes in the names of the
  // later groups too.
  void ListedLater(const CStringArray& names, int from);
  // Whether a name of this pipeline's listing of `folder` not yet come to
  // (ListedLater's names included) lies under its claimed name or is gone,
  // or a fresh listing still shows a name just found gone (`vanished`, full
  // paths): another instance at work there. Looked at once a cycle, or
  // again.
  bool ListedNameClaimedSince(const CString& folder, bool again = false,
                              const std::vector<CString>& vanished = {});
  // The claim of a listed name recorded with its group (recording the group
  // that begins with it when none is yet); empty when it has none.
  HeldClaim PreparedClaim(const CString& source);
  // Whether source was in a group whose records could not be put on disk:
  // left in its folder until the rule's next pipeline.
  bool Unsynced(const CString& source) const { return unsynced_.count(std::wstring(source.GetString())) != 0; }
  // For a sync about to be made: when the claims recorded so far are all
  // taken, more names follow and no stop is asked, the records of the next
  // group, written and not yet synced, to ride on it (empty otherwise). Once that sync is made,
  // Keep them; when it fails, RefuseUnsyncedClaims.
  ClaimGroup RecordAhead();
  void Keep(ClaimGroup& group);
  // Drops a group whose records could not be put on disk, keeps its files
  // from being claimed by this pipeline, and records the failure once.
  void RefuseUnsyncedClaims(ClaimGroup& group);
  // The folder of the claim records is full (code): journaled once while it
  // lasts; free again: journaled once too.
  void RecordClaimsFolderFull(DWORD code);
  void RecordClaimsFolderFree();
  // Lets go of the claims recorded and not taken (the pipeline's end).
  void DropAll();

 private:
  // ListedNameClaimedSince's two looks: a listed name not come to yet
  // claimed or gone; a name just found gone that the folder still lists.
  bool ListedNameTakenSince(const CString& folder) const;
  static bool ListingLagsBehind(const CString& folder, const std::vector<CString>& vanished);
  void PrepareClaims(std::size_t first);
  // Claims and records the next group of names from expected_[first] on
  // (their records written, not yet synced); preparedUpTo_ moves past them.
  ClaimGroup RecordClaimGroup(std::size_t first);
  static void DropPreparedClaims(ClaimGroup& claims);

  PipelineContext& context_;
  bool heldNames_ = false;  // ExpectNames's held
  // ExpectNames: the names, each source's place among them, how far claims
  // were recorded, and the claims recorded and not yet taken.
  std::vector<CString> expected_;
  std::unordered_map<std::wstring, std::size_t> expectedAt_;
  // The place in expected_ of the last name prepared: the names after it
  // this pipeline has not come to.
  std::size_t comeTo_ = 0;
  std::vector<CString> listedLater_;  // ListedLater
  std::size_t preparedUpTo_ = 0;
  std::unordered_map<std::wstring, HeldClaim> prepared_;
  // The names of a group whose records could not be put on disk: left in
  // their folder until the rule's next pipeline.
  std::set<std::wstring> unsynced_;
};
