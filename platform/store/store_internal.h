// Internals shared by the store library's source files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_store.h"

namespace kest::store {

inline constexpr int kSchemaVersion = 3;

// Tables whose rows are only ever added; pruned past the retention.
inline constexpr const char* kAddOnlyTables[] = {
    "vmstat", "sensor_data", "processhealth",  "devicestat",
    "mpstat", "diskfree",    "directoryusage", "diskstat",
};

// Creates or migrates the schema; runs inside its own transaction.
bool create_schema(sqlite3* db, std::string& error);

std::int64_t now_ms();

// Bind helpers: 1-based positions, texts copied by SQLite.
void bind_text(sqlite3_stmt* st, int pos, const std::string& v);
void bind_int(sqlite3_stmt* st, int pos, std::int64_t v);

// Runs `sql` with texts bound in order; true when it completed.
bool exec_texts(Database& db, const char* sql, std::initializer_list<const std::string*> args);

// Password encryption with a key file beside the store (created 0600 on
// first use). Sealed form: nonce || secretbox(ciphertext).
bool seal_secret(const std::string& store_path, const std::string& plain, std::string& sealed);
bool open_secret(const std::string& store_path, const std::string& sealed, std::string& plain);

// Retention of add-only rows in hours (store/retention_hours, default 24).
inline constexpr int kDefaultRetentionHours = 24;

}  // namespace kest::store
