// Client mode of the statement language: CONNECT, LOGIN and DISCONNECT, and
// `RemoteClientSession`, the `RemoteSession` a Shell holds while connected, which sends
// each statement to the server (its own text, or a short text rebuilt from the parsed
// statement) and turns the server's answer into the statement's message or a DbError.
//
// Only the parsed statement travels: text after a complete statement (a second
// statement, trailing words the parser ignored) is never sent.
#pragma once
#include <string>
#include <string_view>

#include "cli/remote_session.h"
#include "cli/shell.h"
#include "cli/statement.h"
#include "server/remote_client.h"
#include "storage/db_error.h"

namespace norvane::cli {

class RemoteClientSession final : public RemoteSession {
 public:
  explicit RemoteClientSession(server::RemoteClient client) : client_(std::move(client)) {}
  storage::DbResult<std::string> execute(Shell& shell, Statement statement) override;
  server::RemoteClient& client() { return client_; }

 private:
  server::RemoteClient client_;
};

// CONNECT, LOGIN or DISCONNECT. `base` supplies what CONNECT does not say (where pins and
// notices go); host, port, CA file, TLS and INSECURE come from the statement.
storage::DbResult<std::string> run_connection_statement(Shell& shell, const Statement& statement,
                                                        const server::ConnectOptions& base = {});

// Host and port of a CONNECT address: split at ":", the port 6969 unless the second
// piece is a decimal number of at most 65535 (an optional leading "+").
server::ConnectOptions connect_options_for(const stmt::Connect& connect, server::ConnectOptions base = {});

// The part of `statement_text` that holds exactly `statement`, without trailing ";" and
// blanks; an error when the text does not parse to that statement.
std::expected<std::string, std::string> parsed_statement_text(std::string_view statement_text,
                                                              const Statement& statement);

}  // namespace norvane::cli
