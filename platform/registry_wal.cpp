#include "platform/registry_wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

// The log's layout is SQLite's own (its file format, "The Write-Ahead Log
// File"): a 32-byte header, then frames of a 24-byte header and one page.
// Every field is big-endian; the checksums run over 32-bit words in the
// order the header's magic names, each frame's on from the one before.

namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // low bit: big-endian checksums
constexpr std::uint32_t kWalVersion = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::size_t kStoreHeaderSize = 100;
constexpr std::size_t kUserVersionAt = 60;
constexpr std::size_t kApplicationIdAt = 68;

std::uint32_t BigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t LittleEndian(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Checksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  void Add(const unsigned char* data, std::size_t size, bool bigEndian) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      s1 += (bigEndian ? BigEndian(data + i) : LittleEndian(data + i)) + s2;
      s2 += (bigEndian ? BigEndian(data + i + 4) : LittleEndian(data + i + 4)) + s1;
    }
  }
  bool Matches(const unsigned char* stored) const { return s1 == BigEndian(stored) && s2 == BigEndian(stored + 4); }
};

// A file descriptor closed with its owner.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool Open() const { return fd_ >= 0; }
  // TRUE when all `size` bytes were read.
  bool Read(unsigned char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = read(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// What a header page (page 1) says of its store.
struct StoreMark {
  std::uint32_t id = 0;     // the application id
  std::uint32_t count = 0;  // the user version: commits counted
};

StoreMark MarkOf(const unsigned char* header) {
  return StoreMark{BigEndian(header + kApplicationIdAt), BigEndian(header + kUserVersionAt)};
}

// The header pages of the log's committed transactions, in order; nullopt
// when the log has no valid header or no committed transaction.
std::optional<std::vector<StoreMark>> CommittedMarks(const std::string& walPath) {
  ReadOnlyFile wal(walPath);
  unsigned char header[kWalHeaderSize];
  if (!wal.Open() || !wal.Read(header, sizeof(header))) return std::nullopt;
  const std::uint32_t magic = BigEndian(header);
  const std::uint32_t pageSize = BigEndian(header + 8);
  if ((magic & ~1u) != kWalMagic || BigEndian(header + 4) != kWalVersion || pageSize < 512 || pageSize > 65536 ||
      (pageSize & (pageSize - 1)) != 0)
    return std::nullopt;
  const bool bigEndian = (magic & 1u) != 0;
  Checksum sum;
  sum.Add(header, 24, bigEndian);
  if (!sum.Matches(header + 24)) return std::nullopt;

  std::vector<StoreMark> committed;
  std::vector<StoreMark> pending;
  bool anyCommit = false;
  std::vector<unsigned char> frame(kFrameHeaderSize + pageSize);
  while (wal.Read(frame.data(), frame.size())) {
    const std::uint32_t page = BigEndian(frame.data());
    if (page == 0 || !std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) break;
    sum.Add(frame.data(), 8, bigEndian);
    sum.Add(frame.data() + kFrameHeaderSize, pageSize, bigEndian);
    if (!sum.Matches(frame.data() + 16)) break;
    if (page == 1) pending.push_back(MarkOf(frame.data() + kFrameHeaderSize));
    if (BigEndian(frame.data() + 4) != 0) {  // the last frame of a transaction
      committed.insert(committed.end(), pending.begin(), pending.end());
      pending.clear();
      anyCommit = true;
    }
  }
  if (!anyCommit) return std::nullopt;
  return committed;
}

}  // namespace

bool platform::WalBelongsToStore(const std::string& dbPath) {
  const std::optional<std::vector<StoreMark>> marks = CommittedMarks(dbPath + "-wal");
  if (!marks) return true;
  unsigned char header[kStoreHeaderSize];
  ReadOnlyFile store(dbPath);
  if (!store.Open() || !store.Read(header, sizeof(header))) {
    // An empty store: the log must begin with the store's first commit.
    return !marks->empty() && marks->front().count <= 1;
  }
  const StoreMark own = MarkOf(header);
  const auto foreign = [&own](const StoreMark& mark) { return mark.id != own.id; };
  if (own.id == 0) {
    // Never marked (or marked by a commit still in the log): nothing to
    // match the counts with, but the log is of one store.
    return marks->empty() || std::none_of(marks->begin(), marks->end(), [&](const StoreMark& mark) {
             return mark.id != marks->front().id;
           });
  }
  if (std::any_of(marks->begin(), marks->end(), foreign)) return false;
  if (marks->empty()) return false;  // every commit of a marked store writes its header page
  const auto [least, most] = std::minmax_element(marks->begin(), marks->end(),
                                                 [](const StoreMark& a, const StoreMark& b) { return a.count < b.count; });
  return least->count <= own.count + 1 && most->count >= own.count;
}
