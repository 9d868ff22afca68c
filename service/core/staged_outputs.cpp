#include "service/core/staged_outputs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/kill_points.h"
#include "platform/random_number.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "service/core/conflict_names.h"
#include "service/core/path_names.h"

namespace {

const wchar_t* const kStagedPrefix = L".~";
const wchar_t* const kStagedSuffix = L".part";
const wchar_t* const kReservationSuffix = L".lock";
constexpr int kStagedHexDigits = 24;  // process number and 64 random bits
// The library's work file beside an output it writes: the output's name,
// ".~" and 16 lower-case hex digits.
const wchar_t* const kWorkFileMark = L".~";
constexpr int kWorkFileHexDigits = 16;
// At most this much of the final name goes into the temporary one, so that
// the temporary name stays within the file system's limit.
constexpr int kShownNameLength = 48;
constexpr std::uint16_t kNoPermissions = 0xFFFF;
// The outputs named to a publishing note in one call.
constexpr std::size_t kNotedAtOnce = 4096;

bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'); }

// Eight upper-case hex digits of value, as "%08X" gives them: a temporary
// name is made for every step an output goes through, too often for the
// formatter.
void AppendHex8(std::wstring& to, std::uint32_t value) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) to.push_back(kDigits[(value >> shift) & 0xFu]);
}

// The outputs' names are kept in their compact form: UTF-8 where every
// character is a Unicode scalar value (UTF-8 then gives them back exactly),
// else the wide characters' own bytes. A name's form follows from its
// characters alone, so two names are equal exactly when their forms and
// bytes are; a suffix of a name is a suffix of its bytes in either form.
bool KeptAsUtf8(std::wstring_view name) {
  return std::all_of(name.begin(), name.end(), [](wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  });
}

void AppendKeptName(std::wstring_view name, bool utf8, std::string& bytes) {
  if (!utf8) {
    bytes.append(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t));
    return;
  }
  for (const wchar_t ch : name) platform::AppendUtf8(bytes, static_cast<char32_t>(ch));
}

// The name back from bytes that AppendKeptName wrote.
CString KeptName(std::string_view bytes, bool utf8) {
  CString name;
  std::wstring& text = name.str();
  if (utf8) {
    text = platform::Utf8ToWide(bytes);
    return name;
  }
  text.resize(bytes.size() / sizeof(wchar_t));
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  return name;
}
bool IsLowerHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

bool EndsWith(const CString& name, const CString& suffix) {
  return name.GetLength() >= suffix.GetLength() && name.Right(suffix.GetLength()) == suffix;
}

// The name without ".part" or ".lock" when it is one of this module's; a
// work file the library writes beside a temporary file is this module's too.
bool StagedBase(const CString& name, CString& base) {
  CString owner;
  if (LibraryWorkFileOwner(name, owner)) return EndsWith(owner, kStagedSuffix) && StagedBase(owner, base);
  const CString prefix(kStagedPrefix);
  const CString suffix = EndsWith(name, kStagedSuffix) ? CString(kStagedSuffix) : CString(kReservationSuffix);
  const int length = name.GetLength();
  if (length < prefix.GetLength() + 1 + kStagedHexDigits + suffix.GetLength()) return false;
  if (name.Left(prefix.GetLength()) != prefix || !EndsWith(name, suffix)) return false;
  const int hexStart = length - suffix.GetLength() - kStagedHexDigits;
  if (name[hexStart - 1] != L'.') return false;
  for (int i = hexStart; i < hexStart + kStagedHexDigits; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  base = name.Left(length - suffix.GetLength());
  return true;
}

// The reservation shared by the hold a temporary file's base (its path
// without ".part") belongs to: the same folder, ".~.", the base's process and
// group digits and the number 0.
CString HoldReservationOf(const CString& base) {
  const CString digits = base.Right(kStagedHexDigits);
  return FolderOf(base) + L"/" + kStagedPrefix + L"." + digits.Left(16) + L"00000000" + kReservationSuffix;
}

// Gives a temporary file its final name, never replacing: one this process
// alone wrote by a plain rename, once the file under its temporary name is
// seen to be the one it closed (identity, when known: in a folder others
// write, ours may have been unlinked and another put in its place), others
// (and any across file systems) as MoveFileW moves them, which refuses a
// file another program still writes.
template <typename Output>
BOOL Rename(const Output& output, const CString& temporary, const CString& target,
            const platform::FileIdentity* identity) {
  if (output.privateFile) {
    if (platform::RenamePrivateFile(temporary, target, identity)) return TRUE;
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) return FALSE;
  }
  return MoveFileW(temporary, target);
}

// Tells named of the output under target when that name gave it another
// identity than the one it had under its temporary name (closed): a link
// made by a file system that numbers names (sshfs).
void NoteAsNamed(const PublishingNote& named, const CString& target, const platform::FileIdentity& closed) {
  platform::FileIdentity now;
  if (!named || !platform::GetFileIdentityAt(target, &now) || now.SameFile(closed)) return;
  PublishedFile file(target, target);
  file.identified = true;
  file.identity = now;
  if (now.tag == 0 && now.birth == 0 && !platform::GetFileModifiedAt(target, &file.modified)) file.modified = 0;
  named({file});
}

