// The files beside a database: the double-write file (made with the database, private,
// written back at an unclean open only when it verifies and belongs to this file; an
// unclean open without its own copy is refused and changes nothing), the log's and its
// durable names, and a page file that is whole pages at every moment.
#include <sys/stat.h>

#include <filesystem>
#include <map>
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
using testing::folder_files;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DatabaseFiles : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("files.nvx"); }
  std::string dwb() const { return path() + ".dwb"; }
  std::string wal() const { return path() + ".wal"; }

  // The files as a kill right after the second of two syncs leaves them: that sync rewrote
  // leaves in place, so the double-write file holds them. `first_copy` gets the copy the
  // first sync left.
  void make_database(std::string* first_copy = nullptr) {
    std::map<std::string, std::string> files;
    {
      auto db = Database::create(path());
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"i", i}, {"text", std::string(60, 'a' + i % 26)}}).has_value());
      }
      ASSERT_TRUE((*db)->sync().has_value());
      if (first_copy != nullptr) *first_copy = read_file(dwb());
      for (int i = 1; i <= 300; i += 7) {
        ASSERT_TRUE((*db)->update("t", "t_" + std::to_string(i), nlohmann::json{{"i", -i}}).has_value());
      }
      ASSERT_TRUE((*db)->sync().has_value());
      created_at_ = (*db)->header().created_at;
      files = folder_files(dir_.path());
    }
    for (const auto& [name, bytes] : files) write_file(dir_.file(name), bytes);
  }

  // A page the double-write file holds (not page 0), torn in the page file as a power cut
  // during the in-place writes leaves it.
  uint32_t tear_a_copied_page() {
    auto file = io::DoubleWriteFile::open(dwb());
    EXPECT_TRUE(file.has_value());
    auto copy = file->read(created_at_);
    EXPECT_TRUE(copy.has_value());
    if (!copy || copy->state != io::DoubleWriteFile::State::Whole) return 0;
    for (const auto& entry : copy->copied) {
      if (entry.page == 0) continue;
      std::string bytes = read_file(path());
      for (size_t i = 2048; i < 4096; ++i) {
        bytes[entry.page * 4096ull + i] = static_cast<char>(~bytes[entry.page * 4096ull + i]);
      }
      write_file(path(), bytes);
      return entry.page;
    }
    return 0;
  }

  TempDir dir_;
  int64_t created_at_ = 0;
};

TEST_F(DatabaseFiles, CreateMakesThePrivateDoubleWriteFileAndDropsNothingOnFailure) {
  { ASSERT_TRUE(Database::create(path()).has_value()); }
  struct stat st {};
  ASSERT_EQ(::stat(dwb().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(wal()));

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

// After a clean close the open needs no copy: a missing one is made again.
TEST_F(DatabaseFiles, ACleanOpenMakesAMissingDoubleWriteFile) {
  { ASSERT_TRUE(Database::create(path()).has_value()); }
  std::filesystem::remove(dwb());
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dwb()));
  EXPECT_TRUE((*db)->insert("t", nlohmann::json{{"after", true}}).has_value());
}

