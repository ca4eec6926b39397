// Table and record exports: tables on the disk database (or the RAM store for the RAM
// variants), records served by the record store the handle picks for their table
// (`DbHandle::records_for`), search and history on the disk database.
#include "ffi/caller_json.h"
#include "ffi/c_strings.h"
#include "ffi/checked_args.h"
#include "ffi/db_handle.h"
#include "ffi/export_guard.h"
#include "ffi/last_error.h"
#include "ffi/model_exports_support.h"
#include "norvane_db.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// On failure the message is set here, so callers only return their failure value.
std::optional<nlohmann::json> parse_document(const std::string& text) {
  auto parsed = parse_caller_json(text);
  if (!parsed) {
    set_last_error_message("JSON parse error: " + parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// An empty list gives "[]". Each item is escaped by append_json_string, so a table name or key
// holding quotes stays valid JSON.
std::string string_array_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    util::append_json_string(out, items[i]);
  }
  out.push_back(']');
  return out;
}

int32_t create_ram_table(DbHandle& h, const char* table_name) {
  const auto table = require_text(table_name, "null table_name");
  if (!table) return -1;
  // The table is created in the record store returned by ram_store_on_demand, not in the disk
  // database.
  storage::RecordStore& ram = h.ram_store_on_demand();
  if (auto created = ram.create_table(*table); !created) {
    set_last_error_message(created.error().to_string());
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

NORVANE_API int32_t norvane_create_table(NorvaneHandle* handle, const char* name) {
  // The checked rule answers a bad handle with "norvane_create_table: invalid handle: " followed
  // by the reason from check_handle.
  return with_handle<int32_t>(handle, checked_handle_rule("norvane_create_table"), -1, [&](DbHandle& h) -> int32_t {
    // check_args<1> takes a (label, pointer, null message) entry for each argument. On success,
    // (*args)[0] holds the name text.
    auto args = check_args<1>("norvane_create_table", {{{"name", name, "norvane_create_table: null name"}}});
    if (!args) return -1;
    return status_of(h.database->create_table((*args)[0]));
  });
}

NORVANE_API int32_t norvane_create_table_with_engine(NorvaneHandle* handle, const char* table_name, const char* engine) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    // A NULL or unreadable engine counts as "Disk", and only the exact text "RAM" selects the RAM
    // store. For example, "ram" creates a disk table.
    if (from_c_string(engine).value_or("Disk") == "RAM") return create_ram_table(h, table_name);
    const auto table = require_text(table_name, "null table_name");
    if (!table) return -1;
    return status_of(h.database->create_table(*table));
  });
}

NORVANE_API int32_t norvane_create_ram_table(NorvaneHandle* handle, const char* table_name) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1,
                              [&](DbHandle& h) -> int32_t { return create_ram_table(h, table_name); });
}

NORVANE_API int32_t norvane_drop_table(NorvaneHandle* handle, const char* name) {
  return with_handle<int32_t>(handle, checked_handle_rule("norvane_drop_table"), -1, [&](DbHandle& h) -> int32_t {
    auto args = check_args<1>("norvane_drop_table", {{{"name", name, "norvane_drop_table: null name"}}});
    if (!args) return -1;
    return status_of(h.database->drop_table((*args)[0]));
  });
}

NORVANE_API char* norvane_list_tables(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    // Only tables of the disk database are listed; tables made by the RAM variants come from the
    // RAM store instead.
    return to_c_string(string_array_json(h.database->list_tables()));
  });
}

NORVANE_API int32_t norvane_table_exists(NorvaneHandle* handle, const char* name) {
  // Three-valued: 1 if the table exists, 0 if not, and -1 for a bad handle or unreadable name. No
  // message is set for -1, and the last error is not cleared.
  return with_handle<int32_t>(handle, silent_handle_rule(false), -1, [&](DbHandle& h) -> int32_t {
    const auto table = from_c_string(name);
    if (!table) return -1;
    return h.database->has_table(*table) ? 1 : 0;
  });
}

NORVANE_API char* norvane_insert(NorvaneHandle* handle, const char* table, const char* json) {
  return with_handle<char*>(handle, checked_handle_rule("norvane_insert"), nullptr, [&](DbHandle& h) -> char* {
    auto args = check_args<2>("norvane_insert", {{{"table", table, "null table"}, {"json", json, "null json"}}});
    if (!args) return nullptr;
    auto document = parse_document((*args)[1]);
    if (!document) return nullptr;
    // records_for picks the record store for this table. Its report() sets the last error for that
    // store's failure.
    const TableRecords records = h.records_for((*args)[0]);
    auto id = records.store.insert((*args)[0], std::move(*document));
    if (!id) {
      records.report(id.error());
      return nullptr;
    }
    return to_c_string(*id);
  });
}

