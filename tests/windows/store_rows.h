// Reading the rows the Windows monitors write, straight from the test store.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "contracts/kest_store.h"

namespace kest::test {

// All rows of `sql` (one bound text parameter ?1), each as '|'-joined text.
inline std::vector<std::string> rows(Database& db, const char* sql, const std::string& p1) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), sql, -1, &st, nullptr) != SQLITE_OK) return {"prepare failed"};
  sqlite3_bind_text(st, 1, p1.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += "|";
      const unsigned char* t = sqlite3_column_text(st, i);
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  return out;
}

inline void exec(Database& db, const std::string& sql) {
  sqlite3_exec(db.raw(), sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kest::test
