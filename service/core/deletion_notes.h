#pragma once
// Notes of the deletions DELE is about to make, so that a power loss that
// keeps a deletion but loses its journal record is still journaled.
//
// Before the first deletion of a group, the names and the record each
// deletion gets are written in one note in the claim records' folder, and
// put on disk by one sync. The process holds a claim on the note while it
// deletes; once the deletions and their records are on disk, the note goes.
// A note whose claim can be taken belongs to a process that is gone: the
// take-back journals, with its own record, each noted deletion whose file is
// gone and whose record did not reach the journal, puts those records on
// disk, and removes the note. On a folder several instances share, a noted
// file may be gone by another instance's deletion, which that one
// recorded: the note marks each deletion as it is about to be made and
// once it is made or not, and a take-back in the boot that wrote the marks
// (a kill loses none of them) journals only the deletions marked made by
// the note's process, and the one it was killed at; after a power loss,
// which may have cut the marks short, every noted file gone up to the last
// mark. A file still there was not deleted, and the next cycle deletes it.
// Whether a record reached the journal is read in the journal itself, past
// the point where it ended when the note was written: a kill right after a
// record was written, or a power loss that kept some records of the group
// and lost others, leaves each file one record.
// Worker thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/cstring.h"
#include "platform/handles.h"
#include "service/core/held_claim.h"
#include "service/core/journal_since.h"

// One deletion to be made: the file and the message of its record.
struct NotedDeletion {
  CString path;
  CString message;
};

class DeletionNote {
 public:
  DeletionNote() = default;
  // Removes the note (Done).
  ~DeletionNote();
  DeletionNote(const DeletionNote&) = delete;
  DeletionNote& operator=(const DeletionNote&) = delete;

  // Writes the note of the deletions in inputFolder, whose records go to
  // the operations journal past journalEnd, and puts it on disk.
  // FALSE with the last error set when that is not known to have worked:
  // none of them may then be made. TRUE without a state folder.
  bool Write(const CString& inputFolder, const JournalPoint& journalEnd, const std::vector<NotedDeletion>& deletions);
  // The deletion noted at index is about to be made: marked in the note
  // (not put on disk: a kill keeps the mark, and a take-back journals
  // only the deletions up to the last mark, since on a folder several
  // instances share a noted file this one never came to may be gone by
  // another instance's deletion, recorded by that one).
  void Attempting(std::size_t index);
  // That deletion was made by this process (deleted), or not: the file was
  // gone (another instance's deletion) or refused it. Marked the same way.
  void Attempted(std::size_t index, bool deleted);
  // The deletions and their records are on disk: the note goes (its removal
  // goes to disk with a later sync of its file system).
  void Done();
  // The note stays for the take-back of the next start (what it notes is
  // not known to be on disk, or the journals failed).
  void Keep();

 private:
  void Mark(wchar_t kind, std::size_t index);

  CString path_;
  HeldClaim claim_;
  std::unique_ptr<platform::FileHandle> file_;  // open for the marks
};

// The deletions noted for inputFolder by processes that are gone whose
// files are gone and whose records are not in the journal: each given to
// journal (false: a journal failure, and the notes stay for the next
// start); then onDisk puts those records on disk (false: the notes stay)
// and the notes go. A note whose journal cannot be read is left for a later
// take-back.
void TakeBackDeletionNotes(const CString& inputFolder, const std::function<bool(const NotedDeletion&)>& journal,
                           const std::function<bool()>& onDisk);
