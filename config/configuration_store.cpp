/*
 * Loads the service's configuration from the registry into TrelconState and writes it back. The
 * load first lists the crypto library's directory profiles through a context kept in
 * state.libraryListing. It then reads the base key's window placement and settings, and each
 * profile subkey with its rules and their signer lists, creating a "default" profile when the base
 * key has none. The save runs inside one registry transaction: it deletes dropped profile keys,
 * writes the base values, creates new profile keys, then rewrites each profile and its rules tree,
 * committing only when every step succeeded. All helpers read and write through registry.Key(),
 * the one key that each Open or Create retargets, so the order of opens decides where values land.
 */
#include "config/configuration_store.h"

#include <QWidget>
#include <span>

#include "common/operation_catalogue.h"
#include "common/error_box.h"
#include "common/error_description.h"
#include "common/library_error_stack.h"
#include "common/qelm_api.h"
#include "common/registry_layout.h"
#include "common/registry_values.h"
#include "common/report_text.h"
#include "common/rule_order.h"
#include "config/config_records.h"
#include "config/message_boxes.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace {

constexpr const char* kOpenKeyFormat = "Создание (открытие) ключа реестра %s";
constexpr const char* kEnumerateFormat = "Поиск подразделов ключа реестра %s";
constexpr const char* kDeleteKeyFormat = "Удаление ключа реестра %s";
// Prefix of the reported path for keys under HKEY_CURRENT_USER; here only the library's profile
// store uses it.
constexpr const wchar_t* kUserRootName = L"HKEY_CURRENT_USER\\";
// The save passes these report flags (show, and registry helper).
constexpr DWORD kSaveFlags = 3;
// This program's defaults where the service's differ: it always writes
// both archive extensions, so after a save the store holds them.
constexpr const char* kZipExtensionDefault = "zip";
constexpr const char* kGzipExtensionDefault = "gz";
// ReadBaseValues raises a smaller stored log size to this, e.g. a stored 100 becomes 400.
constexpr int kLeastLogFileSize = 400;

// Reports a key failure with the key's full path as the argument.
void ReportKey(QWidget* owner, DWORD code, const char* format, const wchar_t* root,
               const CString& path) {
  // The report shows the key as one multibyte text, e.g. root "HKEY_CURRENT_USER\\" joined with
  // the key path.
  const std::string argument = platform::WideToMultiByte((CString(root) + path).GetString());
  ReportErrorBox(ErrorOwner(owner), nullptr, kErrorBoxShow, code, format, nullptr,
                 argument.c_str());
}

// Profile keys sit directly under the service base key, named by the profile's name.
CString ProfilePath(const CString& name) { return CString(kServiceBaseKey) + L"\\" + name; }
CString RulesPath(const CString& profile) {
  return ProfilePath(profile) + L"\\" + kRulesKeyName;
}

// The code text of a report: "Ошибка ORLAX 0x%X" for the library's codes.
CString LibraryFailureText(const char* step, DWORD code, LibraryContext context) {
  return WidenFormat(step) + L".\r\n" + ResultCodeText(code) + L" - " +
         ErrorDescription(code, nullptr) + L".\r\n\r\n" + FormatLibraryErrorStack(context);
}

void ShowLibraryFailure(QWidget* owner, const char* step, DWORD code, LibraryContext context) {
  WarningBox box(owner, 1);
  box.text = LibraryFailureText(step, code, context);
  box.DoModal();
}

// strnlen bounds the scan to blob.length, so text without a terminator stops at the blob's end and
// text with one stops at the first NUL.
CString TextOf(const DataBlob& blob) {
  if (blob.length == 0 || blob.data == nullptr) return CString();
  const char* text = reinterpret_cast<const char*>(blob.data);
  return CString(platform::MultiByteToWide(std::string_view(text, strnlen(text, blob.length))).c_str());
}