// Deletes a file of this module, read-only or not (what was written into it
// may have made it read-only: an unpacked entry keeps its attributes).
bool DeleteOwnFile(const CString& path) {
  if (DeleteFileW(path)) return true;
  return SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path);
}

// A reservation this process has just created: deleted when it goes unless
// kept, so that no path that fails (the claim on it refused for want of
// descriptors, an allocation that throws) leaves it behind.
class CreatedReservation {
 public:
  CreatedReservation() = default;
  ~CreatedReservation() {
    if (!path_.IsEmpty()) DeleteFileW(path_);
  }
  CreatedReservation(const CreatedReservation&) = delete;
  CreatedReservation& operator=(const CreatedReservation&) = delete;

  // Creates path, new: false with the last error set when it cannot be.
  bool Create(const CString& path) {
    HANDLE created = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return false;
    path_ = path;
    CloseHandle(created);
    return true;
  }
  // Claims it. A claim refused because another process took the file (a
  // clean-up that met it) or another file took the name leaves the name
  // alone: it is no longer ours to delete.
  HANDLE Claim() {
    HANDLE claim = platform::ClaimFile(path_);
    if (claim == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_FILE_NOT_FOUND) path_.Empty();
      SetLastError(error);
    }
    return claim;
  }
  // Its owner deletes it from now on.
  void Keep() { path_.Empty(); }

 private:
  CString path_;
};

}  // namespace

bool LibraryWorkFileOwner(const CString& name, CString& owner) {
  const int markLength = CString(kWorkFileMark).GetLength();
  const int start = name.GetLength() - kWorkFileHexDigits - markLength;
  if (start <= 0 || name.Mid(start, markLength) != kWorkFileMark) return false;
  for (int i = start + markLength; i < name.GetLength(); ++i) {
    if (!IsLowerHexDigit(name[i])) return false;
  }
  owner = name.Left(start);
  return true;
}

bool IsStagedOutputName(const CString& name) {
  CString base;
  return StagedBase(name, base);
}

