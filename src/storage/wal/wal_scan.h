// The one reader of a whole log file: every readable record in file order, and where damage
// lies between them; what it does at damage is its argument. The open and the replay read
// past damage: the scan looks for the next offset at which a whole frame holds a record that
// decodes to exactly its payload and whose checksum matches, and reads on from there, so one
// flipped byte costs the frame it hits, not the records behind it. `Wal::read_all` reads
// under the log's recovery mode. Not part of the log's public surface beyond those two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_error.h"

namespace norvane::storage {

// What a reading does at damage.
enum class WalDamagePolicy : uint8_t {
  ReadPast,   // notes it and reads on at the next readable frame (the open and the replay)
  Fail,       // fails with a text that names it
  Stop,       // ends the reading: the records before it are the log
  SkipFrame,  // passes over a whole frame whose record is bad; damage to the framing ends the reading
};

struct WalDamage {
  enum class Kind {
    BadRecord,    // a whole frame whose record does not decode, fills its frame wrongly or fails its checksum
    TooLong,      // a frame length above the 64 MiB cap
    PastEnd,      // a frame length that runs past the end of the file
    CutLength,    // the file ends inside a frame length (1 to 3 bytes)
  };
  Kind kind = Kind::BadRecord;
  uint64_t offset = 0;        // first damaged byte: where the frame that failed starts
  uint64_t end = 0;           // where the next readable frame starts, or the end of the file
  size_t records_before = 0;  // readable records in front of it
  uint32_t length = 0;        // the frame length read at `offset` (TooLong, PastEnd)
  std::string what;           // e.g. "checksum mismatch at LSN 2"

  // The frame's own length cannot be right: a record appended after it would be read as
  // part of it.
  bool breaks_framing() const { return kind != Kind::BadRecord; }
};

struct WalContents {
  std::vector<WalEntry> records;  // every readable record, in file order (empty when not kept)
  std::vector<uint64_t> offsets;  // where the frame of each kept record starts
  std::vector<WalDamage> damage;  // in file order
  size_t record_count = 0;        // readable records, also when they are not kept
  uint64_t file_size = 0;
  // The highest LSN of a record whose checksum matches, also one whose frame is damaged
  // around it (no later append may reuse it); 0 when there is none.
  uint64_t highest_lsn = 0;

  // Damage that no readable frame follows (a crash cut the last append short), or nullptr.
  const WalDamage* tail() const {
    return !damage.empty() && damage.back().records_before == record_count ? &damage.back() : nullptr;
  }
};

// Reads the log at `path`. `try_zstd`: payloads are decompressed when they can be (raw bytes
// otherwise). `keep_records`: false counts records without keeping them. The policies other
// than ReadPast trust each frame's length: a record that leaves part of its frame unused is
// readable to them, and a length cut off inside its four bytes ends the log quietly. Fails
// when the file cannot be read, or at damage under Fail (WalErrorKind::InvalidData); `*missing`
// (when given) tells whether the file does not exist.
std::expected<WalContents, WalError> scan_wal(const std::string& path, bool try_zstd, bool keep_records,
                                              bool* missing = nullptr,
                                              WalDamagePolicy on_damage = WalDamagePolicy::ReadPast);

}  // namespace norvane::storage
