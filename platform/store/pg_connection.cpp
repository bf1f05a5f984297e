// A store connection to a PostgreSQL server (KEST_STORE is a libpq
// connection URI): the session, the schema, and statements prepared with
// the shared SQL texts.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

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

namespace {

// The libpq keywords a key=value connection string begins with.
constexpr const char* kConninfoKeywords[] = {"host",
                                             "hostaddr",
                                             "port",
                                             "dbname",
                                             "user",
                                             "password",
                                             "passfile",
                                             "service",
                                             "sslmode",
                                             "options",
                                             "connect_timeout",
                                             "application_name",
                                             "target_session_attrs",
                                             "sslcert",
                                             "sslkey",
                                             "sslrootcert",
                                             "requiressl",
                                             "gssencmode",
                                             "channel_binding"};

// The end of a key=value value starting at `from`: a quoted one ends at its
// closing quote (backslash escapes), a plain one at a blank.
std::size_t conninfo_value_end(const std::string& text, std::size_t from) {
  if (from < text.size() && text[from] == '\'') {
    for (std::size_t i = from + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '\'') {
        return i + 1;
      }
    }
    return text.size();
  }
  const std::size_t blank = text.find_first_of(" \t\n", from);
  return blank == std::string::npos ? text.size() : blank;
}

}  // namespace

std::string shown_path(const std::string& path) {
  if (!is_pg_uri(path)) return path;
  std::string out = path;
  const std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    // The password ends at the last '@' of the authority: a malformed
    // authority (an unclosed '[') has no '/' to end it at.
    const std::size_t end = out.find_first_of("/?", start);
    const std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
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
  // key=value form: password=VALUE, quoted or plain.
  for (std::size_t p = out.find("password"); p != std::string::npos;
       p = out.find("password", p + 1)) {
    std::size_t eq = out.find_first_not_of(" \t", p + std::strlen("password"));
    if (eq == std::string::npos || out[eq] != '=') continue;
    const std::size_t value = out.find_first_not_of(" \t", eq + 1);
    if (value == std::string::npos) break;
    out.replace(value, conninfo_value_end(out, value) - value, "***");
  }
  return out;
}

bool is_pg_uri(const std::string& path) {
  if (path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0) return true;
  // libpq's key=value form ("host=db dbname=kest ..."): never a file name,
  // which would otherwise hold the password.
  const std::size_t start = path.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  for (const char* keyword : kConninfoKeywords) {
    const std::size_t n = std::strlen(keyword);
    if (path.compare(start, n, keyword) != 0) continue;
    const std::size_t eq = path.find_first_not_of(" \t", start + n);
    if (eq != std::string::npos && path[eq] == '=') return true;
  }
  return false;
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

namespace {

// `text` with `password` (as given, and as the connection string spells
// it) replaced by ***, wherever it stands.
std::string without_secret(std::string text, const std::string& uri, const std::string& password) {
  std::vector<std::string> secrets;
  if (!password.empty()) secrets.push_back(password);
  // The raw spelling in a URI (percent-encoded), up to the '@'.
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string::npos) {
    const std::size_t at = uri.rfind('@');
    const std::size_t colon = uri.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      secrets.push_back(uri.substr(colon + 1, at - colon - 1));
    }
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3)) {
      text.replace(p, secret.size(), "***");
    }
  }
  return text;
}

void trim(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
}

class PgConnection;

class PgCursor final : public Cursor {
 public:
  PgCursor(PgConnection& owner, std::string sql, std::string name, int params)
      : owner_(owner),
        sql_(std::move(sql)),
        name_(std::move(name)),
        values_(static_cast<std::size_t>(params)),
        set_(static_cast<std::size_t>(params), false),
        formats_(static_cast<std::size_t>(params), 0) {}
  ~PgCursor() override { PQclear(result_); }
  PgCursor(const PgCursor&) = delete;
  PgCursor& operator=(const PgCursor&) = delete;

  const std::string& sql() const { return sql_; }

  void bind_text(int pos, const std::string& v) override { set(pos, v, 0); }
  void bind_int(int pos, std::int64_t v) override { set(pos, std::to_string(v), 0); }
  void bind_blob(int pos, const std::string& bytes) override {
    set(pos, bytes, 1);  // binary: the bytes as they are
  }
  Step step() override;
  void reset() override {
    PQclear(result_);
    result_ = nullptr;
    row_ = -1;
    std::fill(set_.begin(), set_.end(), false);
    std::fill(formats_.begin(), formats_.end(), 0);
  }
  bool busy() const override { return result_ != nullptr && row_ < PQntuples(result_); }

