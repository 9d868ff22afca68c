/*
 * Each path's record (where its kept bytes lie, their length with a form bit, its value) sits at a
 * fixed offset in records_, its bytes are appended to texts_, and table_ holds an open-addressed
 * table whose slots give a path's number plus one. Add looks the path up and, when absent, appends
 * bytes and record before entering it; Find runs the same lookup without writing. The table is
 * made only by Grow, at the first Add and whenever it would pass three quarters full, so before
 * any Add there is none.
 */
#include "service/core/spilled_paths.h"

#include "service/core/kept_names.h"

SpilledPaths::Record SpilledPaths::Get(std::uint32_t index) const {
  Record record;
  // Records are fixed in size, so record n lies at n * sizeof(Record); widening to 64 bits keeps
  // the offset from wrapping.
  records_.Read(std::uint64_t{index} * sizeof(Record), &record, sizeof record);
  return record;
}

void SpilledPaths::Put(std::uint32_t index, const Record& record) {
  records_.Write(std::uint64_t{index} * sizeof(Record), &record, sizeof record);
}

std::string SpilledPaths::Kept(const Record& record) const {
  // The high bit only marks the form, so it is masked off to get the byte count.
  std::string kept(record.length & ~kUtf8, '\0');
  texts_.Read(record.at, kept.data(), kept.size());
  return kept;
}

SpilledPaths::Slot SpilledPaths::SlotAt(std::size_t slot) const {
  Slot read;
  table_->Read(std::uint64_t{slot} * sizeof(Slot), &read, sizeof read);
  return read;
}

void SpilledPaths::PutSlot(std::size_t slot, Slot value) {
  table_->Write(std::uint64_t{slot} * sizeof(Slot), &value, sizeof value);
}

std::uint32_t SpilledPaths::Look(bool utf8, std::string_view kept, std::uint64_t hash, std::size_t& slot) const {
  // slots_ is a power of two, so the mask takes the hash modulo it; at most three quarters used,
  // the table always has a free slot to end the probe.
  const std::size_t mask = slots_ - 1;
  const auto check = static_cast<std::uint32_t>(hash >> 32);
  const std::uint32_t length = static_cast<std::uint32_t>(kept.size()) | (utf8 ? kUtf8 : 0);
  for (slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot entry = SlotAt(slot);
    if (entry.entry == 0) return kNone;
    // Comparing the hash's high half first spares reading the record of most other paths.
    if (entry.check != check) continue;
    const Record record = Get(entry.entry - 1);
    // length keeps its form bit, so equal bytes kept in the other form do not match.
    if (record.length == length && Kept(record) == kept) return entry.entry - 1;
  }
}

std::uint32_t SpilledPaths::Find(std::wstring_view path) const {
  if (slots_ == 0) return kNone;
  const bool utf8 = KeptAsUtf8(path);
  std::string kept;
  AppendKeptName(path, utf8, kept);
  std::size_t slot = 0;
  return Look(utf8, kept, Hash(utf8, kept), slot);
}

std::uint32_t SpilledPaths::Add(std::wstring_view path) {
  const bool utf8 = KeptAsUtf8(path);
  std::string kept;
  AppendKeptName(path, utf8, kept);
  const std::uint64_t hash = Hash(utf8, kept);
  std::size_t slot = 0;
  if (slots_ != 0) {
    if (const std::uint32_t found = Look(utf8, kept, hash, slot); found != kNone) return found;
  }
  Record record;
  record.at = texts_.Size();
  record.length = static_cast<std::uint32_t>(kept.size()) | (utf8 ? kUtf8 : 0);
  texts_.Write(record.at, kept.data(), kept.size());
  const std::uint32_t index = count_;
  Put(index, record);
  ++count_;
  // With 16 slots, the 13th path gives 52 > 48, so the table grows to 32 slots.
  if (std::size_t{count_} * 4 > slots_ * 3) {
    Grow();  // every path entered, this one included
    return index;
  }
  // Look left slot at the free slot that ended the run.
  PutSlot(slot, Slot{index + 1, static_cast<std::uint32_t>(hash >> 32)});
  return index;
}

void SpilledPaths::Grow() {
  std::size_t size = 16;
  while (size < std::size_t{count_} * 2) size *= 2;
  // Made again from the records and texts, read in order; the old table is
  // not read at all.
  table_ = std::make_unique<SpilledBytes>(kInMemory, kTableCachedPages);
  // A new store reads zeros, so every slot starts free.
  table_->Reserve(size * sizeof(Slot));
  slots_ = size;
  const std::size_t mask = size - 1;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const Record record = Get(i);
    const std::uint64_t hash = Hash((record.length & kUtf8) != 0, Kept(record));
    std::size_t slot = hash & mask;
    while (SlotAt(slot).entry != 0) slot = (slot + 1) & mask;
    PutSlot(slot, Slot{i + 1, static_cast<std::uint32_t>(hash >> 32)});
  }
}

CString SpilledPaths::At(std::uint32_t index) const {
  const Record record = Get(index);
  return KeptName(Kept(record), (record.length & kUtf8) != 0);
}

void SpilledPaths::SetValue(std::uint32_t index, std::uint32_t value) {
  Record record = Get(index);
  record.value = value;
  Put(index, record);
}

DWORD SpilledPaths::Error() const {
  if (const DWORD error = records_.Error()) return error;
  if (const DWORD error = texts_.Error()) return error;
  // table_ is null until the first Add.
  return table_ ? table_->Error() : 0;
}
