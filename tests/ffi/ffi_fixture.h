// A temporary directory for C-interface tests, removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "norvane_db.h"

class FfiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("nv_ffi_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The text of a library result, freed.
  static std::string take(char* text) {
    std::string out = text ? text : "<null>";
    norvane_free_string(text);
    return out;
  }
  static std::string last_error() {
    const char* e = norvane_last_error();
    return e ? e : "<none>";
  }
  std::filesystem::path dir_;
};

// A test with one handle open on "m.nvx" in the temporary directory; a test that closes
// it sets h_ to nullptr.
class OpenHandleTest : public FfiTest {
 protected:
  void SetUp() override {
    FfiTest::SetUp();
    h_ = norvane_open(path("m.nvx").c_str());
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    if (h_ != nullptr) norvane_close(h_);
    FfiTest::TearDown();
  }
  NorvaneHandle* h_ = nullptr;
};
