#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/disk_calls.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/kill_points.h"
#include "platform/owner_lock.h"
#include "platform/random_number.h"
#include "platform/registry_wal.h"
#include "platform/service_root.h"
#include "platform/utf16.h"

// ---------------------------------------------------------------------------
// The store: one SQLite connection per database file and process, shared by
// every key handle opened in it and guarded by a mutex for the length of one
// call. Keys form a tree in table `keys` (the root of the hive is id 0 and has
// no row); values live in `vals`, ordered by their row id, which is their
// creation order. Ids are never reused (AUTOINCREMENT), so a handle whose key
// was deleted can tell (1018) instead of reaching a new key of the same id.
// ---------------------------------------------------------------------------

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kMaxKeyComponent = 255;
constexpr std::size_t kMaxKeyPath = 32767;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::int64_t kRootId = 0;
constexpr mode_t kSharedFolderMode = 0755;
constexpr mode_t kSharedFileMode = 0644;
// The copy until it is whole and on disk: no other user may open it, so that
// none can lock it against its writer nor read it half made.
constexpr mode_t kUnpublishedFileMode = 0600;
// Where the machine store's owner publishes the copy every other user reads,
// beside the store's own (private) folder.
constexpr char kCopyFolder[] = "registry-copy";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);";

// Values enumerate in row-id order within their key: this index lets each
// step of an enumeration start where the last one ended.
constexpr const char* kValueOrderIndex = "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id)";

// A failed SQLite call, carried to the API boundary and turned into a code.
struct StoreError {
  LSTATUS code;
};