bool WriterIsGone(const CString& reservation, HeldClaim& taken) {
  HANDLE claim = platform::ClaimFile(reservation);
  if (claim != INVALID_HANDLE_VALUE) {
    taken = HeldClaim(claim);
    return true;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

void StagedFile::Stage(const CString& final, const CString& folder) {
  Discard();
  // ".~" + the final name (its start) + "." + the process number, which
  // tells instances apart, and random bits, which tell the outputs of one
  // process apart.
  const std::uint64_t random = platform::RandomNumber();
  CString base;
  base.Format(L"%s%s.%08X%08X%08X", kStagedPrefix, BareName(final).Left(kShownNameLength).GetString(),
              static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(random >> 32),
              static_cast<unsigned>(random));
  path_ = JoinPath(folder, base + kStagedSuffix);
  reservation_ = JoinPath(folder, base + kReservationSuffix);
  // The reservation is created before the temporary file and goes after it:
  // a temporary file is never without its reservation while it is written.
  // A folder that takes no reservation takes no output either: the writer
  // meets that fault itself, as it does a reservation that cannot be
  // claimed (which goes at once).
  CreatedReservation created;
  if (!created.Create(reservation_)) {
    reservation_.Empty();
    return;
  }
  HANDLE claim = created.Claim();
  if (claim == INVALID_HANDLE_VALUE) {
    reservation_.Empty();
    return;
  }
  claim_ = HeldClaim(claim);
  created.Keep();
}

bool StagedFile::Written() const { return !path_.IsEmpty() && PathFileExistsW(path_); }

BOOL StagedFile::SetPermissions(DWORD permissions) const {
  return platform::SetFilePermissions(path_, permissions & 0777);
}

DWORD StagedFile::Publish(const CString& target) {
  if (!MoveFileW(path_, target)) return GetLastError();
  path_.Empty();
  Release();
  return 0;
}

void StagedFile::Discard() {
  if (!path_.IsEmpty() && PathFileExistsW(path_)) DeleteOwnFile(path_);
  path_.Empty();
  Release();
}

void StagedFile::Release() {
  if (!reservation_.IsEmpty()) DeleteFileW(reservation_);
  reservation_.Empty();
  claim_.Release();
}

DWORD PublishWithConflictNames(StagedFile& staged, CString& final, bool renameConflicts,
                               const std::function<DWORD(CString& next)>& nextName, const PublishingNote& note) {
  for (int attempt = 0;; ++attempt) {
    if (note && !note({{staged.Path(), final}})) {
      const DWORD error = GetLastError();
      return error != 0 ? error : ERROR_WRITE_FAULT;
    }
    platform::KillPoint("publishing-noted");
    const DWORD error = staged.Publish(final);
    if (error == 0) return 0;
    if (!IsNameTakenError(error)) return error;
    if (!renameConflicts || attempt == kConflictNameAttempts) return ERROR_FILE_EXISTS;
    if (DWORD failed = nextName(final)) return failed;
  }
}

BOOL DeleteInputFile(const CString& path) {
  if (DeleteFileW(path)) return TRUE;
  DWORD error = GetLastError();
  const DWORD permissions = error == ERROR_ACCESS_DENIED ? platform::GetFilePermissions(path) : 0xFFFFFFFF;
  if (permissions == 0xFFFFFFFF || (permissions & 0200) != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (platform::SetFilePermissions(path, permissions | 0200)) {
    if (DeleteFileW(path)) return TRUE;
    error = GetLastError();
    platform::SetFilePermissions(path, permissions);
  }
  SetLastError(error);
  return FALSE;
}

DWORD CopyOnDisk(const CString& copy) {
  if (platform::FlushFileData(copy)) return 0;
  return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
}

DWORD CopyNamedOnDisk(const CString& copy) {
  if (const DWORD refused = platform::FailPoint("copy-folder-sync")) return refused;
  if (platform::FlushFolder(FolderOf(copy))) return 0;
  return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
}

StagedMove::StagedMove(const CString& source, const CString& stagingFolder, HeldClaim claim, bool newSet)
    : source_(source), stagingFolder_(stagingFolder), claim_(std::move(claim)), newSet_(newSet) {}

DWORD StagedMove::Place(const CString& target) {
  if (!copy_) {
    if (MoveFileExW(source_, target, 0)) return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_SAME_DEVICE) return error;
    const DWORD attributes = GetFileAttributesW(source_);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return MoveFileW(source_, target) ? 0 : GetLastError();
    auto copy = std::make_unique<StagedFile>();
    copy->Stage(target, stagingFolder_.IsEmpty() ? FolderOf(target) : stagingFolder_);
    if (!CopyFileW(source_, copy->Path(), TRUE)) return GetLastError();
    // Whole on disk before the source can go: a copy that cannot be put
    // there goes, and the source stays.
    if (DWORD error = CopyOnDisk(copy->Path())) return error;
    copy_ = std::move(copy);
    if (newSet_) claim_.BeginPublishing();
  }
  // The note on disk before the name it announces: without it a take-back
  // after a power loss would not know the copy for ours.
  // The copy is the source itself moved, never withdrawn as an output is,
  // and the take-back that finds it whole with the source gone knows the
  // move for done.
  PublishedFile moved(copy_->Path(), target);
  moved.input = true;
  if (!claim_.NotePublishing({moved}) || !claim_.NotesOnDisk()) {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_WRITE_FAULT;
  }
  if (DWORD error = copy_->Publish(target)) return error;
  copy_.reset();
  if (DWORD error = CopyNamedOnDisk(target)) {
    // Named but not known to be on disk: the copy is withdrawn, and the
    // source stays where it was.
    DeleteInputFile(target);
    return error;
  }
  platform::KillPoint("copy-published");
  if (DeleteInputFile(source_)) return 0;
  // The file is never in two places: it stays where it was, and its copy
  // (read-only too when the source is) goes.
  const DWORD error = GetLastError();
  DeleteInputFile(target);
  return error;
}

BOOL MoveFileStaged(const CString& existing, const CString& target, const CString& stagingFolder,
                    const HeldClaim& claim, bool newSet) {
  StagedMove move(existing, stagingFolder, claim, newSet);
  if (DWORD error = move.Place(target)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

std::vector<CString> RemoveAbandonedStagedOutputs(const CString& folder) {
  // Each base with the library's work files named after its temporary file.
  std::map<std::wstring, std::vector<CString>> bases;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(JoinPath(folder, CString(kStagedPrefix) + L"*"), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const CString name(entry.cFileName);
      CString base, owner;
      if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DEVICE)) != 0 ||
          !StagedBase(name, base))
        continue;
      std::vector<CString>& workFiles = bases[std::wstring(base.GetString())];
      if (LibraryWorkFileOwner(name, owner)) workFiles.push_back(JoinPath(folder, name));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  std::vector<CString> removed;
  for (const auto& [name, workFiles] : bases) {
    const CString base = JoinPath(folder, CString(name.c_str()));
    const CString part = base + kStagedSuffix;
    const CString reservation = base + kReservationSuffix;
    // A reservation gone means the writer published or discarded its file,
    // or was of a time without reservations, or shares the reservation of
    // its hold, which then answers for it.
    HeldClaim taken;
    if (!WriterIsGone(reservation, taken)) continue;
    HeldClaim holdTaken;
    if (!taken && !WriterIsGone(HoldReservationOf(base), holdTaken)) continue;
    for (const CString& workFile : workFiles) {
      if (DeleteOwnFile(workFile)) removed.push_back(workFile);
    }
    if (PathFileExistsW(part) && DeleteOwnFile(part)) removed.push_back(part);
    if (taken) DeleteFileW(reservation);
  }
  return removed;
}

// The outputs of one input share one reservation per folder their temporary
// files are written in (a hold). A temporary name ends in the hold's digits
// (process, group) and the output's number in the hold; the hold's own
// reservation ends in the same digits and the number 0.
struct StagedOutputs::State {
  struct Hold {
    CString folder;  // the folder of the temporary files, with its trailing "/"
    CString reservation;  // empty when none could be made
    HeldClaim claim;
    unsigned process = 0;
    unsigned group = 0;
    std::vector<std::uint32_t> outputs;  // the output numbered n + 1 at n
    bool released = false;
  };
  struct Output {
    // The final name in its folder (stem + suffix unless aside), kept
    // (AppendKeptName) at [nameAt, nameAt + nameLength) of names;
    // suffixLength counts the suffix's bytes there.
    std::uint32_t nameAt = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t folder = 0;  // index in folders
    std::uint32_t hold = 0;    // index in holds
    std::uint32_t number = 0;  // in the hold, from 1
    std::uint16_t suffixLength = 0;
    bool aside = false;  // the staged name, stem and suffix are in asides
    bool utf8Name = true;  // the form the name is kept in
    bool published = false;
    bool privateFile = false;  // created by CreateLastStaged: no other writer
    std::uint16_t permissions = kNoPermissions;  // given by CloseLastStaged
  };
  // What an output keeps when its name is no longer stem + suffix or no
  // longer the one its temporary name was made from.
  struct Aside {
    CString stagedName;
    CString stem;
    CString suffix;
  };

  ~State() { Discard(); }

  std::uint32_t FolderIndex(const CString& folder);
  std::uint32_t HoldFor(const CString& folder);
  std::string_view NameOf(const Output& output) const {
    return std::string_view(names).substr(output.nameAt, output.nameLength);
  }
  CString NameText(const Output& output) const { return KeptName(NameOf(output), output.utf8Name); }
  CString Final(const Output& output) const { return folders[output.folder] + NameText(output); }
  CString StagedName(std::uint32_t index) const {
    const Output& output = outputs[index];
    return output.aside ? asides.at(index).stagedName : NameText(output);
  }
  void SetName(Output& output, std::wstring_view name) {
    output.nameAt = static_cast<std::uint32_t>(names.size());
    output.utf8Name = KeptAsUtf8(name);
    AppendKeptName(name, output.utf8Name, names);
    output.nameLength = static_cast<std::uint32_t>(names.size() - output.nameAt);
  }
  CString Temporary(std::uint32_t index) const;
  PublishedFile ToPublish(std::uint32_t index) const;
  // The identity the output's file had as CloseLastStaged closed it; false
  // when unknown.
  bool ClosedIdentity(std::uint32_t index, platform::FileIdentity& identity) const;
  CString Stem(std::uint32_t index) const;
  CString Suffix(std::uint32_t index) const;
  static std::size_t NameHash(std::uint32_t folder, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(folder) * 0x9E3779B97F4A7C15ull);
  }
  // The output named name in folder, or kNone.
  std::uint32_t Find(std::uint32_t folder, std::wstring_view name) const;
  void Name(std::uint32_t index);
  void Unname(std::uint32_t index);
  void Rename(std::uint32_t index, const CString& final);
  bool Written(std::uint32_t index) const { return PathFileExistsW(Temporary(index)); }
  void Discard();
  // Takes back what a publishing that failed part way gave its names, then
  // discards every temporary file: nothing of the set stays. False when a
  // name given could not be taken back (its folder out of reach: a share
  // lost), and that output is still there.
  bool Withdraw() {
    bool all = true;
    for (Output& done : outputs) {
      if (done.published && !DeleteFileW(Final(done)) && GetLastError() != ERROR_FILE_NOT_FOUND) all = false;
      done.published = false;
    }
    Discard();
    return all;
  }
  void ReleaseDoneHolds(bool all);

  std::vector<CString> folders;
  std::unordered_map<std::wstring, std::uint32_t> folderIndex;
  std::vector<Hold> holds;
  std::unordered_map<std::wstring, std::uint32_t> currentHold;  // by folder, the one that takes new outputs
  std::unordered_map<std::uint64_t, std::uint32_t> holdByDigits;  // process << 32 | group
  std::vector<Output> outputs;
  std::unordered_map<std::uint32_t, Aside> asides;
  std::string names;  // the outputs' final names, kept one after another
  // The outputs by NameHash of their final names: an open-addressed table
  // of output numbers plus one (0: a free slot, kGone: one freed), a
  // power of two long and never more than half used.
  std::vector<std::uint32_t> byName;
  std::size_t byNameUsed = 0;  // slots not free, freed ones included
  static constexpr std::uint32_t kGone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // What CloseLastStaged took of each output's file (index and birth time
  // where the file system keeps one; its size), by output; the device is
  // the same for all. kUnknown: read from the file at the note.
  struct Identity {
    std::uint64_t index = kUnknown;
    std::uint64_t birth = 0;
    std::uint64_t size = 0;
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  };
  std::vector<Identity> identities;
  std::uint64_t device = 0;
  bool announced = false;  // every output's name was told to the note (Announce)
};

namespace {

// Splits a path into its folder with the trailing "/" (empty when there is
// none) and its bare name.
void SplitPath(const CString& path, CString& folder, CString& name) {
  const int slash = path.ReverseFind(L'/');
  folder = path.Left(slash + 1);
  name = path.Mid(slash + 1);
}

CString HoldDigits(unsigned process, unsigned group, std::uint32_t number) {
  CString digits;
  digits.str().reserve(kStagedHexDigits);
  AppendHex8(digits.str(), process);
  AppendHex8(digits.str(), group);
  AppendHex8(digits.str(), number);
  return digits;
}

}  // namespace

std::uint32_t StagedOutputs::State::FolderIndex(const CString& folder) {
  const auto [it, added] = folderIndex.try_emplace(std::wstring(folder.GetString()), static_cast<std::uint32_t>(folders.size()));
  if (added) folders.push_back(folder);
  return it->second;
}

// The hold that takes a new output in folder (given with its trailing "/"):
// the folder's current one while it has numbers left, else a new one. A
// folder that takes no reservation takes no output either: the writer meets
// that fault itself.
std::uint32_t StagedOutputs::State::HoldFor(const CString& folder) {
  const std::wstring key(folder.GetString());
  if (auto it = currentHold.find(key); it != currentHold.end() && !holds[it->second].released &&
                                       holds[it->second].outputs.size() < 0xFFFFFFFFu) {
    return it->second;
  }
  Hold hold;
  hold.folder = folder;
  hold.process = static_cast<unsigned>(GetCurrentProcessId());
  CreatedReservation created;
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    hold.group = static_cast<unsigned>(platform::RandomNumber());
    if (holdByDigits.count((std::uint64_t{hold.process} << 32) | hold.group) != 0) continue;
    const CString reservation =
        folder + kStagedPrefix + L"." + HoldDigits(hold.process, hold.group, 0) + kReservationSuffix;
    if (!created.Create(reservation)) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;  // another hold's digits
      break;
    }
    HANDLE claim = created.Claim();
    if (claim == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_FILE_NOT_FOUND) continue;  // taken away at once: never ours
      break;  // deleted as it goes: the writer meets the fault itself
    }
    hold.reservation = reservation;
    hold.claim = HeldClaim(claim);
    break;
  }
  const auto index = static_cast<std::uint32_t>(holds.size());
  holdByDigits[(std::uint64_t{hold.process} << 32) | hold.group] = index;
  const bool reserved = !hold.reservation.IsEmpty();
  holds.push_back(std::move(hold));
  // The hold deletes its reservation from now on; one it could not claim
  // (short of descriptors, say) goes with `created`.
  if (reserved) created.Keep();
  currentHold[key] = index;
  return index;
}

