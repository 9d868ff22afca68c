#pragma once
// Whether the write-ahead log beside a registry store (its "-wal" file) is
// the store's own, read before SQLite opens the store and applies the log.
//
// SQLite applies whatever valid log it finds beside a database: one of
// another store, or a stale one left beside a store restored from a copy,
// would replace the store's pages with someone else's. The registry marks
// its stores so that a log can be matched to one: each store has an id of
// its own in the database header's application id, and every commit that
// changes it counts up the header's user version, so that every committed
// transaction in the log holds the header page (page 1) with both.
//
// A log belongs to the store when it holds no committed transaction (there
// is nothing to apply), or when every header page committed in it carries
// the store's id and their counts reach from at most one past the store
// file's own count up to at least that count (the log goes on from the
// file, or overlaps it). A store file not yet marked (id 0, as older
// versions made them, or marked by a commit still in its log) cannot be
// matched, and takes a log whose header pages all carry one id. An empty
// store file takes a log whose counts begin at the first commit. Not a
// Windows call; any thread.

#include <string>

namespace platform {

// FALSE when "<dbPath>-wal" holds committed transactions of another store,
// or of this store's past that the file has gone beyond or not yet reached.
// A log that is missing, empty or not valid as a whole (SQLite ignores it)
// belongs. It must not change while this runs: the caller holds the store
// alone.
bool WalBelongsToStore(const std::string& dbPath);

}  // namespace platform
