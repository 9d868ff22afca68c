/*
 * Writes a file whole into a folder so that its name shows either the old contents or the complete
 * new ones. The data goes to a fresh, randomly named file created without following links, is
 * synced and renamed into place, and then the folder is synced. WriteOwnedFile opens the folder by
 * path for a single write. OwnedFolder keeps a folder descriptor so that later writes reach the
 * same folder, and both end in WriteInFolder.
 */
#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/descriptor.h"
#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/random_number.h"

namespace {

using platform::Descriptor;

// Loops over partial writes: 10 bytes written 4 at a time advance data by 4 and leave 6. EINTR
// retries, and a write of 0 is reported as ENOSPC so the caller's errno names a failure.
bool WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = platform::disk::Write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A name nobody can foresee, so that nobody can have put a link there first
// (one there anyway is never followed: the name is created new).
std::string TemporaryName(const std::string& name) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(platform::RandomNumber()));
  return ".~" + name + "." + hex + ".tmp";
}

// Whether the name in the folder is free, or the process's own regular file
// with one name.
bool FreeOrOwn(int folder, const std::string& name) {
  struct stat st {};
  // Links are not followed: a link under the name counts as taken, a missing name as free, and any
  // other stat error as taken.
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

DWORD GiveName(int folder, const std::string& temporary, const std::string& name, bool replaceOwn) {
  if (replaceOwn && !FreeOrOwn(folder, name)) return ERROR_ALREADY_EXISTS;
  // Without replaceOwn the rename fails with EEXIST on any name already there, which becomes 183.
  const unsigned flags = replaceOwn ? 0 : RENAME_NOREPLACE;
  if (platform::disk::Rename(folder, temporary.c_str(), folder, name.c_str(), flags) == 0) return ERROR_SUCCESS;
  return errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
}

// The write of WriteOwnedFile in the open folder `folder`.
DWORD WriteInFolder(int folder, const std::string& name, const void* data, std::size_t size, bool replaceOwn) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return ERROR_INVALID_NAME;
  const std::string temporary = TemporaryName(name);
  DWORD code = ERROR_SUCCESS;
  {
    const Descriptor file(platform::disk::Open(folder, temporary.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    // Nothing was created, so there is nothing to remove.
    if (file.get() < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
    if (!WriteWhole(file.get(), static_cast<const char*>(data), size) || platform::disk::SyncFile(file.get()) != 0)
      code = WinErrorFromErrno(errno);
  }
  // The descriptor is closed at the end of the block, before the rename. Any failure from here
  // until the rename removes the temporary file.
  if (code == ERROR_SUCCESS) code = GiveName(folder, temporary, name, replaceOwn);
  if (code != ERROR_SUCCESS) {
    platform::disk::Unlink(folder, temporary.c_str());
    return code;
  }
  // If this sync fails, the file already has its name; only the returned code reports the failure.
  if (platform::disk::SyncFile(folder) != 0) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD FolderOpenError(int err) {
  return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err);
}

}  // namespace

DWORD platform::WriteOwnedFile(const std::string& folderPath, const std::string& name, const void* data,
                               std::size_t size, bool replaceOwn) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return ERROR_INVALID_NAME;
  const Descriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return FolderOpenError(errno);
  return WriteInFolder(folder.get(), name, data, size, replaceOwn);
}

// error_ is declared after fd_, so it is initialized after the open and sees that open's errno.
platform::OwnedFolder::OwnedFolder(const std::string& path)
    : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      error_(fd_ >= 0 ? ERROR_SUCCESS : FolderOpenError(errno)) {}

platform::OwnedFolder::~OwnedFolder() {
  if (fd_ >= 0) close(fd_);
}

// The source is left like a default object: its destructor closes nothing and its Write returns 6.
platform::OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
  other.error_ = ERROR_INVALID_HANDLE;
}

platform::OwnedFolder& platform::OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) close(fd_);
  fd_ = other.fd_;
  error_ = other.error_;
  other.fd_ = -1;
  other.error_ = ERROR_INVALID_HANDLE;
  return *this;
}

DWORD platform::OwnedFolder::Write(const std::string& name, const void* data, std::size_t size,
                                   bool replaceOwn) const {
  if (fd_ < 0) return error_;
  return WriteInFolder(fd_, name, data, size, replaceOwn);
}
