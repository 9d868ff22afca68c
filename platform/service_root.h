#pragma once
// The folders under the service root ($QELM_ROOT) and the one rule for what
// root's programs lock, read back or trust there: a folder or file that
// another user owns or may write is not the program's own, however it got
// there (a service root in a shared folder, a folder made by a user before
// root first needed it, one made wide open under a process mask of 000), and
// is refused, never used or "fixed" in place.

#include <string>

#include "platform/windows_types.h"

namespace platform {

// The rule: path is root's (or the caller's own user's) and neither its
// group nor others may write it; a link is held to it by its owner and by
// what it leads to. 0 when it keeps the rule or is not there; 5
// (ERROR_ACCESS_DENIED) when it breaks it; else the code of the failed look.
DWORD CheckNoOtherWriter(const std::string& path);

// Makes the folder path (native, absolute or relative) with exactly `mode`
// (0777 at most), whatever the process's mask, and its missing parents with
// 0755; every level at or below the service root, made now or there
// already, must keep CheckNoOtherWriter. 0; 5 for a level that breaks the
// rule (nothing is made below it); 267 when a level is no folder; else the
// failing call's code.
DWORD MakeServiceRootFolder(const std::string& path, DWORD mode);
// The same for a path in the system's wide form.
DWORD MakeServiceRootFolder(LPCWSTR path, DWORD mode);

// The folders root's programs keep under the service root, in the order
// they lie (the root itself, its services, registry and event-log folders,
// the common application-data folder with TORVAK/qelmservice and its
// claim records): 0 when every one that exists keeps the rule; else the
// rule's code with the first that breaks it in `folder`.
DWORD CheckServiceRootFolders(std::string& folder);

}  // namespace platform
