#pragma once
// What an instance sees of other instances claiming files in the input
// folders it shares with them (other hosts on one share, or other instances
// of this one), kept from cycle to cycle so that their work is not
// journaled as this instance's errors:
// - a file that vanished between the listing and its claim, while another
//   claimant was seen at work in its folder a short while before, is taken
//   for one of theirs, finished before this instance came to it;
// - on a file system that shows no other host's claim (no claim tag, no
//   lock seen across hosts: sshfs, NFS without extended attributes), a
//   claimed name is taken for a stranger's only once it has been listed,
//   cycle after cycle, for longer than a claim lasts;
// - on one that shows them (a claim's tag), a claimed name is taken for a
//   stranger's only once a cycle before this one listed it too, untagged:
//   another host's claim shows its tag only a moment after its rename;
// - the records of files gone with no sign of another claimant yet, from a
//   folder other hosts may reach, held for as long as a sign that comes
//   after still tells of the other's work: a host that another takes the
//   first file of its listing from has seen nothing of it before.
// Worker thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"

class OtherClaimants {
 public:
  // How long after another claimant was last seen at work in a folder a
  // file vanished from it is still taken for theirs, in milliseconds.
  static constexpr ULONGLONG kAtWorkFor = 5 * 60 * 1000;
  // How long a claimed name may stay, listed at every cycle, before it is
  // taken for a stranger's file rather than another host's claim at work,
  // in milliseconds: far beyond a small file's claim, and the time a large
  // one takes to be worked on over a network.
  static constexpr ULONGLONG kClaimLastsAtMost = 5 * 60 * 1000;

  // A cycle of the worker begins: a claimed name not listed in the cycle
  // before is forgotten.
  void NewCycle();

  // Another claimant was seen at work in `folder` at `now` (the layer's
  // tick count): a file of its own claimed or let go since a listing, or a
  // claim it holds. The held records of files gone from that folder in the
  // time before that it covers are dropped: theirs too.
  void SeenAtWork(const CString& folder, ULONGLONG now);
  // Whether another claimant was seen at work in `folder` lately.
  bool AtWork(const CString& folder, ULONGLONG now) const;
  // TRUE the first time in a cycle that `folder` is to be looked at for
  // another claimant's work: a look lists the whole folder, and is not
  // repeated for every file that vanished from it.
  bool FirstLookThisCycle(const CString& folder);

  // A claimed name no claim shown by its file system explains (the file at
  // `path`) is listed at `now`: how long it has been listed without a cycle
  // missing it, in milliseconds (0 the first time).
  ULONGLONG ListedFor(const CString& path, ULONGLONG now);
  // The same on a file system that shows claims (the file at `path`, at
  // `now`): whether a cycle before this one listed it too, without a cycle
  // missing it in between.
  bool ListedInAnEarlierCycle(const CString& path, ULONGLONG now);
  // The name at `path` is gone.
  void Gone(const CString& path) { claimedNames_.erase(Key(path)); }

  // The record of a file found gone from `folder` at `found`, with nothing
  // to tell another claimant's work, as the journal would have it then.
  struct HeldRecord {
    CString folder;
    ULONGLONG found = 0;
    CString journalFolder;
    CString profileName;
    CString message;
    CString description;
  };
  // Holds that record for kAtWorkFor; false, and nothing held, when as
  // many are held already (it is written at once then).
  bool Hold(HeldRecord record);
  // The held records no sign has explained in kAtWorkFor by `now`, or
  // every one (the worker stops), in the order they were held; they are
  // held no more.
  std::vector<HeldRecord> TakeDueRecords(ULONGLONG now, bool every);
  // How many records may be held at once: a folder whose files a user
  // removes by thousands does not hold them all in memory.
  static constexpr std::size_t kHeldRecordsAtMost = 4096;

 private:
  struct Sighting {
    ULONGLONG first = 0;            // the time of the stay's first listing
    std::uint64_t firstCycle = 0;  // and its cycle
    std::uint64_t cycle = 0;       // the cycle of its last listing
  };
  // The name at path is listed now: its stay, started anew when a cycle
  // missed it.
  Sighting& Listed(const CString& path, ULONGLONG now);
  static std::wstring Key(const CString& text) { return std::wstring(text.GetString()); }

  std::uint64_t cycle_ = 0;
  std::map<std::wstring, ULONGLONG> lastAtWork_;     // per folder
  std::map<std::wstring, std::uint64_t> lookedAt_;  // per folder: the cycle of its last look
  std::map<std::wstring, Sighting> claimedNames_;
  std::vector<HeldRecord> held_;
};
