/*
 * Replays a power cut against a record of file system events. The record is read into lines of a
 * kind letter and tab-separated fields. Covered decides which name changes a later folder or
 * device sync made last. Undo walks the uncovered ones back from last to first. CutContents then
 * truncates files to the size their last sync saw. Files are identified as "device:inode" texts
 * taken from lstat, so a path is acted on only while it still holds the recorded object, and only
 * paths below the given roots are changed.
 */
#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {
namespace {

// One record line: its first character names the kind of event, and the fields are the texts that
// follow each tab.
struct Line {
  char what = 0;
  std::vector<std::string> fields;  // after the letter
};

// Decodes %XX as two hex digits, so "a%20b" becomes "a b"; a '%' without two characters after it
// is kept as it is.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "N\ta\tb" yields kind 'N' with fields {"a","b"}; an empty field between two tabs stays as "".
// Blank lines are skipped too.
std::vector<Line> ReadRecord(const std::string& log) {
  std::vector<Line> lines;
  std::ifstream in(log);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == 'T' || text[0] == 't') continue;  // a group's bounds change nothing
    Line line;
    line.what = text[0];
    std::size_t at = text.find('\t');
    while (at != std::string::npos) {
      const std::size_t end = text.find('\t', at + 1);
      line.fields.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
      at = end;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Objects are "device:inode", so "2049:17" gives "2049"; a text without ':' comes back whole.
std::string DeviceOf(const std::string& object) { return object.substr(0, object.find(':')); }

std::string ObjectOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Comparing the lstat identity rather than the name means a path now holding another file no
// longer counts as the recorded object.
bool Is(const std::string& path, const std::string& object) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && ObjectOf(st) == object;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The folder whose sync makes a name change last.
std::string FolderOfChange(const Line& line) {
  // Only N, R and U lines are name changes; every other kind yields an empty text, which callers
  // take as "not a name change".
  switch (line.what) {
    case 'N':
      return line.fields.at(1);
    case 'R':
      return line.fields.at(2);
    case 'U':
      return line.fields.at(1);
    default:
      return {};
  }
}

// Which name changes a later sync covers.
std::vector<bool> Covered(const std::vector<Line>& lines) {
  std::vector<bool> covered(lines.size(), false);
  std::set<std::string> folders, devices;
  // Walking backward, the sets hold only the syncs at or after each line. For [N in X, D X] the N
  // is covered, while for [D X, N in X] it is not. An F sync covers every folder whose object has
  // its device.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const Line& line = lines[i];
    if (line.what == 'D') folders.insert(line.fields.at(0));
    if (line.what == 'F') devices.insert(line.fields.at(0));
    const std::string folder = FolderOfChange(line);
    if (!folder.empty()) covered[i] = folders.count(folder) != 0 || devices.count(DeviceOf(folder)) != 0;
  }
  return covered;
}

bool Below(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    // Adding the '/' keeps "/a/bc" from counting as below "/a/b".
    const std::string folder = root.back() == '/' ? root : root + "/";
    if (path.compare(0, folder.size(), folder) == 0 || path == root) return true;
  }
  return false;
}

// Whether a name change touches a path below the roots: the cut is played
// there alone (a test's shared files elsewhere keep what the run made).
bool Touches(const Line& line, const std::vector<std::string>& roots) {
  // A rename touches the roots when either its old name or its new name lies below them.
  if (line.what == 'R') return Below(Unescaped(line.fields.at(3)), roots) || Below(Unescaped(line.fields.at(4)), roots);
  return Below(Unescaped(line.fields.at(2)), roots);
}