  std::string text_at(int col) const override {
    if (!has(col)) return "";
    return std::string(PQgetvalue(result_, row_, col),
                       static_cast<std::size_t>(PQgetlength(result_, row_, col)));
  }
  std::int64_t int_at(int col) const override {
    // As SQLite reads a number from text: its leading digits, else 0; a
    // boolean's 't' is 1.
    const std::string t = text_at(col);
    if (t == "t") return 1;
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  std::string blob_at(int col) const override {
    if (!has(col)) return "";
    std::size_t n = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, col)), &n);
    if (bytes == nullptr) return "";
    std::string out(reinterpret_cast<const char*>(bytes), n);
    PQfreemem(bytes);
    return out;
  }
  bool null_at(int col) const override { return !has(col); }
  int columns() const override { return result_ != nullptr ? PQnfields(result_) : 0; }
  std::string name_at(int col) const override {
    const char* n = result_ != nullptr ? PQfname(result_, col) : nullptr;
    return n != nullptr ? n : "";
  }

 private:
  bool has(int col) const {
    return result_ != nullptr && row_ >= 0 && row_ < PQntuples(result_) &&
           PQgetisnull(result_, row_, col) == 0;
  }
  void set(int pos, std::string value, int format) {
    if (pos < 1 || static_cast<std::size_t>(pos) > values_.size()) return;
    const auto i = static_cast<std::size_t>(pos - 1);
    values_[i] = std::move(value);
    set_[i] = true;
    formats_[i] = format;
  }

  PgConnection& owner_;
  std::string sql_;
  std::string name_;
  std::vector<std::string> values_;
  std::vector<bool> set_;
  std::vector<int> formats_;
  PGresult* result_ = nullptr;  // of the run under way; rows are read from it
  int row_ = -1;
};