// The load, after the store is opened: the library's directory profiles into
// state.directoryProfiles and state.libraryProfileNames.
bool ListLibraryProfiles(QWidget* owner, TrelconState& state) {
  // Reset with no context uninitializes any context left from an earlier load before a new one is
  // made.
  state.libraryListing.Reset();
  LibraryContext context = nullptr;
  // A nonzero result means the minimal context could not be made; no context exists yet, so the
  // failure is shown without an error stack.
  if (const DWORD code = ORLAX_InitMinimal(&context)) {
    ShowLibraryFailure(owner, "Инициализация минимального криптоконтекста", code, nullptr);
    return false;
  }
  // Kept open for the rest of the program, as the library expects of the
  // context that listed its profiles.
  state.libraryListing.Reset(context);
  // Profiles are asked for by index from 0 upward until the library answers that there are no
  // more; any other nonzero code stops the listing with a report.
  for (uint32_t index = 0;; ++index) {
    DataBlob name{}, pse{}, local{}, ldap{};
    const DWORD code = ORLAX_QueryRegistryProfileEx(context, &name, &pse, &local, &ldap, index);
    if (code == ORLAX_E_NO_MORE_PROFILES) return true;
    if (code != 0) {
      ShowLibraryFailure(owner, "Запрос профиля справочника", code, context);
      return false;
    }
    DirectoryProfileEntry entry;
    entry.pse = TextOf(pse);
    entry.local = TextOf(local);
    entry.ldap = TextOf(ldap);
    entry.name = TextOf(name);
    // Only blobs the library filled (nonzero length) are handed back to it; the texts were already
    // copied out by TextOf.
    for (DataBlob* blob : {&name, &pse, &local, &ldap}) {
      if (blob->length != 0) ORLAX_FreeMem(context, blob->data);
    }
    // The names go to libraryProfileNames in library order; DefaultProfile later takes the first
    // of them.
    state.libraryProfileNames.Add(entry.name);
    state.directoryProfiles.push_back(std::move(entry));
  }
}

// Whether a rule value is one of the directory-profile paths, which this
// program writes from the library's profiles and never reads.
bool IsMainPath(const RegistryValueLayout<RuleRecord>& value, RuleRecord& rule) {
  // A field is recognised by comparing its address with the rule's own members, so value.text must
  // be applied to the same rule object that is passed in.
  if (value.type != RegistryValueType::Text) return false;
  const CString* field = &value.text(rule);
  const DirectoryProfileEntry& entry = rule.directoryProfile;
  return field == &entry.pse || field == &entry.local || field == &entry.ldap;
}
bool IsResignPath(const RegistryValueLayout<RuleRecord>& value, RuleRecord& rule) {
  if (value.type != RegistryValueType::Text) return false;
  const CString* field = &value.text(rule);
  const DirectoryProfileEntry& entry = rule.resignDirectoryProfile;
  return field == &entry.pse || field == &entry.local || field == &entry.ldap;
}
// "Mask": read only when "Mask num" is 0, never written.
bool IsSingleMask(const RegistryValueLayout<RuleRecord>& value, RuleRecord& rule) {
  // Like the path tests, this matches by the address of rule.mask.
  return value.type == RegistryValueType::Text && &value.text(rule) == &rule.mask;
}

// ------------------------------------------------------------------- load

void ReadBaseValues(RegistryValues& registry, QWidget* owner, BaseSettings& base) {
  for (const RegistryValueLayout<BaseSettings>& value : BaseValueLayout()) {
    // A copy of the layout entry, so that only this read uses the program's archive-extension
    // defaults and the shared layout stays unchanged.
    RegistryValueLayout<BaseSettings> ours = value;
    if (value.type == RegistryValueType::Text) {
      if (&value.text(base) == &base.zipArchiveExt) ours.textDefault = kZipExtensionDefault;
      if (&value.text(base) == &base.gzipArchiveExt) ours.textDefault = kGzipExtensionDefault;
    }
    ReadRegistryValue(registry, ours, base, WindowHandle(owner), kSaveFlags);
  }
  if (base.logFileSize < kLeastLogFileSize) base.logFileSize = kLeastLogFileSize;
}

