#pragma once
// A stretch of a C stream's file seen through a private mapping instead of
// read into a buffer: the pages come from the file's cache as they are
// touched, and bytes never touched are never copied.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

class StreamView {
 public:
  // Bytes [offset, offset + length) of file, whose writes the caller has
  // flushed. A view that could not be made has no data (the last error
  // set); a length of 0 gives an empty one. Writes to the view stay in it.
  StreamView(std::FILE* file, std::uint64_t offset, std::size_t length);
  ~StreamView();
  StreamView(const StreamView&) = delete;
  StreamView& operator=(const StreamView&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t length() const { return length_; }

 private:
  void* base_ = nullptr;
  std::size_t span_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace platform
