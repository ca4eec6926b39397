// The frames of a log file's bytes, for tests that damage or cut a log where its records lie,
// and an open that keeps the cuts its replay announced.
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database/database.h"
#include "storage/wal/wal_entry.h"
#include "util/events.h"

namespace norvane::storage::testing {

struct Frame {
  size_t offset;
  size_t size;  // with its length field
  WalEntry entry;
};

// Every frame of an undamaged log, in order.
inline std::vector<Frame> frames_of(const std::string& log) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 4 <= log.size()) {
    uint32_t length = 0;
    std::memcpy(&length, log.data() + at, 4);
    auto entry = WalEntry::decode(std::string_view(log).substr(at + 4, length));
    EXPECT_TRUE(entry);
    if (!entry) break;
    out.push_back({at, 4 + length, std::move(*entry)});
    at += 4 + length;
  }
  return out;
}

// Damages the middle of the frame's bytes.
inline void flip_byte(std::string& log, const Frame& f) { log[f.offset + f.size / 2] ^= 0x5a; }

// Opens the database at `path`, keeping the warnings the replay announced a cut with.
inline DbResult<std::unique_ptr<Database>> open_seeing_cuts(const std::string& path, std::vector<std::string>& cuts) {
  util::ScopedEventReceiver receiver([&](const util::Event& e) {
    const bool cut = e.level == util::EventLevel::Warn && e.target == kDatabaseEventTarget;
    if (cut && e.message.starts_with("WAL replay stopped")) cuts.emplace_back(e.message);
  });
  return Database::open(path);
}

}  // namespace norvane::storage::testing
