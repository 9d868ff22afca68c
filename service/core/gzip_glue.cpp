/*
 * Compresses a file or a memory block into gzip and unpacks a gzip file into a new file, with zlib
 * doing the work. Each direction first builds a Transfer (two chunk buffers, then the source
 * opened without sharing), creates its target with CREATE_NEW, and streams chunk by chunk through
 * a ZStream that ends itself on every exit. Every failure goes back as one of the COMPRESS_E_* or
 * ERR_* codes, and FailGzip fills errorText from kCompressionTexts unless a text is already there.
 * The gzip header's time comes from the source's last-write time, or the current time for a
 * buffer, by way of FileTimeToTime64.
 */
#include "service/core/gzip_glue.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/core/extraction_limit.h"
#include "service/core/result_codes.h"
#include "service/zip/zip_result.h"

namespace {

// The text for each result code, which CompressionErrorText looks up; a code not listed gets
// kUnknownCompressionText.
constexpr zip::CodeText kCompressionTexts[] = {
    {COMPRESS_E_NO_MEMORY, "Не достаточно оперативной памяти"},
    {COMPRESS_E_DEFLATE_INIT, "Ошибка инициализации процедуры сжатия"},
    {COMPRESS_E_INFLATE_INIT, "Ошибка инициализации процедуры распаковки"},
    {COMPRESS_E_CREATE_PACKED, "Ошибка создания файла с запакованными данными"},
    {COMPRESS_E_CREATE_UNPACKED, "Ошибка создания файла с распакованными данными"},
    {COMPRESS_E_PACKED_SIZE, "Ошибка определения размера файла с сжатыми данными"},
    {COMPRESS_E_SOURCE_SIZE, "Ошибка определения размера файла с распакованными данными"},
    {COMPRESS_E_PACKED_EMPTY, "Файл с сжатыми данными имеет нулевую длину"},
    {COMPRESS_E_SOURCE_EMPTY, "Файл с исходными данными имеет нулевую длину"},
    {COMPRESS_E_OPEN_PACKED, "Ошибка открытия файла с сжатыми данными"},
    {COMPRESS_E_OPEN_SOURCE, "Ошибка открытия файла с исходными данными"},
    {COMPRESS_E_READ_PACKED, "Ошибка чтения сжатых данных из файла"},
    {COMPRESS_E_READ_SOURCE, "Ошибка чтения исходных данных из файла"},
    {COMPRESS_E_WRITE_PACKED, "Ошибка записи сжатых данных в файл"},
    {COMPRESS_E_WRITE_UNPACKED, "Ошибка записи распакованных данных в файл"},
    {COMPRESS_E_DEFLATE, "Ошибка сжатия данных"},
    {COMPRESS_E_INFLATE, "Ошибка распаковки данных"},
    {COMPRESS_E_NO_END, "Не удалось определить конец сжатых данных"},
    {ERR_GZIP_TIME, "Не удалось получить время последнего изменения файла с сжатыми данными"},
    {ERR_GZIP_HEADER_SET, "Не удалось задать гаголовок gzip файла с сжатыми данными"},
    {ERR_GZIP_HEADER_GET, "Не удалось получить гаголовок gzip файла с сжатыми данными"},
    {ERR_ARCHIVE_TOO_LARGE, "Распакованные данные архива превышают допустимый объём"},
};
constexpr const char* kUnknownCompressionText = "Описание ошибки не найдено";

using platform::FileHandle;

// Ends a deflate or inflate stream when it goes out of scope.
class ZStream {
 public:
  // deflating picks which end call the destructor makes, so it has to match the Init call actually
  // used.
  explicit ZStream(bool deflating) : deflating_(deflating) {}
  ~ZStream() {
    // Ends the stream only if its Init succeeded, so a stream whose init failed is never passed to
    // deflateEnd or inflateEnd.
    if (initialised_) deflating_ ? deflateEnd(&z) : inflateEnd(&z);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  bool InitDeflate() {
    // Level 9, window bits 15 plus 16, which asks zlib for a gzip wrapper rather than a zlib one,
    // and memory level 8.
    initialised_ = deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return initialised_;
  }
  bool InitInflate() {
    initialised_ = inflateInit2(&z, 15 + 16) == Z_OK;  // gzip only
    return initialised_;
  }
  z_stream z{};

 private:
  bool deflating_;
  bool initialised_ = false;
};

std::unique_ptr<std::uint8_t[]> AllocateChunk() {
  // nothrow new, so a failed allocation comes back as null and is reported as COMPRESS_E_NO_MEMORY
  // instead of throwing.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kGzipChunkSize]);
}

// A null path becomes the empty wide string; the bytes are read in the ANSI code page.
std::wstring WidePath(LPCSTR path) { return platform::MultiByteToWide(path != nullptr ? path : "", CP_ACP); }

// The two chunks both directions work with: what is read and what is
// written.
struct Chunks {
  std::unique_ptr<std::uint8_t[]> in = AllocateChunk();
  std::unique_ptr<std::uint8_t[]> out = AllocateChunk();
  // Both chunks are needed, so a single failed allocation makes the whole Transfer fail with
  // COMPRESS_E_NO_MEMORY.
  bool Allocated() const { return in != nullptr && out != nullptr; }
};

// The source, opened for reading without sharing as an existing file.
HANDLE OpenSource(LPCSTR source) {
  // Share mode 0, so no other handle can open the source while it is read.
  return CreateFileW(WidePath(source).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// What both directions begin with: their chunks, then the source opened
// (closed when it goes). failure: 0, COMPRESS_E_NO_MEMORY, or openCode
// where the source does not open.
struct Transfer {
  // The source is opened only once both chunks exist. failure is worked out from chunks and
  // source, so it is 0 only when both succeeded.
  Transfer(LPCSTR path, DWORD openCode)
      : source(chunks.Allocated() ? OpenSource(path) : INVALID_HANDLE_VALUE),
        failure(!chunks.Allocated() ? COMPRESS_E_NO_MEMORY : source.valid() ? 0 : openCode) {}
  // Members are built in the order they are declared here, so chunks must stay ahead of source and
  // failure, whose initialisers read it.
  const Chunks chunks;
  FileHandle source;
  const DWORD failure;
};

// The target, created new for writing without sharing.
HANDLE CreateTarget(LPCSTR target) {
  // CREATE_NEW fails when the target already exists, and the caller reports that as its create
  // code instead of overwriting the file.
  return CreateFileW(WidePath(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                     nullptr);
}

// The source's size: unknown gives sizeCode, 0 bytes emptyCode.
DWORD NonEmptySize(HANDLE source, DWORD sizeCode, DWORD emptyCode, std::uint64_t& size) {
  LARGE_INTEGER got{};
  if (!GetFileSizeEx(source, &got)) return sizeCode;
  // An empty source is refused, which also keeps the chunk split in GzipOneFile above zero bytes.
  if (got.QuadPart == 0) return emptyCode;
  size = static_cast<std::uint64_t>(got.QuadPart);
  return 0;
}

// The result, with the error text filled in when the caller left it empty.
DWORD FailGzip(DWORD code, CString& errorText) {
  // A text the caller set earlier (zlibFailure's, for example) is kept, and only an empty one is
  // filled from the code.
  if (errorText.IsEmpty()) errorText = CompressionErrorDescription(code);
  return code;
}

// Reads exactly size bytes; false on a failed or short read.
bool ReadExactly(HANDLE file, std::uint8_t* buffer, DWORD size) {
  while (size > 0) {
    DWORD got = 0;
    // got == 0 means end of file came before size bytes were read, so the read counts as short
    // instead of looping for ever.
    if (!ReadFile(file, buffer, size, &got, nullptr) || got == 0) return false;
    buffer += got;
    size -= got;
  }
  return true;
}

bool WriteAll(HANDLE file, const std::uint8_t* data, DWORD size) {
  DWORD written = 0;
  // A zero-byte write succeeds without calling WriteFile, which happens when deflate produced
  // nothing in a round.
  return size == 0 || (WriteFile(file, data, size, &written, nullptr) && written == size);
}

// The gzip header of both compressors: text flag, time, name; operating
// system 0 as the files' origin recorded them.
struct GzipHeader {
  gz_header header{};
  std::string name;
  GzipHeader(LPCWSTR headerName, LONGLONG time) {
    name = platform::WideToMultiByte(headerName != nullptr ? headerName : L"", CP_ACP);
    header.text = 1;
    // A time that could not be worked out (-1) is written as 0, which gzip takes as having no time
    // stamp; otherwise only its low 32 bits fit the field.
    header.time = time < 0 ? 0 : static_cast<uLong>(time & 0xFFFFFFFF);
    header.os = 0;
    // header points into name, so this object must stay alive until deflate has written the
    // header.
    header.name = reinterpret_cast<Bytef*>(name.data());
  }
};

// Gives deflate `in` with `flush` and writes all it produces to target.
DWORD DeflateInto(z_stream& z, std::uint8_t* in, DWORD inSize, int flush, std::uint8_t* out, HANDLE target) {
  z.next_in = in;
  z.avail_in = inSize;
  int rc;
  do {
    z.next_out = out;
    z.avail_out = kGzipChunkSize;
    rc = deflate(&z, flush);
    // Z_BUF_ERROR is accepted because zlib returns it when it can make no progress, and that is
    // not a failure here.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return COMPRESS_E_DEFLATE;
    if (!WriteAll(target, out, kGzipChunkSize - z.avail_out)) return COMPRESS_E_WRITE_PACKED;
  } while (z.avail_out == 0);
  // Under Z_FINISH the stream must actually end, otherwise the gzip trailer was never written.
  if (flush == Z_FINISH && rc != Z_STREAM_END) return COMPRESS_E_DEFLATE;
  return 0;
}

}  // namespace

// Copies the code's text, or the unknown-code text, into buffer and returns 0 every time; the
// buffer's size is up to the caller.
DWORD CompressionErrorText(DWORD code, char* buffer) {
  zip::CopyCodeText(kCompressionTexts, code, kUnknownCompressionText, buffer);
  return 0;
}

CString CompressionErrorDescription(DWORD code) {
  char text[1024];
  CompressionErrorText(code, text);
  return CString(platform::MultiByteToWide(text, CP_ACP).c_str());
}

LONGLONG FileTimeToTime64(FILETIME localTime) {
  SYSTEMTIME st{};
  // Returns -1 when the conversion fails, which GzipHeader then writes as time 0.
  if (!FileTimeToSystemTime(&localTime, &st)) return -1;
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_isdst = -1;  // the zone's rule for that moment
  // mktime reads the fields as local time and gives seconds since the epoch, or -1 when they
  // cannot be represented.
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? -1 : static_cast<LONGLONG>(t);
}

DWORD GzipOneFile(LPCSTR source, LPCSTR target, LPCWSTR headerName, CString& errorText) {
  const Transfer transfer(source, COMPRESS_E_OPEN_SOURCE);
  if (transfer.failure != 0) return FailGzip(transfer.failure, errorText);
  const auto& [in, out] = transfer.chunks;
  const FileHandle& src = transfer.source;
  FileHandle dst(CreateTarget(target));
  if (!dst.valid()) return FailGzip(COMPRESS_E_CREATE_PACKED, errorText);

  std::uint64_t total = 0;
  if (DWORD rc = NonEmptySize(src.get(), COMPRESS_E_SOURCE_SIZE, COMPRESS_E_SOURCE_EMPTY, total))
    return FailGzip(rc, errorText);

  FILETIME lastWrite{}, localWrite{};
  if (!GetFileTime(src.get(), nullptr, nullptr, &lastWrite)) return FailGzip(ERR_GZIP_TIME, errorText);
  LONGLONG time = -1;
  // A failed conversion to local time leaves time at -1 instead of failing the whole compression.
  if (FileTimeToLocalFileTime(&lastWrite, &localWrite)) time = FileTimeToTime64(localWrite);

  // Full chunks, then a final piece of 1..kGzipChunkSize bytes given with
  // the finish flag.
  std::uint64_t fullChunks = total / kGzipChunkSize;
  // With chunk size C, a total of 2C+5 gives 2 full chunks and a rest of 5. A total of exactly 2C
  // gives 1 full chunk and a rest of C, so the final Z_FINISH call always has data to take, and
  // total is never 0 here.
  DWORD rest = static_cast<DWORD>(total % kGzipChunkSize);
  if (rest == 0) {
    fullChunks--;
    rest = kGzipChunkSize;
  }

  ZStream zs(true);
  if (!zs.InitDeflate()) return FailGzip(COMPRESS_E_DEFLATE_INIT, errorText);
  GzipHeader header(headerName, time);
  if (deflateSetHeader(&zs.z, &header.header) != Z_OK) return FailGzip(ERR_GZIP_HEADER_SET, errorText);

  for (std::uint64_t i = 0; i < fullChunks; i++) {
    if (!ReadExactly(src.get(), in.get(), kGzipChunkSize)) return FailGzip(COMPRESS_E_READ_SOURCE, errorText);
    DWORD rc = DeflateInto(zs.z, in.get(), kGzipChunkSize, Z_NO_FLUSH, out.get(), dst.get());
    if (rc != 0) return FailGzip(rc, errorText);
  }
  if (!ReadExactly(src.get(), in.get(), rest)) return FailGzip(COMPRESS_E_READ_SOURCE, errorText);
  // The last piece goes in with Z_FINISH, which writes the gzip trailer.
  DWORD rc = DeflateInto(zs.z, in.get(), rest, Z_FINISH, out.get(), dst.get());
  if (rc != 0) return FailGzip(rc, errorText);
  return 0;
}

DWORD GunzipOneFile(LPCSTR source, LPCSTR target, CString& errorText) {
  const Transfer transfer(source, COMPRESS_E_OPEN_PACKED);
  if (transfer.failure != 0) return FailGzip(transfer.failure, errorText);
  const auto& [in, out] = transfer.chunks;
  const FileHandle& src = transfer.source;
  std::uint64_t size = 0;
  if (DWORD rc = NonEmptySize(src.get(), COMPRESS_E_PACKED_SIZE, COMPRESS_E_PACKED_EMPTY, size))
    return FailGzip(rc, errorText);

  DWORD got = 0;
  // The first chunk is read before the stream and target exist, so input that is not gzip is
  // refused without leaving a target file behind.
  if (!ReadFile(src.get(), in.get(), kGzipChunkSize, &got, nullptr)) return FailGzip(COMPRESS_E_READ_PACKED, errorText);
  // Data that is not gzip is refused rather than copied through.
  if (got < 2 || in[0] != 0x1F || in[1] != 0x8B) return FailGzip(ERR_GZIP_HEADER_GET, errorText);

  ZStream zs(false);
  if (!zs.InitInflate()) return FailGzip(COMPRESS_E_INFLATE_INIT, errorText);
  FileHandle dst(CreateTarget(target));
  if (!dst.valid()) return FailGzip(COMPRESS_E_CREATE_UNPACKED, errorText);

  // The limit is based on the packed size, and each round's output is offered to it before it is
  // written, so a refused round never reaches the target.
  ExtractionLimit limit(static_cast<ULONGLONG>(size), CString(WidePath(target).c_str()));
  z_stream& z = zs.z;
  z.next_in = in.get();
  z.avail_in = got;
  bool endOfInput = false;
  auto zlibFailure = [&](int code, const char* message) {
    std::string text = std::string(source != nullptr ? source : "") + ": " + message;
    errorText = CString(platform::MultiByteToWide(text, CP_ACP).c_str());
    return static_cast<DWORD>(code);
  };
  for (;;) {
    if (z.avail_in == 0 && !endOfInput) {
      if (!ReadFile(src.get(), in.get(), kGzipChunkSize, &got, nullptr)) {
        return FailGzip(COMPRESS_E_READ_PACKED, errorText);
      }
      // A read of 0 bytes marks the end of input, and after that no further reads are tried.
      endOfInput = got == 0;
      z.next_in = in.get();
      z.avail_in = got;
    }
    z.next_out = out.get();
    z.avail_out = kGzipChunkSize;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Output is counted against the limit even in a round that produced nothing.
    if (!limit.Write(kGzipChunkSize - z.avail_out)) return FailGzip(ERR_ARCHIVE_TOO_LARGE, errorText);
    if (!WriteAll(dst.get(), out.get(), kGzipChunkSize - z.avail_out)) {
      return FailGzip(COMPRESS_E_WRITE_UNPACKED, errorText);
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is ignored.
      if (z.avail_in == 0 && !endOfInput) {
        if (!ReadFile(src.get(), in.get(), kGzipChunkSize, &got, nullptr)) {
          return FailGzip(COMPRESS_E_READ_PACKED, errorText);
        }
        endOfInput = got == 0;
        z.next_in = in.get();
        z.avail_in = got;
      }
      // Checks for the gzip magic bytes in the unread input; only the bytes already in the buffer
      // are checked.
      if (z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B) {
        // Resets the stream so that the next member is inflated into the same target.
        inflateReset(&z);
        continue;
      }
      return 0;
    }
    if (rc == Z_MEM_ERROR) return FailGzip(COMPRESS_E_NO_MEMORY, errorText);
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_NEED_DICT) {
      // zlib's own code and message replace the file's text. Z_NEED_DICT is reported as
      // Z_DATA_ERROR, since a gzip stream has no dictionary.
      return zlibFailure(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, z.msg != nullptr ? z.msg : "invalid data");
    }
    // Input is used up, no more will come, and inflate could not fill its output chunk, so the
    // stream was cut off before its end.
    if (endOfInput && z.avail_in == 0 && z.avail_out != 0) {
      return zlibFailure(Z_BUF_ERROR, "unexpected end of file");
    }
  }
}

DWORD GzipBuffer(const DataBlob& input, DataBlob* output, LPCWSTR headerName, CString& errorText) {
  ZStream zs(true);
  if (!zs.InitDeflate()) return FailGzip(COMPRESS_E_DEFLATE_INIT, errorText);
  SYSTEMTIME now{};
  FILETIME local{};
  GetLocalTime(&now);
  // A buffer has no file time, so the header is stamped with the current local time.
  LONGLONG time = SystemTimeToFileTime(&now, &local) ? FileTimeToTime64(local) : -1;
  GzipHeader header(headerName, time);
  if (deflateSetHeader(&zs.z, &header.header) != Z_OK) return FailGzip(ERR_GZIP_HEADER_SET, errorText);
  // The header is set before an empty input is refused, and the ZStream still ends the stream on
  // that return.
  if (input.length == 0 || input.data == nullptr) return FailGzip(COMPRESS_E_PACKED_EMPTY, errorText);

  // One output chunk of the input's size (at least 16 KiB, at most 1 MiB is
  // enough to keep deflate busy), appended to a growing result.
  std::size_t chunkSize = std::clamp<std::size_t>(input.length, 16384, 1 << 20);
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunkSize]);
  if (!chunk) return FailGzip(COMPRESS_E_NO_MEMORY, errorText);
  // This memory comes from realloc, so it is released with free. Once output->data takes it, the
  // caller owns it.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> result(nullptr, &std::free);
  std::size_t resultSize = 0, resultCapacity = 0;

