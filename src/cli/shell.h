// The statement language's entry point: a `Shell` is the state of one statement call
// (the database local statements run on, the databases directory, the current database
// name, the statement text, the remote session) and `run_statement` takes one statement
// text through the lexer, the parser and the handler of its kind.
//
// The database slot either owns a database that a statement opened (USE of another
// file; closed, with a sync, when replaced or when the Shell goes) or borrows the one the
// caller lent (only forgotten, never synced or closed). A database file is never opened
// twice: USE of the lent database's file selects the lent database again.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/read_scratch.h"
#include "cli/remote_session.h"
#include "cli/statement.h"
#include "storage/db_error.h"

namespace norvane::storage {
class Database;
}

namespace norvane::cli {

class DatabaseSlot {
 public:
  DatabaseSlot();
  ~DatabaseSlot();
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;

  storage::Database* get() const { return current_; }
  // Takes ownership; an owned database held before is closed.
  void own(std::unique_ptr<storage::Database> database);
  // Points at a database someone else keeps open; an owned database held before is closed.
  void borrow(storage::Database& database);
  // Closes an owned database, forgets a borrowed one.
  void clear();
  bool owns() const { return owned_ != nullptr; }

 private:
  std::unique_ptr<storage::Database> owned_;
  storage::Database* current_ = nullptr;
};

struct Shell {
  explicit Shell(std::string databases_dir);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Selects `database` as if USE of `name` had succeeded, for the Shell's whole life. The
  // Shell never syncs or closes it.
  void lend_database(storage::Database& database, std::string name);

  DatabaseSlot database;
  std::string databases_dir;             // where names resolve to "{name}.nvx"
  std::vector<std::string> command_history;  // nothing appends to it; STATS shows its length
  std::optional<std::string> current_database;
  std::optional<std::string> statement_text;  // the trimmed text of the statement being run
  std::unique_ptr<RemoteSession> remote;
  bool running = true;
  storage::Database* lent = nullptr;  // the caller's database, whatever the slot holds now
  // The reads' working memory: the Shell's own, or one its caller keeps between calls.
  ReadScratch own_scratch;
  ReadScratch* scratch = &own_scratch;
};

storage::DbResult<std::string> run_statement(Shell& shell, std::string_view text);
storage::DbResult<std::string> execute_statement(Shell& shell, Statement statement);

// One statement call on a caller's open database: a Shell for the call that borrows
// `lent_database` as `current_database_name`, resolving other names in `databases_dir`
// ("" for the current directory). The database stays open and unsynced by the Shell.
// Reads use `scratch` as their working memory when one is given.
storage::DbResult<std::string> run_statement_on(storage::Database& lent_database, const std::string& databases_dir,
                                                const std::string& current_database_name, std::string_view text,
                                                ReadScratch* scratch = nullptr);

}  // namespace norvane::cli
