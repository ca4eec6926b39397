// A new database file is built under a temporary name in its folder ("<path>.creating")
// and moved to its own name only once whole, so a create that does not finish never
// leaves a file at the database's name that an open would refuse. The temporary file is
// locked by its creator (as every page file is) from the moment it exists; one that
// nobody holds was left by a create that died, and the next create or open of the name
// removes it. One that is held belongs to a create still running, maybe in another
// process, and is left alone.
//
// A writer that puts a whole database file at a free name other than by a create (a file
// backup) holds the temporary name meanwhile, taken as a create takes it: no create runs
// at the name while the writer removes the companions left there and moves its file in,
// and the writer is refused while a create runs. The held file stays empty and goes with
// the hold; a holder that dies leaves an empty file nobody holds, which the next create or
// open of the name clears away.
#pragma once
#include <optional>
#include <string>

#include "io/io_error.h"
#include "util/unique_fd.h"

namespace norvane::io {

inline std::string creating_path_of(const std::string& database_path) { return database_path + ".creating"; }

enum class UnfinishedCreate {
  None,     // nothing (any more) under the temporary name
  Running,  // a create holds it: left alone
  Foreign,  // something no create of a database file leaves: left alone
};

// Removes what a create of `database_path` that died left under the temporary name.
// An error when the temporary name cannot be inspected or removed.
IoResult<UnfinishedCreate> clear_unfinished_create(const std::string& database_path);

// Whether the temporary name of `database_path` holds something no create of a database
// file leaves (a link, no regular file, a file of another length), looked at without
// opening it: what clearing the name away would answer `Foreign`.
bool creating_name_holds_foreign_file(const std::string& database_path);

// The temporary name of a database file, held: made exclusively and locked. Removed, then
// let go, when the hold goes.
class CreatingNameHold {
 public:
  CreatingNameHold(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~CreatingNameHold();
  CreatingNameHold(CreatingNameHold&&) noexcept = default;
  CreatingNameHold& operator=(CreatingNameHold&&) = delete;
  CreatingNameHold(const CreatingNameHold&) = delete;
  CreatingNameHold& operator=(const CreatingNameHold&) = delete;

 private:
  std::string path_;
  util::UniqueFd fd_;
};

// Takes the temporary name of `database_path` for a writer that is no create, after what
// a create that died left there is cleared away. No hold when a create (or another such
// writer) holds the name (`Running`) or something no create leaves is in the way
// (`Foreign`). An error when the name cannot be made, inspected or locked.
struct CreatingNameClaim {
  UnfinishedCreate in_the_way = UnfinishedCreate::None;
  std::optional<CreatingNameHold> hold;  // set exactly when nothing is in the way
};
IoResult<CreatingNameClaim> hold_creating_name(const std::string& database_path);

}  // namespace norvane::io
