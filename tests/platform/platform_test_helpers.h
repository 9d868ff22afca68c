#pragma once
// What several of the platform layer's test files share: the wide form of a
// path, the share mode that lets every other open through, the unprivileged
// user, a REG_SZ value's bytes and a file's permission bits.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/utf16.h"

namespace platformtest {

inline std::wstring W(const std::filesystem::path& path) { return platform::Utf8ToWide(path.string()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// nobody's user id on Debian.
constexpr uid_t kNobody = 65534;

// A REG_SZ value as the registry stores it: UTF-16LE with its terminating nul.
inline std::string Sz(std::wstring_view text) { return platform::WideToUtf16Le(std::wstring(text) + L'\0'); }

// The permission bits of a file, not following a link (0xFFFF when it is missing).
inline unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
}

}  // namespace platformtest
