// What putting a batch of small new files on disk costs, file by file
// (platform::FlushTogether: each file's data side by side, then the
// folder), beside a sync of the whole file system (syncfs), which the
// service no longer uses: the first is what each file's own durability
// costs; the second is the floor a per-file sync cannot reach, since the
// file system then makes one commit for all of them. Each iteration writes
// the batch (4 KiB a file, not timed), then times its sync:
//   build/bin/flush_together_bench [--benchmark_repetitions=5]
// The folder is made under $TMPDIR (or /tmp): run it on the disk the
// service's folders are on, with nothing else writing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/files.h"
#include "platform/utf16.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 4096;

class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("flush_together_bench." + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // n new files of 4 KiB, written and closed, their data not yet synced.
  std::vector<CString> WriteBatch(std::int64_t n) {
    const std::string bytes(kFileBytes, static_cast<char>('a' + round_ % 26));
    std::vector<CString> files;
    for (std::int64_t i = 0; i < n; ++i) {
      const fs::path file = path_ / ("r" + std::to_string(round_) + "-" + std::to_string(i));
      const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
      close(fd);
      files.emplace_back(platform::Utf8ToWide(file.string()).c_str());
    }
    ++round_;
    return files;
  }
  CString Path() const { return CString(platform::Utf8ToWide(path_.string()).c_str()); }
  // Removes the files of the batches so far (not timed).
  void Clear() {
    for (const auto& entry : fs::directory_iterator(path_)) fs::remove(entry.path());
  }

 private:
  fs::path path_;
  int round_ = 0;
};

void BM_FileByFile(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Clear();
    const std::vector<CString> files = folder.WriteBatch(state.range(0));
    if (files.empty()) state.SkipWithError("cannot write the batch");
    state.ResumeTiming();
    if (!platform::FlushTogether(files, {folder.Path()})) state.SkipWithError("FlushTogether failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FileByFile)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeFileSystem(benchmark::State& state) {
  Folder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Clear();
    if (folder.WriteBatch(state.range(0)).empty()) state.SkipWithError("cannot write the batch");
    state.ResumeTiming();
    if (!platform::FlushFileSystemOf(folder.Path())) state.SkipWithError("syncfs failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WholeFileSystem)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
