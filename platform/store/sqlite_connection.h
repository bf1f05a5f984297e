// The SQLite connection's own handle, for what only SQLite has (tests of
// its file locking). Null for a connection of another engine.
#pragma once

#include <sqlite3.h>

#include "kest_connection.h"

namespace kest::store {

sqlite3* sqlite_handle(Connection* connection);

// Opens the store file at `path` (see open_store_connection).
std::unique_ptr<Connection> open_sqlite_connection(const std::string& path, int busy_ms,
                                                   std::string& error, bool& busy);

}  // namespace kest::store
