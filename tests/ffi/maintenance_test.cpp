/*
 * Drives the maintenance exports of the C interface: transaction ids, memory reporting for RAM
 * stores, snapshot save and restore, the integrity check, and the replay of a damaged log. Each
 * test opens its own handles on paths from the fixture's path() and closes them itself. A failing
 * call returns -1, 0 or null and leaves its reason in last_error(), which is read right after that
 * call, before a later call can replace it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffi/db_handle.h"
#include "ffi_fixture.h"
#include "util/events.h"
#include "util/json_reader.h"

namespace {

using Maintenance = FfiTest;

// Transaction ids are numbered per handle from 1, whatever the second argument is: 0 and 7 both
// yield the next id.
TEST_F(Maintenance, TransactionBookkeeping) {
  NorvaneHandle* h = norvane_open(path("t.nvx").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(norvane_begin_transaction(h, 0), 1u);
  EXPECT_EQ(norvane_begin_transaction(h, 7), 2u);
  EXPECT_EQ(norvane_commit_transaction(h, 1), 0);
  // An id that was already committed is unknown to a second commit, and to an abort, and the
  // commit's error carries the NVX-QUERY-004 code.
  EXPECT_EQ(norvane_commit_transaction(h, 1), -1);
  EXPECT_EQ(last_error().rfind("NVX-QUERY-004: ", 0), 0u) << last_error();
  EXPECT_EQ(norvane_abort_transaction(h, 1), -1);
  EXPECT_EQ(norvane_abort_transaction(h, 2), 0);
  EXPECT_EQ(last_error(), "<none>");
  NorvaneHandle* other = norvane_open(path("u.nvx").c_str());
  // A second database counts its own ids from 1, apart from the first handle.
  EXPECT_EQ(norvane_begin_transaction(other, 3), 1u);
  norvane_close(other);
  // With a null handle the call returns 0, a value no real transaction gets, since ids start at 1.
  EXPECT_EQ(norvane_begin_transaction(nullptr, 0), 0u);
  EXPECT_EQ(last_error(), "null handle");
  EXPECT_EQ(norvane_commit_transaction(nullptr, 1), -1);
  EXPECT_EQ(norvane_cleanup_wal(nullptr), -1);
  EXPECT_EQ(norvane_cleanup_wal(h), 0);
  norvane_close(h);
}

// Worked numbers: 544 bytes of a 1 << 20 = 1048576 byte limit is 544 / 1048576 * 100 =
// 0.0518798828125 percent, while "mb" shows 0.0, not the raw 0.000519.
TEST_F(Maintenance, MemoryUsage) {
  NorvaneHandle* ram = norvane_create_ram_db(path("r.nvx").c_str(), 1 << 20);
  ASSERT_NE(ram, nullptr);
  EXPECT_EQ(take(norvane_memory_usage(ram)),
            R"({"bytes":544,"limit_bytes":1048576,"mb":0.0,"percent":0.0518798828125})");
  // A limit of 0 removes the limit, so both the limit and the percentage become null.
  norvane_set_memory_limit(ram, 0);
  EXPECT_EQ(take(norvane_memory_usage(ram)), R"({"bytes":544,"limit_bytes":null,"mb":0.0,"percent":null})");
  norvane_close(ram);
  NorvaneHandle* disk = norvane_open(path("d.nvx").c_str());
  // A disk handle has no RAM store, so there is nothing to report and the call returns null.
  EXPECT_EQ(norvane_memory_usage(disk), nullptr);
  EXPECT_EQ(last_error(), "No RAM store on this handle");
  norvane_close(disk);
}

TEST_F(Maintenance, SnapshotFailures) {
  NorvaneHandle* ram = norvane_create_ram_db(path("r.nvx").c_str(), 0);
  ASSERT_NE(ram, nullptr);
  // A null snapshot path is refused by both snapshot and restore before any file is touched.
  EXPECT_EQ(norvane_snapshot(ram, nullptr), -1);
  EXPECT_EQ(last_error(), "null snapshot_path");
  EXPECT_EQ(norvane_restore(ram, nullptr), -1);
  EXPECT_EQ(last_error(), "null snapshot_path");
  EXPECT_EQ(norvane_restore(ram, path("missing.snap").c_str()), -1);
  EXPECT_EQ(last_error().rfind("I/O error: ", 0), 0u) << last_error();
  // Damaged snapshots: where the input ends decides the text.
  const struct {
    std::string bytes;
    std::string error;
  } damaged[] = {
      {"abc", "Database corrupted: Snapshot deserialize error: io error: unexpected end of file"},
      {std::string("\x01\0\0\0\0\0\0\0\x40\0\0\0\0\0\0\0name", 20),
       "Database corrupted: Snapshot deserialize error: io error: "},  // the name is cut short
  };
  // Each damaged text replaces the previous one; trunc keeps no leftover bytes from a longer
  // earlier case.
  for (const auto& d : damaged) {
    std::ofstream(path("damaged.snap"), std::ios::binary | std::ios::trunc) << d.bytes;
    EXPECT_EQ(norvane_restore(ram, path("damaged.snap").c_str()), -1);
    EXPECT_EQ(last_error(), d.error);
  }
  EXPECT_EQ(norvane_snapshot(ram, path("ok.snap").c_str()), 0);
  // A snapshot of an empty RAM database is 16 bytes, and restoring it succeeds.
  EXPECT_EQ(std::filesystem::file_size(path("ok.snap")), 16u);
  EXPECT_EQ(norvane_restore(ram, path("ok.snap").c_str()), 0);
  norvane_close(ram);
  NorvaneHandle* disk = norvane_open(path("d.nvx").c_str());
  EXPECT_EQ(norvane_snapshot(disk, path("x.snap").c_str()), -1);
  EXPECT_EQ(last_error(), "No RAM store on this handle");
  EXPECT_EQ(norvane_snapshot(nullptr, path("x.snap").c_str()), -1);
  EXPECT_EQ(last_error(), "null handle");
  norvane_close(disk);
}

// A RAM handle's snapshot may not replace its own database file, its log or another
// database's file; every one of them still opens afterwards.
TEST_F(Maintenance, SnapshotRefusesDatabaseFiles) {
  // Opening and closing leaves a real database file at other.nvx for the snapshot to be aimed at.
  NorvaneHandle* other = norvane_open(path("other.nvx").c_str());
  ASSERT_NE(other, nullptr);
  norvane_close(other);
  NorvaneHandle* ram = norvane_create_ram_db(path("r.nvx").c_str(), 0);
  ASSERT_NE(ram, nullptr);
  // The table gives the RAM database content, so a snapshot that got through would overwrite the
  // target with something other than what it held.
  ASSERT_EQ(norvane_create_ram_table(ram, "t"), 0);
  for (const std::string& target : {path("r.nvx"), path("r.nvx.wal"), path("other.nvx")}) {
    EXPECT_EQ(norvane_snapshot(ram, target.c_str()), -1) << target;
    EXPECT_EQ(last_error().rfind("I/O error: snapshot refused: ", 0), 0u) << last_error();
  }
  norvane_close(ram);
  // Each database still opening shows that the refused snapshots did not damage its file.
  for (const std::string& database : {path("r.nvx"), path("other.nvx")}) {
    NorvaneHandle* h = norvane_open(database.c_str());
    EXPECT_NE(h, nullptr) << database << ": " << last_error();
    norvane_close(h);
  }
}

// The integrity check counts each table's records in the tree and reports a table whose
// catalogue row count says otherwise.
TEST_F(Maintenance, IntegrityComparesRecordsWithTheCatalogueCount) {
  NorvaneHandle* h = norvane_open(path("i.nvx").c_str());
  ASSERT_NE(h, nullptr);
  // The ids returned by the inserts are freed unread; only the catalogue count of 3 matters.
  for (int i = 0; i < 3; ++i) norvane_free_string(norvane_insert(h, "t", R"({"a":1})"));
  EXPECT_NE(take(norvane_verify_integrity(h)).find(R"("issues":[],)"), std::string::npos);
  // A row written under the engine's feet: in the tree, not in the catalogue's count.
  ASSERT_TRUE(norvane::ffi::from_c_handle(h)->database->put("t", "t_99", R"({"a":2})").has_value());
  const std::string report = take(norvane_verify_integrity(h));
  EXPECT_NE(report.find("table 't': 4 records, the catalogue counts 3"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("valid":false)"), std::string::npos) << report;
  norvane_close(h);
}

// A log damaged in its middle after a kill: the open cuts it at the damage and announces
// what it dropped when it does; the integrity check answers for the database as it stands,
// the same on this handle as on the next.
TEST_F(Maintenance, ALogTheOpenCutIsAnnouncedAndIsNoIssueOfTheIntegrityCheck) {
  // Creating and closing the database first means the child only appends to an existing database's
  // log.
  const std::string db = path("cut.nvx");
  NorvaneHandle* made = norvane_open(db.c_str());
  ASSERT_NE(made, nullptr);
  norvane_close(made);
  // The child inserts and leaves with _exit, skipping the close, so its three inserts exist only
  // in the .wal file.
  const pid_t child = ::fork();
  if (child == 0) {
    NorvaneHandle* h = norvane_open(db.c_str());
    for (int i = 0; i < 3; ++i) norvane_free_string(norvane_insert(h, "t", R"({"a":1})"));
    ::_exit(0);  // killed with its writes only in the log
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string log;
  {
    std::ifstream in(db + ".wal", std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The size check makes sure the child's records reached the log and byte 5 exists before it is
  // flipped.
  ASSERT_GT(log.size(), 100u);
  log[5] ^= 0x01;  // the first record's LSN: 1 becomes 257
  {
    std::ofstream out(db + ".wal", std::ios::binary | std::ios::trunc);
    out.write(log.data(), static_cast<std::streamsize>(log.size()));
  }
  std::vector<std::string> warnings;
  NorvaneHandle* h = nullptr;
  {
    // The receiver lives only inside this block, so it catches just the warnings that this open
    // raises.
    norvane::util::ScopedEventReceiver receiver([&](const norvane::util::Event& e) {
      if (e.level == norvane::util::EventLevel::Warn && e.target == "norvane_db::storage::database") {
        warnings.emplace_back(e.message);
      }
    });
    h = norvane_open(db.c_str());
  }
  ASSERT_NE(h, nullptr) << last_error();
  // The cut is announced exactly once, as a single warning from the database's storage target.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WAL replay stopped at a damaged record after 0 good records (checksum mismatch "
                                      "at LSN 257); "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" readable records from byte 0 on were cut off")) << warnings[0];
  // The records the open cut off are not reported as an issue; the check covers the database as it
  // stands.
  const std::string text = take(norvane_verify_integrity(h));
  EXPECT_NE(text.find(R"("issues":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("valid":true)"), std::string::npos) << text;
  norvane_close(h);
  // A fresh handle on the now cut log must give a byte-for-byte identical report.
  h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  EXPECT_EQ(take(norvane_verify_integrity(h)), text) << "every handle answers the same";
  norvane_close(h);
}

}  // namespace
