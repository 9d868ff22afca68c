#pragma once
// Files the program keeps for itself in a folder (the library's lists and
// certificates in its local directory), written whole: under a private
// temporary name made without following a link, synced, then given their
// name and the folder synced, so that a crash leaves the old file or the new
// one and nobody can aim the write elsewhere.

#include <cstddef>
#include <string>

#include "platform/errors.h"
#include "platform/windows_types.h"

namespace platform {

// Writes size bytes of data as folder/name (native paths). The temporary
// file is created new beside it (".~" name "." 16 random hex digits ".tmp",
// 0644 less the creation mask, never through a link), its data synced, and
// then named: never replacing anything, or with replaceOwn over a file that
// is the process's own (a regular file with one name owned by its effective
// user). The folder is synced last. Returns 0, or the code: 183 when the name
// is taken (without replaceOwn at all; with it by a link, a folder, another
// user's file or a file with a second name), 123 for a name that is no bare
// name, else the failing call's code; the temporary file is gone on failure.
DWORD WriteOwnedFile(const std::string& folder, const std::string& name, const void* data, std::size_t size,
                     bool replaceOwn);

// A folder the program keeps its own files in, held from the moment it is
// named (a library context's LOCAL, from the context's opening on): its
// files go into the folder that was opened, whatever its name is made to
// reach later, so that a user who may rename the folder or write in its
// parent cannot swap it for a link and aim the program's writes elsewhere.
// Move-only; the folder is let go with the object.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  // Opens the folder at path (native) as the path reaches it now. Error()
  // tells when that failed.
  explicit OwnedFolder(const std::string& path);
  ~OwnedFolder();
  OwnedFolder(OwnedFolder&& other) noexcept;
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;

  // 0 while the folder is held; else why it could not be opened (3 missing
  // or no folder, 6 never named).
  DWORD Error() const { return error_; }
  // WriteOwnedFile in the held folder, with its codes; Error() when none is
  // held.
  DWORD Write(const std::string& name, const void* data, std::size_t size, bool replaceOwn) const;

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_INVALID_HANDLE;
};

}  // namespace platform
