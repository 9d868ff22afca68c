/*
 * Applies the reader's sections and values to the registry, one transaction per root. Section
 * starts the root's transaction through Begin on first use, then either deletes the key's tree or
 * creates the key. It keeps that key open in key_, with its upper-cased full path in keyPath_, so
 * that the following Values write into it. Commit closes that key and commits every transaction.
 * Each failing store call throws ImportFailure.
 */
#include "platform/tools/reg_import.h"

#include "platform/errors.h"
#include "platform/utf16.h"

namespace regtool {

namespace {

void CheckImport(LSTATUS code, std::wstring what) {
  if (code != ERROR_SUCCESS) throw ImportFailure{code, std::move(what)};
}

}  // namespace

RegImporter::RegImporter() = default;
RegImporter::~RegImporter() = default;

void RegImporter::Section(const RegSection& section) {
  KeyPath path;
  ParseKeyPath(section.key, path);  // checked by the reader
  Begin(path.root);
  if (section.remove) {
    key_.reset();
    LSTATUS st = RegDeleteTreeW(path.root, path.subKey.c_str());  // never a root: the reader refuses it
    // A key that is already absent counts as deleted; any other failure throws.
    if (st != ERROR_FILE_NOT_FOUND) CheckImport(st, L"не удалось удалить раздел \"" + section.key + L"\"");
    return;
  }
  // A section below the one before (as an export writes a tree) is made
  // from that key: a deep tree costs one step a key, not one per level.
  HKEY from = path.root;
  std::wstring below = path.subKey;
  const std::wstring folded = platform::UpcaseText(path.Full());
  // The match must end at a backslash, so HKEY_LOCAL_MACHINE\A never counts as the parent of
  // HKEY_LOCAL_MACHINE\AB. With keyPath_ HKEY_LOCAL_MACHINE\SOFTWARE and section
  // HKEY_LOCAL_MACHINE\SOFTWARE\X, only X is created, from key_.
  if (key_ && folded.size() > keyPath_.size() + 1 && folded.compare(0, keyPath_.size(), keyPath_) == 0 &&
      folded[keyPath_.size()] == L'\\') {
    from = key_->get();
    below = path.Full().substr(keyPath_.size() + 1);
  }
  auto key = std::make_unique<KeyHandle>();
  CheckImport(RegCreateKeyExW(from, below.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key->out(), nullptr),
              L"не удалось создать раздел \"" + section.key + L"\"");
  key_ = std::move(key);
  keyPath_ = folded;
}

void RegImporter::Value(const RegValue& v) {
  if (v.remove) {
    LSTATUS st = RegDeleteValueW(key_->get(), v.name.c_str());
    // A value that is already absent counts as deleted.
    if (st != ERROR_FILE_NOT_FOUND) CheckImport(st, L"не удалось удалить параметр \"" + v.name + L"\"");
    return;
  }
  CheckImport(RegSetValueExW(key_->get(), v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                             static_cast<DWORD>(v.data.size())),
              L"не удалось записать параметр \"" + v.name + L"\"");
}

void RegImporter::Commit() {
  key_.reset();
  for (auto& [root, store] : stores_) CheckImport(store->Commit(), L"не удалось сохранить изменения в реестре");
}

void RegImporter::Begin(HKEY root) {
  // A root seen before reuses its transaction, so each root gets at most one.
  for (const auto& [begun, store] : stores_)
    if (begun == root) return;
  auto transaction = std::make_unique<platform::RegistryTransaction>(root, platform::RegistryTransaction::Mode::kWrite);
  CheckImport(transaction->Status(), L"не удалось начать работу с реестром");
  stores_.emplace_back(root, std::move(transaction));
}

}  // namespace regtool