// The service reads a missing entry of a directory-profile list as 0 (no
// time-stamp server for "ServerTSP"); the editors read every list at the
// position of a directory profile, so each list gets that entry.
void PadDirectoryProfileLists(ProfileRecord& profile) {
  // Every per-directory-profile list is brought up to the length of zcsProfiles; e.g. with 3
  // profiles and serverTsp holding one entry, two "0" entries are appended. Longer lists are left
  // as they are.
  const size_t length = profile.zcsProfiles.size();
  if (profile.serverTsp.size() < length) profile.serverTsp.resize(length, CString(L"0"));
  for (std::vector<int>* list :
       {&profile.notUseLdap, &profile.notAddCert, &profile.notCopyToLocal, &profile.autoVerifyTsp,
        &profile.noTspIsError, &profile.useAia, &profile.autoUseTsp, &profile.notLoadCrl,
        &profile.crlUpdatePeriod}) {
    if (list->size() < length) list->resize(length, 0);
  }
}

void ReadRuleValues(RegistryValues& registry, QWidget* owner, RuleRecord& rule) {
  // Set from the counted masks when they are read; the single "Mask" test below relies on the
  // counted masks preceding "Mask" in RuleValueLayout, otherwise maskCount is still 0 there.
  int maskCount = 0;
  for (const RegistryValueLayout<RuleRecord>& value : RuleValueLayout()) {
    // The directory-profile paths are skipped on load; WriteRuleValues fills them from the
    // library's profiles when saving.
    if (IsMainPath(value, rule) || IsResignPath(value, rule)) continue;
    if (IsSingleMask(value, rule)) {
      if (maskCount != 0) continue;
      ReadRegistryValue(registry, value, rule, WindowHandle(owner), kSaveFlags);
      // When no counted masks exist, the single mask becomes the one entry of masks, even when it
      // read empty.
      rule.masks.push_back(rule.mask);
      continue;
    }
    const int count = ReadRegistryValue(registry, value, rule, WindowHandle(owner), kSaveFlags);
    if (value.type == RegistryValueType::CountedTexts && &value.texts(rule) == &rule.masks) {
      maskCount = count;
    }
  }
  // An operation that requires an archive never keeps "ZipFile" 0 (none); it is read as 1, the ZIP
  // entry of the archive list.
  if (ArchiveUseOf(rule.operation) == ArchiveUse::kRequired && rule.zipFile == 0) {
    rule.zipFile = 1;
  }
  // Older configurations keep these two in the first recipient slot.
  if (OperationHas(rule.operation, &OperationTraits::usesResignProfile) && rule.resignProfile.IsEmpty() && !rule.recipients.empty()) {
    rule.resignProfile = rule.recipients.front();
  }
  if (IsOperation(rule.operation, Operation::kMove) && rule.pathOut2.IsEmpty() && !rule.recipients.empty()) {
    rule.pathOut2 = rule.recipients.front();
  }
}

// The key is left open at the rule path here, so ReadRuleValues reads the rule's own values before
// its subkeys are listed.
bool LoadRule(RegistryValues& registry, QWidget* owner, const CString& rulePath, RuleRecord& rule) {
  if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, rulePath)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, rulePath);
    return false;
  }
  ReadRuleValues(registry, owner, rule);
  std::vector<CString> lists;
  if (const DWORD rc = registry.SubkeyNames(lists)) {
    ReportKey(owner, rc, kEnumerateFormat, kMachineRootName, rulePath);
    return false;
  }
  // Each subkey of a rule is one signer list, named by its key; opening it retargets registry's
  // key, so its values are read from that list.
  for (const CString& name : lists) {
    SignerListRecord list;
    list.name = name;
    const CString listPath = rulePath + L"\\" + name;
    if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, listPath)) {
      ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, listPath);
      return false;
    }
    for (const RegistryValueLayout<SignerListRecord>& value : SignerListValueLayout()) {
      ReadRegistryValue(registry, value, list, WindowHandle(owner), kSaveFlags);
    }
    rule.signerLists.push_back(std::move(list));
  }
  return true;
}

