/*
 * Reads and writes the monitor's per-user registry state under HKEY_CURRENT_USER: the poll
 * timeout, the main window's rectangle and per-journal acknowledgment marks, which live in subkeys
 * of the state key. Each function opens its own RegistryKey with read and write access for a
 * single step. Depending on what its caller needs, a function either reports a failed open through
 * the error-box owner or returns the registry code. Each single value is read or written by the
 * monitor:: value helpers.
 */
#include "monitor/monitor_state.h"

#include <algorithm>
#include <vector>

#include "common/error_box.h"
#include "platform/registry.h"

// Relative to HKEY_CURRENT_USER. It is shared by the subkey paths, the open calls and the report
// names.
const wchar_t* const kMonitorStateKeyPath = L"SOFTWARE\\TORVAK\\qelmservicemonitor";

namespace {

// The monitor opens every key with read and write access.
constexpr REGSAM kStateAccess = KEY_READ | KEY_WRITE;
// Format for the report of a failed open or creation; %s is filled with the full key name.
constexpr const char* kKeyOpenFormat = "Создание (открытие) ключа реестра %s";

// Example: the journal name "a" gives the state path followed by "\a".
CString SubkeyPath(const CString& name) { return CString(kMonitorStateKeyPath) + L"\\" + name; }

}  // namespace

CString MonitorStateKeyReportName() {
  return CString(L"HKEY_CURRENT_USER\\") + kMonitorStateKeyPath;
}

// The report always names the key with its HKEY_CURRENT_USER prefix, whatever relative path the
// caller passes.
void ReportStateKeyFailure(const ErrorBoxOwner& owner, DWORD flags, LSTATUS error, const CString& path) {
  const CString full = CString(L"HKEY_CURRENT_USER\\") + path;
  ReportError(owner, flags, static_cast<DWORD>(error), kKeyOpenFormat, nullptr, nullptr, full,
              nullptr, nullptr, nullptr);
}

LSTATUS OpenMonitorStateKey(RegistryKey& key) {
  return key.Create(HKEY_CURRENT_USER, kMonitorStateKeyPath, kStateAccess);
}

bool ReadMonitorTimeout(const ErrorBoxOwner& owner, int& seconds) {
  // Set before the open, so a failed open still leaves 5 in seconds.
  seconds = 5;
  RegistryKey key;
  if (LSTATUS error = OpenMonitorStateKey(key); error != ERROR_SUCCESS) {
    ReportStateKeyFailure(owner, 0, error, kMonitorStateKeyPath);
    return false;
  }
  // A value that is missing or cannot be read leaves the default of 5. A result of true only means
  // that the key opened.
  monitor::ReadDwordValue(key.Handle(), "Monitor timeout", seconds, owner, 5);
  return true;
}

LSTATUS LoadStoredMarks(const CString& name, StoredMarks& marks, const ErrorBoxOwner& owner) {
  // Reset first, so a missing subkey leaves empty texts and counts of -1.
  marks = StoredMarks{};
  RegistryKey key;
  // Open, not Create, so loading the marks of a journal that was never acknowledged does not
  // create its subkey.
  const LSTATUS error = key.Open(HKEY_CURRENT_USER, SubkeyPath(name), kStateAccess);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  monitor::ReadStringValue(key.Handle(), "first_oper", marks.firstOperation, owner, "");
  monitor::ReadStringValue(key.Handle(), "last_oper", marks.lastOperation, owner, "");
  monitor::ReadStringValue(key.Handle(), "first_error", marks.firstError, owner, "");
  monitor::ReadStringValue(key.Handle(), "last_error", marks.lastError, owner, "");
  monitor::ReadDwordValue(key.Handle(), "last_oper_rows", marks.lastOperationRows, owner, -1);
  monitor::ReadDwordValue(key.Handle(), "last_error_rows", marks.lastErrorRows, owner, -1);
  // Any negative count, such as -7, reads as -1, which means every row of that second counts as
  // acknowledged.
  marks.lastOperationRows = std::max(marks.lastOperationRows, -1);
  marks.lastErrorRows = std::max(marks.lastErrorRows, -1);
  return ERROR_SUCCESS;
}

