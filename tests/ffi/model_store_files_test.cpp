// The model stores' files as a host sees them through the exports: a definitions file that
// cannot be written fails the call and changes nothing, and every file a store makes is
// the owner's only.
#include <sys/stat.h>

#include <functional>

#include "ffi_fixture.h"

namespace {

class ModelStoreFiles : public OpenHandleTest {
 protected:
  void reopen() {
    norvane_close(h_);
    h_ = norvane_open(path("m.nvx").c_str());
    ASSERT_NE(h_, nullptr);
  }
  // Puts a directory where the definitions file lies, so it cannot be replaced.
  void block(const std::string& file) {
    std::filesystem::remove(path(file));
    std::filesystem::create_directories(dir_ / file / "blocker");
  }
  void unblock(const std::string& file) { std::filesystem::remove_all(path(file)); }
};

struct BlockedWriteCase {
  const char* label;
  const char* definitions_file;
  std::function<void(NorvaneHandle*)> before;        // the state the call meets
  std::function<int32_t(NorvaneHandle*)> call;       // fails, since the file cannot be written
  const char* error_start;
  std::function<std::string(NorvaneHandle*)> state;  // what must look the same afterwards
};

std::string take_text(char* text) {
  std::string out = text ? text : "<null>";
  norvane_free_string(text);
  return out;
}

std::string series_state(NorvaneHandle* h) {
  return take_text(norvane_list_timeseries(h)) + take_text(norvane_query_timeseries(h, "cpu", 0, 100));
}

std::string topic_state(NorvaneHandle* h) {
  std::string polled = "<no topic>";
  const std::string subscribed = take_text(norvane_subscribe(h, "events", nullptr, "earliest"));
  const uint64_t id = std::stoull(subscribed.substr(subscribed.find(':') + 1));
  if (char* messages = norvane_poll(h, id, 0)) polled = take_text(messages);
  return take_text(norvane_list_topics(h)) + polled;
}

TEST_F(ModelStoreFiles, AFailedDefinitionsWriteFailsTheCallAndChangesNothing) {
  const BlockedWriteCase cases[] = {
      {"create a series", "_timeseries/_ts_defs.json",
       [](NorvaneHandle* h) { ASSERT_EQ(norvane_create_timeseries(h, "other", 0), 0); },
       [](NorvaneHandle* h) { return norvane_create_timeseries(h, "cpu", 60); },
       "Cannot save time-series definitions: ", series_state},
      {"replace a series", "_timeseries/_ts_defs.json",
       [](NorvaneHandle* h) {
         ASSERT_EQ(norvane_create_timeseries(h, "cpu", 0), 0);
         ASSERT_EQ(norvane_insert_measurement(h, "cpu", R"({"ts":5,"value":1})"), 0);
       },
       [](NorvaneHandle* h) { return norvane_create_timeseries(h, "cpu", 60); },
       "Cannot save time-series definitions: ", series_state},
      {"drop a series", "_timeseries/_ts_defs.json",
       [](NorvaneHandle* h) {
         ASSERT_EQ(norvane_create_timeseries(h, "cpu", 0), 0);
         ASSERT_EQ(norvane_insert_measurement(h, "cpu", R"({"ts":5,"value":1})"), 0);
       },
       [](NorvaneHandle* h) { return norvane_drop_timeseries(h, "cpu"); },
       "Cannot save time-series definitions: ", series_state},
      {"create a topic", "_streaming/_stream_defs.json",
       [](NorvaneHandle* h) { ASSERT_EQ(norvane_create_topic(h, "other", 1, 0), 0); },
       [](NorvaneHandle* h) { return norvane_create_topic(h, "events", 1, 0); },
       "Cannot save topic definitions: ", topic_state},
      {"drop a topic", "_streaming/_stream_defs.json",
       [](NorvaneHandle* h) {
         ASSERT_EQ(norvane_create_topic(h, "events", 3, 0), 0);
         norvane_free_string(norvane_publish(h, "events", R"({"n":1})"));
       },
       [](NorvaneHandle* h) { return norvane_drop_topic(h, "events"); },
       "Cannot save topic definitions: ", topic_state},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(path("_timeseries"));
    std::filesystem::remove_all(path("_streaming"));
    reopen();
    c.before(h_);
    const std::string before = c.state(h_);
    block(c.definitions_file);
    EXPECT_EQ(c.call(h_), -1);
    EXPECT_TRUE(last_error().starts_with(c.error_start)) << last_error();
    EXPECT_EQ(c.state(h_), before) << "in memory";
    unblock(c.definitions_file);
    // The file was never written with the refused change: a new save writes what memory holds.
    ASSERT_EQ(norvane_create_timeseries(h_, "marker", 0), 0);
    ASSERT_EQ(norvane_create_topic(h_, "marker", 1, 0), 0);
    reopen();
    ASSERT_EQ(norvane_drop_timeseries(h_, "marker"), 0);
    ASSERT_EQ(norvane_drop_topic(h_, "marker"), 0);
    EXPECT_EQ(c.state(h_), before) << "after reopening";
  }
}

// A sync or a close that cannot write the time-series batch says so (a plain message), the
// database syncing all the same; when the database's own sync fails too, its coded error is
// the one reported. A batch a sync could not write waits for the next one.
TEST_F(ModelStoreFiles, ABatchThatCannotBeWrittenAtSyncOrCloseSaysSo) {
  struct Case {
    const char* label;
    bool close;
    bool database_fails;
    const char* error_start;
  };
  const Case cases[] = {
      {"sync", false, false, "Cannot write time-series points: cannot open "},
      {"sync of a read-only database", false, true, "NVX-IO-099: "},
      {"close", true, false, "Cannot write time-series points: cannot open "},
      {"close of a read-only database", true, true, "NVX-IO-099: "},
  };
  const std::string points = "_timeseries/_ts_cpu.ndjson";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    norvane_close(h_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A folder in the copy's place leaves the database read-only, its sync failing.
    if (c.database_fails) {
      norvane_close(norvane_open(path("m.nvx").c_str()));
      std::filesystem::remove(path("m.nvx.dwb"));
      std::filesystem::create_directories(path("m.nvx.dwb"));
    }
    h_ = norvane_open(path("m.nvx").c_str());
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(norvane_create_timeseries(h_, "cpu", 0), 0);
    ASSERT_EQ(norvane_insert_measurement(h_, "cpu", R"({"ts":5,"value":1})"), 0);
    char* id = norvane_insert(h_, "t", R"({"a":1})");
    EXPECT_EQ(id != nullptr, !c.database_fails);
    norvane_free_string(id);
    block(points);
    if (c.close) {
      norvane_close(h_);
      h_ = nullptr;
    } else {
      norvane_sync(h_);
    }
    EXPECT_TRUE(last_error().starts_with(c.error_start)) << last_error();
    if (!c.database_fails) {
      EXPECT_EQ(std::filesystem::file_size(path("m.nvx.wal")), 0u) << "the database synced";
    }
    unblock(points);
    if (c.close) {
      h_ = norvane_open(path("m.nvx").c_str());
      ASSERT_NE(h_, nullptr);
      continue;
    }
    norvane_sync(h_);
    EXPECT_TRUE(std::filesystem::exists(path(points))) << "the batch waited for this sync";
  }
}

// Restores the process umask when the test ends.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t permissions_of(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 07777;  // no such file: never the mode expected
  return st.st_mode & 07777;
}