bool LoadProfile(RegistryValues& registry, QWidget* owner, const CString& name, ProfileRecord& profile) {
  profile.name = name;
  const CString path = ProfilePath(name);
  if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, path)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, path);
    return false;
  }
  for (const RegistryValueLayout<ProfileRecord>& value : ProfileValueLayout()) {
    ReadRegistryValue(registry, value, profile, WindowHandle(owner), kSaveFlags);
  }
  // Both paddings run before the rules are read, so editors can index every list by a
  // directory-profile position.
  PadCrlUpdatePeriods(profile);
  PadDirectoryProfileLists(profile);

  // A profile without "rules" (a save that could not re-create it leaves
  // one) is a profile without rules.
  const CString rulesPath = RulesPath(name);
  // Only a missing rules key is accepted silently; any other open failure is reported and ends the
  // load.
  const LSTATUS opened = registry.Key().Open(HKEY_LOCAL_MACHINE, rulesPath);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) {
    ReportKey(owner, static_cast<DWORD>(opened), kOpenKeyFormat, kMachineRootName, rulesPath);
    return false;
  }
  std::vector<CString> ruleNames;
  if (const DWORD rc = registry.SubkeyNames(ruleNames)) {
    ReportKey(owner, rc, kEnumerateFormat, kMachineRootName, rulesPath);
    return false;
  }
  // Rule keys are read in the order SortRuleNames gives, and profile.rules keeps that order.
  SortRuleNames(ruleNames);
  for (const CString& ruleName : ruleNames) {
    RuleRecord rule;
    if (!LoadRule(registry, owner, rulesPath + L"\\" + ruleName, rule)) return false;
    profile.rules.push_back(std::move(rule));
  }
  return true;
}

// ------------------------------------------------------------------- save

// Writes the values of one record through its layout; false when any
// writer reported a failure.
bool WriteProfileValues(RegistryValues& registry, QWidget* owner, ProfileRecord& profile) {
  bool written = true;
  const HWND handle = WindowHandle(owner);
  for (const RegistryValueLayout<ProfileRecord>& value : ProfileValueLayout()) {
    switch (value.type) {
      case RegistryValueType::Number:
        // Each writer reports its own failure (the flags ask for it); the &= keeps going through
        // the remaining values and only remembers that one failed.
        written &= registry.WriteDwordValue(value.name, value.number(profile), handle, kSaveFlags) != 0;
        break;
      case RegistryValueType::TextList:
        written &= WriteStringList(registry, 0, value.name, handle, kSaveFlags, value.texts(profile)) != 0;
        break;
      case RegistryValueType::NumberList:
        written &= WriteIntList(registry, 0, value.name, handle, kSaveFlags, value.numbers(profile)) != 0;
        break;
      default:
        break;
    }
  }
  return written;
}

bool WriteCountedTexts(RegistryValues& registry, const char* countName, const char* prefix,
                       const std::vector<CString>& texts, HWND owner) {
  // The count goes first, then one string per entry named prefix plus its index: with prefix "P"
  // and two texts, the values are the count 2, "P0" and "P1".
  bool written = registry.WriteDwordValue(countName, static_cast<int>(texts.size()), owner, kSaveFlags) != 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    CStringA name;
    name.Format("%s%d", prefix, static_cast<int>(i));
    written &= registry.WriteStringValue(name.GetString(), texts[i].GetString(), owner, kSaveFlags) != 0;
  }
  return written;
}

// The paths of the library's directory profile named name, when it has one
// ("from every entry whose name equals": the last one stays).
bool FindLibraryPaths(const std::vector<DirectoryProfileEntry>& library, const CString& name,
                      DirectoryProfileEntry& paths) {
  bool found = false;
  for (const DirectoryProfileEntry& entry : library) {
    // No early exit: with two library entries of the same name, the second's paths are the ones
    // returned.
    if (entry.name == name) {
      paths = entry;
      found = true;
    }
  }
  return found;
}