void StoreMarks(const CString& name, const StoredMarks& marks, const ErrorBoxOwner& owner) {
  RegistryKey key;
  // Create rather than Open, so the first acknowledgment of a journal makes its subkey.
  if (LSTATUS error = key.Create(HKEY_CURRENT_USER, SubkeyPath(name), kStateAccess);
      error != ERROR_SUCCESS) {
    ReportStateKeyFailure(owner, 0, error, SubkeyPath(name));
    return;
  }
  monitor::WriteStringValue(key.Handle(), "first_oper", marks.firstOperation, owner);
  monitor::WriteStringValue(key.Handle(), "last_oper", marks.lastOperation, owner);
  monitor::WriteStringValue(key.Handle(), "first_error", marks.firstError, owner);
  monitor::WriteStringValue(key.Handle(), "last_error", marks.lastError, owner);
  monitor::WriteDwordValue(key.Handle(), "last_oper_rows", marks.lastOperationRows, owner);
  monitor::WriteDwordValue(key.Handle(), "last_error_rows", marks.lastErrorRows, owner);
}

void DeleteStoredMarks(const ErrorBoxOwner& owner) {
  RegistryKey key;
  if (LSTATUS error = OpenMonitorStateKey(key); error != ERROR_SUCCESS) {
    ReportStateKeyFailure(owner, 0, error, kMonitorStateKeyPath);
    return;
  }
  std::vector<CString> subkeys;
  // All names are collected first and deleted afterwards, because deleting while enumerating by
  // index would shift the indexes of the subkeys that remain.
  for (DWORD index = 0;; ++index) {
    wchar_t name[261] = {};
    // Reset on each round, because RegEnumKeyExW replaces it with the length of the name it
    // returned.
    DWORD length = 261;
    const LSTATUS error =
        RegEnumKeyExW(key.Handle(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) {
      // The report names the state key itself. Nothing has been deleted at this point.
      ReportError(owner, 0, static_cast<DWORD>(error), "Поиск подразделов ключа реестра %s",
                  nullptr, nullptr, MonitorStateKeyReportName(), nullptr, nullptr, nullptr);
      return;
    }
    subkeys.emplace_back(name);
  }
  for (const CString& subkey : subkeys) {
    // RegDeleteTreeW removes the subkey with all its values and subkeys. The first failure stops
    // the loop, and later subkeys stay.
    if (LSTATUS error = RegDeleteTreeW(key.Handle(), subkey); error != ERROR_SUCCESS) {
      ReportError(owner, 0, static_cast<DWORD>(error), "Удаление ключа реестра %s", nullptr,
                  nullptr, MonitorStateKeyReportName(), nullptr, nullptr, nullptr);
      return;
    }
  }
}

LSTATUS LoadWindowRectangle(WindowRectangle& rectangle, const ErrorBoxOwner& owner) {
  RegistryKey key;
  // A failed open is returned without a report. A value that cannot be read is set to its default
  // of 0.
  if (LSTATUS error = OpenMonitorStateKey(key); error != ERROR_SUCCESS) return error;
  monitor::ReadDwordValue(key.Handle(), "Window_top", rectangle.top, owner, 0);
  monitor::ReadDwordValue(key.Handle(), "Window_bottom", rectangle.bottom, owner, 0);
  monitor::ReadDwordValue(key.Handle(), "Window_left", rectangle.left, owner, 0);
  monitor::ReadDwordValue(key.Handle(), "Window_right", rectangle.right, owner, 0);
  return ERROR_SUCCESS;
}

void StoreWindowRectangle(const WindowRectangle& rectangle, const ErrorBoxOwner& owner) {
  RegistryKey key;
  if (LSTATUS error = OpenMonitorStateKey(key); error != ERROR_SUCCESS) {
    ReportStateKeyFailure(owner, 0, error, kMonitorStateKeyPath);
    return;
  }
  monitor::WriteDwordValue(key.Handle(), "Window_top", rectangle.top, owner);
  monitor::WriteDwordValue(key.Handle(), "Window_bottom", rectangle.bottom, owner);
  monitor::WriteDwordValue(key.Handle(), "Window_left", rectangle.left, owner);
  monitor::WriteDwordValue(key.Handle(), "Window_right", rectangle.right, owner);
}
