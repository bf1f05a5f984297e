// The store on a PostgreSQL server (KEST_STORE is a libpq connection URI):
// connections, the schema, and statements behind the same Stmt as SQLite's.
#include <cstdlib>
#include <cstring>

#include "store_internal.h"

namespace kest::store {

namespace {

// Everything in one transaction, under a lock that pollers opening the
// store at once take in turn.
constexpr std::int64_t kSchemaLockKey = 0x6b657374;  // "kest"
constexpr int kPgSchemaVersion = kSchemaVersion;

bool exec(PGconn* c, const std::string& sql, std::string& error) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) error = PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

bool create_pg_schema(PGconn* c, std::string& error) {
  if (!exec(c, "BEGIN", error)) return false;
  auto fail = [&] {
    std::string keep = error;
    std::string ignored;
    exec(c, "ROLLBACK", ignored);
    error = keep;
    return false;
  };
  if (!exec(c, "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")", error) ||
      !exec(c, "CREATE TABLE IF NOT EXISTS kest_schema(version BIGINT NOT NULL)", error)) {
    return fail();
  }
  PGresult* r = PQexec(c, "SELECT version FROM kest_schema");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(r);
    PQclear(r);
    return fail();
  }
  const int version = PQntuples(r) > 0 ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
  PQclear(r);
  if (version > kPgSchemaVersion) {
    error = "store schema version " + std::to_string(version) + " is newer than this program (" +
            std::to_string(kPgSchemaVersion) + ")";
    return fail();
  }
  if (version == 0) {
    if (!exec(c, pg_schema_ddl(), error) ||
        !exec(c,
              "INSERT INTO kest_schema(version) VALUES (" + std::to_string(kPgSchemaVersion) + ")",
              error)) {
      return fail();
    }
  } else if (version < kPgSchemaVersion) {
    if (!exec(c, pg_schema_upgrade(version), error) ||
        !exec(c, "UPDATE kest_schema SET version = " + std::to_string(kPgSchemaVersion), error)) {
      return fail();
    }
  }
  return exec(c, "COMMIT", error) || fail();
}

}  // namespace

std::string shown_path(const std::string& path) {
  if (!is_pg_uri(path)) return path;
  std::string out = path;
  const std::size_t start = out.find("://") + 3;
  const std::size_t at = out.find('@', start);
  const std::size_t end = out.find_first_of("/?", start);
  if (at != std::string::npos && (end == std::string::npos || at < end)) {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  for (std::size_t p = out.find("password="); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    const std::size_t value = p + std::strlen("password=");
    const std::size_t stop = out.find('&', value);
    out.replace(value, (stop == std::string::npos ? out.size() : stop) - value, "***");
  }
  return out;
}

bool is_pg_uri(const std::string& path) {
  return path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0;
}

std::string pg_dialect(const char* sql, int& params) {
  std::string out;
  params = 0;
  char quote = 0;
  for (const char* p = sql; *p != '\0'; ++p) {
    if (quote != 0) {
      if (*p == quote) quote = 0;
      out += *p;
      continue;
    }
    if (*p == '\'' || *p == '"') {
      quote = *p;
      out += *p;
      continue;
    }
    if (*p == '?' && p[1] >= '0' && p[1] <= '9') {
      out += '$';
      int n = 0;
      while (p[1] >= '0' && p[1] <= '9') {
        n = n * 10 + (p[1] - '0');
        out += *++p;
      }
      if (n > params) params = n;
      continue;
    }
    out += *p;
  }
  return out;
}

bool pg_open_connection(const std::string& uri, int busy_ms, PooledConnection& out,
                        std::string& error, bool& busy) {
  busy = false;
  // Connecting is bounded (10 s unless the URI says otherwise: its own
  // keywords come after and win).
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", uri.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keywords, values, 1);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    error = std::string("cannot connect to the store: ") +
            (c != nullptr ? PQerrorMessage(c) : "out of memory");
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    PQfinish(c);
    return false;
  }
  // The server's notices ("already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // A row another connection holds is waited for as long as a handle
  // waits for a busy store; the connection's own time zone and encoding
  // do not matter (times are integers, texts UTF-8).
  std::string e;
  if (!exec(c, "SET lock_timeout = " + std::to_string(busy_ms), e) ||
      !exec(c, "SET client_encoding = 'UTF8'", e) || !create_pg_schema(c, e)) {
    error = e;  // never the URI: it may hold a password
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    PQfinish(c);
    return false;
  }
  out.pg = c;
  out.path = uri;
  out.busy_ms = busy_ms;
  return true;
}

bool pg_reconnect(PooledConnection& c) {
  if (c.pg == nullptr || PQstatus(c.pg) == CONNECTION_OK) return c.pg != nullptr;
  // The server went away (restarted): a new session, so the statements
  // prepared on the old one are gone too.
  PQreset(c.pg);
  c.pg_stmts.clear();
  if (PQstatus(c.pg) != CONNECTION_OK) return false;
  PQsetNoticeProcessor(
      c.pg, [](void*, const char*) {}, nullptr);
  // Every setting of the old session, kestctl's guard on daemon_state
  // included.
  std::string e;
  if (!exec(c.pg, "SET lock_timeout = " + std::to_string(c.busy_ms), e)) return false;
  return !c.state_guarded || exec(c.pg, "SET kest.readonly_state = 'on'", e);
}

Stmt::Stmt(Database& db, PGconn* pg, std::string name, int params, bool write)
    : db_(&db), write_(write), pg_(pg), pg_name_(std::move(name)) {
  values_.resize(static_cast<std::size_t>(params));
  set_.resize(static_cast<std::size_t>(params), false);
  formats_.resize(static_cast<std::size_t>(params), 0);
}

void Stmt::pg_set(int pos, std::string value, int format) {
  if (pg_name_.empty() || pos < 1 || static_cast<std::size_t>(pos) > values_.size()) return;
  const auto i = static_cast<std::size_t>(pos - 1);
  values_[i] = std::move(value);
  set_[i] = true;
  formats_[i] = format;
}

bool Stmt::pg_execute() {
  std::vector<const char*> values(values_.size());
  std::vector<int> lengths(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values[i] = set_[i] ? values_[i].data() : nullptr;
    lengths[i] = static_cast<int>(values_[i].size());
  }
  PQclear(result_);
  result_ = PQexecPrepared(pg_, pg_name_.c_str(), static_cast<int>(values.size()), values.data(),
                           lengths.data(), formats_.data(), 0);
  const ExecStatusType st = PQresultStatus(result_);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    db_->pg_note_result(result_);
    return true;
  }
  db_->pg_note_failure(result_, "statement");
  return false;
}

}  // namespace kest::store