  z_stream& z = zs.z;
  z.next_in = input.data;
  z.avail_in = input.length;
  int rc;
  // Z_FINISH is given on every round, because all of the input is handed over at once; the loop
  // ends when deflate reports the end of the stream.
  do {
    z.next_out = chunk.get();
    z.avail_out = static_cast<uInt>(chunkSize);
    rc = deflate(&z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return FailGzip(COMPRESS_E_DEFLATE, errorText);
    std::size_t produced = chunkSize - z.avail_out;
    // Keeps the result within what the 32-bit output length can hold.
    if (resultSize + produced > 0xFFFFFFFFull) return FailGzip(COMPRESS_E_DEFLATE, errorText);
    if (resultSize + produced > resultCapacity) {
      // Capacity at least doubles each time it grows, so the number of reallocations grows only
      // with the logarithm of the result size.
      std::size_t capacity = std::max(resultCapacity * 2, resultSize + produced);
      void* grown = std::realloc(result.get(), capacity);
      if (grown == nullptr) return FailGzip(COMPRESS_E_NO_MEMORY, errorText);
      // realloc has already freed or moved the old block, so the pointer is released before the
      // reset to stop it being freed twice; if realloc failed, result still owns the old block and
      // frees it.
      result.release();
      result.reset(static_cast<std::uint8_t*>(grown));
      resultCapacity = capacity;
    }
    if (produced > 0) std::memcpy(result.get() + resultSize, chunk.get(), produced);
    resultSize += produced;
  } while (rc != Z_STREAM_END);

  // The check above keeps resultSize within 32 bits, so this cast cannot truncate it.
  output->length = static_cast<uint32_t>(resultSize);
  output->data = result.release();
  return 0;
}
