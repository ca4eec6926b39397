/*
 * Tests the C entry points for opening and closing a database. They check how files are created
 * and reopened, what error text and JSON code each failure leaves, and that existing files or
 * protected folders are never overwritten. They also cover engine and option parsing, RAM memory
 * limits, and how a RAM store is named from its path. Each test uses the fixture's path and
 * last_error helpers and closes every handle it gets.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ffi/db_handle.h"
#include "ffi_fixture.h"
#include "support/child_process.h"

namespace {

using Lifecycle = FfiTest;

TEST_F(Lifecycle, CreateCloseReopen) {
  const auto db = path("app.nvx");
  NorvaneHandle* h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(take(norvane_get_engine_type(h)), "Disk");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // A new database file has a fixed initial size and owner-only read/write permissions. The
  // unprivileged cases further down rely on this mode.
  EXPECT_EQ(st.st_size, 409600);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  norvane_close(h);
  // Reopening the file just created must succeed, so the open path accepts its own format instead
  // of treating an existing file as foreign.
  h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  norvane_close(h);
}

TEST_F(Lifecycle, ArgumentFailures) {
  EXPECT_EQ(norvane_open(nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_open: invalid path pointer: string pointer is null");
  // A lone 0xff byte is not valid UTF-8, so the path is rejected before any file work.
  EXPECT_EQ(norvane_open("\xff"), nullptr);
  EXPECT_EQ(last_error(), "norvane_open: invalid path pointer: invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(norvane_open_with_password(nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_open_with_password: path is null");
  EXPECT_EQ(norvane_open_with_engine(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_open_with_engine: path is null");
  EXPECT_EQ(norvane_create_ram_db(nullptr, 0), nullptr);
  EXPECT_EQ(last_error(), "norvane_create_ram_db: path is null");
  EXPECT_EQ(norvane_get_engine_type(nullptr), nullptr);
  EXPECT_EQ(last_error(), "null handle");
  // Setters report failure as -1. Some messages carry the function name as a prefix, while others
  // are the bare "null handle".
  EXPECT_EQ(norvane_set_auto_create_tables(nullptr, 1), -1);
  EXPECT_EQ(last_error(), "norvane_set_auto_create_tables: null handle");
  EXPECT_EQ(norvane_set_memory_limit(nullptr, 1), -1);
  EXPECT_EQ(last_error(), "null handle");
  norvane_close(nullptr);
  norvane_sync(nullptr);
  EXPECT_EQ(last_error(), "null handle");  // close and sync leave the last error alone
}

TEST_F(Lifecycle, ExistingFileIsNeverReplaced) {
  const auto not_a_db = path("notes.txt");
  std::ofstream(not_a_db) << "precious";
  // An existing file that is not a database is refused, and its bytes must stay exactly as
  // written.
  EXPECT_EQ(norvane_open(not_a_db.c_str()), nullptr);
  std::ifstream in(not_a_db);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");
  // A directory that cannot be searched is not "missing": no file is created behind it.
  const auto locked = path("locked");
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  const auto inside = locked + "/db.nvx";
  NorvaneHandle* h = norvane_open(inside.c_str());
  // Root passes permission checks, so the refusal is only asserted for other users. Closing a
  // possibly non-null handle below covers the root case.
  if (::geteuid() != 0) {
    EXPECT_EQ(h, nullptr);
    // rfind with position 0 only matches at the start, so this is a prefix check on the error
    // code.
    EXPECT_EQ(last_error().rfind("NVX-IO-002", 0), 0u) << last_error();
  }
  norvane_close(h);
  ::chmod(locked.c_str(), 0700);
}

// Every way to open a database, each given only a path.
struct Opener {
  const char* name;
  NorvaneHandle* (*open)(const char* path);
};
// Each lambda adapts one opener to a path-only signature, so the same failure cases run against
// all four.
const Opener kOpeners[] = {
    {"norvane_open", [](const char* p) { return norvane_open(p); }},
    {"norvane_open_with_password", [](const char* p) { return norvane_open_with_password(p, "long enough secret"); }},
    {"norvane_open_with_engine", [](const char* p) { return norvane_open_with_engine(p, "RAM", nullptr); }},
    {"norvane_create_ram_db", [](const char* p) { return norvane_create_ram_db(p, 0); }},
};

// The last-error text and JSON code of a failed open, or "opened" when it succeeded.
std::string open_failure(const Opener& opener, const std::string& path) {
  NorvaneHandle* h = opener.open(path.c_str());
  if (h != nullptr) {
    norvane_close(h);
    return "opened";
  }
  const char* text = norvane_last_error();
  const char* json = norvane_last_error_json();
  std::string out = text ? text : "<none>";
  const std::string record = json ? json : "";
  // The code is found by text search rather than JSON parsing. For {"code":"NVX-IO-001"}, the
  // 8-character key prefix is skipped and the text up to the next quote gives NVX-IO-001. Without
  // a code, only the message is returned.
  const auto code_at = record.find("\"code\":\"");
  if (code_at != std::string::npos) out += " | " + record.substr(code_at + 8, record.find('"', code_at + 8) - code_at - 8);
  return out;
}

// As open_failure, in a child process without root's right to pass every permission check.
std::string open_failure_unprivileged(const Opener& opener, const std::string& path) {
  // The result string is produced inside the child, after drop_root_rights runs there, and is
  // handed back as text.
  return norvane::testing::text_from_child(norvane::testing::drop_root_rights,
                                           [&] { return open_failure(opener, path); });
}

TEST_F(Lifecycle, OpeningFailuresSayWhyTheSystemRefused) {
  std::ofstream(path("plain.txt")) << "a file, not a folder";
  // A database the unprivileged child may not open, in a folder it may not write.
  const auto owned = path("owned.nvx");
  // The file is created and closed at once. With its owner-only mode, the unprivileged child
  // cannot open it.
  norvane_close(norvane_open(owned.c_str()));
  ASSERT_TRUE(std::filesystem::exists(owned));
  std::filesystem::create_directories(path("readonly"));
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path("readonly").c_str(), 0555);

  // Messages name the file only as 'database', never the real path, so one expected string fits
  // every case.
  const std::string not_found = "NVX-IO-001: Database file 'database' not found | NVX-IO-001";
  const std::string denied = "NVX-IO-002: Permission denied accessing 'database' | NVX-IO-002";
  struct Case {
    std::string path;
    bool unprivileged;
    std::string expected;
  };
  const Case cases[] = {
      {path("no/such/folder/app.nvx"), false, not_found},
      {path("plain.txt/app.nvx"), false, "NVX-IO-099: I/O error: Not a directory | NVX-IO-099"},
      {path("readonly/app.nvx"), true, denied},
      {owned, true, denied},
  };
  for (const auto& opener : kOpeners) {
    for (const auto& c : cases) {
      const std::string seen =
          c.unprivileged ? open_failure_unprivileged(opener, c.path) : open_failure(opener, c.path);
      EXPECT_EQ(seen, c.expected) << opener.name << " " << c.path;
    }
  }
  // No opener, including the RAM ones, may leave a file in the read-only folder.
  EXPECT_FALSE(std::filesystem::exists(path("readonly/app.nvx")));
  ::chmod(path("readonly").c_str(), 0755);
}

TEST_F(Lifecycle, UnusableOptionsNeverCreateAnUnprotectedFile) {
  const char* bad_options[] = {"not json", "[1]", R"({"password": 12345678})"};
  // Text that is not JSON, a JSON array, and a non-string password must all fail before any file
  // exists.
  for (const char* options : bad_options) {
    const auto db = path("opt.nvx");
    EXPECT_EQ(norvane_open_with_engine(db.c_str(), "Disk", options), nullptr) << options;
    EXPECT_FALSE(std::filesystem::exists(db)) << options;
  }
  const auto db = path("pw.nvx");
  EXPECT_EQ(norvane_open_with_password(db.c_str(), "\xff\xfe invalid"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(Lifecycle, EnginesAndOptions) {
  struct Case {
    const char* engine;
    const char* options;
    const char* type;
    bool auto_create;
  };
  // Only the exact name "RAM" selects the RAM engine, and other spellings fall back to Disk. A
  // non-boolean auto_create_tables is ignored, leaving the default of true. The setting must reach
  // both the handle and the stored header.
  const Case cases[] = {
      {"RAM", nullptr, "RAM", true},
      {"ram", nullptr, "Disk", true},
      {"Ram", R"({"auto_create_tables": false})", "Disk", false},
      {nullptr, R"({"auto_create_tables": "no"})", "Disk", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto db = path(fmt::format("e{}.nvx", n++));
    NorvaneHandle* h = norvane_open_with_engine(db.c_str(), c.engine, c.options);
    ASSERT_NE(h, nullptr) << last_error();
    EXPECT_EQ(take(norvane_get_engine_type(h)), c.type);
    auto* handle = norvane::ffi::from_c_handle(h);
    EXPECT_EQ(handle->auto_create_tables, c.auto_create);
    EXPECT_EQ(handle->database->header().auto_create_tables, c.auto_create);
    norvane_close(h);
  }
}

TEST_F(Lifecycle, RamLimits) {
  const auto db = path("ram.nvx");
  NorvaneHandle* h = norvane_create_ram_db(db.c_str(), 5000);
  ASSERT_NE(h, nullptr) << last_error();
  auto* handle = norvane::ffi::from_c_handle(h);
  EXPECT_EQ(handle->ram_store->memory_limit(), 5000u);
  EXPECT_EQ(handle->ram_store->name(), "ram");
  // A limit of 0 removes the limit rather than setting it to zero bytes.
  EXPECT_EQ(norvane_set_memory_limit(h, 0), 0);
  EXPECT_FALSE(handle->ram_store->memory_limit().has_value());
  norvane_close(h);
  NorvaneHandle* disk = norvane_open(path("disk.nvx").c_str());
  // A disk handle has no RAM store, so setting a limit on it fails.
  EXPECT_EQ(norvane_set_memory_limit(disk, 10), -1);
  EXPECT_EQ(last_error(), "No RAM store on this handle");
  norvane_close(disk);
}

TEST(RamStoreName, FileStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.nvx", "app"}, {"/x/a.b.nvx", "a.b"}, {".hidden", ".hidden"}, {"dir/", "ram_db"}, {"..", "ram_db"}, {"", "ram_db"},
  };
  for (const auto& [p, name] : cases) EXPECT_EQ(norvane::ffi::ram_store_name(p), name) << p;
}

}  // namespace
