#pragma once
// The permission bits of what the service writes from a user's file.
//
// An output is root's: what root made of a file is root's to change, and
// never the user's who dropped the file, nor any other user's. So an output
// never has more than its input had, never a write bit for group or others,
// and never the set-user-ID, set-group-ID or sticky bit, whatever the input
// or an archive's entry says and whatever the process's creation mask.

#include "platform/windows_types.h"

// An output's bits from its input's (or from the bits it was made with).
constexpr DWORD OutputPermissions(DWORD input) { return input & 0755u; }

// A folder made for an archive's entries, from the archive's bits: its
// owner's to use, and open to group or others only as far as the archive
// lets them read (a class that may read the archive may list and enter the
// folder; none may write it).
constexpr DWORD OutputFolderPermissions(DWORD archive) {
  const DWORD readable = archive & 0044u;
  return 0700u | readable | (readable >> 2) | (archive & 0011u);
}
