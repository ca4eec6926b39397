/*
 * Answers every read, insert and repair with a not_supported DbError naming "btree", so callers
 * get an error rather than a result. check_structure returns an empty report, which reads as ok()
 * with zero pages checked.
 */
#include "storage/btree/paged_btree.h"

namespace norvane::storage::btree {

DbResult<std::optional<std::string>> PagedBTree::get(const io::MmapFile&, std::string_view) const {
  return std::unexpected(DbError::not_supported("btree"));
}
DbResult<std::vector<KeyValue>> PagedBTree::scan_live_records(const io::MmapFile&, std::string_view) const {
  return std::unexpected(DbError::not_supported("btree"));
}
DbResult<std::vector<std::string>> PagedBTree::scan_live_keys(const io::MmapFile&, std::string_view) const {
  return std::unexpected(DbError::not_supported("btree"));
}
DbResult<InsertEffect> PagedBTree::insert(io::MmapFile&, std::string_view, std::string_view) {
  return std::unexpected(DbError::not_supported("btree"));
}
DbResult<RepairOutcome> PagedBTree::check_and_repair(io::MmapFile&) {
  return std::unexpected(DbError::not_supported("btree"));
}
StructureReport PagedBTree::check_structure(const io::MmapFile&) const { return {}; }
// Only a Validation IoError stays a validation error; every other kind becomes an io error, and
// the message is kept in both cases.
DbError to_db_error(const io::IoError& error) {
  return error.kind == io::IoErrorKind::Validation ? DbError::validation(error.message) : DbError::io(error.message);
}

}  // namespace norvane::storage::btree
