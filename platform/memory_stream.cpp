#include "platform/memory_stream.h"

#include <stdio.h>

#include <cerrno>

std::FILE* platform::OpenMemoryStream(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Opened for reading only, the stream never writes to the bytes.
  return fmemopen(const_cast<void*>(data), length, "rb");
}
