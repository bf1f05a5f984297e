// What the Windows end-to-end tests read back from a running daemon's store:
// kestctl's stats of a device, one field of them, and the device's poll
// state.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "store_rows.h"

namespace kest::test {

inline const std::string kKestctl = std::string(KEST_BIN_DIR) + "/kestctl";

// kestctl ARGS... in `env`.
inline RunResult kestctl(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{kKestctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, "", std::chrono::seconds(30));
}

// `kestctl stats GUID --json`; an empty object when it fails.
inline nlohmann::json kestctl_stats(const std::string& guid,
                                    const std::map<std::string, std::string>& env) {
  const RunResult r = kestctl({"stats", guid, "--json"}, env);
  if (r.status != 0) return nlohmann::json::object();
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A stats field as text: figures are JSON numbers, names text, an absent
// figure null (""); "?" when the row has no such field.
inline std::string stats_field(const nlohmann::json& row, const char* name) {
  if (!row.contains(name)) return "?";
  if (row[name].is_string()) return row[name].get<std::string>();
  return row[name].is_null() ? "" : row[name].dump();
}

// The value of the device's daemon_state row `key`; "-" when there is none.
inline std::string device_state(const std::string& guid, const std::string& key) {
  Database db;
  for (const auto& row : rows(db, "SELECT key, value FROM daemon_state WHERE guid = ?1", guid))
    if (row.rfind(key + "|", 0) == 0) return row.substr(key.size() + 1);
  return "-";
}

}  // namespace kest::test
