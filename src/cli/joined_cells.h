// The cells of a JOIN's answer taken straight from the stored texts of each returned pair:
// the same cells the result table shows for the merged row of the two parsed records,
// without building that row. Texts in the JSON writer's compact form (what the library
// stores) are read member by member; any other text is parsed and merged as before.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/table_view.h"
#include "storage/db_error.h"
#include "util/json_members.h"

namespace norvane::cli {

class JoinedCells {
 public:
  // Rows go into `table`, which must be empty; the first row sets its columns.
  explicit JoinedCells(CellTable& table) : table_(table) {}

  // Adds the row of the FROM record `left` merged with the JOIN record `right`.
  storage::DbResult<void> add(std::string_view left, std::string_view right);

 private:
  // Where a column's cell comes from: a member of the left or the right record, or none.
  struct Source {
    enum Side : uint8_t { None, Left, Right } side = None;
    uint32_t index = 0;
  };

  bool layout_matches() const;
  void build_layout();
  storage::DbResult<void> add_parsed(std::string_view left, std::string_view right);

  CellTable& table_;
  bool columns_set_ = false;
  std::vector<util::MemberText> left_, right_;
  // The key lists the layout was worked out for, and the layout: one source per column.
  std::vector<std::string> left_keys_, right_keys_;
  bool have_layout_ = false;
  std::vector<Source> sources_;
};

}  // namespace norvane::cli
