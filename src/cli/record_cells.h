// The cells of a SELECT's answer taken straight from the stored texts of the returned
// records: the same cells the result table shows for the parsed records (columns from the
// first record, one row per record that is an object, "NULL" for a missing member), without
// building them. Texts in the JSON writer's compact form are read member by member; any
// other text is parsed and shown as before.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/table_view.h"
#include "storage/db_error.h"
#include "util/json_members.h"

namespace norvane::cli {

class RecordCells {
 public:
  // Rows go into `table`, which must be empty; the first record sets its columns.
  explicit RecordCells(CellTable& table) : table_(table) {}

  storage::DbResult<void> add(std::string_view record);

 private:
  storage::DbResult<void> add_parsed(std::string_view record);

  CellTable& table_;
  bool columns_set_ = false;
  std::vector<util::MemberText> members_;
  // The key list the layout was worked out for, and the member shown in each column
  // (SIZE_MAX: none).
  std::vector<std::string> keys_;
  bool have_layout_ = false;
  std::vector<size_t> sources_;
};

}  // namespace norvane::cli