LSTATUS CodeOfSqlite(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_TOOBIG: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    default: return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

// What a process opens for a root key. Every store file is its owner's
// alone (0600 in a 0700 folder): a file another user may read is one they
// may lock against its writer (SQLite's locks need only a descriptor). The
// machine store's owner publishes a read-only copy of it after every commit,
// which every other user opens without locks.
enum class StoreKind {
  kUser,         // HKEY_CURRENT_USER: the user's own store
  kMachine,      // HKEY_LOCAL_MACHINE, opened by the store's owner (or root)
  kMachineCopy,  // HKEY_LOCAL_MACHINE as another user sees it: the copy, read-only
};

struct Store {
  // Held for one call, or for the whole of a platform::RegistryTransaction
  // (whose calls, on its thread, take it again).
  std::recursive_mutex lock;
  bool outer = false;  // a RegistryTransaction is open: calls are savepoints in it
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string path;
  StoreKind kind = StoreKind::kUser;
  dev_t device = 0;  // the file opened, to notice when it is removed or replaced
  ino_t inode = 0;

  int openLock = -1;  // "<database>.open", held shared while the store is open
  ~Store() {
    // A connection inherited over fork() belongs to the parent: closing it
    // here could disturb the parent's locks, so the child leaves it alone.
    if (pid != getpid()) return;
    if (db != nullptr) sqlite3_close_v2(db);
    if (openLock >= 0) close(openLock);
  }
};

class Statement {
 public:
  Statement(Store& store, const char* sql) {
    int rc = sqlite3_prepare_v2(store.db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw StoreError{CodeOfSqlite(rc, false)};
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t v) {
    Check(sqlite3_bind_int64(stmt_, index, v));
    return *this;
  }
  Statement& Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // The bytes are not copied: they must stay until the statement is gone
  // (a value may be as large as the store takes).
  Statement& BindBlob(int index, const BYTE* data, DWORD size) {
    static const BYTE kEmpty = 0;
    Check(sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_STATIC));
    return *this;
  }
  // TRUE while a row is there.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError{CodeOfSqlite(rc, !sqlite3_stmt_readonly(stmt_))};
  }
  void Run() { Step(); }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::string Blob(int col) const {
    const void* b = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return b ? std::string(static_cast<const char*>(b), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw StoreError{CodeOfSqlite(rc, false)};
  }
  sqlite3_stmt* stmt_ = nullptr;
};

void Exec(Store& store, const char* sql, bool writing) {
  int rc = sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw StoreError{CodeOfSqlite(rc, writing)};
}

// Counts a commit that changes the store in its header (the user version),
// so that every transaction in the log holds the header page with the
// store's id and count, and a log can be matched to its store
// (platform/registry_wal.h).
void CountCommit(Store& store) {
  Statement count(store, "PRAGMA user_version");
  const std::uint32_t next = static_cast<std::uint32_t>(count.Step() ? count.Int(0) : 0) + 1u;
  const std::string sql = "PRAGMA user_version=" + std::to_string(static_cast<std::int32_t>(next));
  Exec(store, sql.c_str(), true);
}

// One call's transaction: BEGIN IMMEDIATE for writers so that two writers
// queue on the busy timeout instead of failing on a stale snapshot. Inside a
// platform::RegistryTransaction the call is a savepoint of it, undone alone
// when the call fails.
class Transaction {
 public:
  Transaction(Store& store, bool writing) : store_(store), guard_(store.lock) {
    nested_ = store_.outer;
    changesBefore_ = sqlite3_total_changes64(store_.db);
    Exec(store_, nested_ ? "SAVEPOINT call" : writing ? "BEGIN IMMEDIATE" : "BEGIN", writing);
    writing_ = writing;
  }
  ~Transaction() {
    if (done_) return;
    sqlite3_exec(store_.db, nested_ ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    if (!nested_ && writing_ && sqlite3_total_changes64(store_.db) != changesBefore_) {
      CountCommit(store_);
      if (const unsigned long refused = platform::FailPoint("registry-commit"))
        throw StoreError{static_cast<LSTATUS>(refused)};
    }
    Exec(store_, nested_ ? "RELEASE call" : "COMMIT", writing_);
    done_ = true;
  }
  Store& store() { return store_; }
  bool nested() const { return nested_; }
  // TRUE when a commit of its own made a change (not one of a longer
  // transaction's calls, which commit with it).
  bool ChangedOnCommit() const {
    return done_ && writing_ && !nested_ && sqlite3_total_changes64(store_.db) != changesBefore_;
  }

 private:
  Store& store_;
  std::int64_t changesBefore_ = 0;
  std::lock_guard<std::recursive_mutex> guard_;
  bool writing_ = false;
  bool nested_ = false;
  bool done_ = false;
};

// --- database files -------------------------------------------------------

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

bool IsMachineRoot(HKEY h) { return h == HKEY_LOCAL_MACHINE; }
bool IsUserRoot(HKEY h) { return h == HKEY_CURRENT_USER; }
bool IsRoot(HKEY h) { return IsMachineRoot(h) || IsUserRoot(h); }

std::string StorePathFor(HKEY root) {
  if (IsMachineRoot(root)) {
    std::string base = EnvOrEmpty("QELM_ROOT");
    if (base.empty()) base = "/var/lib/qelmservice";
    return base + "/registry/machine.db";
  }
  if (IsUserRoot(root)) {
    std::string base = EnvOrEmpty("XDG_CONFIG_HOME");
    if (base.empty()) base = HomeFolder() + "/.config";
    return base + "/qelmservice/user.db";
  }
  return {};
}

// The published copy of the machine store at dbPath: beside the store's
// own folder, in one every user may read.
std::string PublishedCopyPath(const std::string& dbPath) {
  const std::filesystem::path store(dbPath);
  return (store.parent_path().parent_path() / kCopyFolder / store.filename()).string();
}

// Which file a process opens for HKEY_LOCAL_MACHINE: the administrator, and
// a user who owns the store's folder (one working on a root of their own),
// the store itself; every other user the copy its owner publishes.
StoreKind MachineStoreKind(const std::string& dbPath) {
  if (geteuid() == 0) return StoreKind::kMachine;
  struct stat st{};
  const std::filesystem::path folder = std::filesystem::path(dbPath).parent_path();
  if (stat(folder.c_str(), &st) == 0) return st.st_uid == geteuid() ? StoreKind::kMachine : StoreKind::kMachineCopy;
  return errno == EACCES ? StoreKind::kMachineCopy : StoreKind::kMachine;
}

LSTATUS FolderError(int err) {
  return (err == EACCES || err == EPERM || err == EROFS) ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
}

// A mode that gives others more than the store's own (0600, 0700) is taken
// back to it when the file is ours; but the machine store's, when others
// could write there: the service must see that, and refuses the store
// (platform::CheckMachineStoreWriters), rather than trust it made private.
bool TakeBackFromOthers(const struct stat& st, StoreKind kind) {
  return st.st_uid == geteuid() && (st.st_mode & 077) != 0 &&
         (kind == StoreKind::kUser || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// Makes the folder and its missing parents readable by their owner only
// (0700), and takes those rights back from others on the folder itself when
// it is ours: it holds the user's profiles and the paths of their keys.
LSTATUS CreatePrivateFolder(const std::filesystem::path& folder, StoreKind kind = StoreKind::kUser) {
  std::filesystem::path made;
  for (const std::filesystem::path& part : folder) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return FolderError(errno);
  }
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return FolderError(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_CANTOPEN;
  if (TakeBackFromOthers(st, kind) && chmod(folder.c_str(), 0700) != 0) return FolderError(errno);
  return ERROR_SUCCESS;
}

LSTATUS CreateStoreFolder(const std::string& path, StoreKind kind) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (kind != StoreKind::kMachine) return CreatePrivateFolder(folder, kind);
  // The machine store lies in the service root, which follows the rule every
  // program that writes there follows, as the service's start does
  // (platform/service_root.h): a root another user owns or may write is
  // refused (5), never made or written in. (The store's own files and
  // folder are judged where they are trusted: an instance refuses to start
  // from them, naming the file.)
  const DWORD root = platform::MakeServiceRootFolder(folder.parent_path().string(), kSharedFolderMode);
  if (root != ERROR_SUCCESS) return root == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  return CreatePrivateFolder(folder, kind);
}

// A store and the files SQLite keeps beside it (which it creates with the
// store's own mode) are readable and writable by their owner only:
// the store is made so before SQLite first creates it, and a store left
// readable by others is closed to them.
void KeepStoreFilesPrivate(const std::string& dbPath, StoreKind kind) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock", ".open"}) {
    const int create = *suffix == '\0' ? O_CREAT : 0;
    const int fd = open((dbPath + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | create, 0600);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TakeBackFromOthers(st, kind))
      (void)!fchmod(fd, st.st_mode & 0700);
    close(fd);
  }
}

// Holds an exclusive lock on "<database>.lock" while a process sets up the
// database: switching a fresh file to WAL is not safe against a second
// process doing the same (SQLite reports BUSY or an I/O error to one of
// them), so first opens take turns. The lock file is its owner's alone
// (platform::OwnerLock): no other user can hold it.
class SetupLock {
 public:
  explicit SetupLock(const std::string& dbPath)
      : lock_(dbPath + ".lock", std::chrono::milliseconds(kBusyTimeoutMs)) {}
  // ERROR_BUSY when another process kept the lock too long.
  LSTATUS Result() const { return lock_.Error() == ERROR_BUSY ? ERROR_BUSY : ERROR_SUCCESS; }

 private:
  platform::OwnerLock lock_;
};

bool IsWal(Store& store) {
  Statement mode(store, "PRAGMA journal_mode");
  return mode.Step() && mode.Text(0) == "wal";
}

// TRUE when the file is in WAL mode and holds both tables: then opening it
// needs no write at all.
bool IsSetUp(Store& store) {
  if (!IsWal(store)) return false;
  Statement tables(store, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')");
  return tables.Step() && tables.Int(0) == 2;
}

// A store made before the index had it gets it from the first process that
// may write it; without it listing is slower, never wrong.
void AddValueOrderIndex(Store& store) {
  Statement index(store, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='vals_order'");
  if (index.Step() || sqlite3_db_readonly(store.db, "main") == 1) return;
  sqlite3_exec(store.db, kValueOrderIndex, nullptr, nullptr, nullptr);
}

// Holds the store open for the life of this process's connection: a shared
// lock on "<database>.open" (the owner's alone, in the store's folder). The
// process that finds no other holding it takes it alone first, and then,
// when no other process can be writing the log, checks that the log beside
// the store is the store's own (platform/registry_wal.h); a log that is not
// is left as it is, the store too, and the store is refused (1017).
// Called under the setup lock, so that no other process opens meanwhile.
LSTATUS HoldOpenAndCheckLog(Store& store) {
  const std::string path = store.path + ".open";
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FolderError(errno);
  store.openLock = fd;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && !platform::WalBelongsToStore(store.path)) return ERROR_NOT_REGISTRY_FILE;
  return flock(fd, LOCK_SH | LOCK_NB) == 0 ? ERROR_SUCCESS : ERROR_BUSY;
}

// TRUE when the store has its id (platform/registry_wal.h).
bool IsMarked(Store& store) {
  Statement id(store, "PRAGMA application_id");
  return id.Step() && id.Int(0) != 0;
}

// Gives the store an id of its own, in the transaction the caller holds.
void MarkStore(Store& store) {
  std::uint32_t id = 0;
  while (id == 0) id = static_cast<std::uint32_t>(platform::RandomNumber());
  const std::string sql = "PRAGMA application_id=" + std::to_string(static_cast<std::int32_t>(id));
  Exec(store, sql.c_str(), true);
}

// Opens the machine store's published copy: read-only, without locks or a
// journal (immutable: it is never written once it has its name), and only
// when the store's owner made it and no one else can change it.
LSTATUS OpenPublishedCopy(Store& store) {
  struct stat folder{};
  struct stat copy{};
  const std::filesystem::path copyFolder = std::filesystem::path(store.path).parent_path();
  const std::filesystem::path storeFolder = copyFolder.parent_path() / "registry";
  if (stat(storeFolder.c_str(), &folder) != 0 || lstat(store.path.c_str(), &copy) != 0)
    return errno == ENOENT ? ERROR_CANTOPEN : FolderError(errno);
  if (!S_ISREG(copy.st_mode) || copy.st_uid != folder.st_uid || (copy.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return ERROR_ACCESS_DENIED;
  std::string uri = "file:";
  for (unsigned char c : store.path) {
    static const char kHex[] = "0123456789ABCDEF";
    if (std::isalnum(c) || std::strchr("/._-~", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &store.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const int err = store.db ? sqlite3_system_errno(store.db) : 0;
    return (err == EACCES || err == EPERM) ? ERROR_ACCESS_DENIED : CodeOfSqlite(rc, false);
  }
  return ERROR_SUCCESS;
}

void PublishIfBehind(Store& store);

LSTATUS OpenDatabase(Store& store) {
  if (store.kind == StoreKind::kMachineCopy) return OpenPublishedCopy(store);
  if (LSTATUS folder = CreateStoreFolder(store.path, store.kind); folder != ERROR_SUCCESS) return folder;
  SetupLock setup(store.path);
  if (LSTATUS locked = setup.Result(); locked != ERROR_SUCCESS) return locked;
  KeepStoreFilesPrivate(store.path, store.kind);
  if (LSTATUS log = HoldOpenAndCheckLog(store); log != ERROR_SUCCESS) return log;
  int rc = sqlite3_open_v2(store.path.c_str(), &store.db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    int err = store.db ? sqlite3_system_errno(store.db) : 0;
    return (err == EACCES || err == EPERM) ? ERROR_ACCESS_DENIED : CodeOfSqlite(rc, true);
  }
  sqlite3_busy_timeout(store.db, kBusyTimeoutMs);
  // A commit reported is on the disk: the WAL is synced at every commit.
  // Connections stay open until the process ends, so no last close trims the
  // WAL file; the size limit lets each checkpoint cut it back instead.
  sqlite3_exec(store.db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=1048576", nullptr, nullptr, nullptr);
  try {
    // The id goes into the store file itself, before its log is begun, so
    // that the file can tell a log of its own from any other. A store made
    // before stores had one is given it through the log, and a checkpoint
    // puts it in the file as soon as no reader holds one back.
    if (!IsMarked(store)) {
      const bool inLog = IsWal(store);
      Transaction txn(store, true);
      MarkStore(store);
      txn.Commit();
      if (inLog) sqlite3_wal_checkpoint_v2(store.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (!IsSetUp(store)) {
      Exec(store, "PRAGMA journal_mode=WAL", true);
      Transaction txn(store, true);
      Exec(store, kSchema, true);
      txn.Commit();
    }
    AddValueOrderIndex(store);
  } catch (const StoreError& e) {
    return e.code;
  }
  if (store.kind == StoreKind::kMachine) PublishIfBehind(store);
  return ERROR_SUCCESS;
}

// The copy's folder: its owner's, every user's to read, 0755 whatever the
// umask; one another user owns or may write is refused (5).
LSTATUS CreateCopyFolder(const std::filesystem::path& folder) {
  if (mkdir(folder.c_str(), kSharedFolderMode) == 0) return chmod(folder.c_str(), kSharedFolderMode) == 0
                                                                ? ERROR_SUCCESS
                                                                : FolderError(errno);
  if (errno != EEXIST) return FolderError(errno);
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) return FolderError(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 07777) != kSharedFolderMode && chmod(folder.c_str(), kSharedFolderMode) != 0)
    return FolderError(errno);
  return ERROR_SUCCESS;
}

// A folder open for the *at calls, closed with its owner.
class FolderFd {
 public:
  explicit FolderFd(const std::filesystem::path& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~FolderFd() {
    if (fd_ >= 0) close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

LSTATUS DiskError(int err) { return err == ENOSPC ? ERROR_DISK_FULL : err == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE; }

// Writes the store as it is now into `name` of the folder (an empty file
// made for it), syncs it and gives it the copy's name, then syncs the folder.
LSTATUS WriteCopy(Store& store, const FolderFd& dir, const std::string& temporary, const std::string& name) {
  const std::string path = PublishedCopyPath(store.path);
  const std::string temporaryPath = (std::filesystem::path(path).parent_path() / temporary).string();
  const int fd = platform::disk::Open(dir.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      kUnpublishedFileMode);
  if (fd < 0) return DiskError(errno);
  LSTATUS status = fchmod(fd, kUnpublishedFileMode) == 0 ? ERROR_SUCCESS : DiskError(errno);
  if (status == ERROR_SUCCESS) {
    sqlite3_stmt* copy = nullptr;
    int rc = sqlite3_prepare_v2(store.db, "VACUUM INTO ?", -1, &copy, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(copy, 1, temporaryPath.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(copy);
    sqlite3_finalize(copy);
    if (rc != SQLITE_DONE && rc != SQLITE_OK) status = CodeOfSqlite(rc, true);
  }
  if (status == ERROR_SUCCESS) platform::KillPoint("registry-copy-written");
  // Whole, and written by nothing any more (a lock taken from now on holds
  // nothing back): readable by all, the mode synced with the bytes.
  if (status == ERROR_SUCCESS && fchmod(fd, kSharedFileMode) != 0) status = DiskError(errno);
  if (status == ERROR_SUCCESS && platform::disk::SyncFile(fd) != 0) status = DiskError(errno);
  close(fd);
  if (status == ERROR_SUCCESS && platform::disk::Rename(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
    status = DiskError(errno);
  if (status != ERROR_SUCCESS) {
    platform::disk::Unlink(dir.get(), temporary.c_str());
    return status;
  }
  return platform::disk::SyncFile(dir.get()) == 0 ? ERROR_SUCCESS : DiskError(errno);
}

// Publishes the machine store whole for the users who may not open it: a
// copy made under a temporary name, synced, then named over the last one.
// Publications of the owner's processes take turns, and each copies the
// store as it is when its turn comes, so that the copy named last is never
// older than the last commit. The store itself is left as it is.
LSTATUS PublishMachineCopy(Store& store) {
  platform::OwnerLock turn(store.path + ".copy.lock", std::chrono::milliseconds(kBusyTimeoutMs));
  if (!turn.Held()) return turn.Error();
  const std::filesystem::path copy = PublishedCopyPath(store.path);
  if (LSTATUS folder = CreateCopyFolder(copy.parent_path()); folder != ERROR_SUCCESS) return folder;
  const FolderFd dir(copy.parent_path());
  if (dir.get() < 0) return FolderError(errno);
  // One name for every publication, as they take turns: one that was cut
  // short is removed by the next.
  const std::string temporary = "." + copy.filename().string() + ".tmp";
  platform::disk::Unlink(dir.get(), temporary.c_str());
  return WriteCopy(store, dir, temporary, copy.filename().string());
}

// A copy that could not be published leaves the users' copy behind the
// store, not the store's commit undone: the commit stands and is reported as
// it went, the event log says the copy was not refreshed, and the next
// opening of the store publishes it again.
void ReportCopyNotRefreshed(const Store& store, LSTATUS code) {
  HANDLE source = RegisterEventSourceW(nullptr, L"qelmservice");
  if (source == nullptr) return;
  char text[64];
  std::snprintf(text, sizeof text, "Ошибка 0x%lX", static_cast<unsigned long>(code));
  const std::wstring what = platform::Utf8ToWide("Копия хранилища реестра для пользователей не обновлена: '" +
                                                 PublishedCopyPath(store.path) + "'");
  const std::wstring why = platform::Utf8ToWide(text);
  LPCWSTR strings[] = {what.c_str(), why.c_str()};
  ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, static_cast<DWORD>(code), nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void PublishAfterCommit(Store& store) {
  if (LSTATUS published = PublishMachineCopy(store); published != ERROR_SUCCESS) ReportCopyNotRefreshed(store, published);
}

// The commit count the copy holds in its header (the user version, which a
// copy keeps), or -1 when there is no copy to read.
std::int64_t CommitCountOfCopy(const Store& store) {
  const int fd = open(PublishedCopyPath(store.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char header[4] = {};
  struct stat st {};
  const bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, header, sizeof header, 60) == 4;
  close(fd);
  if (!read) return -1;
  return static_cast<std::int32_t>((std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]});
}

// Users read the machine store only through its copy: one is there from the
// first open on, and one left behind the store (a publication that failed,
// or a process killed while publishing) is published again.
void PublishIfBehind(Store& store) {
  std::int64_t commits = -1;
  try {
    Statement count(store, "PRAGMA user_version");
    if (count.Step()) commits = static_cast<std::int32_t>(count.Int(0));
  } catch (const StoreError&) {
  }
  if (commits < 0 || CommitCountOfCopy(store) != commits) PublishAfterCommit(store);
}

constexpr std::size_t kRecentStores = 4;

struct StoreCache {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<Store>> stores;
  std::vector<std::shared_ptr<Store>> recent;
};

StoreCache& RegistryCache() {
  static StoreCache* cache = new StoreCache;  // lives as long as the process
  return *cache;
}

bool StillSameFile(const Store& store) {
  struct stat st{};
  return stat(store.path.c_str(), &st) == 0 && st.st_dev == store.device && st.st_ino == store.inode;
}

// The open store for a database file, opened (and created) on first use. A
// file removed or replaced since it was opened is opened afresh; key handles
// opened before keep the old one.
LSTATUS AcquireStore(const std::string& path, StoreKind kind, std::shared_ptr<Store>& result) {
  StoreCache& cache = RegistryCache();
  std::lock_guard guard(cache.lock);
  auto it = cache.stores.find(path);
  if (it != cache.stores.end()) {
    std::shared_ptr<Store> store = it->second.lock();
    if (store && store->pid == getpid() && StillSameFile(*store)) {
      result = std::move(store);
      return ERROR_SUCCESS;
    }
  }
  auto store = std::make_shared<Store>();
  store->path = path;
  store->kind = kind;
  store->pid = getpid();
  LSTATUS status = OpenDatabase(*store);
  if (status != ERROR_SUCCESS) return status;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    store->device = st.st_dev;
    store->inode = st.st_ino;
  }
  cache.stores[path] = store;
  // The last few stores stay open even with no key handle on them, so that
  // calls made directly on a root key do not reopen the file each time.
  cache.recent.insert(cache.recent.begin(), store);
  if (cache.recent.size() > kRecentStores) cache.recent.pop_back();
  result = std::move(store);
  return ERROR_SUCCESS;
}

// The open store a root key stands for in this process.
LSTATUS AcquireRootStore(HKEY root, std::shared_ptr<Store>& result) {
  const std::string path = StorePathFor(root);
  if (IsUserRoot(root)) return AcquireStore(path, StoreKind::kUser, result);
  const StoreKind kind = MachineStoreKind(path);
  return AcquireStore(kind == StoreKind::kMachineCopy ? PublishedCopyPath(path) : path, kind, result);
}

}  // namespace

// --- key handles ------------------------------------------------------------

namespace {

// Where a handle's last enumeration step ended, so that the next index is
// found from there instead of by counting from the first entry. Valid only
// while the store is as it was (its version unchanged).
struct EnumPosition {
  bool set = false;
  std::int64_t dataVersion = 0;
  std::int64_t changes = 0;
  DWORD index = 0;
  std::int64_t id = 0;  // values: the row id at index
  std::string fold;     // subkeys: the folded name at index
};

struct EnumCursors {
  std::mutex lock;
  EnumPosition values;
  EnumPosition keys;
};

}  // namespace

struct HKEY__ {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  REGSAM sam = 0;
  std::shared_ptr<EnumCursors> cursors = std::make_shared<EnumCursors>();
};

namespace {

struct HandleSet {
  std::mutex lock;
  std::unordered_set<HKEY> open;
};

HandleSet& Handles() {
  static HandleSet* set = new HandleSet;
  return *set;
}

// What a call needs to know about its key handle, copied out so that a
// concurrent RegCloseKey of the same handle cannot pull it away.
struct KeyRef {
  std::shared_ptr<Store> store;
  std::int64_t id = kRootId;
  REGSAM sam = KEY_ALL_ACCESS;
  std::shared_ptr<EnumCursors> cursors;  // none for a root key
};

LSTATUS ResolveKey(HKEY hKey, KeyRef& ref) {
  if (IsRoot(hKey)) {
    ref.id = kRootId;
    ref.sam = KEY_ALL_ACCESS;
    return AcquireRootStore(hKey, ref.store);
  }
  HandleSet& set = Handles();
  std::lock_guard guard(set.lock);
  if (hKey == nullptr || set.open.count(hKey) == 0) return ERROR_INVALID_HANDLE;
  ref.store = hKey->store;
  ref.id = hKey->id;
  ref.sam = hKey->sam;
  ref.cursors = hKey->cursors;
  return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyRef& parent, std::int64_t id, REGSAM sam) {
  HKEY key = new HKEY__;
  key->store = parent.store;
  key->id = id;
  key->sam = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  HandleSet& set = Handles();
  std::lock_guard guard(set.lock);
  set.open.insert(key);
  return key;
}

bool Allows(const KeyRef& ref, REGSAM right) { return (ref.sam & right) == right; }

// --- names -----------------------------------------------------------------

struct Name {
  std::string text;  // as given, UTF-8
  std::string fold;  // upper-cased, UTF-8: the comparison key and sort order
};

Name MakeName(std::wstring_view wide) {
  return Name{platform::WideToUtf8(wide), platform::WideToUtf8(platform::UpcaseText(wide))};
}

// Splits a key path into its components; see the header for the rules.
LSTATUS SplitKeyPath(LPCWSTR subKey, std::vector<Name>& parts) {
  parts.clear();
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::wstring_view path(subKey);
  if (path.size() > kMaxKeyPath) return ERROR_INVALID_PARAMETER;
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == L'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == L'\\') path.remove_suffix(1);
  while (true) {
    std::size_t cut = path.find(L'\\');
    std::wstring_view part = path.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyComponent) return ERROR_INVALID_PARAMETER;
    parts.push_back(MakeName(part));
    if (cut == std::wstring_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

LSTATUS CheckValueName(LPCWSTR name, Name& result) {
  std::wstring_view view = name ? std::wstring_view(name) : std::wstring_view();
  if (view.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  result = MakeName(view);
  return ERROR_SUCCESS;
}

// --- queries inside a transaction -------------------------------------------

std::int64_t NowFileTime() {
  using namespace std::chrono;
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 → 1970 in 100 ns
  auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kEpochDifference + since1970 / 100;
}

FILETIME ToFileTime(std::int64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32)};
}

bool KeyExists(Store& s, std::int64_t id) {
  if (id == kRootId) return true;
  Statement q(s, "SELECT 1 FROM keys WHERE id=?");
  return q.Bind(1, id).Step();
}

std::optional<std::int64_t> FindChild(Store& s, std::int64_t parent, const Name& name) {
  Statement q(s, "SELECT id FROM keys WHERE parent=? AND fold=?");
  if (q.Bind(1, parent).Bind(2, name.fold).Step()) return q.Int(0);
  return std::nullopt;
}

std::int64_t CreateChild(Store& s, std::int64_t parent, const Name& name) {
  Statement q(s, "INSERT INTO keys(parent, name, fold, written) VALUES(?,?,?,?)");
  q.Bind(1, parent).Bind(2, name.text).Bind(3, name.fold).Bind(4, NowFileTime()).Run();
  return sqlite3_last_insert_rowid(s.db);
}

void TouchKey(Store& s, std::int64_t id) {
  if (id == kRootId) return;
  Statement q(s, "UPDATE keys SET written=? WHERE id=?");
  q.Bind(1, NowFileTime()).Bind(2, id).Run();
}

std::optional<std::int64_t> WalkPath(Store& s, std::int64_t from, const std::vector<Name>& parts) {
  std::int64_t id = from;
  for (const Name& part : parts) {
    std::optional<std::int64_t> child = FindChild(s, id, part);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

bool HasSubkeys(Store& s, std::int64_t id) {
  Statement q(s, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  return q.Bind(1, id).Step();
}

// Deletes everything below id; with the key itself when keepKey is false.
void DeleteSubtree(Store& s, std::int64_t id, bool keepKey) {
  const char* kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
  std::string values = std::string(kTree) + "DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
  std::string keys = std::string(kTree) + "DELETE FROM keys WHERE id IN (SELECT id FROM tree)" +
                     (keepKey ? " AND id <> ?1" : "");
  Statement(s, values.c_str()).Bind(1, id).Run();
  Statement(s, keys.c_str()).Bind(1, id).Run();
}

// What tells whether the store changed between two calls: the count SQLite
// keeps of other connections' commits, and this connection's own changes.
struct StoreVersion {
  std::int64_t dataVersion = 0;
  std::int64_t changes = 0;
};

StoreVersion VersionOf(Store& s) {
  Statement q(s, "PRAGMA data_version");
  q.Step();
  return StoreVersion{q.Int(0), sqlite3_total_changes64(s.db)};
}

std::unique_lock<std::mutex> LockCursors(const KeyRef& ref) {
  return ref.cursors ? std::unique_lock<std::mutex>(ref.cursors->lock) : std::unique_lock<std::mutex>();
}

// TRUE when the step at index can start from the handle's last position:
// the same index again, or the next one, in an unchanged store.
bool Continues(const EnumPosition* at, const StoreVersion& version, DWORD index) {
  return at != nullptr && at->set && at->dataVersion == version.dataVersion && at->changes == version.changes &&
         (index == at->index || index == at->index + 1);
}

// One listing a handle steps through: its cursor, and its queries for the
// entry at the cursor, the entry after it, and the entry at an index counted
// from the first. Subkeys are ordered by their folded name, values by their
// row id; the query's column orderColumn holds that key of the entry.
struct EnumListing {
  EnumPosition EnumCursors::*cursor;
  const char* atPosition;
  const char* afterPosition;
  const char* atIndex;
  int orderColumn;
  bool orderedByName;
};

const EnumListing kSubkeyListing{
    &EnumCursors::keys,
    "SELECT name, written, fold FROM keys WHERE parent=? AND fold>=? ORDER BY fold LIMIT 1",
    "SELECT name, written, fold FROM keys WHERE parent=? AND fold>? ORDER BY fold LIMIT 1",
    "SELECT name, written, fold FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?",
    2,
    true};

const EnumListing kValueListing{
    &EnumCursors::values,
    "SELECT name, type, data, id FROM vals WHERE key=? AND id>=? ORDER BY id LIMIT 1",
    "SELECT name, type, data, id FROM vals WHERE key=? AND id>? ORDER BY id LIMIT 1",
    "SELECT name, type, data, id FROM vals WHERE key=? ORDER BY id LIMIT 1 OFFSET ?",
    3,
    false};

// Steps found onto the entry at index of ref's listing, from the handle's
// last position where it Continues, and keeps the entry as the handle's
// position. False when the listing has no entry there.
bool StepToEntry(Store& s, const KeyRef& ref, const EnumListing& listing, DWORD index,
                 std::optional<Statement>& found) {
  const StoreVersion version = VersionOf(s);
  std::unique_lock<std::mutex> held = LockCursors(ref);
  EnumPosition* at = ref.cursors ? &(ref.cursors.get()->*listing.cursor) : nullptr;
  if (Continues(at, version, index)) {
    found.emplace(s, index == at->index ? listing.atPosition : listing.afterPosition);
    found->Bind(1, ref.id);
    if (listing.orderedByName)
      found->Bind(2, at->fold);
    else
      found->Bind(2, at->id);
  } else {
    found.emplace(s, listing.atIndex);
    found->Bind(1, ref.id).Bind(2, std::int64_t{index});
  }
  if (!found->Step()) return false;
  if (at != nullptr) {
    *at = EnumPosition{true, version.dataVersion, version.changes, index, 0, {}};
    if (listing.orderedByName)
      at->fold = found->Text(listing.orderColumn);
    else
      at->id = found->Int(listing.orderColumn);
  }
  return true;
}

// Runs one call's body in a transaction and turns store failures into codes.
// A call that still meets a busy store after SQLite's own busy timeout (a
// WAL recovery in another process, say) is run again until the same time has
// passed.
template <typename Body>
LSTATUS InTransaction(Store& store, bool writing, Body body) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    bool nested = false;
    try {
      Transaction txn(store, writing);
      nested = txn.nested();
      LSTATUS status = body(txn.store());
      if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) txn.Commit();
      if (txn.ChangedOnCommit() && store.kind == StoreKind::kMachine) PublishAfterCommit(store);
      return status;
    } catch (const StoreError& e) {
      // Within a longer transaction a busy store stays busy: its snapshot is
      // the one it began with.
      if (e.code != ERROR_BUSY || nested || std::chrono::steady_clock::now() >= deadline) return e.code;
    } catch (const std::bad_alloc&) {
      return ERROR_OUTOFMEMORY;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Copies raw value bytes out under the RegQueryValueExW rules.
LSTATUS HandOutData(const std::string& bytes, LPBYTE data, LPDWORD dataSize) {
  if (dataSize == nullptr) return ERROR_SUCCESS;
  DWORD room = *dataSize;
  *dataSize = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer under the enumeration rules.
LSTATUS HandOutName(const std::string& utf8, LPWSTR buffer, LPDWORD length) {
  std::wstring name = platform::Utf8ToWide(utf8);
  if (*length <= name.size()) {
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(buffer, name.data(), name.size());
  buffer[name.size()] = L'\0';
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR subKey, REGSAM sam, bool create, PHKEY result,
                     LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (create && subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<Name> parts;
  if (LSTATUS st = SplitKeyPath(subKey, parts); st != ERROR_SUCCESS) return st;
  KeyRef ref;
  if (LSTATUS st = ResolveKey(hKey, ref); st != ERROR_SUCCESS) return st;
  std::int64_t found = kRootId;
  bool createdNew = false;
  LSTATUS status = InTransaction(*ref.store, create, [&](Store& s) -> LSTATUS {
    if (!KeyExists(s, ref.id)) return ERROR_KEY_DELETED;
    createdNew = false;
    std::int64_t id = ref.id;
    for (const Name& part : parts) {
      std::optional<std::int64_t> child = FindChild(s, id, part);
      if (!child) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!createdNew && !Allows(ref, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        std::int64_t parent = id;
        child = CreateChild(s, parent, part);
        TouchKey(s, parent);
        createdNew = true;
      }
      id = *child;
    }
    found = id;
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  *result = NewHandle(ref, found, sam);
  if (disposition) *disposition = createdNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// The steps of every call on an open key: the handle resolved, the access
// the call needs granted (0: none is asked), then body in a transaction of
// the key's store (writing or not), the key still there.
template <typename Body>
LSTATUS OnKey(HKEY hKey, REGSAM access, bool write, Body body) {
  KeyRef ref;
  if (LSTATUS st = ResolveKey(hKey, ref); st != ERROR_SUCCESS) return st;
  if (access != 0 && !Allows(ref, access)) return ERROR_ACCESS_DENIED;
  return InTransaction(*ref.store, write, [&](Store& s) -> LSTATUS {
    if (!KeyExists(s, ref.id)) return ERROR_KEY_DELETED;
    return body(s, ref);
  });
}

}  // namespace

// --- the API -----------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM samDesired, PHKEY result) {
  return OpenOrCreate(hKey, subKey, samDesired, false, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  return OpenOrCreate(hKey, subKey, samDesired, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (IsRoot(hKey)) return ERROR_SUCCESS;
  HandleSet& set = Handles();
  {
    std::lock_guard guard(set.lock);
    if (hKey == nullptr || set.open.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  Name valueName;
  if (LSTATUS st = CheckValueName(name, valueName); st != ERROR_SUCCESS) return st;
  return OnKey(hKey, KEY_QUERY_VALUE, false, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    Statement q(s, "SELECT type, data FROM vals WHERE key=? AND fold=?");
    if (!q.Bind(1, ref.id).Bind(2, valueName.fold).Step()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = static_cast<DWORD>(q.Int(0));
    return HandOutData(q.Blob(1), data, dataSize);
  });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR name, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  Name valueName;
  if (LSTATUS st = CheckValueName(name, valueName); st != ERROR_SUCCESS) return st;
  return OnKey(hKey, KEY_SET_VALUE, true, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    Statement q(s,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?) "
                "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    q.Bind(1, ref.id).Bind(2, valueName.text).Bind(3, valueName.fold).Bind(4, std::int64_t{type});
    q.BindBlob(5, data, dataSize).Run();
    TouchKey(s, ref.id);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR name) {
  Name valueName;
  if (LSTATUS st = CheckValueName(name, valueName); st != ERROR_SUCCESS) return st;
  return OnKey(hKey, KEY_SET_VALUE, true, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    Statement(s, "DELETE FROM vals WHERE key=? AND fold=?").Bind(1, ref.id).Bind(2, valueName.fold).Run();
    if (sqlite3_changes(s.db) == 0) return ERROR_FILE_NOT_FOUND;
    TouchKey(s, ref.id);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<Name> parts;
  if (LSTATUS st = SplitKeyPath(subKey, parts); st != ERROR_SUCCESS) return st;
  return OnKey(hKey, 0, true, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    std::optional<std::int64_t> id = WalkPath(s, ref.id, parts);
    if (!id) return ERROR_FILE_NOT_FOUND;
    if (*id == kRootId || HasSubkeys(s, *id)) return ERROR_ACCESS_DENIED;
    Statement parentQuery(s, "SELECT parent FROM keys WHERE id=?");
    std::int64_t parent = parentQuery.Bind(1, *id).Step() ? parentQuery.Int(0) : kRootId;
    DeleteSubtree(s, *id, false);
    TouchKey(s, parent);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM, DWORD) {
  return RegDeleteKeyW(hKey, subKey);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) {
  std::vector<Name> parts;
  if (LSTATUS st = SplitKeyPath(subKey, parts); st != ERROR_SUCCESS) return st;
  return OnKey(hKey, 0, true, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    std::optional<std::int64_t> id = WalkPath(s, ref.id, parts);
    if (!id) return ERROR_FILE_NOT_FOUND;
    bool keepKey = parts.empty() || *id == kRootId;
    DeleteSubtree(s, *id, keepKey);
    TouchKey(s, keepKey ? *id : ref.id);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                      LPDWORD classLength, FILETIME* lastWriteTime) {
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  return OnKey(hKey, KEY_ENUMERATE_SUB_KEYS, false, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    std::optional<Statement> q;
    if (!StepToEntry(s, ref, kSubkeyListing, index, q)) return ERROR_NO_MORE_ITEMS;
    if (LSTATUS st = HandOutName(q->Text(0), name, nameLength); st != ERROR_SUCCESS) return st;
    if (keyClass && classLength && *classLength > 0) keyClass[0] = L'\0';
    if (classLength) *classLength = 0;
    if (lastWriteTime) *lastWriteTime = ToFileTime(q->Int(1));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (valueName == nullptr || valueNameLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  return OnKey(hKey, KEY_QUERY_VALUE, false, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    std::optional<Statement> q;
    if (!StepToEntry(s, ref, kValueListing, index, q)) return ERROR_NO_MORE_ITEMS;
    if (LSTATUS st = HandOutName(q->Text(0), valueName, valueNameLength); st != ERROR_SUCCESS) return st;
    if (type) *type = static_cast<DWORD>(q->Int(1));
    return HandOutData(q->Blob(2), data, dataSize);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, LPDWORD classLength, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         FILETIME* lastWriteTime) {
  return OnKey(hKey, KEY_QUERY_VALUE, false, [&](Store& s, const KeyRef& ref) -> LSTATUS {
    DWORD keyCount = 0, keyMax = 0, valueCount = 0, nameMax = 0, dataMax = 0;
    Statement keys(s, "SELECT name FROM keys WHERE parent=?");
    keys.Bind(1, ref.id);
    while (keys.Step()) {
      ++keyCount;
      keyMax = std::max<DWORD>(keyMax, static_cast<DWORD>(platform::Utf8ToWide(keys.Text(0)).size()));
    }
    Statement vals(s, "SELECT name, length(data) FROM vals WHERE key=?");
    vals.Bind(1, ref.id);
    while (vals.Step()) {
      ++valueCount;
      nameMax = std::max<DWORD>(nameMax, static_cast<DWORD>(platform::Utf8ToWide(vals.Text(0)).size()));
      dataMax = std::max<DWORD>(dataMax, static_cast<DWORD>(vals.Int(1)));
    }
    std::int64_t written = NowFileTime();
    if (ref.id != kRootId) {
      Statement w(s, "SELECT written FROM keys WHERE id=?");
      if (w.Bind(1, ref.id).Step()) written = w.Int(0);
    }
    if (keyClass && classLength && *classLength > 0) keyClass[0] = L'\0';
    if (classLength) *classLength = 0;
    if (subKeys) *subKeys = keyCount;
    if (maxSubKeyLength) *maxSubKeyLength = keyMax;
    if (maxClassLength) *maxClassLength = 0;
    if (values) *values = valueCount;
    if (maxValueNameLength) *maxValueNameLength = nameMax;
    if (maxValueLength) *maxValueLength = dataMax;
    if (securityDescriptor) *securityDescriptor = 0;
    if (lastWriteTime) *lastWriteTime = ToFileTime(written);
    return ERROR_SUCCESS;
  });
}

struct platform::RegistryTransaction::State {
  std::shared_ptr<Store> store;
  std::unique_lock<std::recursive_mutex> guard;
  LSTATUS status = ERROR_SUCCESS;
  bool open = false;
  bool writing = false;
  std::int64_t changesBefore = 0;

  void End(const char* sql) {
    if (!open) return;
    const bool commit = std::strcmp(sql, "COMMIT") == 0;
    const bool changed = sqlite3_total_changes64(store->db) != changesBefore;
    LSTATUS refused = ERROR_SUCCESS;
    if (commit && writing && changed) {
      try {
        CountCommit(*store);
        refused = static_cast<LSTATUS>(platform::FailPoint("registry-commit"));
      } catch (const StoreError& e) {
        refused = e.code;
      }
    }
    int rc = refused != ERROR_SUCCESS ? SQLITE_ABORT : sqlite3_exec(store->db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      status = refused != ERROR_SUCCESS ? refused : CodeOfSqlite(rc, true);
      sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    store->outer = false;
    open = false;
    // Still under the store's lock, so that no write of this process comes
    // between the commit and its copy.
    if (rc == SQLITE_OK && writing && commit && changed && store->kind == StoreKind::kMachine)
      PublishAfterCommit(*store);
    guard.unlock();
  }
};

platform::RegistryTransaction::RegistryTransaction(HKEY root, Mode mode) : state_(std::make_unique<State>()) {
  State& st = *state_;
  if (!IsRoot(root)) {
    st.status = ERROR_INVALID_HANDLE;
    return;
  }
  st.status = AcquireRootStore(root, st.store);
  if (st.status != ERROR_SUCCESS) return;
  st.guard = std::unique_lock<std::recursive_mutex>(st.store->lock);
  if (st.store->outer) {  // one at a time on a store
    st.status = ERROR_INVALID_PARAMETER;
    st.guard.unlock();
    return;
  }
  const bool writing = mode == Mode::kWrite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    try {
      Exec(*st.store, writing ? "BEGIN IMMEDIATE" : "BEGIN", writing);
      try {
        // A reader's snapshot is taken at its first read: now.
        if (!writing) Statement(*st.store, "SELECT 1 FROM keys LIMIT 1").Step();
      } catch (const StoreError&) {
        sqlite3_exec(st.store->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
      break;
    } catch (const StoreError& e) {
      if (e.code != ERROR_BUSY || std::chrono::steady_clock::now() >= deadline) {
        st.status = e.code;
        st.guard.unlock();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  st.store->outer = true;
  st.open = true;
  st.writing = writing;
  st.changesBefore = sqlite3_total_changes64(st.store->db);
}

platform::RegistryTransaction::~RegistryTransaction() { state_->End("ROLLBACK"); }

LSTATUS platform::RegistryTransaction::Status() const { return state_->status; }

LSTATUS platform::RegistryTransaction::Commit() {
  if (!state_->open) return state_->status != ERROR_SUCCESS ? state_->status : ERROR_INVALID_HANDLE;
  state_->End("COMMIT");
  return state_->status;
}

namespace platform {

std::string RegistryStorePath(HKEY root) { return StorePathFor(root); }

LSTATUS CheckMachineStoreWriters(std::string& file) {
  const std::string store = StorePathFor(HKEY_LOCAL_MACHINE);
  const std::string folder = std::filesystem::path(store).parent_path().string();
  for (const std::string& path : {folder, store, store + "-wal", store + "-shm"}) {
    const DWORD code = CheckNoOtherWriter(path);
    if (code == ERROR_SUCCESS) continue;
    file = path;
    return code == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  }
  return ERROR_SUCCESS;
}

std::string PrivateUserFolder() {
  const std::string folder = std::filesystem::path(StorePathFor(HKEY_CURRENT_USER)).parent_path().string();
  CreatePrivateFolder(folder);
  return folder;
}

}  // namespace platform
