/*
 * Checks the JSON report norvane_watchdog gives for a null path, for files of chosen sizes and
 * leading bytes, and for a path with no file. Files go in a folder named by the process id, which
 * TearDown removes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "norvane_db.h"
#include "util/json_reader.h"

namespace {

namespace fs = std::filesystem;

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv_watchdog_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static nlohmann::json report(const char* path) {
    char* text = norvane_watchdog(path);
    auto json = norvane::util::parse_json(text);
    norvane_free_string(text);
    return *json;
  }
  fs::path dir_;
};

TEST_F(Watchdog, NullPathIsAFixedText) {
  char* text = norvane_watchdog(nullptr);
  EXPECT_STREQ(text,
               R"({"file_path":"","file_size_bytes":0,"last_modified":0,"integrity_status":"missing",)"
               R"("corruption_details":"null path argument","page_count":0,"magic_valid":false})");
  norvane_free_string(text);
}

TEST_F(Watchdog, ReportsByFileShape) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
    nlohmann::json details;
    uint64_t pages;
  };
  // Only the first four bytes are set; the rest are zeros. Page count follows size: 4096 bytes
  // give 1 page, 8192 give 2.
  std::string nrvd(4096, '\0');
  nrvd.replace(0, 4, "NRVD");
  std::string avrn(8192, '\0');
  avrn.replace(0, 4, "AVRN");
  // The 5000-byte file is reported for its size, not its magic, and the empty file only as empty.
  const Case cases[] = {
      {"empty", "", "corrupted", "File is empty", 0},
      {"odd", std::string(5000, 'x'), "corrupted", "File size 5000 is not a multiple of page size 4096", 0},
      {"zeros", std::string(4096, '\0'), "corrupted", "Invalid magic number: 00000000 (expected NRVA/NRVD)", 0},
      {"nrvd", nrvd, "valid", nullptr, 1},
      {"db", avrn, "valid", nullptr, 2},
  };
  for (const auto& c : cases) {
    const auto path = write(c.name, c.bytes);
    const auto r = report(path.c_str());
    EXPECT_EQ(r["integrity_status"], c.status) << c.name;
    EXPECT_EQ(r["corruption_details"], c.details) << c.name;
    EXPECT_EQ(r["page_count"], c.pages) << c.name;
    EXPECT_EQ(r["file_size_bytes"], c.bytes.size()) << c.name;
    // magic_valid matches the status in every case here, so files refused for size also report it
    // false.
    EXPECT_EQ(r["magic_valid"], c.status == "valid") << c.name;
    EXPECT_EQ(r["file_path"], path);
  }
}

TEST_F(Watchdog, MissingFileAndKeyOrder) {
  const auto path = (dir_ / "nothing.nvx").string();
  char* text = norvane_watchdog(path.c_str());
  const std::string s(text);
  norvane_free_string(text);
  // Compared as one string, so key order counts: here the keys come sorted by name, unlike the
  // null-path text, and corruption_details is null, not a text.
  EXPECT_EQ(s, R"({"corruption_details":null,"file_path":")" + path +
                   R"(","file_size_bytes":0,"integrity_status":"missing","last_modified":0,"magic_valid":false,"page_count":0})");
}

}  // namespace
