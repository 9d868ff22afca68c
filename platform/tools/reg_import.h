#pragma once
// The apply step of `reg import`: the sections and values of a .reg file,
// as the reader gives them, written to the registry store.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/tools/reg_file.h"

namespace regtool {

// An open key of the store, closed with its owner.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (h_) RegCloseKey(h_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Thrown by RegImporter when the store refuses a step: the store's code and
// what was being done, as the tool shows it ("не удалось создать раздел …").
struct ImportFailure {
  LSTATUS code;
  std::wstring what;
};

// Applies a file as it is read, each store it names in one transaction:
// others see the whole old or the whole new, and a file that turns out
// malformed part way (the importer is dropped without Commit) writes nothing.
// Section, Value and Commit throw ImportFailure; a Value comes after a
// Section that did not delete its key (the reader guarantees it).
class RegImporter {
 public:
  RegImporter();
  ~RegImporter();
  RegImporter(const RegImporter&) = delete;
  RegImporter& operator=(const RegImporter&) = delete;

  void Section(const RegSection& section);
  void Value(const RegValue& value);
  // Commits every store begun, in the order the file named them.
  void Commit();

 private:
  void Begin(HKEY root);

  std::vector<std::pair<HKEY, std::unique_ptr<platform::RegistryTransaction>>> stores_;
  std::unique_ptr<KeyHandle> key_;  // the last section's key, and its full path upper-cased
  std::wstring keyPath_;
};

}  // namespace regtool