class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* c, int busy_ms) : c_(c), busy_ms_(busy_ms) {}
  ~PgConnection() override {
    cursors_.clear();
    PQfinish(c_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Cursor* prepare(const char* sql) override {
    // Outside a transaction a lost session is replaced at once; inside one,
    // the transaction is lost with it and fails as a whole.
    if (!in_tx_ && !ensure_live()) {
      note(nullptr);
      return nullptr;
    }
    auto it = cursors_.find(sql);
    if (it != cursors_.end() && it->second->sql() == sql) {
      it->second->reset();
      return it->second.get();
    }
    if (it != cursors_.end()) cursors_.erase(it);
    int params = 0;
    const std::string text = pg_dialect(sql, params);
    const std::string name = "k" + std::to_string(next_name_++);
    PGresult* r = PQprepare(c_, name.c_str(), text.c_str(), params, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) note(r);
    PQclear(r);
    if (!ok) return nullptr;
    return cursors_.emplace(sql, std::make_unique<PgCursor>(*this, sql, name, params))
        .first->second.get();
  }

  bool exec(const char* sql) override {
    PGresult* r = PQexec(c_, sql);
    const ExecStatusType st = PQresultStatus(r);
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok) note(r);
    PQclear(r);
    return ok;
  }

  bool begin() override {
    // Row locks are waited for (lock_timeout) by the statements themselves.
    // A session the server dropped (a restart) is replaced once.
    ensure_live();
    if (!exec("BEGIN") && !(PQstatus(c_) != CONNECTION_OK && ensure_live() && exec("BEGIN"))) {
      return false;
    }
    in_tx_ = true;
    return true;
  }
  bool commit() override {
    in_tx_ = false;
    if (exec("COMMIT")) return true;
    PQclear(PQexec(c_, "ROLLBACK"));
    return false;
  }
  bool rollback() override {
    in_tx_ = false;
    return exec("ROLLBACK");
  }
  bool in_transaction() const override { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

  long long changes() const override { return changes_; }
  const std::string& last_error() const override { return error_; }
  bool last_busy() const override {
    // Lock not available (lock_timeout), serialization failure, deadlock.
    return sqlstate_ == "55P03" || sqlstate_ == "40001" || sqlstate_ == "40P01";
  }
  bool last_was_duplicate() const override { return sqlstate_ == "23505"; }
  int last_code() const override { return last_busy() ? SQLITE_BUSY : SQLITE_ERROR; }

  void set_busy_timeout(int ms) override {
    if (ms == busy_ms_) return;
    busy_ms_ = ms;
    exec(("SET lock_timeout = " + std::to_string(ms)).c_str());
  }
  bool guard_daemon_state() override {
    guarded_ = exec("SET kest.readonly_state = 'on'");
    return guarded_;
  }
  bool ensure_live() override {
    if (PQstatus(c_) == CONNECTION_OK) return true;
    // The server went away (restarted): a new session, so the statements
    // prepared on the old one are gone too.
    PQreset(c_);
    cursors_.clear();
    in_tx_ = false;
    if (PQstatus(c_) != CONNECTION_OK) return false;
    return set_up_session();
  }

  bool clean() override {
    // A transaction left open, or a connection that broke, is not reused.
    if (PQstatus(c_) != CONNECTION_OK) return false;
    for (auto& [sql, cursor] : cursors_) cursor->reset();
    if (in_transaction()) PQclear(PQexec(c_, "ROLLBACK"));
    in_tx_ = false;
    // kestctl's guard goes with its handle; the next holder decides.
    if (guarded_) {
      PQclear(PQexec(c_, "RESET kest.readonly_state"));
      guarded_ = false;
    }
    return !in_transaction();
  }
  bool idle() const override {
    if (in_transaction()) return false;
    for (const auto& [sql, cursor] : cursors_) {
      if (cursor->busy()) return false;
    }
    return true;
  }
  bool same_store() const override { return true; }
  bool locks_rows() const override { return true; }
  Engine engine() const override { return Engine::kPostgresql; }
  const char* clock_query() const override {
    return "SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint";
  }

  // Session settings, at the start and on a replaced session: the server's
  // notices ("already exists, skipping") are not errors; a row another
  // connection holds is waited for as long as a handle waits for a busy
  // store; the connection's own time zone does not matter (times are
  // integers), texts are UTF-8; and kestctl's guard when it was set.
  bool set_up_session() {
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
    return exec(("SET lock_timeout = " + std::to_string(busy_ms_)).c_str()) &&
           exec("SET client_encoding = 'UTF8'") &&
           (!guarded_ || exec("SET kest.readonly_state = 'on'"));
  }

  PGresult* run(const std::string& name, const std::vector<std::string>& values,
                const std::vector<bool>& set, const std::vector<int>& formats) {
    std::vector<const char*> v(values.size());
    std::vector<int> lengths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      v[i] = set[i] ? values[i].data() : nullptr;
      lengths[i] = static_cast<int>(values[i].size());
    }
    PGresult* r = PQexecPrepared(c_, name.c_str(), static_cast<int>(v.size()), v.data(),
                                 lengths.data(), formats.data(), 0);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      const char* n = PQcmdTuples(r);
      if (n != nullptr && *n != '\0') changes_ = std::strtoll(n, nullptr, 10);
      return r;
    }
    note(r);
    PQclear(r);
    return nullptr;
  }

  const std::string& error() const { return error_; }

 private:
  void note(PGresult* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    sqlstate_ = state != nullptr ? state : "";
    error_ = result != nullptr ? PQresultErrorMessage(result) : "";
    if (error_.empty()) error_ = PQerrorMessage(c_);
    trim(error_);
  }

  PGconn* c_;
  int busy_ms_;
  bool guarded_ = false;  // kest.readonly_state set (kestctl)
  bool in_tx_ = false;
  // Prepared statements by the address of their SQL text, with the text.
  std::map<const char*, std::unique_ptr<PgCursor>> cursors_;
  int next_name_ = 0;
  long long changes_ = 0;
  std::string sqlstate_;
  std::string error_;
};

Cursor::Step PgCursor::step() {
  if (result_ == nullptr) {
    result_ = owner_.run(name_, values_, set_, formats_);
    if (result_ == nullptr) return Step::kError;
  }
  if (++row_ < PQntuples(result_)) return Step::kRow;
  return Step::kDone;
}

}  // namespace

std::unique_ptr<Connection> open_pg_connection(const std::string& uri, int busy_ms,
                                               std::string& error, bool& busy) {
  busy = false;
  // Connecting is bounded (10 s unless the URI says otherwise: its own
  // keywords come after and win).
  // libpq's own messages may quote the connection string, password and
  // all: a string it cannot parse is said in our words alone, and from any
  // other message the password is cut out.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
  if (options == nullptr) {
    PQfreemem(parse_error);
    error = "cannot connect to the store: the connection string in KEST_STORE is malformed (" +
            shown_path(uri) + ")";
    error = without_secret(error, uri, "");
    return nullptr;
  }
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", uri.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keywords, values, 1);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    error = std::string("cannot connect to the store: ") +
            (c != nullptr ? PQerrorMessage(c) : "out of memory");
    trim(error);
    error = without_secret(error, uri, password);
    PQfinish(c);
    return nullptr;
  }
  auto connection = std::make_unique<PgConnection>(c, busy_ms);
  std::string e;
  if (!connection->set_up_session() || !create_pg_schema(c, e)) {
    error = e.empty() ? connection->error() : e;  // never the URI: it may hold a password
    trim(error);
    error = without_secret(error, uri, password);
    return nullptr;
  }
  return connection;
}

}  // namespace kest::store