bool WriteRuleValues(RegistryValues& registry, QWidget* owner, const std::vector<DirectoryProfileEntry>& library,
                     const RuleRecord& stored) {
  // A copy, so the library paths filled in below reach the registry without changing the rule held
  // in the state.
  RuleRecord rule = stored;
  const bool resign = OperationHas(rule.operation, &OperationTraits::usesResignProfile);
  // The main paths are written only when the rule's "ZCSProfile" names a profile the library
  // listed; otherwise those values are left out of the freshly created rule key.
  const bool hasPaths = FindLibraryPaths(library, rule.zcsProfile, rule.directoryProfile);
  const bool hasResignPaths = resign && FindLibraryPaths(library, rule.resignProfile, rule.resignDirectoryProfile);
  const HWND handle = WindowHandle(owner);
  bool written = true;
  for (const RegistryValueLayout<RuleRecord>& value : RuleValueLayout()) {
    if (IsSingleMask(value, rule)) continue;
    if (IsMainPath(value, rule) && !hasPaths) continue;
    if (IsResignPath(value, rule) && !hasResignPaths) continue;
    // Values marked resignOnly are written only for operations that use a second directory
    // profile.
    if (value.resignOnly && !resign) continue;
    switch (value.type) {
      case RegistryValueType::Text:
        written &= registry.WriteStringValue(value.name, value.text(rule).GetString(), handle, kSaveFlags) != 0;
        break;
      case RegistryValueType::Number:
        written &= registry.WriteDwordValue(value.name, value.number(rule), handle, kSaveFlags) != 0;
        break;
      case RegistryValueType::CountedTexts:
        written &= WriteCountedTexts(registry, value.name, value.prefix, value.texts(rule), handle);
        break;
      default:
        break;
    }
  }
  return written;
}

bool WriteSignerList(RegistryValues& registry, QWidget* owner, const CString& rulePath, const SignerListRecord& stored) {
  const CString path = rulePath + L"\\" + stored.name;
  // Create opens the list's key or makes it, leaving registry's key there for the writes below.
  if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, path)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, path);
    return false;
  }
  SignerListRecord list = stored;
  bool written = true;
  for (const RegistryValueLayout<SignerListRecord>& value : SignerListValueLayout()) {
    // Only the list's counted texts are stored; other value types of the layout are not written
    // for a signer list.
    if (value.type == RegistryValueType::CountedTexts) {
      written &= WriteCountedTexts(registry, value.name, value.prefix, value.texts(list), WindowHandle(owner));
    }
  }
  return written;
}

// The save, once a profile's own values are written: the rules of that profile
// under its re-created "rules" key.
bool WriteRules(RegistryValues& registry, QWidget* owner, const std::vector<DirectoryProfileEntry>& library,
                const ProfileRecord& profile) {
  const CString rulesPath = RulesPath(profile.name);
  bool written = true;
  for (size_t j = 0; j < profile.rules.size(); ++j) {
    const RuleRecord& rule = profile.rules[j];
    // The rules key is reopened for each rule because the previous rule's writes left registry's
    // key at that rule or one of its signer lists.
    if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, rulesPath)) {
      ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, rulesPath);
      return false;
    }
    // A rule without an operation is not written; no key gets its number.
    if (rule.operation.IsEmpty()) continue;
    CString ruleName;
    // The key number is the rule's position in profile.rules, so skipped rules leave gaps: rules
    // at 0 and 2 with an empty operation at 1 give "Rule 0" and "Rule 2".
    ruleName.Format(L"Rule %d", static_cast<int>(j));
    const CString rulePath = rulesPath + L"\\" + ruleName;
    if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, rulePath)) {
      ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, rulePath);
      return false;
    }
    written &= WriteRuleValues(registry, owner, library, rule);
    // The first signer list that fails ends this rule's lists; the following rules are still
    // written.
    for (const SignerListRecord& list : rule.signerLists) {
      if (!WriteSignerList(registry, owner, rulePath, list)) {
        written = false;
        break;
      }
    }
  }
  return written;
}

// Returns registry's key to the base key, which later steps read or write relative to.
bool OpenBaseKey(RegistryValues& registry, QWidget* owner) {
  if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, kServiceBaseKey)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    return false;
  }
  return true;
}

// The profile "default" of an empty store.
ProfileRecord DefaultProfile(const CStringArray& libraryProfileNames) {
  ProfileRecord profile;
  profile.name = L"default";
  if (!libraryProfileNames.IsEmpty()) {
    profile.zcsProfiles = {libraryProfileNames[0]};
    profile.serverTsp = {L"0"};
    profile.notUseLdap = {1};
    profile.crlUpdatePeriod = {1};
    for (std::vector<int>* list : {&profile.notCopyToLocal, &profile.autoUseTsp,
                                   &profile.autoVerifyTsp, &profile.noTspIsError, &profile.useAia,
                                   &profile.notAddCert, &profile.notLoadCrl}) {
      *list = {0};
    }
  }
  return profile;
}