// An unclean open writes back only its own, verified copy of the last flush. Without one it
// cannot tell whether the file holds that flush whole: it is refused, naming the copy, and
// every file stays as it was (a partial last page is not rounded up, nothing is made).
TEST_F(DatabaseFiles, AnUncleanOpenNeedsItsOwnCopyOfTheLastFlush) {
  enum class Copy { Own, Foreign, Halved, Missing, Older, Unreadable };
  const struct {
    const char* name;
    Copy copy;
  } cases[] = {
      {"its own copy", Copy::Own},           {"another database's copy", Copy::Foreign},
      {"a copy cut in half", Copy::Halved},  {"no copy", Copy::Missing},
      {"an older flush's copy", Copy::Older}, {"a directory in its place", Copy::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    std::string first_copy;
    ASSERT_NO_FATAL_FAILURE(make_database(&first_copy));
    ASSERT_NE(tear_a_copied_page(), 0u);
    write_file(path(), read_file(path()) + std::string(1000, '\0'));
    switch (c.copy) {
      case Copy::Own:
        break;
      case Copy::Foreign: {
        auto file = io::DoubleWriteFile::open(dwb());
        ASSERT_TRUE(file.has_value());
        auto images = file->read(created_at_);
        ASSERT_TRUE(images.has_value() && images->state == io::DoubleWriteFile::State::Whole);
        std::vector<io::PageCache::Dirty> pages;
        for (size_t i = 0; i < images->copied.size(); ++i) {
          pages.push_back({images->copied[i].page, io::PageRank::Leaf, images->images[i].data()});
        }
        auto foreign = io::DoubleWriteFile::create(dwb());
        ASSERT_TRUE(foreign.has_value());
        ASSERT_TRUE(foreign->stage(created_at_ + 1, {images->flush}, pages, {}).has_value());
        ASSERT_TRUE(foreign->commit().has_value());
        break;
      }
      case Copy::Halved:
        std::filesystem::resize_file(dwb(), file_size(dwb()) / 2);
        break;
      case Copy::Missing:
        std::filesystem::remove(dwb());
        break;
      case Copy::Older:
        write_file(dwb(), first_copy);
        break;
      case Copy::Unreadable:
        std::filesystem::remove(dwb());
        std::filesystem::create_directory(dwb());
        break;
    }
    const auto before = folder_files(dir_.path());
    auto db = Database::open(path());
    if (c.copy != Copy::Own) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), DbErrorKind::Corrupted) << db.error().to_string();
      EXPECT_NE(db.error().message().find("Double-write file '" + dwb() + "'"), std::string::npos)
          << db.error().to_string();
      EXPECT_EQ(folder_files(dir_.path()), before) << "a refused open changes no file";
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(read_file(dwb()), before.at("files.nvx.dwb")) << "the write-back leaves the copy as it was";
    EXPECT_EQ((*db)->count("t").value_or(0), 300u);
    auto record = (*db)->get("t", "t_8");
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((**record)["i"], -8);
    EXPECT_TRUE((*db)->tree().check_structure((*db)->file()).faults.empty());
    ASSERT_TRUE((*db)->repair_at_open().has_value());
    EXPECT_FALSE((*db)->repair_at_open()->rebuilt) << (*db)->repair_at_open()->why;
    EXPECT_EQ(file_size(path()) % io::kPageSize, 0u);
  }
}

// Moving the log and the copy aside is how a user opens a page file as it is.
TEST_F(DatabaseFiles, APageFileWithoutLogAndCopyOpensAsItIs) {
  ASSERT_NO_FATAL_FAILURE(make_database());
  std::filesystem::remove(dwb());
  std::filesystem::remove(wal());
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->count("t").value_or(0), 300u);
  EXPECT_TRUE(std::filesystem::exists(dwb()));
  EXPECT_TRUE(std::filesystem::exists(wal()));
}

TEST_F(DatabaseFiles, AnUnreadableDoubleWriteFileLeavesACleanDatabaseReadOnlyNamingIt) {
  {
    auto db = Database::create(path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"a", 1}}).has_value());
  }
  std::filesystem::remove(dwb());
  std::filesystem::create_directory(dwb());
  auto db = Database::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->count("t").value_or(0), 1u);
  auto refused = (*db)->insert("t", nlohmann::json{{"x", 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(dwb()), std::string::npos) << refused.error().to_string();
}

// A close syncs; the destruction after it writes page 0's clean mark alone, as a flush of
// its own (the copy holds it first): a clean page 0 never stands beside a half-written
// flush.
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
  const uint64_t synced_flush = (*db)->header().last_flush;
  (*db)->file().set_observer(&pages);
  db->reset();
  EXPECT_EQ(pages.written, std::vector<uint32_t>{0});
  auto again = Database::open(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->header().shutdown_mark, 0u);
  EXPECT_EQ((*again)->header().last_flush, synced_flush + 1);
  EXPECT_EQ((*again)->count("t").value_or(0), 1u);
  auto copy = io::DoubleWriteFile::open(dwb())->read((*again)->header().created_at);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->flush, synced_flush + 1);
  ASSERT_EQ(copy->copied.size(), 1u);
  EXPECT_EQ(copy->copied[0].page, 0u);
}

TEST_F(DatabaseFiles, ThePageFileIsWholePagesAtEveryMoment) {
  {
    auto file = io::MmapFile::create(path() + ".raw");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->reserve(io::kNewFileBytes + 5000).has_value());
    EXPECT_EQ(file->reserved_len() % io::kPageSize, 0u);
    EXPECT_EQ(file_size(path() + ".raw") % io::kPageSize, 0u);
  }
  ASSERT_NO_FATAL_FAILURE(make_database());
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
