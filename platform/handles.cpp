/*
 * Keeps registered kernel objects in one process-wide map keyed by each object's own address,
 * which is the HANDLE given out. RegisterHandle takes ownership, LookupHandle lends a pointer
 * while the entry stays, and CloseHandle removes the entry and destroys the object. All three take
 * the table's mutex, and a handle not in the map sets ERROR_INVALID_HANDLE.
 */
#include "platform/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace platform {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<HANDLE, std::unique_ptr<KernelObject>> objects;
};

HandleTable& TheHandleTable() {
  static HandleTable* table = new HandleTable;  // lives as long as the process
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::unique_ptr<KernelObject> object) {
  HandleTable& table = TheHandleTable();
  // The address is read before the move empties the pointer; live objects have distinct addresses,
  // so keys do not clash.
  HANDLE handle = object.get();
  std::lock_guard guard(table.lock);
  table.objects.emplace(handle, std::move(object));
  return handle;
}

KernelObject* LookupHandle(HANDLE handle) {
  HandleTable& table = TheHandleTable();
  std::lock_guard guard(table.lock);
  auto it = table.objects.find(handle);
  if (it == table.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  std::unique_ptr<platform::KernelObject> object;
  {
    platform::HandleTable& table = platform::TheHandleTable();
    std::lock_guard guard(table.lock);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Moving the object out and erasing its entry under the lock makes the handle unknown before
    // its destructor runs.
    object = std::move(it->second);
    table.objects.erase(it);
  }
  // Destroyed outside the table's lock: closing a file may take other locks.
  object.reset();
  return TRUE;
}
