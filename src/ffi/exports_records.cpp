// Table and record exports: tables on the disk database (or the RAM store for the RAM
// variants), records routed to the RAM store when the handle has one, search and history.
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

storage::RamStore& ram_store_on_demand(DbHandle& h) {
  if (!h.ram_store) h.ram_store = std::make_unique<storage::RamStore>("default", default_ram_limit());
  return *h.ram_store;
}

std::optional<nlohmann::json> parse_document(const std::string& text) {
  auto parsed = parse_caller_json(text);
  if (!parsed) {
    set_last_error_message("JSON parse error: " + parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// An engine failure: a disk error is classified, a RAM store error is its display text.
void report(const storage::DbError& error, bool from_ram) {
  if (from_ram) {
    set_last_error_message(error.to_string());
  } else {
    set_last_error(error);
  }
}

std::string string_array_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    util::append_json_string(out, items[i]);
  }
  out.push_back(']');
  return out;
}

int32_t create_ram_table(NorvaneHandle* handle, const char* table_name) {
  if (!require_handle(handle)) return -1;
  const auto table = require_text(table_name, "null table_name");
  if (!table) return -1;
  if (auto created = ram_store_on_demand(*from_c_handle(handle)).create_table(*table); !created) {
    report(created.error(), true);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

NORVANE_API int32_t norvane_create_table(NorvaneHandle* handle, const char* name) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    auto args = check_args<1>("norvane_create_table", handle, {{{"name", name, "norvane_create_table: null name"}}});
    if (!args) return -1;
    return status_of(from_c_handle(handle)->database->create_table((*args)[0]));
  });
}

NORVANE_API int32_t norvane_create_table_with_engine(NorvaneHandle* handle, const char* table_name, const char* engine) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    if (from_c_string(engine).value_or("Disk") == "RAM") return create_ram_table(handle, table_name);
    if (!require_handle(handle)) return -1;
    const auto table = require_text(table_name, "null table_name");
    if (!table) return -1;
    return status_of(from_c_handle(handle)->database->create_table(*table));
  });
}

NORVANE_API int32_t norvane_create_ram_table(NorvaneHandle* handle, const char* table_name) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    return create_ram_table(handle, table_name);
  });
}

NORVANE_API int32_t norvane_drop_table(NorvaneHandle* handle, const char* name) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    auto args = check_args<1>("norvane_drop_table", handle, {{{"name", name, "norvane_drop_table: null name"}}});
    if (!args) return -1;
    return status_of(from_c_handle(handle)->database->drop_table((*args)[0]));
  });
}

NORVANE_API char* norvane_list_tables(NorvaneHandle* handle) {
  return guarded<char*>(handle, nullptr, [&]() -> char* {
    clear_last_error();
    if (!require_handle(handle)) return nullptr;
    return to_c_string(string_array_json(from_c_handle(handle)->database->list_tables()));
  });
}

NORVANE_API int32_t norvane_table_exists(NorvaneHandle* handle, const char* name) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    if (handle == nullptr) return -1;
    const auto table = from_c_string(name);
    if (!table) return -1;
    return from_c_handle(handle)->database->has_table(*table) ? 1 : 0;
  });
}

NORVANE_API char* norvane_insert(NorvaneHandle* handle, const char* table, const char* json) {
  return guarded<char*>(handle, nullptr, [&]() -> char* {
    clear_last_error();
    auto args = check_args<2>("norvane_insert", handle,
                              {{{"table", table, "null table"}, {"json", json, "null json"}}});
    if (!args) return nullptr;
    const auto document = parse_document((*args)[1]);
    if (!document) return nullptr;
    DbHandle* h = from_c_handle(handle);
    auto id = h->ram_store ? h->ram_store->insert((*args)[0], *document) : h->database->insert((*args)[0], *document);
    if (!id) {
      report(id.error(), h->ram_store != nullptr);
      return nullptr;
    }
    return to_c_string(*id);
  });
}