void Undo(const Line& line, ForgetResult& result) {
  // Reads errno, so it must run right after the call that failed.
  auto problem = [&result](const std::string& text) {
    result.problems.push_back(text + ": " + std::strerror(errno));
  };
  const std::string& object = line.fields.at(0);
  if (line.what == 'N') {
    const std::string path = Unescaped(line.fields.at(2));
    if (!Is(path, object)) return;  // a later change that stays took it elsewhere
    const bool folder = line.fields.at(3) == "d";
    if (folder && !std::filesystem::is_empty(path)) {
      result.forgotten.push_back("kept the folder " + path + " for what a sync made in it");
      return;
    }
    if ((folder ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) return problem("cannot unmake " + path);
    result.forgotten.push_back("unmade " + path);
  } else if (line.what == 'R') {
    const std::string from = Unescaped(line.fields.at(3));
    const std::string to = Unescaped(line.fields.at(4));
    const std::string kept = Unescaped(line.fields.at(5));
    // The rename is undone only while the new name still holds the object and the old name is
    // free. Afterwards a kept link, if the record names one ("-" for none), restores the file the
    // rename replaced.
    if (!Is(to, object) || Exists(from)) return;
    if (rename(to.c_str(), from.c_str()) != 0) return problem("cannot move " + to + " back to " + from);
    result.forgotten.push_back("moved " + to + " back to " + from);
    if (kept != "-" && link(kept.c_str(), to.c_str()) != 0) return problem("cannot bring back " + to);
  } else if (line.what == 'U') {
    const std::string path = Unescaped(line.fields.at(2));
    const std::string kept = Unescaped(line.fields.at(3));
    // A name already back is left alone. A file can come back only through its kept link, so "-"
    // is reported, with errno set to ENOENT for the message.
    if (Exists(path)) return;
    if (line.fields.at(4) == "d") {
      if (mkdir(path.c_str(), 0755) != 0) return problem("cannot make " + path + " again");
    } else if (kept == "-") {
      errno = ENOENT;
      return problem("no kept link to bring back " + path);
    } else if (link(kept.c_str(), path.c_str()) != 0) {
      return problem("cannot bring back " + path);
    }
    result.forgotten.push_back("brought back " + path);
  }
}

// The synced size of every file the run made or wrote, as far as the record
// knows it (files first seen written are left alone: their start is not
// known).
std::map<std::string, long long> SyncedSizes(const std::vector<Line>& lines) {
  struct Sizes {
    long long now;
    long long synced;
  };
  std::map<std::string, Sizes> files;
  for (const Line& line : lines) {
    // Called only for kinds whose second field is a size; an N line's second field would make
    // stoll throw.
    const auto size = [&line] { return std::stoll(line.fields.at(1)); };
    switch (line.what) {
      case 'N':
        // A new file starts at 0 written and 0 synced, so any bytes no sync covered are cut away
        // entirely.
        if (line.fields.at(3) == "f") files[line.fields.at(0)] = {0, 0};
        break;
      case 'O':
        // A file first met when opened takes its size at that moment as already lasting.
        if (files.count(line.fields.at(0)) == 0) files[line.fields.at(0)] = {size(), size()};
        break;
      case 'W':
        // Writes to an untracked file are ignored, because its starting size is unknown.
        if (auto found = files.find(line.fields.at(0)); found != files.end()) found->second.now = size();
        break;
      case 'S':
        files[line.fields.at(0)] = {size(), size()};
        break;
      case 'F':
        // Sizes it names were written past the record (a stream's writes).
        for (std::size_t i = 1; i < line.fields.size(); ++i) {
          const std::size_t equals = line.fields[i].find('=');
          const long long written = std::stoll(line.fields[i].substr(equals + 1));
          files[line.fields[i].substr(0, equals)] = {written, written};
        }
        for (auto& [object, sizes] : files)
          if (DeviceOf(object) == line.fields.at(0)) sizes.synced = sizes.now;
        break;
      default:
        break;
    }
  }
  std::map<std::string, long long> synced;
  for (const auto& [object, sizes] : files) synced[object] = sizes.synced;
  return synced;
}

void CutContents(const std::vector<Line>& lines, const std::vector<std::string>& roots, ForgetResult& result) {
  const std::map<std::string, long long> synced = SyncedSizes(lines);
  std::set<std::string> done;
  for (const std::string& root : roots) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::string path = it->path().string();
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string object = ObjectOf(st);
      const auto found = synced.find(object);
      // The done set cuts a file reached through several hard links only once; files no longer
      // than their synced size are left as they are.
      if (found == synced.end() || !done.insert(object).second || st.st_size <= found->second) continue;
      if (truncate(path.c_str(), found->second) != 0) {
        result.problems.push_back("cannot cut " + path + ": " + std::strerror(errno));
        continue;
      }
      result.forgotten.push_back("cut " + path + " to " + std::to_string(found->second) + " bytes");
    }
  }
}

}  // namespace

ForgetResult ForgetUnsynced(const std::string& log, const std::vector<std::string>& given, NameChanges names) {
  ForgetResult result;
  // As the record names them: links resolved.
  std::vector<std::string> roots;
  for (const std::string& root : given) roots.push_back(std::filesystem::weakly_canonical(root).string());
  const std::vector<Line> lines = ReadRecord(log);
  const std::vector<bool> covered = Covered(lines);
  // Last to first, so later changes are undone before earlier ones and a name moved twice is
  // walked back step by step. With any value other than kForgotten, no name is touched and only
  // contents are cut.
  for (std::size_t i = lines.size(); names == NameChanges::kForgotten && i-- > 0;)
    if (!FolderOfChange(lines[i]).empty() && !covered[i] && Touches(lines[i], roots)) Undo(lines[i], result);
  CutContents(lines, roots, result);
  // What runs from now on runs in the boot after the cut
  // (platform::BootStamp).
  static int boots = 0;
  // The static counter lives for the whole test program, so successive cuts set 1, 2, 3 and so on.
  setenv("QELM_TEST_BOOT", std::to_string(++boots).c_str(), 1);
  return result;
}

// Counts only the lines ReadRecord keeps: blank lines and T/t group bounds are left out.
long PowerLogLines(const std::string& log) { return static_cast<long>(ReadRecord(log).size()); }

}  // namespace testsupport
