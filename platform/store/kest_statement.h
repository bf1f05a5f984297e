// One use of a prepared statement of a Database handle, whatever the
// engine: values bound by 1-based position, rows read by 0-based column;
// the statement is reset when the object goes. The store calls are written
// against it, and so are the tests that read the store through a handle.
#pragma once

#include <cstdint>
#include <string>

class Database;

namespace kest::store {

class Cursor;

class Stmt {
 public:
  // `write`: an INSERT, UPDATE or DELETE (see run()).
  Stmt(Database& db, Cursor* cursor, bool write = false)
      : db_(&db), cursor_(cursor), write_(write) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // False when it could not be prepared (the handle noted why).
  explicit operator bool() const { return cursor_ != nullptr; }

  Stmt& text(int pos, const std::string& v);
  Stmt& integer(int pos, std::int64_t v);
  Stmt& blob(int pos, const std::string& bytes);

  // The next row: true while there is one. At the end, or on an error,
  // false; done() tells the two apart.
  bool row();
  bool done() const { return done_; }
  // Runs it to the end; false on an error (noted on the handle). A write
  // made under a JobFence outside a transaction runs in one of its own.
  bool run();

  std::string text_at(int col) const;
  std::int64_t int_at(int col) const;
  std::string blob_at(int col) const;
  bool null_at(int col) const;
  int columns() const;
  std::string name_at(int col) const;

 private:
  bool run_now();

  Database* db_;
  Cursor* cursor_;
  bool write_ = false;
  bool done_ = false;
};

}  // namespace kest::store
