#include "service/core/other_claimants.h"

#include <utility>

void OtherClaimants::NewCycle() {
  ++cycle_;
  // Kept: the names listed in the cycle that has just ended. One missing
  // from a whole cycle was gone for a while; if it is back, it is another
  // file, or another claim, and its time starts again.
  std::erase_if(claimedNames_, [this](const auto& entry) { return entry.second.cycle + 1 < cycle_; });
}

void OtherClaimants::SeenAtWork(const CString& folder, ULONGLONG now) {
  lastAtWork_[Key(folder)] = now;
  std::erase_if(held_, [&](const HeldRecord& record) {
    return record.folder == folder && now >= record.found && now - record.found <= kAtWorkFor;
  });
}

bool OtherClaimants::AtWork(const CString& folder, ULONGLONG now) const {
  const auto seen = lastAtWork_.find(Key(folder));
  return seen != lastAtWork_.end() && now >= seen->second && now - seen->second <= kAtWorkFor;
}

bool OtherClaimants::FirstLookThisCycle(const CString& folder) {
  const auto [entry, added] = lookedAt_.try_emplace(Key(folder), cycle_);
  if (!added && entry->second == cycle_) return false;
  entry->second = cycle_;
  return true;
}

OtherClaimants::Sighting& OtherClaimants::Listed(const CString& path, ULONGLONG now) {
  const auto [entry, added] = claimedNames_.try_emplace(Key(path), Sighting{now, cycle_, cycle_});
  Sighting& sighting = entry->second;
  // Listed twice in one cycle (two rules on one folder) or in the cycle
  // after: still the same stay.
  if (!added && sighting.cycle + 1 < cycle_) sighting = Sighting{now, cycle_, cycle_};
  sighting.cycle = cycle_;
  return sighting;
}

ULONGLONG OtherClaimants::ListedFor(const CString& path, ULONGLONG now) {
  const Sighting& sighting = Listed(path, now);
  return now >= sighting.first ? now - sighting.first : 0;
}

bool OtherClaimants::ListedInAnEarlierCycle(const CString& path, ULONGLONG now) {
  return Listed(path, now).firstCycle < cycle_;
}

bool OtherClaimants::Hold(HeldRecord record) {
  if (held_.size() >= kHeldRecordsAtMost) return false;
  held_.push_back(std::move(record));
  return true;
}

std::vector<OtherClaimants::HeldRecord> OtherClaimants::TakeDueRecords(ULONGLONG now, bool every) {
  std::vector<HeldRecord> due, still;
  for (HeldRecord& record : held_) {
    // A clock set back (the layer's ticks never go back, a test's may)
    // leaves nothing held for ever.
    const bool waits = !every && now >= record.found && now - record.found <= kAtWorkFor;
    (waits ? still : due).push_back(std::move(record));
  }
  held_.swap(still);
  return due;
}
