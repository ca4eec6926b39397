// The seam of client mode: while a `Shell` holds a RemoteSession, statements other than
// the connection statements, HELP, EXIT and CLEAR go to it instead of the local handlers.
// The remote client (src/server) provides the implementation.
#pragma once
#include <string>

#include "cli/statement.h"
#include "storage/db_error.h"

namespace norvane::cli {

struct Shell;

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  // Runs one statement on the server. The session is out of `shell.remote` meanwhile.
  virtual storage::DbResult<std::string> execute(Shell& shell, Statement statement) = 0;
};

}  // namespace norvane::cli
