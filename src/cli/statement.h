// The parsed forms of the statement language: `Statement`, a variant with one
// alternative per statement kind (its index is the kind's number), and the clauses of
// SELECT, UPDATE and DELETE (`SelectStatement`, `JoinClause`, `OrderBy`, `WhereClause`,
// `Condition`). Produced by parse_statement (cli/parser.h), consumed by the executor.
//
// Names, tables, paths and queries hold the token's text exactly as written; the
// template of CREATE TABLE is upper-cased. A statement that cannot be read becomes
// `stmt::Invalid` carrying the message for the user.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/literal_schema.h"

namespace norvane::cli {

enum class CompareOp : uint8_t { Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual, Contains };
enum class LogicalOp : uint8_t { And, Or };

struct Condition {
  std::string field;
  CompareOp op = CompareOp::Equal;
  nlohmann::json value;  // the literal; numbers are always floats

  bool operator==(const Condition&) const = default;
};

// Conditions combine strictly left to right without precedence: connectors[i] stands
// between conditions[i] and conditions[i + 1]. A parsed clause always holds at least
// one condition and exactly one connector fewer than conditions.
struct WhereClause {
  std::vector<Condition> conditions;
  std::vector<LogicalOp> connectors;

  bool operator==(const WhereClause&) const = default;
};

struct JoinClause {
  std::string table;
  std::string left_field;   // a field of the FROM table's rows
  std::string right_field;  // a field of the JOIN table's rows

  bool operator==(const JoinClause&) const = default;
};

struct OrderBy {
  std::string field;
  bool descending = false;

  bool operator==(const OrderBy&) const = default;
};

struct SelectStatement {
  // As written: identifiers, "*", and aggregate calls such as "count(*)" or "SUM(age)".
  std::vector<std::string> columns;
  std::string table;
  std::optional<JoinClause> join;
  std::optional<WhereClause> where_clause;
  std::optional<OrderBy> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;  // never set by the parser

  bool operator==(const SelectStatement&) const = default;
};

namespace stmt {

struct CreateDatabase { std::string name; bool operator==(const CreateDatabase&) const = default; };
struct CreateRamDatabase { std::string name; bool operator==(const CreateRamDatabase&) const = default; };
struct Use { std::string name; bool operator==(const Use&) const = default; };
struct DropDatabase { std::string name; bool operator==(const DropDatabase&) const = default; };
struct ShowDatabases { bool operator==(const ShowDatabases&) const = default; };
struct Snapshot { std::string name; bool operator==(const Snapshot&) const = default; };
struct Restore { std::string name; bool operator==(const Restore&) const = default; };
struct ShowMemory { bool operator==(const ShowMemory&) const = default; };
struct Connect {
  std::optional<std::string> address;
  std::optional<std::string> ca_path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool tls = true;
  bool insecure = false;
  bool operator==(const Connect&) const = default;
};
struct Disconnect { bool operator==(const Disconnect&) const = default; };
struct Login {
  std::string user;
  std::string password;
  bool operator==(const Login&) const = default;
};
struct CreateTable {
  std::string name;
  std::optional<std::vector<ColumnDef>> schema;
  std::optional<std::string> template_name;  // upper-cased
  bool operator==(const CreateTable&) const = default;
};
struct DropTable { std::string name; bool operator==(const DropTable&) const = default; };
struct ShowTables { bool operator==(const ShowTables&) const = default; };
struct Describe { std::string table; bool operator==(const Describe&) const = default; };
struct Insert {
  std::string table;
  nlohmann::json data;  // always an object
  bool operator==(const Insert&) const = default;
};
struct Select { SelectStatement select; bool operator==(const Select&) const = default; };
struct Update {
  std::string table;
  nlohmann::json data;  // always an object
  std::optional<WhereClause> where_clause;
  bool operator==(const Update&) const = default;
};
struct Delete {
  std::string table;
  std::optional<WhereClause> where_clause;
  bool operator==(const Delete&) const = default;
};
struct Begin { bool operator==(const Begin&) const = default; };
struct Commit { bool operator==(const Commit&) const = default; };
struct Rollback { bool operator==(const Rollback&) const = default; };
struct History { std::optional<std::string> name; bool operator==(const History&) const = default; };
struct RollbackTo { std::string commit_id; bool operator==(const RollbackTo&) const = default; };
struct Diff {
  std::string commit1;
  std::string commit2;
  bool operator==(const Diff&) const = default;
};
struct Verify { bool operator==(const Verify&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
struct Exit { bool operator==(const Exit&) const = default; };
struct Clear { bool operator==(const Clear&) const = default; };
struct Stats { bool operator==(const Stats&) const = default; };
struct Search { std::string query; bool operator==(const Search&) const = default; };
struct Backup { std::string path; bool operator==(const Backup&) const = default; };
struct RestoreBackup { std::string path; bool operator==(const RestoreBackup&) const = default; };
struct Invalid { std::string message; bool operator==(const Invalid&) const = default; };

}  // namespace stmt

// One parsed statement; `index()` is the statement kind's number (CreateDatabase 0 ...
// Invalid 33).
using Statement = std::variant<
    stmt::CreateDatabase, stmt::CreateRamDatabase, stmt::Use, stmt::DropDatabase, stmt::ShowDatabases,
    stmt::Snapshot, stmt::Restore, stmt::ShowMemory, stmt::Connect, stmt::Disconnect, stmt::Login,
    stmt::CreateTable, stmt::DropTable, stmt::ShowTables, stmt::Describe, stmt::Insert, stmt::Select,
    stmt::Update, stmt::Delete, stmt::Begin, stmt::Commit, stmt::Rollback, stmt::History, stmt::RollbackTo,
    stmt::Diff, stmt::Verify, stmt::Help, stmt::Exit, stmt::Clear, stmt::Stats, stmt::Search, stmt::Backup,
    stmt::RestoreBackup, stmt::Invalid>;

static_assert(std::variant_size_v<Statement> == 34);

}  // namespace norvane::cli
