#pragma once
// The names a shared file system gives a file that was deleted or replaced
// while a program still had it open: a FUSE file system (".fuse_hidden"
// and hex digits) and an NFS client (".nfs" and hex digits) keep such a file
// under a hidden name in its folder until its last descriptor closes. The
// file is another program's deleted file, often an input another instance
// has already taken: never an input. Pure text work; any thread.

#include "platform/cstring.h"

bool IsDeletedOpenFileName(const CString& name);
