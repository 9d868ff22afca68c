#pragma once
// A power cut played on the disk after the fact. A run made with
// QELM_TEST_POWER_LOG (platform/disk_calls.h) leaves a record of every
// change and sync the layer made; ForgetUnsynced then takes back everything
// that no sync covered, as the disk would have lost it:
//  - a new name, a rename or a deletion is forgotten unless a later sync of
//    the folder that holds the new name (or the removed one), or of its
//    file system, covers it; forgotten ones are undone newest first (a
//    deleted or replaced file comes back from the hard link the record kept,
//    with its identity); or, as the caller asks, all of them stay;
//  - a file's bytes are cut back to its size at its last sync (fsync or
//    fdatasync of the file, or a sync of its file system); a file made
//    during the run and never synced is left empty.
// Folders are never synced by a file's sync, nor a file's bytes by its
// folder's: the strictest of what POSIX allows. What runs after the cut
// runs in a boot of its own (QELM_TEST_BOOT, platform::BootStamp).

#include <string>
#include <vector>

namespace testsupport {

struct ForgetResult {
  // What was taken back, one line each ("unmade x", "moved back y", "cut z
  // to 12 bytes"), for a failing test's message.
  std::vector<std::string> forgotten;
  // What could not be played (a deleted file with no kept link, a call that
  // failed): a test treats any as its own failure.
  std::vector<std::string> problems;
};

// What becomes of the name changes no sync covered. A journaling file
// system commits them in order, every few seconds, with no regard for the
// data: either none of them made it, or all of them did while the bytes
// written before them did not (the files renamed over or published empty).
enum class NameChanges { kForgotten, kAllKept };

// Plays the power cut of the record at `log` on the files below `roots`
// (absolute: every folder the run wrote in whose loss the test checks; file
// contents are found there by their identity). Changes elsewhere stay.
ForgetResult ForgetUnsynced(const std::string& log, const std::vector<std::string>& roots,
                            NameChanges names = NameChanges::kForgotten);

// The number of lines in the record: the changes and syncs a run made.
long PowerLogLines(const std::string& log);

}  // namespace testsupport
