// Opens arbitrary bytes as a write-ahead log and reads it under every recovery mode.
// Nothing may crash or hang; an open that succeeds must leave a log to which a record can
// be appended and read back (a damaged or cut-off tail never swallows later records).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/wal/wal.h"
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
  auto skipping = Wal::open(log_path(), settings(WalRecoveryMode::SkipCorrupted, compression));
  check(skipping.has_value());
  auto entries = skipping->read_all();
  check(entries.has_value() && !entries->empty());
  check(entries->back().lsn == *lsn && entries->back().key == "after");
  return 0;
}
