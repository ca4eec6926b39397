/*
 * Checks the backup document's JSON layout, its timestamp text, and how it is saved to and loaded
 * from files. The function sample_backup and the string kSampleText belong together: serializing
 * the first must give the second byte for byte, and most file tests compare against that text. The
 * BackupFile fixture writes bytes into a temporary directory and returns either the path or the
 * load error. Loads are run on plain and zstd-compressed files, on other accepted JSON forms, on
 * malformed input, under a decompression cap, and after a save is stopped by SIGKILL.
 */
#include "storage/backup/backup_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "storage/database_test_support.h"
#include "util/zstd_codec.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

DatabaseBackup sample_backup() {
  // make works out table_count 2 and total_records 2 from the tables: "users" has two records and
  // "empty" has none.
  DatabaseBackup backup = DatabaseBackup::make(
      "norvane_backup", {TableBackup{"users", {json{{"name", "ann"}, {"_id", "users_1"}}, json{{"_id", "users_2"}}}},
                         TableBackup{"empty", {}}});
  // make stamps the current time, so it is overwritten here to keep the serialized text fixed.
  backup.header.created_at = "2026-01-02T03:04:05+00:00";
  return backup;
}

// Header fields come out in declaration order, not alphabetically. Record keys come out sorted, so
// "_id" precedes "name" even though the record was built name-first.
const std::string kSampleText =
    R"({"header":{"version":2,"created_at":"2026-01-02T03:04:05+00:00","database_name":"norvane_backup",)"
    R"("table_count":2,"total_records":2,"backup_type":"Full","compressed":false,"parent_backup":null},)"
    R"("tables":[{"name":"users","records":[{"_id":"users_1","name":"ann"},{"_id":"users_2"}]},)"
    R"({"name":"empty","records":[]}]})";

TEST(BackupDocument, LayoutHeaderOrderAndSortedRecords) {
  EXPECT_EQ(sample_backup().serialize_json().value(), kSampleText);
}

TEST(BackupDocument, EmptyDocument) {
  const DatabaseBackup backup = DatabaseBackup::make("norvane_backup", {});
  EXPECT_EQ(backup.header.table_count, 0u);
  EXPECT_EQ(backup.header.total_records, 0u);
  EXPECT_THAT(backup.serialize_json().value(), HasSubstr(R"("tables":[]})"));
  // A fresh timestamp may or may not carry a fraction, so the regex accepts both forms.
  EXPECT_THAT(backup.header.created_at, ::testing::MatchesRegex("....-..-..T..:..:..(\\.[0-9]+)?\\+00:00"));
}

TEST(BackupDocument, TimestampShowsTheFewestExactFractionDigits) {
  // Fraction digits come in groups of three, trimmed to the shortest exact group. For example,
  // 120'000'000 ns gives ".120", not ".12"; 1'000 ns gives ".000001"; a whole second gives no
  // fraction.
  const int64_t second = 1'767'323'045LL * 1'000'000'000;  // 2026-01-02T03:04:05
  const std::pair<int64_t, std::string> cases[] = {
      {second, "2026-01-02T03:04:05+00:00"},
      {second + 120'000'000, "2026-01-02T03:04:05.120+00:00"},
      {second + 123'456'000, "2026-01-02T03:04:05.123456+00:00"},
      {second + 123'456'789, "2026-01-02T03:04:05.123456789+00:00"},
      {second + 1'000, "2026-01-02T03:04:05.000001+00:00"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(backup_timestamp(nanos), text);
}

class BackupFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    testing::write_file(path, bytes);
    return path;
  }
  std::string load_error(const std::string& bytes) {
    auto loaded = DatabaseBackup::load(write("doc.json", bytes));
    EXPECT_FALSE(loaded.has_value());
    // If the load unexpectedly succeeds, the EXPECT above already records the failure and an empty
    // string is returned.
    return loaded.has_value() ? std::string() : loaded.error();
  }
  TempDir dir_;
};