bool CreateDefaultProfile(RegistryValues& registry, QWidget* owner, TrelconState& state) {
  // The state's profile list becomes just "default", matching the one key this function creates.
  state.profileNames.RemoveAll();
  state.profileNames.Add(L"default");
  const HWND handle = WindowHandle(owner);
  // These two values go into the base key, which must still be open here; the Create below
  // retargets the key.
  registry.WriteStringValue("LogPath", L"", handle, kSaveFlags);
  registry.WriteDwordValue("Log filesize", 4000, handle, kSaveFlags);
  ProfileRecord profile = DefaultProfile(state.libraryProfileNames);
  const CString path = ProfilePath(profile.name);
  if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, path)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, path);
    return false;
  }
  WriteProfileValues(registry, owner, profile);
  const CString rulesPath = RulesPath(profile.name);
  if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, rulesPath)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, rulesPath);
    return false;
  }
  // Ends at the base key so the placement and base reads that follow in LoadConfigurationStore
  // read from it.
  return OpenBaseKey(registry, owner);
}

// Deletes the profiles' keys that the state no longer holds; false (reported)
// when one cannot be deleted. Exact comparisons: a profile whose key differs
// only in letter case is deleted here and written again by the save.
bool DeleteDroppedProfiles(RegistryValues& registry, QWidget* window, const TrelconState& state,
                           const std::vector<CString>& stored) {
  for (const CString& name : stored) {
    if (state.ProfilePosition(name) >= 0) continue;
    // RegDeleteTreeW is relative to the open handle, so the base key must be open when this runs;
    // name is a direct subkey of it.
    if (const LSTATUS rc = RegDeleteTreeW(registry.Key().Handle(), name)) {
      ReportKey(window, static_cast<DWORD>(rc), kDeleteKeyFormat, kMachineRootName, kServiceBaseKey);
      return false;
    }
  }
  return true;
}

// The main window's place and the base values, into the base key.
bool WriteBaseValues(RegistryValues& registry, HWND handle, const QRect& normal, BaseSettings& base) {
  bool saved = true;
  saved &= registry.WriteDwordValue("Window_top", normal.top(), handle, kSaveFlags) != 0;
  // Bottom and right are stored one past QRect's inclusive edges, e.g. top 100 with height 50
  // gives bottom() 149, stored as 150; the load subtracts 1 again.
  saved &= registry.WriteDwordValue("Window_bottom", normal.bottom() + 1, handle, kSaveFlags) != 0;
  saved &= registry.WriteDwordValue("Window_left", normal.left(), handle, kSaveFlags) != 0;
  saved &= registry.WriteDwordValue("Window_right", normal.right() + 1, handle, kSaveFlags) != 0;
  for (const RegistryValueLayout<BaseSettings>& value : BaseValueLayout()) {
    switch (value.type) {
      case RegistryValueType::Text:
        saved &= registry.WriteStringValue(value.name, value.text(base).GetString(), handle, kSaveFlags) != 0;
        break;
      case RegistryValueType::Number:
        saved &= registry.WriteDwordValue(value.name, value.number(base), handle, kSaveFlags) != 0;
        break;
      case RegistryValueType::TextList:
        saved &= registry.WriteStringArray(value.textArray(base), value.name, handle) != 0;
        break;
      default:
        break;
    }
  }
  return saved;
}

// Creates the keys of the profiles the store does not hold yet.
bool CreateNewProfileKeys(RegistryValues& registry, QWidget* window, const TrelconState& state,
                          const std::vector<CString>& stored) {
  bool saved = true;
  for (const CString& name : state.profileNames) {
    // Profiles already stored are skipped; the rest get a key now so WriteProfiles can open them.
    if (std::find(stored.begin(), stored.end(), name) != stored.end()) continue;
    const LSTATUS created = registry.Key().Create(HKEY_LOCAL_MACHINE, ProfilePath(name));
    // A failed creation is reported but the other new profiles are still tried.
    if (created != ERROR_SUCCESS) {
      ReportKey(window, static_cast<DWORD>(created), kOpenKeyFormat, kMachineRootName, ProfilePath(name));
      saved = false;
    }
    // Create left registry's key at the new profile, so the base key is reopened after each one.
    if (!OpenBaseKey(registry, window)) saved = false;
  }
  return saved;
}

