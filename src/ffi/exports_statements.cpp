// Statement exports: norvane_query (the SELECT shortcut, else the statement language on
// the handle's own database) and norvane_query_safe (parameters bound as literals).
#include "ffi/c_strings.h"
#include "ffi/checked_args.h"
#include "ffi/db_handle.h"
#include "ffi/export_guard.h"
#include "ffi/last_error.h"
#include "ffi/query_binding.h"
#include "ffi/select_shortcut.h"
#include "ffi/shortcut_scan.h"
#include "ffi/statement_path.h"
#include "norvane_db.h"
#include "util/json_writer.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

std::string statement_result_json(bool ok, std::string_view text) {
  std::string out = ok ? "{\"ok\":true,\"result\":" : "{\"ok\":false,\"result\":";
  util::append_json_string(out, text);
  out.push_back('}');
  return out;
}

// The body of norvane_query, run with the handle checked and its call lock held.
char* run_query(DbHandle& h, const char* sql) {
  clear_last_error();
  auto args = check_args<1>("norvane_query", {{{"sql", sql, nullptr}}});
  if (!args) return nullptr;
  const std::string& statement = (*args)[0];
  // A failure answers the text its last error holds, paths hidden as there.
  if (auto shortcut = parse_select_shortcut(statement)) {
    auto answer = answer_select_shortcut(*h.database, *shortcut, h.shortcut_scratch);
    if (!answer) return to_c_string(shortcut_failure_json(set_last_error_message_shown(answer.error())));
    return to_c_string(*answer);
  }
  auto answer = run_statement_path(h, statement);
  if (!answer) {
    return to_c_string(statement_result_json(false, set_last_error_message_shown(answer.error().to_string())));
  }
  return to_c_string(statement_result_json(true, *answer));
}

}  // namespace

extern "C" {

NORVANE_API char* norvane_query(NorvaneHandle* handle, const char* sql) {
  return with_handle<char*>(handle, checked_handle_rule("norvane_query"), nullptr,
                            [&](DbHandle& h) { return run_query(h, sql); });
}

NORVANE_API char* norvane_query_safe(NorvaneHandle* handle, const char* sql, const char* params_json) {
  return with_handle<char*>(handle, silent_handle_rule(), nullptr, [&](DbHandle& h) -> char* {
    const auto statement = from_c_string(sql);
    if (!statement) return nullptr;
    auto bound = bind_parameters(*statement, from_c_string(params_json));
    if (!bound) {
      set_last_error_message(bound.error());
      return nullptr;
    }
    return run_query(h, bound->c_str());
  });
}

}  // extern "C"
