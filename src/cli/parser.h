// Statement parser: builds one `Statement` (cli/statement.h) from the tokens of one
// statement (cli/lexer.h). Each statement is recognised from its first token; the
// tokens it needs are taken in order. A statement that cannot be read becomes
// `stmt::Invalid` with a message naming what was expected ("Expected table name", a
// did-you-mean hint for a mistyped command word). Failures returned as a DbError
// (kind Corrupted): a WHERE clause that is empty or lacks an operator ("Expected
// comparison operator") and a literal value that cannot be read.
//
// Tokens after a complete statement are ignored (a trailing ";" and any second
// statement), except after UPDATE and DELETE, where anything but ";" or the end is
// refused so that a mistyped WHERE can never widen the rows touched, and after SELECT,
// where leftovers that begin with GROUP BY or HAVING are refused: the language has no
// grouping, and ignoring them would answer a question that was not asked.
#pragma once
#include <cstddef>
#include <vector>

#include "cli/lexer.h"
#include "cli/statement.h"
#include "storage/db_error.h"

namespace norvane::cli {

// `tokens` ends with an End token; its first token is not End (an empty statement is
// answered before parsing).
storage::DbResult<Statement> parse_statement(const std::vector<Token>& tokens);

// Whether parse_statement refuses `tokens` as a SELECT followed by GROUP BY or HAVING.
// The C interface's SELECT shortcut asks before answering a statement that shows either.
bool refuses_grouping(const std::vector<Token>& tokens);

// Reads a WHERE clause from the first token after WHERE; `pos` ends at the first token
// that does not belong to the clause.
storage::DbResult<WhereClause> parse_where(const std::vector<Token>& tokens, size_t& pos);

}  // namespace norvane::cli
