// The files beside a database: the double-write file (made with the database, private,
// used to put back torn pages only when it verifies and belongs to this file), the
// log's and its durable names, and a page file that is whole pages at every moment.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "io/double_write_file.h"
#include "io/mmap_file.h"
#include "storage/database/database.h"
#include "storage/database/database_header.h"
#include "storage/database_test_support.h"

namespace norvane::storage {
namespace {

using testing::file_size;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DatabaseFiles : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("files.nvx"); }
  std::string dwb() const { return path() + ".dwb"; }

  // A database whose last sync rewrote leaves in place: the double-write file holds them.
  void make_database() {
    auto db = Database::create(path());
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"i", i}, {"text", std::string(60, 'a' + i % 26)}}).has_value());
    }
    ASSERT_TRUE((*db)->sync().has_value());
    for (int i = 1; i <= 300; i += 7) {
      ASSERT_TRUE((*db)->update("t", "t_" + std::to_string(i), nlohmann::json{{"i", -i}}).has_value());
    }
    ASSERT_TRUE((*db)->sync().has_value());
    created_at_ = (*db)->header().created_at;
  }

  // The page the double-write file holds first, torn in the page file, and the file
  // marked as not closed cleanly (as a power cut during the in-place writes leaves it).
  uint32_t tear_a_copied_page() {
    auto file = io::DoubleWriteFile::open(dwb());
    EXPECT_TRUE(file.has_value());
    auto copy = file->read(created_at_);
    EXPECT_TRUE(copy.has_value() && copy->has_value());
    if (!copy || !*copy || (*copy)->pages.empty()) return 0;
    const uint32_t page = (*copy)->pages.front();
    std::string bytes = read_file(path());
    for (size_t i = 2048; i < 4096; ++i) bytes[page * 4096ull + i] = static_cast<char>(~bytes[page * 4096ull + i]);
    auto header = DatabaseHeader::decode({reinterpret_cast<const uint8_t*>(bytes.data()), 4096});
    EXPECT_TRUE(header.has_value());
    header->shutdown_mark = 1;
    bytes.replace(0, 4096, header->encode_page());
    write_file(path(), bytes);
    return page;
  }

  TempDir dir_;
  uint64_t created_at_ = 0;
};

TEST_F(DatabaseFiles, CreateMakesThePrivateDoubleWriteFileAndDropsNothingOnFailure) {
  { ASSERT_TRUE(Database::create(path()).has_value()); }
  struct stat st {};
  ASSERT_EQ(::stat(dwb().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(path() + ".wal"));

  // Something that is not a file in the double-write file's place: the create fails and
  // leaves neither the page file nor a log behind.
  const std::string other = dir_.file("other.nvx");
  std::filesystem::create_directory(other + ".dwb");
  auto refused = Database::create(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("double-write"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(other + ".wal"));
}

TEST_F(DatabaseFiles, AnOpenMakesAMissingDoubleWriteFile) {
  make_database();
  std::filesystem::remove(dwb());
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dwb()));
  EXPECT_TRUE((*db)->insert("t", nlohmann::json{{"after", true}}).has_value());
}

// Only a copy that verifies and names this file's creation time puts a torn page back.
TEST_F(DatabaseFiles, ATornPageComesBackOnlyFromItsOwnVerifiedCopy) {
  enum class Copy { Own, Foreign, Damaged };
  for (Copy copy : {Copy::Own, Copy::Foreign, Copy::Damaged}) {
    SCOPED_TRACE(static_cast<int>(copy));
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    make_database();
    const uint32_t page = tear_a_copied_page();
    ASSERT_NE(page, 0u);
    if (copy == Copy::Foreign) {
      auto file = io::DoubleWriteFile::open(dwb());
      ASSERT_TRUE(file.has_value());
      auto images = file->read(created_at_);
      ASSERT_TRUE(images.has_value() && images->has_value());
      auto foreign = io::DoubleWriteFile::create(dwb());
      ASSERT_TRUE(foreign.has_value());
      std::vector<io::PageCache::Dirty> pages;
      for (size_t i = 0; i < (*images)->pages.size(); ++i) {
        pages.push_back({(*images)->pages[i], io::PageRank::Leaf, (*images)->images[i].data()});
      }
      ASSERT_TRUE(foreign->write(created_at_ + 1, pages).has_value());
    } else if (copy == Copy::Damaged) {
      std::string bytes = read_file(dwb());
      bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x40);
      write_file(dwb(), bytes);
    }
    const std::string copy_before = read_file(dwb());
    auto db = Database::open(path());
    if (copy != Copy::Own) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), DbErrorKind::PageChecksum) << db.error().to_string();
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(read_file(dwb()), copy_before);  // the restore leaves the copy as it was
    EXPECT_EQ((*db)->count("t").value_or(0), 300u);
    auto record = (*db)->get("t", "t_8");
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((**record)["i"], -8);
    EXPECT_TRUE((*db)->tree().check_structure((*db)->file()).faults.empty());
  }
}

TEST_F(DatabaseFiles, AnUnreadableDoubleWriteFileLeavesTheDatabaseReadOnlyNamingIt) {
  make_database();
  std::filesystem::remove(dwb());
  std::filesystem::create_directory(dwb());
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->count("t").value_or(0), 300u);
  auto refused = (*db)->insert("t", nlohmann::json{{"x", 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(dwb()), std::string::npos) << refused.error().to_string();
}

// A close syncs; the destruction after it writes no page but page 0's clean mark.
TEST_F(DatabaseFiles, TheDestructionAfterASyncWritesOnlyTheCleanMark) {
  struct Pages : io::PageWriteObserver {
    std::vector<uint32_t> written;
    io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t>) override {
      written.push_back(page);
      return {};
    }
    void after_flush(uint32_t, uint32_t) override {}
  } pages;
  auto db = Database::create(path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"a", 1}}).has_value());
  ASSERT_TRUE((*db)->sync().has_value());
  (*db)->file().set_observer(&pages);
  db->reset();
  EXPECT_EQ(pages.written, std::vector<uint32_t>{0});
  auto again = Database::open(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->header().shutdown_mark, 0u);
  EXPECT_EQ((*again)->count("t").value_or(0), 1u);
}

TEST_F(DatabaseFiles, ThePageFileIsWholePagesAtEveryMoment) {
  {
    auto file = io::MmapFile::create(path() + ".raw");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->reserve(io::kNewFileBytes + 5000).has_value());
    EXPECT_EQ(file->reserved_len() % io::kPageSize, 0u);
    EXPECT_EQ(file_size(path() + ".raw") % io::kPageSize, 0u);
  }
  make_database();
  // An older version's crash left a partial page of reservation: a writable open rounds
  // it up, and the records are all there.
  write_file(path(), read_file(path()) + std::string(1000, '\0'));
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(file_size(path()) % io::kPageSize, 0u);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"more", i}}).has_value());
  EXPECT_EQ(file_size(path()) % io::kPageSize, 0u);
  EXPECT_EQ((*db)->count("t").value_or(0), 350u);
}

}  // namespace
}  // namespace norvane::storage