CString StagedOutputs::State::Temporary(std::uint32_t index) const {
  const Output& output = outputs[index];
  const Hold& hold = holds[output.hold];
  const CString staged = StagedName(index);
  const std::wstring_view shown = std::wstring_view(staged.str()).substr(0, kShownNameLength);
  CString path;
  std::wstring& text = path.str();
  text.reserve(hold.folder.str().size() + shown.size() + 40);
  text += hold.folder.str();
  text += kStagedPrefix;
  text += shown;
  text += L'.';
  AppendHex8(text, hold.process);
  AppendHex8(text, hold.group);
  AppendHex8(text, output.number);
  text += kStagedSuffix;
  return path;
}

bool StagedOutputs::State::ClosedIdentity(std::uint32_t index, platform::FileIdentity& identity) const {
  if (index >= identities.size() || identities[index].index == Identity::kUnknown) return false;
  identity.device = device;
  identity.index = identities[index].index;
  identity.birth = identities[index].birth;
  identity.size = identities[index].size;
  return true;
}

PublishedFile StagedOutputs::State::ToPublish(std::uint32_t index) const {
  PublishedFile file{Temporary(index), Final(outputs[index])};
  file.identified = ClosedIdentity(index, file.identity);
  return file;
}

CString StagedOutputs::State::Stem(std::uint32_t index) const {
  const Output& output = outputs[index];
  return output.aside ? asides.at(index).stem
                      : KeptName(NameOf(output).substr(0, output.nameLength - output.suffixLength), output.utf8Name);
}

