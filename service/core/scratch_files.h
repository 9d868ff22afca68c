#pragma once
// Scratch files for work steps, in the service's own scratch folder, and the
// sweep of those a process which is gone left there.

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/held_claim.h"
#include "service/core/pipeline_file.h"

// A scratch file for a work step: a new empty file named "~xx<hex>.tmp" in
// the service's scratch folder ($QELM_ROOT/scratch, root's alone; never a
// shared temporary folder), deleted when the object goes away (every way out
// of the work step), read-only or not.
class TemporaryWorkFile {
 public:
  TemporaryWorkFile() = default;
  ~TemporaryWorkFile();
  TemporaryWorkFile(const TemporaryWorkFile&) = delete;
  TemporaryWorkFile& operator=(const TemporaryWorkFile&) = delete;
  const CString& Path() const { return path_; }

  // Creates the file. On failure returns the system error and fills failure
  // with it and the step text that names what failed.
  DWORD Create(WorkFailure& failure);
  // For a writer that creates its file itself and refuses a name already
  // taken (the library): reserves a "~xx<hex>.tmp" file as Create does and
  // makes Path() a name derived from it ("~xx<hex>.out.tmp") that no other
  // reservation can give and that does not exist yet. Both go away with the
  // object.
  DWORD CreateForWriter(WorkFailure& failure);
  // Deletes the file now (a step done with it early).
  void Delete();

 private:
  CString path_;
  CString reserved_;
  HeldClaim claim_;  // tells live scratch files from abandoned ones
};

// Removes the scratch files ("~xx*.tmp" in the service's scratch folder, with
// the library's work files named after them) that a process which is gone
// left behind; those of live processes stay. Nothing elsewhere is looked at:
// a shared temporary folder holds other users' files. The service calls it
// when it starts.
void RemoveAbandonedScratchFiles();
