#include "service/core/deleted_open_names.h"

#include <cwctype>
#include <string_view>

namespace {

// The prefix, then at least `digits` hex digits and nothing else: a file of
// somebody's named ".nfs-notes" or ".fuse_hidden.txt" is still an input.
bool PrefixThenHex(std::wstring_view name, std::wstring_view prefix, std::size_t digits) {
  if (name.size() < prefix.size() + digits || name.substr(0, prefix.size()) != prefix) return false;
  for (const wchar_t c : name.substr(prefix.size())) {
    if (!std::iswxdigit(static_cast<wint_t>(c))) return false;
  }
  return true;
}

}  // namespace

bool IsDeletedOpenFileName(const CString& name) {
  const std::wstring_view text(name.GetString(), static_cast<std::size_t>(name.GetLength()));
  // libfuse: ".fuse_hidden" and two 8-digit hex numbers; Linux NFS client:
  // ".nfs" and 24 hex digits (older clients and other systems fewer).
  return PrefixThenHex(text, L".fuse_hidden", 1) || PrefixThenHex(text, L".nfs", 4);
}
