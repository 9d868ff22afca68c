/*
 * Finds the folder whose journals the monitor shows. The service's configuration key is read
 * first: its LogPath, or else the default folder under the common application-data folder, created
 * when missing. Without the key, the command line's first argument is used, then askFolder. Errors
 * are shown through ReportError and end in FolderSource::Failed.
 */
#include "monitor/journal_folder.h"

#include "common/error_box.h"
#include "common/registry_values.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/service_root.h"

namespace {

constexpr const wchar_t* kConfigurationKeyPath = L"SOFTWARE\\TORVAK\\qelmservice";

// The default folder, the common application-data folder's TORVAK\qelmservice,
// both levels created when missing.
FolderSource MakeDefaultFolder(CString& folder, const ErrorBoxOwner& boxes) {
  wchar_t common[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, common);
  // TORVAK is made before TORVAK/qelmservice; the first level that fails is named in the error box
  // and stops the search.
  const CString levels[] = {CString(common) + L"/TORVAK", CString(common) + L"/TORVAK/qelmservice"};
  // Made as the service makes them: every user's to read, whatever the mask.
  for (const CString& level : levels) {
    if (DWORD error = platform::MakeServiceRootFolder(level, 0755)) {
      ReportError(boxes, 0, error, "Создание файла %s", nullptr, nullptr, level, nullptr, nullptr, nullptr);
      return FolderSource::Failed;
    }
  }
  folder = levels[1];
  return FolderSource::Found;
}

}  // namespace

// Joins with single spaces and no quoting: {"a", "b c"} gives "a b c".
CString MonitorCommandLineText(const std::vector<CString>& arguments) {
  CString text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) text += L" ";
    text += arguments[i];
  }
  return text;
}

// Cuts arguments written in single quotes, one space apart: the first and last characters are
// dropped and the rest is split at each "' '". "'D:/logs' 'x'" gives {"D:/logs", "x"}; empty text
// gives one empty piece.
std::vector<CString> SplitMonitorCommandLine(const CString& text) {
  const CString rest = text.IsEmpty() ? CString() : text.Mid(1);
  std::vector<CString> pieces;
  int start = 0;
  for (int at = rest.Find(L"' '"); at >= 0; at = rest.Find(L"' '", start)) {
    pieces.push_back(rest.Mid(start, at - start));
    start = at + 3;
  }
  CString last = rest.Mid(start);
  if (!last.IsEmpty()) last = last.Left(last.GetLength() - 1);
  pieces.push_back(last);
  return pieces;
}

FolderSource FindJournalFolder(const CString& commandLine,
                               const std::function<bool(CString&)>& askFolder,
                               CString& folder, const ErrorBoxOwner& boxes) {
  // Only "LogPath" is read here, so read access is enough: a user who may
  // not change the service's configuration can still watch its journals.
  RegistryKey key;
  const LSTATUS error = key.Open(HKEY_LOCAL_MACHINE, kConfigurationKeyPath, KEY_READ);
  if (error == ERROR_SUCCESS) {
    CString logPath;
    monitor::ReadLogPathValue(key.Handle(), logPath, boxes);
    key.Close();
    if (!logPath.IsEmpty()) {
      folder = logPath;
      return FolderSource::Found;
    }
    return MakeDefaultFolder(folder, boxes);
  }
  // Only a missing key sends the search to the command line. A single argument is not taken as a
  // folder, and askFolder returning false means the operator cancelled.
  if (error == ERROR_FILE_NOT_FOUND) {
    const std::vector<CString> pieces = SplitMonitorCommandLine(commandLine);
    if (pieces.size() >= 2) {
      folder = pieces[0];
      return FolderSource::Found;
    }
    return askFolder(folder) ? FolderSource::Found : FolderSource::Cancelled;
  }
  ReportError(boxes, kErrorBoxSystemModal, static_cast<DWORD>(error),
              "Создание (открытие) ключа реестра %s", nullptr, nullptr,
              CString(L"HKEY_LOCAL_MACHINE\\") + kConfigurationKeyPath, nullptr, nullptr, nullptr);
  return FolderSource::Failed;
}
