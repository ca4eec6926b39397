// Database lifecycle exports: open (four ways), close, sync, engine type, automatic table
// creation and the RAM memory limit.
#include "norvane_db.h"

#include "ffi/caller_json.h"
#include "ffi/c_strings.h"
#include "ffi/db_handle.h"
#include "ffi/export_guard.h"
#include "ffi/last_error.h"
#include "ffi/model_exports_support.h"
#include "ffi/open_database.h"
#include "util/json_reader.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// A database that opened but takes no writes says why, through the last error.
void report_read_only(const DbHandle& handle) {
  if (const auto& failure = handle.database->write_failure()) set_last_error(*failure);
}

NorvaneHandle* finish_open(storage::DbResult<std::unique_ptr<storage::Database>> db, const std::string& path,
                           std::unique_ptr<storage::RamStore> ram = nullptr) {
  if (!db) {
    set_last_error(db.error());
    return nullptr;
  }
  auto handle = std::make_unique<DbHandle>(std::move(*db), path);
  report_read_only(*handle);
  handle->ram_database = ram != nullptr;
  handle->ram_store = std::move(ram);
  return to_c_handle(std::move(handle));
}

struct OpenOptions {
  std::optional<std::string> password;
  bool auto_create_tables = true;
  // Why the options cannot protect a new database; only fatal when the file is created.
  std::optional<std::string> unusable;
};

OpenOptions read_open_options(const char* options_text) {
  OpenOptions options;
  if (options_text == nullptr) return options;
  const auto text = from_c_string(options_text);
  if (!text) {
    options.unusable = "options text is not valid UTF-8 or too long";
    return options;
  }
  auto parsed = parse_caller_json(*text);
  if (!parsed) {
    options.unusable = "options are not JSON: " + parsed.error();
    return options;
  }
  if (!parsed->is_object()) {
    options.unusable = "options must be a JSON object";
    return options;
  }
  if (auto it = parsed->find("password"); it != parsed->end()) {
    if (it->is_string()) {
      options.password = it->get<std::string>();
    } else {
      options.unusable = "options \"password\" must be a string";
    }
  }
  if (auto it = parsed->find("auto_create_tables"); it != parsed->end() && it->is_boolean()) {
    options.auto_create_tables = it->get<bool>();
  }
  return options;
}

// A password or options argument that was given but cannot be read must not create an
// unprotected database: refuse before anything is written.
bool refuse_unusable_for_new_file(const std::string& path, const char* export_name,
                                  const std::optional<std::string>& reason) {
  if (!reason) return false;
  auto state = path_state(path);
  if (state && *state == PathState::Exists) return false;
  set_last_error_message(std::string(export_name) + ": " + *reason + "; refusing to create an unprotected database");
  return true;
}

}  // namespace