TEST_F(BackupFile, CompressedAndPlainBothLoadWithCompressedFalse) {
  for (bool compress : {false, true}) {
    const std::string path = dir_.file(compress ? "packed.bak" : "plain.bak");
    // The same document is saved once as plain text and once as a zstd frame.
    ASSERT_TRUE(sample_backup().save(path, compress).has_value());
    const std::string bytes = testing::read_file(path);
    if (compress) {
      EXPECT_EQ(bytes.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // one zstd frame
      // The frame decompresses under a 1 MiB cap to exactly the plain text, so compression changes
      // only the bytes on disk.
      EXPECT_EQ(util::zstd_decompress(bytes, 1 << 20).value(), kSampleText);
    } else {
      EXPECT_EQ(bytes, kSampleText);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The saved file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = DatabaseBackup::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The stored header says compressed:false in both files, and load does not set the flag from
    // the file's form.
    EXPECT_FALSE(loaded->header.compressed);
    EXPECT_EQ(loaded->serialize_json().value(), kSampleText);
  }
}

TEST_F(BackupFile, ReaderAcceptsTheDocumentsOtherForms) {
  const std::string header_without_parent =
      R"({"version":1,"created_at":"x","database_name":"d","table_count":0,"total_records":0,)"
      R"("backup_type":{"Incremental":null},"compressed":true})";
  // This shows that tables may come before header, that unknown fields such as "extra" are
  // ignored, that version 1 is accepted, and that a missing parent_backup reads as empty.
  // backup_type may also be an object keyed by the variant.
  auto loaded = DatabaseBackup::load(write("a.json", R"({"tables":[],"extra":1,"header":)" + header_without_parent + "}"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->header.backup_type, BackupType::Incremental);
  EXPECT_FALSE(loaded->header.parent_backup.has_value());

  auto arrays = DatabaseBackup::load(
      write("b.json", R"([[2,"x","d",1,1,"Full",false,"parent"],[["t",[{"_id":"t_1"}]]]])"));
  ASSERT_TRUE(arrays.has_value()) << arrays.error();
  EXPECT_EQ(arrays->header.parent_backup, "parent");
  ASSERT_EQ(arrays->tables.size(), 1u);
  EXPECT_EQ(arrays->tables[0].records[0], json({{"_id", "t_1"}}));
}

TEST_F(BackupFile, LoadFailures) {
  auto header_with = [](const std::string& changed) {
    std::string header =
        R"("version":2,"created_at":"x","database_name":"d","table_count":0,"total_records":0,)"
        R"("backup_type":"Full","compressed":false)";
    return R"({"header":{)" + header + changed + R"(},"tables":[]})";
  };
  // A duplicate key is rejected while parsing, before the version check could report version 3.
  EXPECT_EQ(load_error(header_with(R"(,"version":3)")), "Failed to parse backup: duplicate field `version`");
  const std::string version3 = R"({"header":{"version":3,"created_at":"x","database_name":"d","table_count":0,)"
                               R"("total_records":0,"backup_type":"Full","compressed":false},"tables":[]})";
  EXPECT_EQ(load_error(version3), "Backup version too new: expected 2, got 3");

  std::string no_compressed = header_with("");
  // 19 is the length of `,"compressed":false`. Removing it leaves a header without that required
  // field.
  no_compressed.replace(no_compressed.find(R"(,"compressed":false)"), 19, "");
  EXPECT_THAT(load_error(no_compressed), StartsWith("Failed to parse backup: missing field `compressed`"));
  std::string lower_case_type = header_with("");
  // 6 is the length of "Full" with its quotes. Variant names are matched case-sensitively.
  lower_case_type.replace(lower_case_type.find("\"Full\""), 6, "\"full\"");
  EXPECT_EQ(load_error(lower_case_type),
            "Failed to parse backup: unknown variant `full`, expected `Full` or `Incremental`");
  EXPECT_THAT(load_error("not json"), StartsWith("Failed to parse backup: "));
  // A damaged zstd frame is read as raw bytes, which are no JSON either.
  const std::string packed = util::zstd_compress(kSampleText, 3).value();
  EXPECT_THAT(load_error(packed.substr(0, packed.size() / 2)), StartsWith("Failed to parse backup: "));

  // A file that cannot be opened gets the read prefix, not the parse prefix.
  auto missing = DatabaseBackup::load(dir_.file("missing.bak"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("Failed to read backup file: "));
}

TEST_F(BackupFile, DecompressionIsCapped) {
  // 2 MiB of text in a few hundred bytes: over a 1 MiB cap it must fail, not be read.
  const std::string bomb = util::zstd_compress(std::string(2 << 20, ' '), 3).value();
  // The frame is tiny compared with its content, so the failure below comes from the decompressed
  // size, not the file size.
  ASSERT_LT(bomb.size(), 1000u);
  // The second argument is the cap in bytes; the error message quotes it, 1 << 20 = 1048576.
  auto loaded = DatabaseBackup::load(write("bomb.bak", bomb), 1 << 20);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Failed to read backup file: decompressed backup exceeds 1048576 bytes");
}

TEST_F(BackupFile, FailedSaveKeepsThePreviousFile) {
  const std::string path = dir_.file("keep.bak");
  ASSERT_TRUE(sample_backup().save(path, false).has_value());
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("taken")));
  // Saving onto a path that is a directory fails with the write prefix.
  EXPECT_THAT(sample_backup().save(dir_.file("taken"), true).error(), StartsWith("Failed to write backup file: "));
  // The earlier file at another path is left byte for byte as it was.
  EXPECT_EQ(testing::read_file(path), kSampleText);
  EXPECT_THAT(sample_backup().save(dir_.file("no/dir/x.bak"), false).error(),
              StartsWith("Failed to write backup file: "));
}

// A writer killed in the middle of a save leaves the previous backup whole.
TEST_F(BackupFile, KilledWriterLeavesPreviousFileIntact) {
  const std::string path = dir_.file("crash.bak");
  ASSERT_TRUE(sample_backup().save(path, false).has_value());
  DatabaseBackup big = sample_backup();
  // 100000 extra records make each save long enough for the parent to catch one in progress.
  for (int i = 0; i < 100000; ++i) big.tables[0].records.push_back(json{{"n", i}, {"text", std::string(40, 'x')}});
  const std::string big_text = big.serialize_json().value();

  int ready[2];
  // The child writes one byte to this pipe before it starts saving, so the parent's read blocks
  // until saving is underway.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    (void)::write(ready[1], "x", 1);
    // The child saves in a loop until it is killed and never returns into the test body.
    for (;;) (void)big.save(path, false);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  bool saw_temporary = false;
  // The parent busy-polls the directory until a "crash.bak.tmp-" file shows that a save is in the
  // middle of writing.
  while (!saw_temporary) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file(""))) {
      if (entry.path().filename().string().starts_with("crash.bak.tmp-")) saw_temporary = true;
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string after = testing::read_file(path);
  // After the kill, the target must hold one whole document, either the first save or a complete
  // big one, never a mix.
  EXPECT_TRUE(after == kSampleText || after == big_text) << "torn backup of " << after.size() << " bytes";
}

}  // namespace
}  // namespace norvane::storage