// Deletes a profile's rules key, whose key is open, and creates it empty.
bool RenewRulesKey(RegistryValues& registry, QWidget* window, const CString& profile) {
  // The deletion is relative to the profile key that must be open; a profile without a rules key
  // is not an error.
  const LSTATUS deleted = RegDeleteTreeW(registry.Key().Handle(), kRulesKeyName);
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
    ReportKey(window, static_cast<DWORD>(deleted), kDeleteKeyFormat, kMachineRootName, RulesPath(profile));
    return false;
  }
  if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, RulesPath(profile))) {
    ReportKey(window, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, RulesPath(profile));
    return false;
  }
  return true;
}

// Every profile's values and its rules written anew. A profile whose keys
// cannot be opened or renewed ends the writing (reported).
bool WriteProfiles(RegistryValues& registry, QWidget* window, TrelconState& state) {
  bool saved = true;
  for (ProfileRecord& profile : state.profiles) {
    const CString path = ProfilePath(profile.name);
    // Opening the profile key first places the profile values and the rules deletion under this
    // profile.
    if (const LSTATUS rc = registry.Key().Open(HKEY_LOCAL_MACHINE, path)) {
      ReportKey(window, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, path);
      return false;
    }
    // Value write failures only mark the save as failed, while a failed open or rules renewal ends
    // it at once.
    saved &= WriteProfileValues(registry, window, profile);
    if (!RenewRulesKey(registry, window, profile.name)) return false;
    saved &= WriteRules(registry, window, state.directoryProfiles, profile);
    if (!OpenBaseKey(registry, window)) saved = false;
  }
  return saved;
}

}  // namespace


// maximumCount 0 or below writes the whole list; otherwise at most that many, e.g. 2 of 5 entries.
// Each number is written as its decimal text.
int WriteIntList(RegistryValues& registry, int maximumCount, const char* name, HWND owner, DWORD /*flags*/,
                 const std::vector<int>& list) {
  CStringArray texts;
  const size_t count = maximumCount > 0 ? std::min<size_t>(maximumCount, list.size()) : list.size();
  for (size_t i = 0; i < count; ++i) {
    CString text;
    text.Format(L"%d", list[i]);
    texts.Add(text);
  }
  return registry.WriteStringArray(texts, name, owner);
}

int WriteStringList(RegistryValues& registry, int maximumCount, const char* name, HWND owner, DWORD /*flags*/,
                    const std::vector<CString>& list) {
  CStringArray texts;
  const size_t count = maximumCount > 0 ? std::min<size_t>(maximumCount, list.size()) : list.size();
  // An empty text is written as "0", the service's reading of a missing entry.
  for (size_t i = 0; i < count; ++i) texts.Add(list[i].IsEmpty() ? CString(L"0") : list[i]);
  return registry.WriteStringArray(texts, name, owner);
}

