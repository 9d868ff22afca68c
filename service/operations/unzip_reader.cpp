#include "service/operations/unzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

constexpr unsigned kLocalEntryHeaderSize = 30;
constexpr unsigned kInputChunk = 65536;
constexpr int kStored = 0;
constexpr int kDeflated = Z_DEFLATED;
constexpr uLong kEncryptedFlag = 1;

unsigned LittleEndian16At(const unsigned char* bytes) { return bytes[0] | (bytes[1] << 8); }

}  // namespace

struct UnzipReader::Entry {
  Entry() = default;
  ~Entry() {
    if (inflating) inflateEnd(&stream);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  int method = kStored;
  ZPOS64_T position = 0;        // of the next compressed byte to read
  ZPOS64_T compressedLeft = 0;  // compressed bytes not read yet
  ZPOS64_T declared = 0;        // the uncompressed size
  ZPOS64_T given = 0;           // bytes given to the caller
  uLong crcDeclared = 0;
  uLong crc = crc32(0, nullptr, 0);
  z_stream stream{};
  bool inflating = false;  // inflateInit2 succeeded
  bool ended = false;      // the deflate stream reached its end
  bool damaged = false;
  std::vector<std::uint8_t> input;
};

UnzipReader::UnzipReader(const char* archive) {
  zlib_filefunc64_def functions;
  FillLayerFileFunctions(&functions, &stream_);
  file_ = unzOpen2_64(archive, &functions);
  if (file_ == nullptr) stream_ = nullptr;
}

UnzipReader::~UnzipReader() {
  entry_.reset();
  if (file_ != nullptr) unzClose(file_);
}

bool UnzipReader::FindData(const ZipEntryHeader& header, ZPOS64_T& start) {
  if (!header.localOffsetInZip64) {
    // minizip finds the local header (an archive may carry bytes before its
    // first entry) and checks it against the central one; its own reading
    // of the data is not used.
    if (unzOpenCurrentFile(file_) != UNZ_OK) return false;
    start = unzGetCurrentFileZStreamPos64(file_);
    unzCloseCurrentFile(file_);
    return true;
  }
  unsigned char local[kLocalEntryHeaderSize];
  if (ReadArchiveAt(stream_, header.localOffset, local, kLocalEntryHeaderSize) != kLocalEntryHeaderSize) return false;
  if (local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4) return false;
  if (LittleEndian16At(local + 8) != header.info.compression_method) return false;
  start = header.localOffset + kLocalEntryHeaderSize + LittleEndian16At(local + 26) + LittleEndian16At(local + 28);
  return true;
}

bool UnzipReader::OpenEntry(const ZipEntryHeader& header) {
  entry_.reset();
  if (file_ == nullptr || stream_ == nullptr) return false;
  const int method = static_cast<int>(header.info.compression_method);
  if ((header.info.flag & kEncryptedFlag) != 0 || (method != kStored && method != kDeflated)) return false;
  ZPOS64_T start = 0;
  if (!FindData(header, start)) return false;
  auto entry = std::unique_ptr<Entry>(new (std::nothrow) Entry);
  if (!entry) return false;
  entry->method = method;
  entry->position = start;
  entry->compressedLeft = header.info.compressed_size;
  entry->declared = header.info.uncompressed_size;
  entry->crcDeclared = header.info.crc;
  if (method == kDeflated) {
    entry->input.resize(kInputChunk);
    if (inflateInit2(&entry->stream, -MAX_WBITS) != Z_OK) return false;
    entry->inflating = true;
  }
  entry_ = std::move(entry);
  return true;
}

int UnzipReader::Read(std::uint8_t* buffer, unsigned size) {
  if (!entry_ || entry_->damaged) return -1;
  Entry& entry = *entry_;
  const int got = entry.method == kStored ? ReadStored(entry, buffer, size) : ReadDeflated(entry, buffer, size);
  if (got < 0) {
    entry.damaged = true;
    return got;
  }
  entry.given += static_cast<unsigned>(got);
  entry.crc = crc32(entry.crc, buffer, static_cast<uInt>(got));
  return got;
}

int UnzipReader::ReadStored(Entry& entry, std::uint8_t* buffer, unsigned size) {
  const ZPOS64_T left = std::min(entry.declared - entry.given, entry.compressedLeft);
  const auto want = static_cast<DWORD>(std::min<ZPOS64_T>(size, left));
  if (want == 0) return 0;
  const DWORD got = ReadArchiveAt(stream_, entry.position, buffer, want);
  if (got != want) return -1;  // the archive ends inside the entry
  entry.position += got;
  entry.compressedLeft -= got;
  return static_cast<int>(got);
}

int UnzipReader::ReadDeflated(Entry& entry, std::uint8_t* buffer, unsigned size) {
  if (entry.ended) return 0;
  const ZPOS64_T left = entry.declared - entry.given;
  if (left == 0) {
    // All the declared bytes were given: the stream must end here.
    std::uint8_t beyond = 0;
    unsigned produced = 0;
    if (!Inflate(entry, &beyond, 1, produced) || produced != 0 || !entry.ended) return -1;
    return 0;
  }
  unsigned produced = 0;
  if (!Inflate(entry, buffer, static_cast<unsigned>(std::min<ZPOS64_T>(size, left)), produced)) return -1;
  return static_cast<int>(produced);
}

// Inflates into buffer until something comes out or the stream ends.
bool UnzipReader::Inflate(Entry& entry, std::uint8_t* buffer, unsigned size, unsigned& produced) {
  z_stream& stream = entry.stream;
  stream.next_out = buffer;
  stream.avail_out = size;
  while (stream.avail_out == size) {
    if (stream.avail_in == 0) {
      if (entry.compressedLeft == 0) return false;  // the data ends before its stream
      const auto want = static_cast<DWORD>(std::min<ZPOS64_T>(entry.input.size(), entry.compressedLeft));
      const DWORD got = ReadArchiveAt(stream_, entry.position, entry.input.data(), want);
      if (got != want) return false;
      entry.position += got;
      entry.compressedLeft -= got;
      stream.next_in = entry.input.data();
      stream.avail_in = got;
    }
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      entry.ended = true;
      break;
    }
    if (rc != Z_OK) return false;
  }
  produced = size - stream.avail_out;
  return true;
}

int UnzipReader::CloseEntry() {
  if (!entry_) return UNZ_PARAMERROR;
  const Entry& entry = *entry_;
  // A deflated entry's stream ends by itself; bytes its compressed size
  // declares beyond that end are not read.
  const bool whole = !entry.damaged && entry.given == entry.declared && entry.crc == entry.crcDeclared &&
                     (entry.method == kStored || entry.ended);
  entry_.reset();
  return whole ? UNZ_OK : UNZ_CRCERROR;
}
