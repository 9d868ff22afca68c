// What CHCK and DCHK pay for publishing only the bytes they checked: the
// claimed file's bytes held by a read lease from before the check to its
// publishing (platform::HoldClaimedBytes, checked again as the file is linked
// in), beside the publishing alone, and beside the private copy of the
// checked file that the hold spares (its bytes copied in the kernel, not yet
// synced), on a 1 GiB file:
//   build/bin/held_bytes_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/handles.h"

namespace {

namespace fs = std::filesystem;

constexpr long long kFileBytes = 1ll << 30;

// A folder with in/a.p7s of 1 GiB (one random MiB repeated) and out/,
// made once and removed at exit.
class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() / ("held_bytes_bench." + std::to_string(std::random_device{}()));
    fs::create_directories(path_ / "in");
    fs::create_directories(path_ / "out");
    std::string block(1 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : block) c = static_cast<char>(random());
    std::ofstream file(Input(), std::ios::binary);
    for (long long written = 0; written < kFileBytes; written += static_cast<long long>(block.size()))
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path Input() const { return path_ / "in" / "a.p7s"; }
  fs::path Output() const { return path_ / "out" / "a.p7s"; }

 private:
  fs::path path_;
};

const Folder& TheFolder() {
  static const Folder folder;
  return folder;
}

// Claims the input, holds its bytes when asked, publishes it, and puts it
// back (untimed).
void BM_PublishCheckedFile(benchmark::State& state) {
  const Folder& folder = TheFolder();
  const bool hold = state.range(0) != 0;
  const std::wstring input = folder.Input().wstring(), output = folder.Output().wstring();
  for (auto _ : state) {
    HANDLE claim = platform::ClaimFile(input.c_str());
    if (claim == INVALID_HANDLE_VALUE || (hold && platform::HoldClaimedBytes(claim) != 0) ||
        !platform::PublishClaimedFile(input.c_str(), output.c_str())) {
      state.SkipWithError("publishing failed");
      break;
    }
    CloseHandle(claim);
    state.PauseTiming();
    fs::rename(folder.Output(), folder.Input());
    state.ResumeTiming();
  }
  state.SetLabel(hold ? "bytes held" : "publishing alone");
}
BENCHMARK(BM_PublishCheckedFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The alternative: a private copy of the whole file to check and publish.
void BM_PrivateCopy(benchmark::State& state) {
  const Folder& folder = TheFolder();
  const fs::path copy = folder.Output();
  for (auto _ : state) {
    const int in = open(folder.Input().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    long long left = kFileBytes;
    while (in >= 0 && out >= 0 && left > 0) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) break;
      left -= n;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
    if (left != 0) {
      state.SkipWithError("copy failed");
      break;
    }
  }
}
BENCHMARK(BM_PrivateCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
