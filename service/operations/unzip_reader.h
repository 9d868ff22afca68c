#pragma once
// The reading of UNAR's and UNPK's archives: minizip walks the central
// directory, and the data of each entry is read here by its true sizes.
// Any thread; nothing is shared between readers.

#include <cstdint>
#include <memory>

#include "service/operations/minizip_files.h"

// An archive opened for reading (unzOpen2_64 through the layer), closed
// when the holder goes. minizip walks the central directory; the data of an
// entry is read here, by the entry's true sizes (minizip's own reading stops
// at 4 GiB - 1 and runs past a stored entry whose sizes are in its ZIP64
// field), and checked against its size and CRC.
class UnzipReader {
 public:
  explicit UnzipReader(const char* archive);
  ~UnzipReader();
  UnzipReader(const UnzipReader&) = delete;
  UnzipReader& operator=(const UnzipReader&) = delete;
  unzFile get() const { return file_; }

  // Opens the data of the entry the reader stands on, whose header is
  // entry. False for a local header that is not there or disagrees with
  // the central one, an encrypted entry or a method other than stored and
  // deflated.
  bool OpenEntry(const ZipEntryHeader& entry);
  // Reads the next bytes of the open entry into buffer: how many (never
  // more than it declares in all), 0 at its end, negative for damaged data.
  int Read(std::uint8_t* buffer, unsigned size);
  // UNZ_OK when the entry gave exactly the bytes it declares (a deflated
  // one up to the end of its stream) and its CRC matches; UNZ_CRCERROR
  // otherwise.
  int CloseEntry();

 private:
  struct Entry;
  int ReadStored(Entry& entry, std::uint8_t* buffer, unsigned size);
  int ReadDeflated(Entry& entry, std::uint8_t* buffer, unsigned size);
  bool Inflate(Entry& entry, std::uint8_t* buffer, unsigned size, unsigned& produced);
  // The entry's data starts where its local header ends; false when that
  // header is not there.
  bool FindData(const ZipEntryHeader& header, ZPOS64_T& start);

  unzFile file_ = nullptr;
  LayerStream* stream_ = nullptr;
  std::unique_ptr<Entry> entry_;  // the open entry
};
