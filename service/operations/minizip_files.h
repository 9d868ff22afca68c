#pragma once
// What the archive operations (ARCH, UNAR, PACK, UNPK) share around minizip:
// its file access through the layer, entry names in the OEM code page, entry
// dates, and the size bounds of archives written without ZIP64 records.
// Any thread; nothing is shared between calls.

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/cstring.h"
#include "platform/windows_types.h"

// The chunk in which entry data is read and written.
inline constexpr DWORD kArchiveChunkSize = 524288;

// Largest entry count and archive size without ZIP64 records.
inline constexpr ULONGLONG kZipMaxEntries = 65535;
inline constexpr ULONGLONG kZipMaxBytes = 0xFFFFFFFEull;

// An archive file opened through the layer by minizip.
struct LayerStream;

// minizip's file access through the layer, for zipOpen2_64 and unzOpen2_64
// with 8-bit paths in the ANSI code page: an archive is read with no sharing
// (OPEN_EXISTING) and created new (CREATE_NEW: an existing name or a link in
// the way fails, nothing is replaced). With opened, the stream the open
// makes is left there, for ReadArchiveAt; it lives until minizip closes it.
void FillLayerFileFunctions(zlib_filefunc64_def* functions, LayerStream** opened = nullptr);

// Reads up to size bytes of the archive from position at: how many were
// read, fewer at the end of the file or when the layer fails. minizip
// positions the stream anew before each of its own reads.
DWORD ReadArchiveAt(LayerStream* stream, ZPOS64_T at, void* into, DWORD size);

// The bytes that a file of `size` bytes can take in a ZIP archive at most,
// deflated (worst-case growth of incompressible data) with its local and
// central headers for an entry name of nameBytes bytes.
ULONGLONG ZipEntryWorstCase(ULONGLONG size, ULONGLONG nameBytes);

// An entry name as archives of this system carry it: the name in the ANSI
// code page, then in the OEM code page; no UTF-8 flag.
std::string OemEntryName(const CString& name);
// An entry name read from an archive (OEM code page), as wide text by way of
// the ANSI code page.
CString EntryNameFromOem(const std::string& oemName);

// The entry date of a file: its last-write time in local time.
// False when the time cannot be converted.
bool ZipEntryDate(const FILETIME& lastWrite, zip_fileinfo& info);

// The chunk buffer of one file's data; null when memory is short.
std::unique_ptr<std::uint8_t[]> AllocateArchiveChunk();

// Reads exactly size bytes; false on a failed or short read.
bool ReadArchiveChunk(HANDLE file, std::uint8_t* buffer, DWORD size);

// True when the file of `size` bytes, read from its start, is an archive
// without a single entry: its end record alone, with its comment. minizip
// cannot open such an archive (an end record at the file's very start is
// one it takes for none found).
bool IsEmptyZipArchive(HANDLE file, ULONGLONG size);

// The entry the reader stands on, as the central directory declares it.
struct ZipEntryHeader {
  // With its true sizes: where a 32-bit size field holds 0xFFFFFFFF, the
  // size of the entry's ZIP64 extended information. (The minizip of this
  // system's distribution leaves those fields as they stand, and it never
  // reads an entry's local header offset from there.) A size without its
  // ZIP64 field stays 0xFFFFFFFF.
  unz_file_info64 info{};
  // The whole raw name (OEM code page), however long.
  std::string name;
  // Where the ZIP64 field holds the offset of the entry's local header
  // (archives past 4 GiB), that offset; minizip cannot open such an entry.
  bool localOffsetInZip64 = false;
  ZPOS64_T localOffset = 0;
};

// Reads the header of the entry the reader stands on: every entry name of
// UNAR and UNPK is read here. A minizip result code.
int GetCurrentEntry(unzFile zip, ZipEntryHeader& entry);

// The text of ZIP_E_TOO_LARGE, for a file that an archive without ZIP64
// records cannot hold.
CString ZipTooLargeDescription();

// An archive being written (zipOpen2_64), closed when the holder goes;
// Close reports the completion's result.
class ZipWriter {
 public:
  explicit ZipWriter(zipFile file) : file_(file) {}
  ~ZipWriter() { Close(); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  zipFile get() const { return file_; }
  int Close() {
    int rc = file_ != nullptr ? zipClose(file_, nullptr) : ZIP_OK;
    file_ = nullptr;
    return rc;
  }

 private:
  zipFile file_;
};
