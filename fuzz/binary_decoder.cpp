// Feeds arbitrary bytes to the binary decoders. The first byte picks the structure; the
// rest is its encoding. Decoding must fail cleanly or succeed, never crash, read past the
// input or reserve memory the input cannot back; a decoded value must encode back to the
// bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "storage/constraints/constraint_manager.h"
#include "storage/database/catalogue.h"
#include "storage/database/database_header.h"
#include "storage/ram/ram_snapshot.h"
#include "storage/wal/wal_entry.h"
#include "util/binary_codec.h"

namespace {

using norvane::storage::WalEntry;
using norvane::util::BinaryReader;

void check(bool ok) {
  if (!ok) std::abort();
}

void decode_wal_entry(std::string_view bytes) {
  auto entry = WalEntry::decode(bytes);
  if (!entry) return;
  const std::string again = entry->encode();
  check(again.size() <= bytes.size());
  check(bytes.substr(0, again.size()) == again);
}

void decode_constraints(std::string_view bytes) {
  // The same bytes as a stored block of a unique column's values: read whole, it is stored
  // back as the texts it holds once each.
  norvane::storage::UniqueValueSet block;
  if (block.load_block(0, bytes)) {
    block.mark_all_blocks_changed();
    const auto stored = block.changed_blocks();
    check(stored.size() == 1 && stored[0].bytes.size() <= bytes.size());
    norvane::storage::UniqueValueSet again;
    check(again.load_block(0, stored[0].bytes).has_value() && again == block);
  }
  auto manager = norvane::storage::ConstraintManager::decode(bytes);
  if (!manager) return;
  auto again = norvane::storage::ConstraintManager::decode(manager->encode());
  check(again.has_value());
}

void decode_header(std::string_view bytes) {
  auto header = norvane::storage::DatabaseHeader::decode(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!header) return;
  const std::string again = header->encode_page();
  auto reread = norvane::storage::DatabaseHeader::decode({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  check(reread.has_value());
}

// A decoded catalogue row encodes to a row that decodes to the same value.
template <class Decode, class Encode>
void decode_catalogue_row(std::string_view bytes, Decode decode, Encode encode) {
  auto value = decode(bytes);
  if (!value) return;
  auto reread = decode(encode(*value));
  check(reread.has_value() && *reread == *value);
}

// A decoded snapshot accounts for every byte of the file: its entries encode back to
// exactly the input's length, so nothing after the counters was skipped.
void decode_snapshot(std::string_view bytes) {
  auto snapshot = norvane::storage::RamSnapshot::decode(bytes);
  if (!snapshot) return;
  check(snapshot->tables.size() <= bytes.size() / 8);
  size_t length = 16;
  for (const auto& [name, rows] : snapshot->tables) {
    length += 16 + name.size();
    for (const auto& [key, value] : rows) length += 16 + key.size() + value.size();
  }
  for (const auto& [name, counter] : snapshot->auto_ids) length += 16 + name.size();
  check(length == bytes.size());
}

// Treats the input as a little program of reads, so every reader primitive and every
// combination of counts and lengths meets hostile input.
void run_reader_program(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t split = static_cast<uint8_t>(bytes[0]) % (bytes.size());
  std::string_view program = bytes.substr(1, split);
  BinaryReader reader(bytes.substr(1 + split > bytes.size() ? bytes.size() : 1 + split));
  for (char op : program) {
    bool ok = true;
    switch (static_cast<uint8_t>(op) % 12) {
      case 0: ok = reader.u8().has_value(); break;
      case 1: ok = reader.u16().has_value(); break;
      case 2: ok = reader.u32().has_value(); break;
      case 3: ok = reader.u64().has_value(); break;
      case 4: ok = reader.f64().has_value(); break;
      case 5: ok = reader.boolean().has_value(); break;
      case 6: ok = reader.text().has_value(); break;
      case 7: ok = reader.bytes().has_value(); break;
      case 8: ok = reader.optional_text().has_value(); break;
      case 9: ok = reader.variant(6, "variant index 0 <= i < 6").has_value(); break;
      case 10: ok = reader.raw(static_cast<uint8_t>(op) >> 4).has_value(); break;
      case 11: {
        // A sequence of texts: whatever count the input claims, what may be reserved for it
        // stays within what the input can hold.
        const size_t before = reader.remaining();
        auto n = reader.count();
        ok = n.has_value();
        if (ok) {
          check(reader.reservable(*n, 8) <= before / 8);
          for (uint64_t i = 0; i < *n && ok; ++i) ok = reader.text().has_value();
        }
        break;
      }
    }
    if (!ok) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace norvane::storage;
  switch (data[0] % 8) {
    case 0: decode_wal_entry(body); break;
    case 1: decode_constraints(body); break;
    case 2: run_reader_program(body); break;
    case 3: decode_header(body); break;
    case 4: decode_catalogue_row(body, decode_table_set, encode_table_set); break;
    case 5: decode_catalogue_row(body, decode_auto_ids, encode_auto_ids); break;
    case 6: decode_catalogue_row(body, decode_row_counts, encode_row_counts); break;
    case 7: decode_snapshot(body); break;
  }
  return 0;
}