extern "C" {

NORVANE_API NorvaneHandle* norvane_open(const char* path) {
  return guarded<NorvaneHandle*>(nullptr, [&]() -> NorvaneHandle* {
    clear_last_error();
    if (auto ok = validate_c_str(path); !ok) {
      set_last_error_message("norvane_open: invalid path pointer: " + ok.error());
      return nullptr;
    }
    const auto text = require_text(path, "norvane_open: path is null");
    if (!text) return nullptr;
    return finish_open(open_or_create(*text, std::nullopt), *text);
  });
}

NORVANE_API NorvaneHandle* norvane_open_with_password(const char* path, const char* password) {
  return guarded<NorvaneHandle*>(nullptr, [&]() -> NorvaneHandle* {
    clear_last_error();
    const auto text = require_text(path, "norvane_open_with_password: path is null");
    if (!text) return nullptr;
    const auto secret = from_c_string(password);
    if (password != nullptr && !secret &&
        refuse_unusable_for_new_file(*text, "norvane_open_with_password",
                                     std::string("password is not valid UTF-8 or too long"))) {
      return nullptr;
    }
    std::optional<std::string_view> pw;
    if (secret) pw = *secret;
    return finish_open(open_or_create(*text, pw), *text);
  });
}

NORVANE_API NorvaneHandle* norvane_open_with_engine(const char* path, const char* engine, const char* options_json) {
  return guarded<NorvaneHandle*>(nullptr, [&]() -> NorvaneHandle* {
    clear_last_error();
    const auto text = require_text(path, "norvane_open_with_engine: path is null");
    if (!text) return nullptr;
    const auto engine_name = from_c_string(engine).value_or("Disk");
    const bool ram = engine_name == "RAM";
    const OpenOptions options = read_open_options(options_json);
    if (refuse_unusable_for_new_file(*text, "norvane_open_with_engine", options.unusable)) return nullptr;
    std::optional<std::string_view> pw;
    if (options.password) pw = *options.password;
    auto db = open_or_create(*text, pw);
    if (!db) {
      set_last_error(db.error());
      return nullptr;
    }
    auto handle = std::make_unique<DbHandle>(std::move(*db), *text);
    report_read_only(*handle);
    handle->auto_create_tables = options.auto_create_tables;
    handle->database->set_auto_create_tables(options.auto_create_tables);
    if (ram) {
      handle->ram_store = std::make_unique<storage::RamStore>(ram_store_name(*text), default_ram_limit());
      handle->ram_database = true;
    }
    return to_c_handle(std::move(handle));
  });
}

NORVANE_API NorvaneHandle* norvane_create_ram_db(const char* path, uint64_t memory_limit) {
  return guarded<NorvaneHandle*>(nullptr, [&]() -> NorvaneHandle* {
    clear_last_error();
    const auto text = require_text(path, "norvane_create_ram_db: path is null");
    if (!text) return nullptr;
    const uint64_t limit = memory_limit == 0 ? default_ram_limit() : memory_limit;
    return finish_open(open_or_create(*text, std::nullopt), *text,
                       std::make_unique<storage::RamStore>(ram_store_name(*text), limit));
  });
}

NORVANE_API void norvane_close(NorvaneHandle* handle) {
  guarded_void([&] {
    // Anything but an open handle (NULL, a closed one, a made-up address) is left alone.
    auto owned = take_back_c_handle(handle);
    if (!owned) return;
    // A call that passed its check before the handle left the open set finishes first.
    { std::lock_guard wait(owned->call_mutex); }
    // A failed sync (or a database left read-only by one), or a time-series batch that
    // cannot be written, is reported; the last error is otherwise left as it was. (The
    // store's own destruction tries its batch once more, unreported.)
    owned->sync_for_host();
  });
}

NORVANE_API void norvane_sync(NorvaneHandle* handle) {
  with_handle_void(handle, silent_handle_rule(false), [&](DbHandle& h) { h.sync_for_host(); });
}

NORVANE_API char* norvane_get_engine_type(NorvaneHandle* handle) {
  return with_handle<char*>(handle, null_handle_rule("null handle", false), nullptr, [&](DbHandle& h) -> char* {
    if (h.ram_store) return to_c_string("RAM");
    return to_c_string(model_store_engine_name(h));
  });
}

NORVANE_API int32_t norvane_set_auto_create_tables(NorvaneHandle* handle, int32_t enabled) {
  return with_handle<int32_t>(handle, null_handle_rule("norvane_set_auto_create_tables: null handle", false), -1,
                              [&](DbHandle& h) -> int32_t {
    h.auto_create_tables = enabled != 0;
    h.database->set_auto_create_tables(enabled != 0);
    return 0;
  });
}

NORVANE_API int32_t norvane_set_memory_limit(NorvaneHandle* handle, uint64_t limit) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    if (!h.ram_store) {
      set_last_error_message("No RAM store on this handle");
      return -1;
    }
    h.ram_store->set_memory_limit(limit == 0 ? std::nullopt : std::optional<uint64_t>(limit));
    return 0;
  });
}

}  // extern "C"
