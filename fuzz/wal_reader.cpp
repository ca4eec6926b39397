// Opens arbitrary bytes as a write-ahead log, reads it under every recovery mode and as the
// replay reads it, and plans a replay from it. Nothing may crash or hang; an open that
// succeeds must leave a log to which a record can be appended and found again by the
// replay's reading (a damaged or cut-off tail never swallows later records), and what that
// reading finds must be consistent: checked records, damage in file order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/wal/wal.h"
#include "storage/wal/wal_replay_plan.h"
#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace {

using namespace norvane::storage;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& log_path() {
  static const std::string path = [] {
    std::string dir = "/tmp/fuzz_wal_reader_XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr);
    return dir + "/db.nvx.wal";
  }();
  return path;
}

void write_log(std::string_view bytes) {
  norvane::util::UniqueFd fd(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  check(fd.valid());
  check(norvane::util::write_all(fd.get(), bytes).has_value());
}

WalSettings settings(WalRecoveryMode mode, WalCompression compression) {
  WalSettings s;
  s.recovery_mode = mode;
  s.compression = compression;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_log(std::string_view(reinterpret_cast<const char*>(data), size));
  const WalCompression compression = size > 0 && (data[0] & 1) ? WalCompression::Zstd : WalCompression::None;

  auto wal = Wal::open(log_path(), settings(WalRecoveryMode::Strict, compression));
  if (!wal) return 0;
  for (auto mode : {WalRecoveryMode::Strict, WalRecoveryMode::StopAtCorruption, WalRecoveryMode::SkipCorrupted}) {
    auto reader = Wal::open(log_path(), settings(mode, compression));
    check(reader.has_value());
    auto entries = reader->read_all();
    if (entries) {
      for (const WalEntry& e : *entries) check(e.checksum_matches());
    }
  }

  WalEntryView record;
  record.table = "t";
  record.key = "after";
  record.value = "{}";
  auto lsn = wal->append(record);
  check(lsn.has_value());
  auto reopened = Wal::open(log_path(), settings(WalRecoveryMode::SkipCorrupted, compression));
  check(reopened.has_value());
  auto contents = reopened->read_contents();
  check(contents.has_value());
  check(contents->record_count == contents->records.size() && !contents->records.empty());
  check(contents->records.back().lsn == *lsn && contents->records.back().key == "after");
  uint64_t last_end = 0;
  for (const WalDamage& d : contents->damage) {
    check(d.offset >= last_end && d.offset < d.end && d.end <= contents->file_size);
    check(d.records_before < contents->records.size());  // the new record follows every damage
    last_end = d.end;
  }
  for (const WalEntry& e : contents->records) {
    check(e.checksum_matches());
    // The open decompresses whatever the settings; with compression on it reads as the
    // replay does, so no record it found may have an LSN the append took again.
    if (compression == WalCompression::Zstd && &e != &contents->records.back()) check(e.lsn < *lsn);
  }
  const size_t found = contents->records.size();
  const ReplayPlan plan = plan_replay(std::move(*contents));
  check(plan.records.size() + plan.dropped <= found);
  for (const WalEntry& e : plan.records) check(plan.checkpoint_lsn == 0 || e.lsn > plan.checkpoint_lsn);
  return 0;
}