CString StagedOutputs::State::Suffix(std::uint32_t index) const {
  const Output& output = outputs[index];
  return output.aside ? asides.at(index).suffix
                      : KeptName(NameOf(output).substr(output.nameLength - output.suffixLength), output.utf8Name);
}

std::uint32_t StagedOutputs::State::Find(std::uint32_t folder, std::wstring_view name) const {
  if (byName.empty()) return kNone;
  const bool utf8 = KeptAsUtf8(name);
  std::string kept;
  AppendKeptName(name, utf8, kept);
  const std::size_t mask = byName.size() - 1;
  for (std::size_t slot = NameHash(folder, kept) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = byName[slot];
    if (entry == 0) return kNone;
    if (entry == kGone) continue;
    const Output& output = outputs[entry - 1];
    if (output.folder == folder && output.utf8Name == utf8 && NameOf(output) == kept) return entry - 1;
  }
}

void StagedOutputs::State::Name(std::uint32_t index) {
  if ((byNameUsed + 1) * 2 > byName.size()) {
    // Made again from the outputs still named, twice as long as they need.
    std::vector<std::uint32_t> old = std::move(byName);
    std::size_t named = 0;
    for (const std::uint32_t entry : old) named += entry != 0 && entry != kGone;
    std::size_t size = 16;
    while (size < (named + 1) * 4) size *= 2;
    byName.assign(size, 0);
    byNameUsed = 0;
    for (const std::uint32_t entry : old) {
      if (entry != 0 && entry != kGone) Name(entry - 1);
    }
  }
  const std::size_t mask = byName.size() - 1;
  std::size_t slot = NameHash(outputs[index].folder, NameOf(outputs[index])) & mask;
  while (byName[slot] != 0 && byName[slot] != kGone) slot = (slot + 1) & mask;
  if (byName[slot] == 0) ++byNameUsed;
  byName[slot] = index + 1;
}