NORVANE_API char* norvane_get(NorvaneHandle* handle, const char* table, const char* id) {
  return guarded<char*>(handle, nullptr, [&]() -> char* {
    clear_last_error();
    auto args = check_args<2>("norvane_get", handle, {{{"table", table, nullptr}, {"id", id, nullptr}}});
    if (!args) return nullptr;
    DbHandle* h = from_c_handle(handle);
    if (h->ram_store) {
      // The RAM store keeps each record as its compact JSON text: hand it out as it is.
      auto text = h->ram_store->get_text((*args)[0], (*args)[1]);
      if (!text) {
        report(text.error(), true);
        return nullptr;
      }
      return *text ? to_c_string(**text) : nullptr;
    }
    auto record = h->database->get_text((*args)[0], (*args)[1]);
    if (!record) {
      set_last_error(record.error());
      return nullptr;
    }
    if (!*record) return nullptr;
    return to_c_string(**record);
  });
}

NORVANE_API int32_t norvane_update(NorvaneHandle* handle, const char* table, const char* id, const char* json) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    auto args = check_args<3>("norvane_update", handle,
                              {{{"table", table, nullptr}, {"id", id, nullptr}, {"json", json, nullptr}}});
    if (!args) return -1;
    const auto document = parse_document((*args)[2]);
    if (!document) return -1;
    DbHandle* h = from_c_handle(handle);
    auto updated = h->ram_store ? h->ram_store->update((*args)[0], (*args)[1], *document)
                                : h->database->update((*args)[0], (*args)[1], *document);
    if (!updated) {
      report(updated.error(), h->ram_store != nullptr);
      return -1;
    }
    return *updated ? 1 : 0;
  });
}

NORVANE_API int32_t norvane_delete(NorvaneHandle* handle, const char* table, const char* id) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    auto args = check_args<2>("norvane_delete", handle, {{{"table", table, nullptr}, {"id", id, nullptr}}});
    if (!args) return -1;
    DbHandle* h = from_c_handle(handle);
    auto removed = h->ram_store ? h->ram_store->remove((*args)[0], (*args)[1])
                                : h->database->remove((*args)[0], (*args)[1]);
    if (!removed) {
      report(removed.error(), h->ram_store != nullptr);
      return -1;
    }
    return *removed ? 1 : 0;
  });
}

NORVANE_API int32_t norvane_count(NorvaneHandle* handle, const char* table) {
  return guarded<int32_t>(handle, -1, [&]() -> int32_t {
    clear_last_error();
    if (handle == nullptr) return -1;
    const auto name = from_c_string(table);
    if (!name) return -1;
    DbHandle* h = from_c_handle(handle);
    if (h->ram_store) {
      const storage::RamTable* t = h->ram_store->table(*name);
      return t == nullptr ? 0 : static_cast<int32_t>(static_cast<uint32_t>(t->row_count()));
    }
    auto n = h->database->count(*name);
    if (!n) {
      set_last_error(n.error());
      return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(*n));
  });
}

NORVANE_API char* norvane_search(NorvaneHandle* handle, const char* unused, const char* query) {
  (void)unused;
  return guarded<char*>(handle, nullptr, [&]() -> char* {
    clear_last_error();
    if (handle == nullptr) return nullptr;
    const auto text = from_c_string(query);
    if (!text) return nullptr;
    std::vector<std::string> keys;
    for (auto& hit : from_c_handle(handle)->database->search(*text)) keys.push_back(std::move(hit.key));
    return to_c_string(string_array_json(keys));
  });
}

NORVANE_API char* norvane_get_history(NorvaneHandle* handle, const char* table, const char* id) {
  return guarded<char*>(handle, nullptr, [&]() -> char* {
    clear_last_error();
    if (handle == nullptr) return nullptr;
    const auto t = from_c_string(table);
    const auto i = from_c_string(id);
    if (!t || !i) return nullptr;
    const auto entries = from_c_handle(handle)->database->get_history(*t, *i);
    std::string out = "[";
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out.push_back(',');
      util::append_json(out, entries[k]);
    }
    out.push_back(']');
    return to_c_string(out);
  });
}

}  // extern "C"
