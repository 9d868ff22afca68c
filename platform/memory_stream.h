#pragma once
// A C stream over bytes in memory, for code that reads through C streams.

#include <cstddef>
#include <cstdio>

namespace platform {

// A read-only C stream over length bytes the caller keeps, alive and
// unchanged, until the stream is closed: nothing is copied. Null with errno
// on failure (EINVAL for no bytes, ENOMEM).
std::FILE* OpenMemoryStream(const void* data, std::size_t length);

}  // namespace platform