void StagedOutputs::State::Unname(std::uint32_t index) {
  if (byName.empty()) return;
  const std::size_t mask = byName.size() - 1;
  for (std::size_t slot = NameHash(outputs[index].folder, NameOf(outputs[index])) & mask; byName[slot] != 0;
       slot = (slot + 1) & mask) {
    if (byName[slot] == index + 1) {
      byName[slot] = kGone;
      return;
    }
  }
}

// Gives the output the final name it was published under (the same folder).
void StagedOutputs::State::Rename(std::uint32_t index, const CString& final) {
  CString folder, name;
  SplitPath(final, folder, name);
  Output& output = outputs[index];
  if (name == NameText(output)) return;
  if (!output.aside) asides[index] = Aside{NameText(output), Stem(index), Suffix(index)};
  output.aside = true;
  Unname(index);
  SetName(output, name.str());
  Name(index);
}

void StagedOutputs::State::Discard() {
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].published) continue;
    const CString temporary = Temporary(i);
    if (PathFileExistsW(temporary)) DeleteOwnFile(temporary);
  }
  ReleaseDoneHolds(true);
}

// Lets go of the reservations whose outputs are all published (all: every
// one, the caller having deleted what was left).
void StagedOutputs::State::ReleaseDoneHolds(bool all) {
  for (Hold& hold : holds) {
    if (hold.released) continue;
    if (!all && std::any_of(hold.outputs.begin(), hold.outputs.end(),
                            [this](std::uint32_t index) { return !outputs[index].published; }))
      continue;
    if (!hold.reservation.IsEmpty()) DeleteFileW(hold.reservation);
    hold.claim.Release();
    hold.released = true;
  }
}

CString StagedOutputs::Stage(const CString& final, const CString& stem, const CString& suffix,
                             const CString& stagingFolder) {
  if (!state_) state_ = std::make_shared<State>();
  State& state = *state_;
  const auto index = static_cast<std::uint32_t>(state.outputs.size());
  State::Output output;
  CString folder, name;
  SplitPath(final, folder, name);
  state.SetName(output, name.str());
  output.folder = state.FolderIndex(folder);
  output.hold = state.HoldFor((stagingFolder.IsEmpty() ? FolderOf(final) : stagingFolder) + L"/");
  State::Hold& hold = state.holds[output.hold];
  hold.outputs.push_back(index);
  output.number = static_cast<std::uint32_t>(hold.outputs.size());
  std::string suffixKept;
  if (name == stem + suffix) AppendKeptName(suffix.str(), output.utf8Name, suffixKept);
  if (name == stem + suffix && suffixKept.size() <= 0xFFFF) {
    output.suffixLength = static_cast<std::uint16_t>(suffixKept.size());
  } else {
    output.aside = true;
    state.asides[index] = State::Aside{name, stem, suffix};
  }
  state.outputs.push_back(std::move(output));
  state.Name(index);
  return state.Temporary(index);
}

