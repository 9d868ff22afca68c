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
#include "platform/writer_identity.h"
#include "service/core/conflict_names.h"
#include "service/core/keyed_hash.h"
#include "service/core/kept_names.h"
#include "service/core/output_permissions.h"
#include "service/core/path_names.h"
#include "service/core/spilled_bytes.h"
#include "service/core/spilled_paths.h"

namespace {

const wchar_t* const kStagedPrefix = L".~";
const wchar_t* const kStagedSuffix = L".part";
const wchar_t* const kReservationSuffix = L".lock";
// The digits of a temporary name: the writer (its process number, HostStamp
// and ProcessStamp: 24 digits), then 64 bits that tell its outputs apart
// (random, or a hold's group and an output's number in it).
constexpr int kStagedHexDigits = 40;
constexpr int kWriterHexDigits = 24;
// Names made before the writer was named in full: the process number and 64
// bits. Still known as temporary names, and removed as they were, by their
// reservation alone.
constexpr int kOldStagedHexDigits = 24;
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

bool IsLowerHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

bool EndsWith(const CString& name, const CString& suffix) {
  return name.GetLength() >= suffix.GetLength() && name.Right(suffix.GetLength()) == suffix;
}

// True when name (without its suffix) ends in "." and digits hex digits.
bool EndsInDigits(const CString& name, int end, int digits) {
  const int hexStart = end - digits;
  if (hexStart < 1 || name[hexStart - 1] != L'.') return false;
  for (int i = hexStart; i < end; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

// The name without ".part" or ".lock" when it is one of this module's, and
// the number of its digits (kStagedHexDigits, or kOldStagedHexDigits for a
// name of before); a work file the library writes beside a temporary file
// is this module's too.
bool StagedBase(const CString& name, CString& base, int* digits = nullptr) {
  CString owner;
  if (LibraryWorkFileOwner(name, owner)) return EndsWith(owner, kStagedSuffix) && StagedBase(owner, base, digits);
  const CString prefix(kStagedPrefix);
  const CString suffix = EndsWith(name, kStagedSuffix) ? CString(kStagedSuffix) : CString(kReservationSuffix);
  const int length = name.GetLength();
  if (length < prefix.GetLength() + 1 + kOldStagedHexDigits + suffix.GetLength()) return false;
  if (name.Left(prefix.GetLength()) != prefix || !EndsWith(name, suffix)) return false;
  const int end = length - suffix.GetLength();
  int found = 0;
  if (end - prefix.GetLength() >= 1 + kStagedHexDigits && EndsInDigits(name, end, kStagedHexDigits)) {
    found = kStagedHexDigits;
  } else if (EndsInDigits(name, end, kOldStagedHexDigits)) {
    found = kOldStagedHexDigits;
  } else {
    return false;
  }
  if (digits != nullptr) *digits = found;
  base = name.Left(end);
  return true;
}

// The reservation shared by the hold a temporary file's base (its path
// without ".part") belongs to: the same folder, ".~.", the base's writer and
// group digits and the number 0.
CString HoldReservationOf(const CString& base, int digits) {
  const CString held = base.Right(digits).Left(digits - 8);
  return FolderOf(base) + L"/" + kStagedPrefix + L"." + held + L"00000000" + kReservationSuffix;
}

// The value of eight hex digits of text from at.
std::uint32_t HexAt(const CString& text, int at) {
  return static_cast<std::uint32_t>(std::wcstoul(text.Mid(at, 8).GetString(), nullptr, 16));
}

// True when the writer a base of kStagedHexDigits names is known to be gone:
// a process of this host (and process-number space) that no longer runs.
// One of another host, or of this one that cannot be looked at, may still
// be at work, and its files stay: no lock of ours reaches it.
bool NamedWriterIsGone(const CString& base) {
  const int at = base.GetLength() - kStagedHexDigits;
  if (HexAt(base, at + 8) != platform::HostStamp()) return false;
  return platform::WriterProcessIsGone(HexAt(base, at), HexAt(base, at + 16));
}

// "%08X" of this process's number, HostStamp and ProcessStamp: the writer's
// part of every temporary name it makes.
void AppendWriterDigits(std::wstring& to) {
  AppendHex8(to, platform::ProcessNumber());
  AppendHex8(to, platform::HostStamp());
  AppendHex8(to, platform::ProcessStamp());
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
  // ".~" + the final name (its start) + "." + the writer, which tells
  // instances (and hosts) apart, and random bits, which tell the outputs of
  // one process apart.
  const std::uint64_t random = platform::RandomNumber();
  CString base = CString(kStagedPrefix) + BareName(final).Left(kShownNameLength) + L".";
  AppendWriterDigits(base.str());
  AppendHex8(base.str(), static_cast<std::uint32_t>(random >> 32));
  AppendHex8(base.str(), static_cast<std::uint32_t>(random));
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
  return platform::SetFilePermissions(path_, OutputPermissions(permissions));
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
    platform::PausePoint(attempt == 0 ? "output-naming" : "output-renaming");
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

StagedMove::StagedMove(const CString& source, const CString& stagingFolder, HeldClaim claim, bool newSet,
                       MoveSource from)
    : source_(source), stagingFolder_(stagingFolder), claim_(std::move(claim)), newSet_(newSet), from_(from) {}

DWORD StagedMove::Place(const CString& target) {
  if (!copy_) {
    if (MoveFileExW(source_, target, from_ == MoveSource::kShared ? MOVEFILE_SOURCE_SHARED : 0)) return 0;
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
                    const HeldClaim& claim, bool newSet, MoveSource from) {
  StagedMove move(existing, stagingFolder, claim, newSet, from);
  if (DWORD error = move.Place(target)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

std::vector<CString> RemoveAbandonedStagedOutputs(const CString& folder) {
  // Each base with the library's work files named after its temporary file.
  std::map<std::wstring, std::pair<int, std::vector<CString>>> bases;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(JoinPath(folder, CString(kStagedPrefix) + L"*"), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const CString name(entry.cFileName);
      CString base, owner;
      int digits = 0;
      if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DEVICE)) != 0 ||
          !StagedBase(name, base, &digits))
        continue;
      auto& [baseDigits, workFiles] = bases[std::wstring(base.GetString())];
      baseDigits = digits;
      if (LibraryWorkFileOwner(name, owner)) workFiles.push_back(JoinPath(folder, name));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  std::vector<CString> removed;
  for (const auto& [name, found] : bases) {
    const auto& [digits, workFiles] = found;
    const CString base = JoinPath(folder, CString(name.c_str()));
    const CString part = base + kStagedSuffix;
    const CString reservation = base + kReservationSuffix;
    // The name says who wrote it: only a writer known to be gone leaves
    // files to remove. Its reservation's lock is asked too, but a lock is
    // seen only by instances of one service root on one host.
    if (digits == kStagedHexDigits && !NamedWriterIsGone(base)) continue;
    // A reservation gone means the writer published or discarded its file,
    // or was of a time without reservations, or shares the reservation of
    // its hold, which then answers for it.
    HeldClaim taken;
    if (!WriterIsGone(reservation, taken)) continue;
    HeldClaim holdTaken;
    if (!taken && !WriterIsGone(HoldReservationOf(base, digits), holdTaken)) continue;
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
// What is kept of each output (its record, its names, the table that finds
// it by its final name) lies in stores that move to an anonymous temporary
// file once they grow past a few hundred KiB: an archive's million entries
// cost the same memory as its first thousands. The records are read in
// their order (the publishing, the notes, the syncs walk them from the
// first on), so a few cached pages serve them.
struct StagedOutputs::State {
  // The outputs of a hold in runs of consecutive numbers given to
  // consecutive outputs: one run for a hold that took every output of its
  // set (an archive's entries), whatever their number.
  struct Run {
    std::uint32_t firstNumber = 0;
    std::uint32_t firstIndex = 0;
    std::uint32_t count = 0;
  };
  struct Hold {
    CString folder;  // the folder of the temporary files, with its trailing "/"
    CString reservation;  // empty when none could be made
    HeldClaim claim;
    // The writer's digits (AppendWriterDigits), taken once: every temporary
    // name of the hold is made again from them.
    std::wstring writer;
    unsigned group = 0;
    std::vector<Run> runs;
    std::uint32_t numbered = 0;  // the numbers given, from 1
    bool released = false;
    void Add(std::uint32_t index) {
      ++numbered;
      if (!runs.empty() && runs.back().firstNumber + runs.back().count == numbered &&
          runs.back().firstIndex + runs.back().count == index) {
        ++runs.back().count;
        return;
      }
      runs.push_back(Run{numbered, index, 1});
    }
    // The output numbered number, or kNone.
    std::uint32_t IndexOf(std::uint32_t number) const {
      auto run = std::upper_bound(runs.begin(), runs.end(), number,
                                  [](std::uint32_t n, const Run& r) { return n < r.firstNumber; });
      if (number == 0 || run == runs.begin()) return kNone;
      --run;
      return number - run->firstNumber < run->count ? run->firstIndex + (number - run->firstNumber) : kNone;
    }
  };
  // An output's record, fixed in size so that the n-th is found by its
  // offset in the store.
  struct Output {
    // The final name in its folder (stem + suffix unless aside), kept
    // (AppendKeptName) at [nameAt, nameAt + nameLength) of names;
    // suffixLength counts the suffix's bytes there.
    std::uint64_t nameAt = 0;
    // When aside: the staged name, stem and suffix (AppendText), from here
    // in names.
    std::uint64_t asideAt = 0;
    // What CloseLastStaged took of the file (index and birth time where
    // the file system keeps one; its size); the device is the set's.
    // kUnknown: read from the file at the note.
    std::uint64_t identityIndex = kUnknown;
    std::uint64_t birth = 0;
    std::uint64_t size = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t folder = 0;  // its number in folders
    std::uint32_t hold = 0;    // index in holds
    std::uint32_t number = 0;  // in the hold, from 1
    std::uint16_t suffixLength = 0;
    std::uint16_t permissions = kNoPermissions;  // given by CloseLastStaged
    bool aside = false;  // the staged name, stem and suffix are at asideAt
    bool utf8Name = true;  // the form the name is kept in
    bool published = false;
    bool privateFile = false;  // created by CreateLastStaged: no other writer
    // Known to have been written: closed by CloseLastStaged, marked by
    // MarkWritten, or found under its temporary name when the set was
    // announced. Missing at its
    // publishing, such an output was removed; one never written is left out.
    bool written = false;
  };
  // What an output keeps when its name is no longer stem + suffix or no
  // longer the one its temporary name was made from.
  struct Aside {
    CString stagedName;
    CString stem;
    CString suffix;
  };
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // A slot of the name table: the output's number plus one (0: a free
  // slot, kGone: one freed) and the high half of its name's hash.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t check = 0;
  };
  static constexpr std::uint32_t kGone = 0xFFFFFFFFu;

  ~State() { Discard(); }

  std::uint32_t Count() const { return count; }
  Output Get(std::uint32_t index) const {
    Output output;
    outputs.Read(std::uint64_t{index} * sizeof(Output), &output, sizeof output);
    return output;
  }
  void Put(std::uint32_t index, const Output& output) {
    outputs.Write(std::uint64_t{index} * sizeof(Output), &output, sizeof output);
  }
  // 0, or the error of a store: what was read from it is not to be trusted.
  DWORD StoreError() const {
    if (const DWORD error = outputs.Error()) return error;
    if (const DWORD error = names.Error()) return error;
    if (const DWORD error = folders.Error()) return error;
    return byName->Error();
  }

  std::uint32_t FolderIndex(const CString& folder);
  // The number of folder, or SpilledPaths::kNone.
  std::uint32_t FindFolder(const CString& folder) const;
  std::uint32_t HoldFor(const CString& folder);
  std::string NameOf(const Output& output) const {
    std::string bytes(output.nameLength, '\0');
    names.Read(output.nameAt, bytes.data(), bytes.size());
    return bytes;
  }
  CString NameText(const Output& output) const { return KeptName(NameOf(output), output.utf8Name); }
  CString Final(const Output& output) const { return folders.At(output.folder) + NameText(output); }
  // Appends text to names as its length, its form and its kept bytes.
  void AppendText(const CString& text);
  CString TextAt(std::uint64_t& at) const;
  Aside AsideOf(const Output& output) const {
    std::uint64_t at = output.asideAt;
    Aside aside;
    aside.stagedName = TextAt(at);
    aside.stem = TextAt(at);
    aside.suffix = TextAt(at);
    return aside;
  }
  void SetAside(Output& output, const Aside& aside) {
    output.aside = true;
    output.asideAt = names.Size();
    AppendText(aside.stagedName);
    AppendText(aside.stem);
    AppendText(aside.suffix);
  }
  CString StagedName(const Output& output) const {
    return output.aside ? AsideOf(output).stagedName : NameText(output);
  }
  void SetName(Output& output, std::wstring_view name) {
    std::string kept;
    output.utf8Name = KeptAsUtf8(name);
    AppendKeptName(name, output.utf8Name, kept);
    output.nameAt = names.Size();
    output.nameLength = static_cast<std::uint32_t>(kept.size());
    names.Write(output.nameAt, kept.data(), kept.size());
  }
  CString Temporary(const Output& output) const;
  CString Temporary(std::uint32_t index) const { return Temporary(Get(index)); }
  PublishedFile ToPublish(const Output& output) const;
  // The identity the output's file had as CloseLastStaged closed it; false
  // when unknown.
  bool ClosedIdentity(const Output& output, platform::FileIdentity& identity) const;
  CString Stem(const Output& output) const;
  CString Suffix(const Output& output) const;
  std::uint64_t NameHash(std::uint32_t folder, std::string_view name) const { return nameHash(folder, name); }
  Slot SlotAt(std::size_t slot) const {
    Slot read;
    byName->Read(std::uint64_t{slot} * sizeof(Slot), &read, sizeof read);
    return read;
  }
  void PutSlot(std::size_t slot, Slot value) { byName->Write(std::uint64_t{slot} * sizeof(Slot), &value, sizeof value); }
  // The output named name in folder, or kNone.
  std::uint32_t Find(std::uint32_t folder, std::wstring_view name) const;
  void MakeTable(std::size_t outputs);
  void Name(std::uint32_t index, const Output& output);
  void Unname(std::uint32_t index, const Output& output);
  void Rename(std::uint32_t index, const CString& final);
  void Discard();
  // Takes back what a publishing that failed part way gave its names, then
  // discards every temporary file: nothing of the set stays. False when a
  // name given could not be taken back (its folder out of reach: a share
  // lost), and that output is still there.
  bool Withdraw() {
    bool all = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      Output done = Get(i);
      if (!done.published) continue;
      if (!DeleteFileW(Final(done)) && GetLastError() != ERROR_FILE_NOT_FOUND) all = false;
      done.published = false;
      Put(i, done);
      folders.SetValue(done.folder, folders.Value(done.folder) - 1);
    }
    Discard();
    return all;
  }
  void ReleaseDoneHolds(bool all);

  static std::unique_ptr<SpilledBytes> NewNameTable() {
    return std::make_unique<SpilledBytes>(kTableInMemory, kTableCachedPages);
  }
  // A store moves to its file past this many bytes in memory (the records
  // of 4,096 outputs, the names and the table of a few thousand), and
  // keeps this many pages of it cached: the records and names are read in
  // order, the table at random (8 MiB of it cached: the whole table of
  // 500,000 outputs, half of that of a million; each page the cache misses
  // costs a read of the table's file, and a write of the page it evicts).
  static constexpr std::size_t kRecordsInMemory = 256 * 1024;
  static constexpr std::size_t kRecordsCachedPages = 32;
  static constexpr std::size_t kNamesInMemory = 64 * 1024;
  static constexpr std::size_t kTableInMemory = 64 * 1024;
  static constexpr std::size_t kTableCachedPages = 2048;

  // The folders of the outputs, each with its trailing "/", as many as an
  // archive makes; each one's value is the number of its outputs published.
  SpilledPaths folders;
  // The folder an output was last staged in, and its number: an archive's
  // entries come folder by folder.
  CString lastFolder;
  std::uint32_t lastFolderIndex = SpilledPaths::kNone;
  std::vector<Hold> holds;
  std::unordered_map<std::wstring, std::uint32_t> currentHold;  // by folder, the one that takes new outputs
  std::unordered_map<std::uint32_t, std::uint32_t> holdByGroup;
  std::uint32_t count = 0;  // the outputs staged
  mutable SpilledBytes outputs{kRecordsInMemory, kRecordsCachedPages};  // their records, one after another
  mutable SpilledBytes names{kNamesInMemory, kRecordsCachedPages};  // their final names, one after another
  // The outputs by NameHash of their final names: an open-addressed table
  // of Slots, a power of two long and never more than three quarters used.
  mutable std::unique_ptr<SpilledBytes> byName = NewNameTable();
  KeyedHash nameHash;  // its key drawn for this set alone
  std::size_t byNameSlots = 0;
  std::size_t byNameUsed = 0;  // slots not free, freed ones included
  std::uint64_t device = 0;  // of every identity kept
  bool deviceKnown = false;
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

CString HoldDigits(const std::wstring& writer, unsigned group, std::uint32_t number) {
  CString digits;
  digits.str().reserve(kStagedHexDigits);
  digits.str() += writer;
  AppendHex8(digits.str(), group);
  AppendHex8(digits.str(), number);
  return digits;
}

}  // namespace

void StagedOutputs::State::AppendText(const CString& text) {
  std::string kept;
  const bool utf8 = KeptAsUtf8(text.str());
  AppendKeptName(text.str(), utf8, kept);
  const auto length = static_cast<std::uint32_t>(kept.size());
  const unsigned char form = utf8 ? 1 : 0;
  std::uint64_t at = names.Size();
  names.Write(at, &length, sizeof length);
  names.Write(at + sizeof length, &form, 1);
  names.Write(at + sizeof length + 1, kept.data(), kept.size());
}

CString StagedOutputs::State::TextAt(std::uint64_t& at) const {
  std::uint32_t length = 0;
  unsigned char form = 0;
  names.Read(at, &length, sizeof length);
  names.Read(at + sizeof length, &form, 1);
  std::string kept(length, '\0');
  names.Read(at + sizeof length + 1, kept.data(), kept.size());
  at += sizeof length + 1 + length;
  return KeptName(kept, form != 0);
}

std::uint32_t StagedOutputs::State::FolderIndex(const CString& folder) {
  if (lastFolderIndex == SpilledPaths::kNone || folder != lastFolder) {
    lastFolderIndex = folders.Add(folder.str());
    lastFolder = folder;
  }
  return lastFolderIndex;
}

std::uint32_t StagedOutputs::State::FindFolder(const CString& folder) const {
  return lastFolderIndex != SpilledPaths::kNone && folder == lastFolder ? lastFolderIndex : folders.Find(folder.str());
}

// The hold that takes a new output in folder (given with its trailing "/"):
// the folder's current one while it has numbers left, else a new one. A
// folder that takes no reservation takes no output either: the writer meets
// that fault itself.
std::uint32_t StagedOutputs::State::HoldFor(const CString& folder) {
  const std::wstring key(folder.GetString());
  if (auto it = currentHold.find(key); it != currentHold.end() && !holds[it->second].released &&
                                       holds[it->second].numbered < 0xFFFFFFFFu) {
    return it->second;
  }
  Hold hold;
  hold.folder = folder;
  AppendWriterDigits(hold.writer);
  CreatedReservation created;
  for (int attempt = 0; attempt < kConflictNameAttempts; ++attempt) {
    hold.group = static_cast<unsigned>(platform::RandomNumber());
    if (holdByGroup.count(hold.group) != 0) continue;
    const CString reservation =
        folder + kStagedPrefix + L"." + HoldDigits(hold.writer, hold.group, 0) + kReservationSuffix;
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
  holdByGroup[hold.group] = index;
  const bool reserved = !hold.reservation.IsEmpty();
  holds.push_back(std::move(hold));
  // The hold deletes its reservation from now on; one it could not claim
  // (short of descriptors, say) goes with `created`.
  if (reserved) created.Keep();
  currentHold[key] = index;
  return index;
}

CString StagedOutputs::State::Temporary(const Output& output) const {
  const Hold& hold = holds[output.hold];
  const CString staged = StagedName(output);
  const std::wstring_view shown = std::wstring_view(staged.str()).substr(0, kShownNameLength);
  CString path;
  std::wstring& text = path.str();
  text.reserve(hold.folder.str().size() + shown.size() + 40);
  text += hold.folder.str();
  text += kStagedPrefix;
  text += shown;
  text += L'.';
  text += hold.writer;
  AppendHex8(text, hold.group);
  AppendHex8(text, output.number);
  text += kStagedSuffix;
  return path;
}

bool StagedOutputs::State::ClosedIdentity(const Output& output, platform::FileIdentity& identity) const {
  if (output.identityIndex == kUnknown) return false;
  identity.device = device;
  identity.index = output.identityIndex;
  identity.birth = output.birth;
  identity.size = output.size;
  return true;
}

PublishedFile StagedOutputs::State::ToPublish(const Output& output) const {
  PublishedFile file{Temporary(output), Final(output)};
  file.identified = ClosedIdentity(output, file.identity);
  return file;
}

CString StagedOutputs::State::Stem(const Output& output) const {
  if (output.aside) return AsideOf(output).stem;
  return KeptName(std::string_view(NameOf(output)).substr(0, output.nameLength - output.suffixLength), output.utf8Name);
}

CString StagedOutputs::State::Suffix(const Output& output) const {
  if (output.aside) return AsideOf(output).suffix;
  return KeptName(std::string_view(NameOf(output)).substr(output.nameLength - output.suffixLength), output.utf8Name);
}

std::uint32_t StagedOutputs::State::Find(std::uint32_t folder, std::wstring_view name) const {
  if (byNameSlots == 0) return kNone;
  const bool utf8 = KeptAsUtf8(name);
  std::string kept;
  AppendKeptName(name, utf8, kept);
  const std::uint64_t hash = NameHash(folder, kept);
  const auto check = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = byNameSlots - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot entry = SlotAt(slot);
    if (entry.entry == 0) return kNone;
    if (entry.entry == kGone || entry.check != check) continue;
    const Output output = Get(entry.entry - 1);
    if (output.folder == folder && output.utf8Name == utf8 && output.nameLength == kept.size() &&
        NameOf(output) == kept)
      return entry.entry - 1;
  }
}

// Makes the table again from the records, every output under its name, at
// most half full once it holds `outputs` (at least those staged): the
// records are read in order, the old table is not read at all.
void StagedOutputs::State::MakeTable(std::size_t outputs) {
  std::size_t size = 16;
  while (size < (std::max<std::size_t>(outputs, count) + 1) * 2) size *= 2;
  byName = NewNameTable();
  byName->Reserve(size * sizeof(Slot));
  byNameSlots = size;
  byNameUsed = 0;
  const std::size_t mask = size - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Output named = Get(i);
    const std::uint64_t hash = NameHash(named.folder, NameOf(named));
    std::size_t slot = hash & mask;
    while (SlotAt(slot).entry != 0) slot = (slot + 1) & mask;
    PutSlot(slot, Slot{i + 1, static_cast<std::uint32_t>(hash >> 32)});
    ++byNameUsed;
  }
}

// Enters the output (its record as given, already stored) in the table.
void StagedOutputs::State::Name(std::uint32_t index, const Output& output) {
  if ((byNameUsed + 1) * 4 > byNameSlots * 3) {
    MakeTable(count);  // this output included
    return;
  }
  const std::size_t mask = byNameSlots - 1;
  const std::uint64_t hash = NameHash(output.folder, NameOf(output));
  std::size_t slot = hash & mask;
  for (Slot entry = SlotAt(slot); entry.entry != 0 && entry.entry != kGone; entry = SlotAt(slot))
    slot = (slot + 1) & mask;
  if (SlotAt(slot).entry == 0) ++byNameUsed;
  PutSlot(slot, Slot{index + 1, static_cast<std::uint32_t>(hash >> 32)});
}

void StagedOutputs::State::Unname(std::uint32_t index, const Output& output) {
  if (byNameSlots == 0) return;
  const std::size_t mask = byNameSlots - 1;
  for (std::size_t slot = NameHash(output.folder, NameOf(output)) & mask; SlotAt(slot).entry != 0;
       slot = (slot + 1) & mask) {
    if (SlotAt(slot).entry == index + 1) {
      PutSlot(slot, Slot{kGone, 0});
      return;
    }
  }
}

// Gives the output the final name it was published under (the same folder).
void StagedOutputs::State::Rename(std::uint32_t index, const CString& final) {
  CString folder, name;
  SplitPath(final, folder, name);
  Output output = Get(index);
  if (name == NameText(output)) return;
  if (!output.aside) SetAside(output, Aside{NameText(output), Stem(output), Suffix(output)});
  Unname(index, output);
  SetName(output, name.str());
  Put(index, output);
  Name(index, output);
}

void StagedOutputs::State::Discard() {
  for (std::uint32_t i = 0; i < count; ++i) {
    const Output output = Get(i);
    if (output.published) continue;
    const CString temporary = Temporary(output);
    if (PathFileExistsW(temporary)) DeleteOwnFile(temporary);
  }
  ReleaseDoneHolds(true);
}

// Lets go of the reservations whose outputs are all published (all: every
// one, the caller having deleted what was left).
void StagedOutputs::State::ReleaseDoneHolds(bool all) {
  for (Hold& hold : holds) {
    if (hold.released) continue;
    if (!all && std::any_of(hold.runs.begin(), hold.runs.end(), [this](const Run& run) {
          for (std::uint32_t i = run.firstIndex; i < run.firstIndex + run.count; ++i) {
            if (!Get(i).published) return true;
          }
          return false;
        }))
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
  const std::uint32_t index = state.count;
  State::Output output;
  CString folder, name;
  SplitPath(final, folder, name);
  state.SetName(output, name.str());
  output.folder = state.FolderIndex(folder);
  output.hold = state.HoldFor((stagingFolder.IsEmpty() ? FolderOf(final) : stagingFolder) + L"/");
  State::Hold& hold = state.holds[output.hold];
  hold.Add(index);
  output.number = hold.numbered;
  std::string suffixKept;
  if (name == stem + suffix) AppendKeptName(suffix.str(), output.utf8Name, suffixKept);
  if (name == stem + suffix && suffixKept.size() <= 0xFFFF) {
    output.suffixLength = static_cast<std::uint16_t>(suffixKept.size());
  } else {
    state.SetAside(output, State::Aside{name, stem, suffix});
  }
  state.Put(index, output);
  ++state.count;
  state.Name(index, output);
  return state.Temporary(output);
}

HANDLE StagedOutputs::CreateLastStaged() {
  if (!state_ || state_->count == 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  State& state = *state_;
  const std::uint32_t index = state.count - 1;
  State::Output output = state.Get(index);
  HANDLE file = platform::CreatePrivateFile(state.Temporary(output));
  if (file != INVALID_HANDLE_VALUE) {
    output.privateFile = true;
    state.Put(index, output);
  }
  return file;
}

BOOL StagedOutputs::CloseLastStaged(platform::FileHandle& file, DWORD permissions) {
  if (state_ && state_->count > 0) {
    State& state = *state_;
    const std::uint32_t index = state.count - 1;
    State::Output output = state.Get(index);
    if (permissions != 0xFFFFFFFF && platform::SetOpenFilePermissions(file.get(), OutputPermissions(permissions)))
      output.permissions = static_cast<std::uint16_t>(OutputPermissions(permissions));
    output.written = true;
    platform::FileIdentity identity;
    if (platform::GetOpenFileIdentity(file.get(), &identity) && identity.tag == 0 &&
        identity.index != State::kUnknown) {
      if (!state.deviceKnown) {
        state.device = identity.device;
        state.deviceKnown = true;
      }
      if (identity.device == state.device) {
        output.identityIndex = identity.index;
        output.birth = identity.birth;
        output.size = identity.size;
      }
    }
    state.Put(index, output);
  }
  return file.Close();
}

void StagedOutputs::MarkWritten() {
  if (!state_) return;
  for (std::uint32_t i = 0; i < state_->count; ++i) {
    State::Output output = state_->Get(i);
    if (output.written || output.published) continue;
    output.written = true;
    state_->Put(i, output);
  }
}

bool StagedOutputs::Empty() const { return !state_ || state_->count == 0; }

bool StagedOutputs::Unpublished() const {
  if (!state_) return false;
  for (std::uint32_t i = 0; i < state_->count; ++i) {
    if (!state_->Get(i).published) return true;
  }
  return false;
}

int StagedOutputs::Count() const { return state_ ? static_cast<int>(state_->count) : 0; }

void StagedOutputs::Reserve(std::size_t outputs) {
  if (!state_) state_ = std::make_shared<State>();
  State& state = *state_;
  state.outputs.Reserve(outputs * sizeof(State::Output));
  // The table made once for all of them: made again as it fills, a
  // million outputs would have it made a dozen times, each time written
  // all over, most of it past its cached pages.
  if ((outputs + 1) * 4 > state.byNameSlots * 3) state.MakeTable(outputs);
}

bool StagedOutputs::Holds(const CString& final) const {
  if (!state_) return false;
  CString folder, name;
  SplitPath(final, folder, name);
  const std::uint32_t found = state_->FindFolder(folder);
  if (found == SpilledPaths::kNone) return false;
  return state_->Find(found, name.str()) != State::kNone;
}

void StagedOutputs::LimitPermissions(DWORD permissions) const {
  if (!state_) return;
  const DWORD wanted = OutputPermissions(permissions);
  for (std::uint32_t i = 0; i < state_->count; ++i) {
    const State::Output output = state_->Get(i);
    if (output.permissions == wanted) continue;  // given them as it was closed
    const CString temporary = state_->Temporary(output);
    // Not written (or published already): nothing to read the bits of.
    const DWORD current = platform::GetFilePermissions(temporary);
    if (current != 0xFFFFFFFF && current != wanted) platform::SetFilePermissions(temporary, wanted);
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
  // Records that cannot be read back are not published from.
  if (const DWORD error = state.StoreError()) return fail(error, CString());
  for (std::uint32_t i = 0; i < state.count; ++i) {
    State::Output output = state.Get(i);
    if (output.published) continue;
    if (const DWORD error = state.StoreError()) return fail(error, CString());
    const CString temporary = state.Temporary(output);
    const CString final = state.Final(output);
    platform::FileIdentity closed;
    const bool identified = state.ClosedIdentity(output, closed);
    // What named compares the output with once it has its name.
    platform::FileIdentity before = closed;
    const bool known = named && (identified || platform::GetFileIdentityAt(temporary, &before));
    CString target = final;
    DWORD error = 0;
    bool unwritten = false;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0 && note && !note({{temporary, target}})) {  // a conflict name
        error = noteFailed();
        break;
      }
      platform::PausePoint(attempt == 0 ? "output-naming" : "output-renaming");
      if (Rename(output, temporary, target, identified ? &closed : nullptr)) break;
      error = GetLastError();
      // Asked only when the move fails: most outputs are there. A
      // temporary file missing now that was written (or met a conflict
      // name) was removed before it took its name (a cleaner, a user,
      // another program): the file fails, never recorded as done with
      // nothing behind it. Only one never written is left out. One that
      // cannot be looked at (its folder out of reach: a share lost) may
      // have taken its final name already, as a move made by a link and an
      // unlink does before its unlink fails: that fails as the move did.
      if (!PathFileExistsW(temporary) && GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (attempt == 0 && !output.written) {
          error = 0;
          unwritten = true;
          break;
        }
        error = ERROR_FILE_NOT_FOUND;
        target = final;
        break;
      }
      if (!IsNameTakenError(error)) break;
      error = ERROR_FILE_EXISTS;
      if (!renameConflicts || attempt == kConflictNameAttempts) break;
      error = 0;
      target = JoinPath(FolderOf(final), MakeConflictName(state.Stem(output)) + state.Suffix(output));
    }
    if (unwritten) continue;
    if (error != 0) return fail(error, target);
    if (known) NoteAsNamed(named, target, before);
    if (target != final) state.Rename(i, target);  // a conflict name
    output = state.Get(i);
    output.published = true;
    state.Put(i, output);
    state.folders.SetValue(output.folder, state.folders.Value(output.folder) + 1);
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
  const auto fail = [&state, &failedName](const CString& name, DWORD error = 0) {
    if (error == 0) error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    failedName = name;
    state.Withdraw();
    return error;
  };
  std::vector<PublishedFile> files;
  bool noted = false;
  for (std::uint32_t i = 0; i < state.count; ++i) {
    State::Output output = state.Get(i);
    if (!output.published) {
      PublishedFile file = state.ToPublish(output);
      // Looked at once here, for the note too: an output found now was
      // written, and one removed from now on fails its file. One not there
      // was never written, and no note names it.
      if (!file.identified && platform::GetFileIdentityAt(file.file, &file.identity)) file.identified = true;
      if (file.identified && !output.written) {
        output.written = true;
        state.Put(i, output);
      }
      if (file.identified) files.push_back(std::move(file));
    }
    if (files.size() == kNotedAtOnce) {
      // A note from a record that could not be read would name what is
      // not ours.
      if (const DWORD error = state.StoreError()) return fail(CString(), error);
      if (!note(files)) return fail(files.back().final);
      files.clear();
      noted = true;
    }
  }
  if (const DWORD error = state.StoreError()) return fail(CString(), error);
  if ((!noted || !files.empty()) && !note(files)) return fail(files.empty() ? CString() : files.back().final);
  state.announced = true;
  return 0;
}

std::vector<CString> StagedOutputs::Folders() const {
  std::vector<CString> folders;
  FoldersFrom(0, SIZE_MAX, false, folders);
  return folders;
}

std::uint32_t StagedOutputs::FolderCount() const {
  return state_ ? state_->folders.Count() + static_cast<std::uint32_t>(state_->holds.size()) : 0;
}

std::uint32_t StagedOutputs::FoldersFrom(std::uint32_t from, std::size_t most, bool publishedOnly,
                                         std::vector<CString>& piece) const {
  if (!state_) return 0;
  const State& state = *state_;
  const std::uint32_t outputFolders = state.folders.Count();
  std::size_t added = 0;
  std::uint32_t i = from;
  for (; i < FolderCount() && added < most; ++i) {
    CString folder;  // with its trailing "/"
    if (i < outputFolders) {
      if (publishedOnly && state.folders.Value(i) == 0) continue;
      folder = state.folders.At(i);
    } else {
      if (publishedOnly) continue;  // holds no output under its name
      folder = state.holds[i - outputFolders].folder;
    }
    piece.push_back(folder.Left(folder.GetLength() - 1));
    ++added;
  }
  return i;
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
  std::size_t added = 0;
  std::uint32_t i = from;
  for (; i < state.count && added < most; ++i) {
    const State::Output output = state.Get(i);
    if (output.published) continue;
    // Closed empty by this process alone: nothing of it can be lost but
    // its name, and that goes to disk with the folder's entries. (Its
    // identity, size included, was taken while the file was still open.)
    platform::FileIdentity closed;
    if (output.privateFile && state.ClosedIdentity(output, closed) && closed.size == 0) continue;
    piece.push_back(state.Temporary(output));
    ++added;
  }
  return i;
}

ULONGLONG StagedOutputs::WrittenBytes() const {
  ULONGLONG bytes = 0;
  if (!state_) return bytes;
  for (std::uint32_t i = 0; i < state_->count; ++i) {
    const State::Output output = state_->Get(i);
    if (output.published) continue;
    platform::FileIdentity identity;
    if (state_->ClosedIdentity(output, identity) || platform::GetFileIdentityAt(state_->Temporary(output), &identity))
      bytes += identity.size;
  }
  return bytes;
}

std::vector<CString> StagedOutputs::PublishedFolders() const {
  std::vector<CString> folders;
  FoldersFrom(0, SIZE_MAX, true, folders);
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
    // The writer's digits are checked with the whole temporary name below.
    const std::uint32_t group = HexAt(text, digits + kWriterHexDigits);
    const std::uint32_t number = HexAt(text, digits + kWriterHexDigits + 8);
    const auto hold = state.holdByGroup.find(group);
    if (hold == state.holdByGroup.end()) continue;
    const std::uint32_t index = state.holds[hold->second].IndexOf(number);
    if (index == State::kNone) continue;
    const State::Output output = state.Get(index);
    const CString temporary = state.Temporary(output);
    const int start = at + suffixLength - temporary.GetLength();
    if (start < copied || text.Mid(start, temporary.GetLength()) != temporary) continue;
    shown += text.Mid(copied, start - copied);
    shown += state.Final(output);
    copied = at + suffixLength;
  }
  shown += text.Mid(copied);
  return shown;
}