NORVANE_API char* norvane_get(NorvaneHandle* handle, const char* table, const char* id) {
  return with_handle<char*>(handle, checked_handle_rule("norvane_get"), nullptr, [&](DbHandle& h) -> char* {
    auto args = check_args<2>("norvane_get", {{{"table", table, nullptr}, {"id", id, nullptr}}});
    if (!args) return nullptr;
    const TableRecords records = h.records_for((*args)[0]);
    auto text = records.store.get_text((*args)[0], (*args)[1]);
    if (!text) {
      records.report(text.error());
      return nullptr;
    }
    // A failure sets the last error. A missing record answers nullptr with the last error still
    // cleared by the handle rule, which is how a caller tells the two apart.
    return *text ? to_c_string(**text) : nullptr;
  });
}

NORVANE_API int32_t norvane_update(NorvaneHandle* handle, const char* table, const char* id, const char* json) {
  return with_handle<int32_t>(handle, checked_handle_rule("norvane_update"), -1, [&](DbHandle& h) -> int32_t {
    auto args = check_args<3>("norvane_update", {{{"table", table, nullptr}, {"id", id, nullptr}, {"json", json, nullptr}}});
    if (!args) return -1;
    const auto document = parse_document((*args)[2]);
    if (!document) return -1;
    const TableRecords records = h.records_for((*args)[0]);
    // The result is 1 when the store answers true and 0 when it answers false. A store error gives
    // -1.
    auto updated = records.store.update((*args)[0], (*args)[1], *document);
    if (!updated) {
      records.report(updated.error());
      return -1;
    }
    return *updated ? 1 : 0;
  });
}

NORVANE_API int32_t norvane_delete(NorvaneHandle* handle, const char* table, const char* id) {
  return with_handle<int32_t>(handle, checked_handle_rule("norvane_delete"), -1, [&](DbHandle& h) -> int32_t {
    auto args = check_args<2>("norvane_delete", {{{"table", table, nullptr}, {"id", id, nullptr}}});
    if (!args) return -1;
    const TableRecords records = h.records_for((*args)[0]);
    auto removed = records.store.remove((*args)[0], (*args)[1]);
    if (!removed) {
      records.report(removed.error());
      return -1;
    }
    // The result is 1 when the store answers true and 0 when it answers false. A store error gives
    // -1.
    return *removed ? 1 : 0;
  });
}

NORVANE_API int32_t norvane_count(NorvaneHandle* handle, const char* table) {
  // The silent rule clears the last error; a bad handle or unreadable table name answers -1 with
  // no message.
  return with_handle<int32_t>(handle, silent_handle_rule(), -1, [&](DbHandle& h) -> int32_t {
    const auto name = from_c_string(table);
    if (!name) return -1;
    const TableRecords records = h.records_for(*name);
    auto n = records.store.count(*name);
    if (!n) {
      records.report(n.error());
      return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(*n));
  });
}

NORVANE_API char* norvane_search(NorvaneHandle* handle, const char* unused, const char* query) {
  (void)unused;
  return with_handle<char*>(handle, silent_handle_rule(), nullptr, [&](DbHandle& h) -> char* {
    const auto text = from_c_string(query);
    if (!text) return nullptr;
    std::vector<std::string> keys;
    // Only each hit's key is kept, so the result is a JSON array of key strings.
    for (auto& hit : h.database->search(*text)) keys.push_back(std::move(hit.key));
    return to_c_string(string_array_json(keys));
  });
}

NORVANE_API char* norvane_get_history(NorvaneHandle* handle, const char* table, const char* id) {
  return with_handle<char*>(handle, silent_handle_rule(), nullptr, [&](DbHandle& h) -> char* {
    const auto t = from_c_string(table);
    const auto i = from_c_string(id);
    // If either name is NULL or unreadable, the answer is nullptr with the last error left
    // cleared.
    if (!t || !i) return nullptr;
    const auto entries = h.database->get_history(*t, *i);
    std::string out = "[";
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out.push_back(',');
      // Each history entry is written as JSON by append_json, and an empty history gives "[]".
      util::append_json(out, entries[k]);
    }
    out.push_back(']');
    return to_c_string(out);
  });
}

}  // extern "C"
