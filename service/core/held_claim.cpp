/*
 * Keeps one claim handle in a shared Held block, so copies of a HeldClaim share one claim and the
 * last copy closes it after dropping any ClaimRecord. Recorded makes the record at once. Holding
 * only keeps the path, and BeginPublishing makes the record later. Each note call passes to the
 * record. Without a claim or a record, the bool calls report success and the others do nothing.
 */
#include "service/core/held_claim.h"

#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/kill_points.h"
#include "service/core/claim_records.h"

struct HeldClaim::Held {
  explicit Held(HANDLE claim) : handle(claim) {}
  ~Held() {
    record.reset();  // the record goes while the claim still holds the file
    CloseHandle(handle);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  HANDLE handle;
  CString heldPath;  // a file held under its own name: its record is written at its first publishing
  std::optional<ClaimRecord> record;
};

HeldClaim::HeldClaim(HANDLE claim) {
  // INVALID_HANDLE_VALUE leaves held_ null, so operator bool is false and Handle() returns nullptr
  // instead.
  if (claim != INVALID_HANDLE_VALUE) held_ = std::make_shared<Held>(claim);
}

HeldClaim HeldClaim::Recorded(HANDLE claim, const CString& claimed, bool onDisk, bool keepsName,
                              std::shared_ptr<ClaimRecordGroup> group) {
  HeldClaim held(claim);
  if (held)
    held.held_->record.emplace(claim, claimed, keepsName, onDisk ? RecordOnDisk::kNow : RecordOnDisk::kWithGroup,
                               std::move(group));
  return held;
}

DWORD HeldClaim::RecordError() const { return held_ && held_->record ? held_->record->Error() : 0; }

HeldClaim HeldClaim::Holding(HANDLE claim, const CString& path) {
  HeldClaim held(claim);
  if (held) held.held_->heldPath = path;
  return held;
}

void HeldClaim::BeginPublishing() const {
  if (!held_) return;
  // Only a Holding claim with no record yet takes this path, so a second BeginPublishing reuses
  // the record made by the first.
  if (!held_->record && !held_->heldPath.IsEmpty())
    held_->record.emplace(held_->handle, held_->heldPath, true, RecordOnDisk::kWithNotes);
  if (held_->record) held_->record->BeginPublishing();
}

bool HeldClaim::NotePublishing(const std::vector<PublishedFile>& files) const {
  return !held_ || !held_->record || held_->record->NotePublishing(files);
}

void HeldClaim::NotePublished() const {
  if (held_ && held_->record) held_->record->NotePublished();
}

void HeldClaim::NoteJournalRecord(const JournalPoint& journalEnd, const CString& text, bool published) const {
  if (held_ && held_->record) held_->record->NoteJournalRecord(journalEnd, text, published);
}

bool HeldClaim::NoteMovedLast() const {
  return !held_ || !held_->record || held_->record->NoteMovedLast();
}

bool HeldClaim::NotesOnDisk() const { return !held_ || !held_->record || held_->record->OnDisk(); }

bool HeldClaim::RecordNamedOnDisk() const { return !held_ || !held_->record || held_->record->NamedOnDisk(); }

void HeldClaim::KeepRecord() const {
  if (held_ && held_->record) held_->record->Keep();
}

void HeldClaim::RenameWon() const {
  if (held_ && held_->record) held_->record->Won(held_->handle);
}

bool HeldClaim::NoteLeaving(bool& noted) const {
  // Cleared first, so a caller without a record sees false.
  noted = false;
  return !held_ || !held_->record || held_->record->NoteLeaving(noted);
}

bool HeldClaim::GiveBack(const CString& claimed, const CString& source) const {
  bool noted = false;
  // The records go to disk only when a note was written; the move is tried even when NoteLeaving
  // returns false.
  if (NoteLeaving(noted) && noted) ClaimRecordsOnDisk();
  // MoveFileW without flags never replaces an existing target, so a taken name makes this fail and
  // the file stays claimed.
  if (!MoveFileW(claimed, source)) return false;
  // Reached only after a successful rename.
  platform::KillPoint("claim-given-back");
  return true;
}

void HeldClaim::RenameLost() const {
  if (held_ && held_->record) held_->record->Lost();
}

HANDLE HeldClaim::Handle() const { return held_ ? held_->handle : nullptr; }