HANDLE StagedOutputs::CreateLastStaged() {
  if (!state_ || state_->outputs.empty()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  const auto index = static_cast<std::uint32_t>(state_->outputs.size() - 1);
  HANDLE file = platform::CreatePrivateFile(state_->Temporary(index));
  if (file != INVALID_HANDLE_VALUE) state_->outputs[index].privateFile = true;
  return file;
}

BOOL StagedOutputs::CloseLastStaged(platform::FileHandle& file, DWORD permissions) {
  if (state_ && !state_->outputs.empty()) {
    State& state = *state_;
    const auto index = static_cast<std::uint32_t>(state.outputs.size() - 1);
    State::Output& output = state.outputs[index];
    if (permissions != 0xFFFFFFFF && platform::SetOpenFilePermissions(file.get(), permissions & 0777))
      output.permissions = static_cast<std::uint16_t>(permissions & 0777);
    platform::FileIdentity identity;
    if (platform::GetOpenFileIdentity(file.get(), &identity) && identity.tag == 0 &&
        identity.index != State::Identity::kUnknown) {
      if (state.identities.empty()) state.device = identity.device;
      if (identity.device == state.device) {
        state.identities.resize(index + 1);
        state.identities[index] = {identity.index, identity.birth, identity.size};
      }
    }
  }
  return file.Close();
}

bool StagedOutputs::Empty() const { return !state_ || state_->outputs.empty(); }

bool StagedOutputs::Unpublished() const {
  return state_ && std::any_of(state_->outputs.begin(), state_->outputs.end(),
                               [](const State::Output& output) { return !output.published; });
}

int StagedOutputs::Count() const { return state_ ? static_cast<int>(state_->outputs.size()) : 0; }

void StagedOutputs::Reserve(std::size_t outputs) {
  if (!state_) state_ = std::make_shared<State>();
  state_->outputs.reserve(outputs);
  state_->identities.reserve(outputs);
}

bool StagedOutputs::Holds(const CString& final) const {
  if (!state_) return false;
  CString folder, name;
  SplitPath(final, folder, name);
  const auto found = state_->folderIndex.find(std::wstring(folder.GetString()));
  if (found == state_->folderIndex.end()) return false;
  return state_->Find(found->second, name.str()) != State::kNone;
}

void StagedOutputs::LimitPermissions(DWORD permissions) const {
  if (!state_) return;
  for (std::uint32_t i = 0; i < state_->outputs.size(); ++i) {
    if (state_->outputs[i].permissions == (permissions & 0777)) continue;  // given them as it was closed
    const CString temporary = state_->Temporary(i);
    // Not written (or published already): nothing to read the bits of.
    const DWORD current = platform::GetFilePermissions(temporary);
    if (current != 0xFFFFFFFF && current != (permissions & 0777))
      platform::SetFilePermissions(temporary, permissions & 0777);
  }
}

DWORD StagedOutputs::Publish(bool renameConflicts, CString& failedName, const PublishingNote& note,
                             const PublishingNote& named) {
  if (!state_) return 0;
  State& state = *state_;
  // Every output is noted before the first is published: a kill between
  // two of them leaves a set known to be incomplete. (An output never
  // written is left out of the note by the record.) The names go to the
  // note a part at a time, so that no list of every output's two paths is
  // ever held.
  // A note that fails leaves a set of which a take-back would see only
  // part: nothing of it is published.
  const auto fail = [&state, &failedName](DWORD error, const CString& name) {
    failedName = name;
    state.Withdraw();
    return error;
  };
  const auto noteFailed = [] {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_WRITE_FAULT;
  };
  if (note && !state.announced) {
    if (DWORD error = Announce(note, failedName)) return error;
  }
  state.announced = false;
  for (std::uint32_t i = 0; i < state.outputs.size(); ++i) {
    if (state.outputs[i].published) continue;
    const CString temporary = state.Temporary(i);
    const CString final = state.Final(state.outputs[i]);
    platform::FileIdentity closed;
    const bool identified = state.ClosedIdentity(i, closed);
    // What named compares the output with once it has its name.
    platform::FileIdentity before = closed;
    const bool known = named && (identified || platform::GetFileIdentityAt(temporary, &before));
    CString target = final;
    DWORD error = 0;
    bool written = true;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0 && note && !note({{temporary, target}})) {  // a conflict name
        error = noteFailed();
        break;
      }
      if (Rename(state.outputs[i], temporary, target, identified ? &closed : nullptr)) break;
      error = GetLastError();
      // Asked only when the move fails: most outputs are written. Only a
      // temporary file known to be missing was not written: one that
      // cannot be looked at (its folder out of reach: a share lost) may
      // have taken its final name already, as a move made by a link and
      // an unlink does before its unlink fails.
      if (attempt == 0 && !PathFileExistsW(temporary) && GetLastError() == ERROR_FILE_NOT_FOUND) {
        written = false;  // not written this time
        error = 0;
        break;
      }
      if (!IsNameTakenError(error)) break;
      error = ERROR_FILE_EXISTS;
      if (!renameConflicts || attempt == kConflictNameAttempts) break;
      error = 0;
      target = JoinPath(FolderOf(final), MakeConflictName(state.Stem(i)) + state.Suffix(i));
    }
    if (!written) continue;
    if (error != 0) return fail(error, target);
    if (known) NoteAsNamed(named, target, before);
    if (target != final) state.Rename(i, target);  // a conflict name
    state.outputs[i].published = true;
    platform::KillPoint("output-published");
  }
  state.ReleaseDoneHolds(false);
  return 0;
}

bool StagedOutputs::Withdraw() { return !state_ || state_->Withdraw(); }