struct StoreFile {
  const char* name;
  const char* write_again;  // what the second write is
  std::function<void(NorvaneHandle*)> write;
};

// Every file of every model store, each with a call that writes it again: a whole-file save
// (a temporary file renamed over it) or an appended line.
const StoreFile kStoreFiles[] = {
    {"_graph/_graph.json", "rewrite", [](NorvaneHandle* h) { norvane_free_string(norvane_create_node(h, "person", "{}")); }},
    {"_vector/_vector_collections.json", "rewrite",
     [](NorvaneHandle* h) { ASSERT_EQ(norvane_create_vector_index(h, "more", nullptr, 2, "L2"), 0); }},
    {"_vector/_vector_docs.json", "rewrite",
     [](NorvaneHandle* h) { norvane_free_string(norvane_insert_vector(h, "docs", "{}", "[1, 0]")); }},
    {"_timeseries/_ts_defs.json", "rewrite", [](NorvaneHandle* h) { ASSERT_EQ(norvane_create_timeseries(h, "more", 0), 0); }},
    {"_timeseries/_ts_cpu.ndjson", "append",
     [](NorvaneHandle* h) {
       ASSERT_EQ(norvane_insert_measurement(h, "cpu", R"({"value":2})"), 0);
       norvane_free_string(norvane_query_timeseries(h, "cpu", 0, INT64_MAX));  // writes the batch
     }},
    {"_streaming/_stream_defs.json", "rewrite", [](NorvaneHandle* h) { ASSERT_EQ(norvane_create_topic(h, "more", 1, 0), 0); }},
    {"_streaming/_stream_events.ndjson", "append", [](NorvaneHandle* h) { norvane_free_string(norvane_publish(h, "events", "2")); }},
};

// Every file a model store writes is the owner's only, whatever the umask allows, as the
// database files are; one that an older version left readable by others is narrowed by its
// next rewrite or append.
TEST_F(ModelStoreFiles, EveryStoreFileIsOwnerOnly) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    norvane_close(h_);
    h_ = nullptr;
    for (const char* dir : {"_graph", "_vector", "_timeseries", "_streaming"}) std::filesystem::remove_all(path(dir));
    UmaskScope scope(mask);
    reopen();
    norvane_free_string(norvane_create_node(h_, "person", "{}"));
    ASSERT_EQ(norvane_create_vector_index(h_, "docs", nullptr, 2, "L2"), 0);
    norvane_free_string(norvane_insert_vector(h_, "docs", R"({"_id":"a"})", "[0, 1]"));
    ASSERT_EQ(norvane_create_timeseries(h_, "cpu", 0), 0);
    ASSERT_EQ(norvane_insert_measurement(h_, "cpu", R"({"value":1})"), 0);
    ASSERT_EQ(norvane_create_topic(h_, "events", 1, 0), 0);
    norvane_free_string(norvane_publish(h_, "events", "1"));
    norvane_close(h_);  // writes whatever is still held back
    h_ = nullptr;
    size_t files = 0;
    for (const char* dir : {"_graph", "_vector", "_timeseries", "_streaming"}) {
      for (const auto& entry : std::filesystem::directory_iterator(path(dir))) {
        EXPECT_EQ(permissions_of(entry.path()), 0600u) << "after create: " << entry.path();
        ++files;
      }
    }
    EXPECT_EQ(files, std::size(kStoreFiles)) << "no temporary file is left behind";

    for (const auto& file : kStoreFiles) {
      SCOPED_TRACE(file.name);
      const std::string file_path = path(file.name);
      const auto size_before = std::filesystem::file_size(file_path);
      ASSERT_EQ(::chmod(file_path.c_str(), 0644), 0);  // as an older version left it
      reopen();
      file.write(h_);
      norvane_close(h_);
      h_ = nullptr;
      EXPECT_NE(std::filesystem::file_size(file_path), size_before) << "the call did not write the file";
      EXPECT_EQ(permissions_of(file_path), 0600u) << "after " << file.write_again;
    }
  }
}

}  // namespace