bool LoadConfigurationStore(QWidget* owner, TrelconState& state, int& logFileSize,
                            QRect& placement) {
  // Clears what an earlier load left in the state and the placement, so a failing load leaves no
  // stale profiles.
  RegistryValues registry(ProgramRegistryReporter());
  state.ResetConfiguration();
  placement = QRect();
  // The library's profile store must open under HKEY_CURRENT_USER before anything is read; the key
  // is closed straight away, since the library itself reads it.
  if (const LSTATUS rc = registry.Key().Open(HKEY_CURRENT_USER, kLibraryProfileStoreKey)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kUserRootName, kLibraryProfileStoreKey);
    return false;
  }
  registry.Key().Close();
  if (!ListLibraryProfiles(owner, state)) return false;

  // Create rather than Open, so an absent base key is made and then filled with a default profile.
  if (const LSTATUS rc = registry.Key().Create(HKEY_LOCAL_MACHINE, kServiceBaseKey)) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    return false;
  }
  std::vector<CString> names;
  if (const DWORD rc = registry.SubkeyNames(names)) {
    ReportKey(owner, rc, kEnumerateFormat, kMachineRootName, kServiceBaseKey);
    return false;
  }
  // Every subkey of the base key is taken as a profile name.
  for (const CString& name : names) state.profileNames.Add(name);
  if (names.empty() && !CreateDefaultProfile(registry, owner, state)) return false;

  const HWND handle = WindowHandle(owner);
  int top = 0, bottom = 0, left = 0, right = 0;
  registry.ReadDwordValue("Window_top", top, handle, kSaveFlags, 0);
  registry.ReadDwordValue("Window_bottom", bottom, handle, kSaveFlags, 0);
  registry.ReadDwordValue("Window_left", left, handle, kSaveFlags, 0);
  registry.ReadDwordValue("Window_right", right, handle, kSaveFlags, 0);
  // The placement is used only when top and left are both nonzero; otherwise it stays an empty
  // QRect.
  if (top != 0 && left != 0) placement = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));

  ReadBaseValues(registry, owner, state.baseSettings);
  // The size is handed back after ReadBaseValues applied the lower limit.
  logFileSize = state.baseSettings.logFileSize;

  // The first profile that fails to load ends the whole load with false.
  for (const CString& name : state.profileNames) {
    ProfileRecord profile;
    if (!LoadProfile(registry, owner, name, profile)) return false;
    state.profiles.push_back(std::move(profile));
  }
  if (const LSTATUS rc = registry.Key().Close()) {
    ReportKey(owner, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    return false;
  }
  return true;
}

void SaveConfigurationStore(QWidget* window, TrelconState& state, int logFileSize) {
  // One transaction of the store: a service started meanwhile reads the
  // whole configuration as it was or as saved, never a rules tree deleted
  // and written in part.
  platform::RegistryTransaction transaction(HKEY_LOCAL_MACHINE, platform::RegistryTransaction::Mode::kWrite);
  if (const LSTATUS rc = transaction.Status()) {
    ReportKey(window, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    return;
  }
  RegistryValues registry(ProgramRegistryReporter());
  // normalGeometry gives the window's place when not maximized or minimized; with no window an
  // empty rectangle is saved.
  const QRect normal = window != nullptr ? window->normalGeometry() : QRect();
  // Every step from here is meant to happen inside the transaction begun above.
  if (!OpenBaseKey(registry, window)) return;
  std::vector<CString> stored;
  if (const DWORD rc = registry.SubkeyNames(stored)) {
    ReportKey(window, rc, kEnumerateFormat, kMachineRootName, kServiceBaseKey);
    return;
  }
  // A profile key that cannot be deleted stops the save before anything is written, so no commit
  // happens.
  if (!DeleteDroppedProfiles(registry, window, state, stored)) return;

  BaseSettings base = state.baseSettings;
  // The log size given by the caller replaces the state's own for this save only.
  base.logFileSize = logFileSize;
  bool saved = WriteBaseValues(registry, WindowHandle(window), normal, base);
  saved &= CreateNewProfileKeys(registry, window, state, stored);
  saved &= WriteProfiles(registry, window, state);
  if (const LSTATUS rc = registry.Key().Close()) {
    ReportKey(window, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    saved = false;
  }
  // A save that failed anywhere (each failure reported above) commits
  // nothing: the store keeps the configuration it had, whole, rather than a
  // profile with its rules deleted. It leaves the changes unsaved, so that
  // leaving still asks.
  if (!saved) return;
  if (const LSTATUS rc = transaction.Commit()) {
    ReportKey(window, static_cast<DWORD>(rc), kOpenKeyFormat, kMachineRootName, kServiceBaseKey);
    return;
  }
  // Cleared only after the commit succeeded, so a failed save keeps the state marked as modified.
  state.modified = 0;
}

LibraryListing::~LibraryListing() { Reset(); }

// The listing owns one context: a previous one is uninitialized before the new one (or none) takes
// its place.
void LibraryListing::Reset(LibraryContext context) {
  if (context_ != nullptr) ORLAX_Uninitialize(context_);
  context_ = context;
}
