#pragma once
// The record of a run's disk changes and syncs (QELM_TEST_POWER_LOG,
// platform/disk_calls.h) read back line by line, for the tests that check
// the order in which a step changes and syncs: that nothing goes before
// what stands for it is on disk.
// Header only.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// One line: its kind ('N', 'U', 'S', 'D', ...) and the fields after it, with
// the paths' escapes (%25, %09, %0A) undone.
struct PowerLogLine {
  char kind = 0;
  std::vector<std::string> fields;
};

inline std::string UnescapedLogField(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::vector<PowerLogLine> ReadPowerLog(const std::filesystem::path& log) {
  std::vector<PowerLogLine> lines;
  std::ifstream in(log);
  for (std::string text; std::getline(in, text);) {
    if (text.empty()) continue;
    PowerLogLine line{text[0], {}};
    for (std::size_t at = text.find('\t'); at != std::string::npos;) {
      const std::size_t end = text.find('\t', at + 1);
      line.fields.push_back(UnescapedLogField(text.substr(at + 1, end == std::string::npos ? end : end - at - 1)));
      at = end;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A file's or folder's object as the record names it ("dev:ino"); "" when
// there is none.
inline std::string LogObjectOf(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The size of the object's data last synced in lines [0, end): 0 when none.
inline unsigned long long SyncedSize(const std::vector<PowerLogLine>& lines, std::size_t end,
                                     const std::string& object) {
  unsigned long long size = 0;
  for (std::size_t i = 0; i < end && i < lines.size(); ++i) {
    const PowerLogLine& line = lines[i];
    if (line.kind == 'S' && line.fields.size() >= 2 && line.fields[0] == object)
      size = std::strtoull(line.fields[1].c_str(), nullptr, 10);
  }
  return size;
}

// Whether a folder sync of the object comes in lines [from, end).
inline bool FolderSynced(const std::vector<PowerLogLine>& lines, std::size_t from, std::size_t end,
                         const std::string& object) {
  for (std::size_t i = from; i < end && i < lines.size(); ++i)
    if (lines[i].kind == 'D' && !lines[i].fields.empty() && lines[i].fields[0] == object) return true;
  return false;
}

}  // namespace testsupport
