// Reading the rows the Windows monitors write, straight from the test store.
#pragma once

#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "kest_connection.h"
#include "kest_statement.h"

namespace kest::test {

// All rows of `sql` (one bound text parameter ?1), each as '|'-joined text.
inline std::vector<std::string> rows(Database& db, const char* sql, const std::string& p1) {
  std::vector<std::string> out;
  kest::store::Stmt st = db.statement(sql);
  if (!st) return {"prepare failed"};
  st.text(1, p1);
  while (st.row()) {
    std::string line;
    for (int i = 0; i < st.columns(); ++i) {
      if (i) line += "|";
      line += st.null_at(i) ? "NULL" : st.text_at(i);
    }
    out.push_back(line);
  }
  return out;
}

inline void exec(Database& db, const std::string& sql) {
  if (kest::store::Connection* c = db.connection()) c->exec(sql.c_str());
}

}  // namespace kest::test
