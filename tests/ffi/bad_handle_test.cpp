// Every export that takes a handle, given a handle that is no open handle of this library
// (NULL, misaligned, a made-up heap block, a byte copy of an open handle): each call runs
// in a child process and must end with the export's failure value and the message its
// rule gives, with no crash, and leave an open database beside it byte for byte as it was.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/db_handle.h"
#include "ffi/ffi_fixture.h"
#include "support/child_process.h"

namespace {

using Handle = NorvaneHandle*;

// How an export answers a bad handle.
enum class Answer { Checked, Message, SilentClears, SilentKeeps };

// One row per export: how that export must answer a bad handle, and a call that says whether it
// gave its failure value.
struct Export {
  const char* name;
  // Checked expects "<name>: invalid handle: " followed by why(); Message expects the fixed text
  // in message; SilentClears expects no last error at all; SilentKeeps expects the error seeded
  // before the call to be left in place.
  Answer answer;
  const char* message;                 // Message: the fixed text
  // For exports that return nothing, such as norvane_close and norvane_sync, the call always
  // reports true, so only the last error and the sentinel's bytes are checked for them.
  std::function<bool(Handle)> failed;  // calls the export; true when it gave its failure value
};

// The table is built once, on the first call, and then shared by every case.
const std::vector<Export>& exports() {
  static const std::vector<Export> all = {
      {"norvane_close", Answer::SilentKeeps, nullptr, [](Handle h) { norvane_close(h); return true; }},
      {"norvane_sync", Answer::SilentKeeps, nullptr, [](Handle h) { norvane_sync(h); return true; }},
      {"norvane_get_engine_type", Answer::Message, "null handle", [](Handle h) { return norvane_get_engine_type(h) == nullptr; }},
      {"norvane_set_auto_create_tables", Answer::Message, "norvane_set_auto_create_tables: null handle",
       [](Handle h) { return norvane_set_auto_create_tables(h, 1) == -1; }},
      {"norvane_set_memory_limit", Answer::Message, "null handle", [](Handle h) { return norvane_set_memory_limit(h, 1) == -1; }},
      {"norvane_create_table", Answer::Checked, nullptr, [](Handle h) { return norvane_create_table(h, "t") == -1; }},
      {"norvane_create_table_with_engine", Answer::Message, "null handle",
       [](Handle h) { return norvane_create_table_with_engine(h, "t", "RAM") == -1; }},
      {"norvane_create_ram_table", Answer::Message, "null handle", [](Handle h) { return norvane_create_ram_table(h, "t") == -1; }},
      {"norvane_drop_table", Answer::Checked, nullptr, [](Handle h) { return norvane_drop_table(h, "t") == -1; }},
      {"norvane_list_tables", Answer::Message, "null handle", [](Handle h) { return norvane_list_tables(h) == nullptr; }},
      {"norvane_table_exists", Answer::SilentKeeps, nullptr, [](Handle h) { return norvane_table_exists(h, "t") == -1; }},
      {"norvane_insert", Answer::Checked, nullptr, [](Handle h) { return norvane_insert(h, "t", R"({"a":1})") == nullptr; }},
      {"norvane_get", Answer::Checked, nullptr, [](Handle h) { return norvane_get(h, "t", "t_1") == nullptr; }},
      {"norvane_update", Answer::Checked, nullptr, [](Handle h) { return norvane_update(h, "t", "t_1", R"({"a":2})") == -1; }},
      {"norvane_delete", Answer::Checked, nullptr, [](Handle h) { return norvane_delete(h, "t", "t_1") == -1; }},
      {"norvane_count", Answer::SilentClears, nullptr, [](Handle h) { return norvane_count(h, "t") == -1; }},
      {"norvane_search", Answer::SilentClears, nullptr, [](Handle h) { return norvane_search(h, nullptr, "word") == nullptr; }},
      {"norvane_get_history", Answer::SilentClears, nullptr, [](Handle h) { return norvane_get_history(h, "t", "t_1") == nullptr; }},
      {"norvane_query", Answer::Checked, nullptr, [](Handle h) { return norvane_query(h, "DELETE FROM t") == nullptr; }},
      {"norvane_query_safe", Answer::SilentClears, nullptr,
       [](Handle h) { return norvane_query_safe(h, "DELETE FROM t WHERE a = ?1", "[1]") == nullptr; }},
      {"norvane_create_node", Answer::Message, "norvane_create_node: null handle",
       [](Handle h) { return norvane_create_node(h, "P", "{}") == nullptr; }},
      {"norvane_create_edge", Answer::Message, "null handle", [](Handle h) { return norvane_create_edge(h, "E", "a", "b", "{}") == nullptr; }},
      {"norvane_create_node_type", Answer::Message, "null handle", [](Handle h) { return norvane_create_node_type(h, "P") == -1; }},
      {"norvane_create_edge_type", Answer::Message, "null handle", [](Handle h) { return norvane_create_edge_type(h, "E") == -1; }},
      {"norvane_delete_node", Answer::Message, "null handle", [](Handle h) { return norvane_delete_node(h, "n") == -1; }},
      {"norvane_list_nodes", Answer::Message, "null handle", [](Handle h) { return norvane_list_nodes(h, nullptr) == nullptr; }},
      {"norvane_graph_traverse", Answer::Message, "null handle",
       [](Handle h) { return norvane_graph_traverse(h, "MATCH (a) RETURN a") == nullptr; }},
      {"norvane_shortest_path", Answer::Message, "null handle", [](Handle h) { return norvane_shortest_path(h, "a", "b", nullptr) == nullptr; }},
      {"norvane_create_vector_index", Answer::Message, "null handle",
       [](Handle h) { return norvane_create_vector_index(h, "v", nullptr, 2, "cosine") == -1; }},
      {"norvane_drop_vector_index", Answer::Message, "null handle", [](Handle h) { return norvane_drop_vector_index(h, "v") == -1; }},
      {"norvane_list_vector_indexes", Answer::Message, "null handle", [](Handle h) { return norvane_list_vector_indexes(h) == nullptr; }},
      {"norvane_insert_vector", Answer::Message, "null handle",
       [](Handle h) { return norvane_insert_vector(h, "v", "{}", "[1,2]") == nullptr; }},
      {"norvane_vector_search", Answer::Message, "null handle",
       [](Handle h) { return norvane_vector_search(h, "v", "[1,2]", 1, nullptr) == nullptr; }},
      {"norvane_create_timeseries", Answer::Message, "null handle", [](Handle h) { return norvane_create_timeseries(h, "s", 0) == -1; }},
      {"norvane_drop_timeseries", Answer::Message, "null handle", [](Handle h) { return norvane_drop_timeseries(h, "s") == -1; }},
      {"norvane_list_timeseries", Answer::Message, "null handle", [](Handle h) { return norvane_list_timeseries(h) == nullptr; }},
      {"norvane_insert_measurement", Answer::Message, "null handle",
       [](Handle h) { return norvane_insert_measurement(h, "s", R"({"timestamp":1,"value":2})") == -1; }},
      {"norvane_query_timeseries", Answer::Message, "null handle", [](Handle h) { return norvane_query_timeseries(h, "s", 0, 9) == nullptr; }},
      {"norvane_aggregate_timeseries", Answer::Message, "null handle",
       [](Handle h) { return norvane_aggregate_timeseries(h, "s", 0, 9, 1, "avg") == nullptr; }},
      {"norvane_create_topic", Answer::Message, "null handle", [](Handle h) { return norvane_create_topic(h, "q", 1, 0) == -1; }},
      {"norvane_drop_topic", Answer::Message, "null handle", [](Handle h) { return norvane_drop_topic(h, "q") == -1; }},
      {"norvane_list_topics", Answer::Message, "null handle", [](Handle h) { return norvane_list_topics(h) == nullptr; }},
      {"norvane_publish", Answer::Message, "null handle", [](Handle h) { return norvane_publish(h, "q", "{}") == nullptr; }},
      {"norvane_subscribe", Answer::Message, "null handle", [](Handle h) { return norvane_subscribe(h, "q", nullptr, nullptr) == nullptr; }},
      {"norvane_poll", Answer::Message, "null handle", [](Handle h) { return norvane_poll(h, 1, 1) == nullptr; }},
      {"norvane_commit_offset", Answer::Message, "null handle", [](Handle h) { return norvane_commit_offset(h, "q", "g", 1) == -1; }},
      {"norvane_unsubscribe", Answer::Message, "null handle", [](Handle h) { return norvane_unsubscribe(h, 1) == -1; }},
      {"norvane_begin_transaction", Answer::Message, "null handle", [](Handle h) { return norvane_begin_transaction(h, 1) == 0; }},
      {"norvane_commit_transaction", Answer::Message, "null handle", [](Handle h) { return norvane_commit_transaction(h, 1) == -1; }},
      {"norvane_abort_transaction", Answer::Message, "null handle", [](Handle h) { return norvane_abort_transaction(h, 1) == -1; }},
      {"norvane_backup", Answer::SilentClears, nullptr, [](Handle h) { return norvane_backup(h, "bad_handle_backup.nvx") == nullptr; }},
      {"norvane_verify_integrity", Answer::Message, "null handle", [](Handle h) { return norvane_verify_integrity(h) == nullptr; }},
      {"norvane_cleanup_wal", Answer::SilentClears, nullptr, [](Handle h) { return norvane_cleanup_wal(h) == -1; }},
      {"norvane_memory_usage", Answer::Message, "null handle", [](Handle h) { return norvane_memory_usage(h) == nullptr; }},
      {"norvane_snapshot", Answer::Message, "null handle", [](Handle h) { return norvane_snapshot(h, "bad_handle.snap") == -1; }},
      {"norvane_restore", Answer::Message, "null handle", [](Handle h) { return norvane_restore(h, "bad_handle.snap") == -1; }},
      {"norvane_last_error_ex", Answer::SilentKeeps, nullptr, [](Handle h) { return norvane_last_error_ex(h) == nullptr; }},
  };
  return all;
}

enum class Kind { Null, Misaligned, MadeUp, CopyOfOpen };
// The same kinds as the enum, in the same order, so that a range-for can visit each of them.
constexpr Kind kKinds[] = {Kind::Null, Kind::Misaligned, Kind::MadeUp, Kind::CopyOfOpen};
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "NULL";
    case Kind::Misaligned: return "misaligned";
    case Kind::MadeUp: return "made-up block";
    case Kind::CopyOfOpen: return "copy of an open handle";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::string hex(const void* p) {
  std::ostringstream out;
  // The address is printed in lowercase hex with no padding, so 0x1001 becomes "0x1001"; this must
  // match the library's text byte for byte.
  out << "0x" << std::hex << reinterpret_cast<uintptr_t>(p);
  return out.str();
}

// What check_handle says of the bad handle.
std::string why(Handle h) {
  if (h == nullptr) return "handle is null";
  if (reinterpret_cast<uintptr_t>(h) % 8 != 0) return "handle alignment violation: address " + hex(h) + " is not aligned to 8 bytes";
  return "handle is not open: address " + hex(h) + " is no handle this library handed out, or it was closed";
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This must equal the text that norvane_list_tables gives for a null handle, because that call is
// what seeds it.
constexpr const char* kSeededError = "null handle";

// Runs in the child: opens the sentinel, makes the bad handle, calls the export and
// checks it. Returns what went wrong ("" when nothing).
std::string run_case(const Export& e, Kind kind, const std::string& sentinel) {
  // The child opens its own handle on the sentinel; it is the database that must stay unchanged,
  // and its bytes are what CopyOfOpen copies.
  Handle open = norvane_open(sentinel.c_str());
  if (open == nullptr) return "the sentinel did not open";
  // These bytes are read after the open, so anything the open itself writes is not counted as
  // harm. A missing .wal file reads as an empty string, both before and after.
  const std::string nvx_before = read_bytes(sentinel);
  const std::string wal_before = read_bytes(sentinel + ".wal");

  // The block holds sizeof(DbHandle) bytes, rounded down to whole words, plus 64 spare words, all
  // filled with a nonzero pattern, so the memcpy below fits inside it.
  std::vector<uint64_t> block(sizeof(norvane::ffi::DbHandle) / 8 + 64, 0x5a5a5a5a5a5a5a5aull);
  Handle bad = nullptr;
  switch (kind) {
    case Kind::Null: break;
    case Kind::Misaligned: bad = reinterpret_cast<Handle>(0x1001); break;
    case Kind::MadeUp: bad = reinterpret_cast<Handle>(block.data()); break;
    case Kind::CopyOfOpen:
      // The copy has the open handle's bytes at a different address; the expected answer is still
      // "not open", so the export must reject it whatever its contents.
      std::memcpy(block.data(), open, sizeof(norvane::ffi::DbHandle));
      bad = reinterpret_cast<Handle>(block.data());
      break;
  }
  (void)norvane_list_tables(nullptr);  // leaves kSeededError as the last error
  std::string faults;
  if (!e.failed(bad)) faults += "not the failure value; ";
  const char* left = norvane_last_error();
  const std::string error = left ? left : "<none>";
  std::string wanted;
  switch (e.answer) {
    // For example, norvane_create_table with the misaligned handle must leave
    // "norvane_create_table: invalid handle: handle alignment violation: address 0x1001 is not
    // aligned to 8 bytes".
    case Answer::Checked: wanted = std::string(e.name) + ": invalid handle: " + why(bad); break;
    case Answer::Message: wanted = e.message; break;
    case Answer::SilentClears: wanted = "<none>"; break;
    case Answer::SilentKeeps: wanted = kSeededError; break;
  }
  // Every fault is collected, not just the first, so one child reports all that went wrong in its
  // case.
  if (error != wanted) faults += "last error \"" + error + "\", wanted \"" + wanted + "\"; ";
  // Both the database file and its .wal must match byte for byte; a write to either one counts as
  // harm.
  if (read_bytes(sentinel) != nvx_before || read_bytes(sentinel + ".wal") != wal_before) faults += "the sentinel changed; ";
  return faults;
}

using BadHandle = FfiTest;

// Each export is called with each kind of bad handle, one child process per pair.
TEST_F(BadHandle, EveryExportAnswersEveryBadHandleWithoutHarm) {
  // The sentinel gets one row, so the ids t_1 and "t" used in the table name a real row and table;
  // it is closed before the loop so that each child opens it fresh from disk.
  const std::string sentinel = path("sentinel.nvx");
  {
    Handle h = norvane_open(sentinel.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(take(norvane_insert(h, "t", R"({"a":1})")), "t_1");
    norvane_close(h);
  }
  const auto here = std::filesystem::current_path();
  // Exports such as norvane_backup and norvane_snapshot are given relative paths; with the
  // fixture's folder as the working directory, the checks at the end can look for those files
  // there.
  std::filesystem::current_path(dir_);  // relative paths an export might write land here
  for (const auto& e : exports()) {
    for (Kind kind : kKinds) {
      // In a child, so that a crash fails this case alone and the loop goes on.
      const std::string faults = norvane::testing::text_from_child([] { return true; }, [&] { return run_case(e, kind, sentinel); });
      // The message names the export and the kind of handle, so a failure points at the case that
      // broke.
      EXPECT_EQ(faults, "") << e.name << " with a " << kind_name(kind) << " handle";
    }
  }
  // The old working directory is restored before the checks, which look up the files by their full
  // path.
  std::filesystem::current_path(here);
  // Neither relative target may exist: no bad-handle call to norvane_backup or norvane_snapshot
  // wrote a file.
  EXPECT_FALSE(std::filesystem::exists(path("bad_handle_backup.nvx")));
  EXPECT_FALSE(std::filesystem::exists(path("bad_handle.snap")));
}

}  // namespace