DWORD StagedOutputs::Announce(const PublishingNote& note, CString& failedName) {
  if (!state_) return 0;
  State& state = *state_;
  // A note that fails leaves a set of which a take-back would see only
  // part: nothing of it is published.
  const auto fail = [&state, &failedName](const CString& name) {
    const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    failedName = name;
    state.Withdraw();
    return error;
  };
  std::vector<PublishedFile> files;
  bool noted = false;
  for (std::uint32_t i = 0; i < state.outputs.size(); ++i) {
    if (!state.outputs[i].published) files.push_back(state.ToPublish(i));
    if (files.size() == kNotedAtOnce) {
      if (!note(files)) return fail(files.back().final);
      files.clear();
      noted = true;
    }
  }
  if ((!noted || !files.empty()) && !note(files)) return fail(files.empty() ? CString() : files.back().final);
  state.announced = true;
  return 0;
}

std::vector<CString> StagedOutputs::Folders() const {
  std::vector<CString> folders;
  if (!state_) return folders;
  for (const CString& folder : state_->folders) folders.push_back(folder.Left(folder.GetLength() - 1));
  for (const State::Hold& hold : state_->holds) folders.push_back(hold.folder.Left(hold.folder.GetLength() - 1));
  return folders;
}

std::vector<CString> StagedOutputs::TemporaryFiles() const {
  std::vector<CString> files;
  TemporaryFilesFrom(0, SIZE_MAX, files);
  return files;
}

std::uint32_t StagedOutputs::TemporaryFilesFrom(std::uint32_t from, std::size_t most,
                                                std::vector<CString>& piece) const {
  if (!state_) return 0;
  const State& state = *state_;
  const auto count = static_cast<std::uint32_t>(state.outputs.size());
  std::size_t added = 0;
  std::uint32_t i = from;
  for (; i < count && added < most; ++i) {
    if (state.outputs[i].published) continue;
    // Closed empty by this process alone: nothing of it can be lost but
    // its name, and that goes to disk with the folder's entries. (Its
    // identity, size included, was taken while the file was still open.)
    platform::FileIdentity closed;
    if (state.outputs[i].privateFile && state.ClosedIdentity(i, closed) && closed.size == 0) continue;
    piece.push_back(state.Temporary(i));
    ++added;
  }
  return i;
}

ULONGLONG StagedOutputs::WrittenBytes() const {
  ULONGLONG bytes = 0;
  if (!state_) return bytes;
  for (std::uint32_t i = 0; i < state_->outputs.size(); ++i) {
    if (state_->outputs[i].published) continue;
    platform::FileIdentity identity;
    if (state_->ClosedIdentity(i, identity) || platform::GetFileIdentityAt(state_->Temporary(i), &identity))
      bytes += identity.size;
  }
  return bytes;
}

std::vector<CString> StagedOutputs::PublishedFolders() const {
  std::vector<CString> folders;
  if (!state_) return folders;
  std::vector<bool> seen(state_->folders.size(), false);
  for (const State::Output& output : state_->outputs) {
    if (!output.published || seen[output.folder]) continue;
    seen[output.folder] = true;
    const CString& folder = state_->folders[output.folder];  // with its trailing "/"
    folders.push_back(folder.Left(folder.GetLength() - 1));
  }
  return folders;
}

void StagedOutputs::Discard() {
  if (state_) state_->Discard();
}

// Every temporary name of an output in the text is found by its digits and
// ".part" and given the final name; other text is kept as it is.
CString StagedOutputs::Shown(const CString& text) const {
  if (!state_ || text.Find(kStagedSuffix) < 0) return text;
  const State& state = *state_;
  const int suffixLength = CString(kStagedSuffix).GetLength();
  CString shown;
  int copied = 0;
  for (int at = text.Find(kStagedSuffix); at >= 0; at = text.Find(kStagedSuffix, at + 1)) {
    const int digits = at - kStagedHexDigits;
    if (digits < 1 || at < copied || text[digits - 1] != L'.') continue;
    bool hex = true;
    for (int i = digits; i < at && hex; ++i) hex = IsHexDigit(text[i]);
    if (!hex) continue;
    const std::uint64_t holdDigits = std::wcstoull(text.Mid(digits, 16).GetString(), nullptr, 16);
    const auto number = static_cast<std::uint32_t>(std::wcstoul(text.Mid(digits + 16, 8).GetString(), nullptr, 16));
    const auto hold = state.holdByDigits.find(holdDigits);
    if (hold == state.holdByDigits.end() || number == 0 || number > state.holds[hold->second].outputs.size()) continue;
    const std::uint32_t index = state.holds[hold->second].outputs[number - 1];
    const CString temporary = state.Temporary(index);
    const int start = at + suffixLength - temporary.GetLength();
    if (start < copied || text.Mid(start, temporary.GetLength()) != temporary) continue;
    shown += text.Mid(copied, start - copied);
    shown += state.Final(state.outputs[index]);
    copied = at + suffixLength;
  }
  shown += text.Mid(copied);
  return shown;
}
