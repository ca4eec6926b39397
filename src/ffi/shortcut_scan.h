// The SELECT shortcut run on the stored records: the WHERE and ORDER BY fields are read out
// of each record's text, a record is kept only when it matches, LIMIT without ORDER BY ends
// the read, ORDER BY with LIMIT keeps only the best records, and the answer is written in
// one buffer with each returned record copied from its stored bytes.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "ffi/select_shortcut.h"
#include "storage/database/database.h"

namespace norvane::ffi {

// Working memory of the shortcut reads on one handle, kept from one call to the next: the
// first touch of a fresh page can cost far more than copying it (about 30 µs a page
// measured under virtualisation), so the rows that ORDER BY keeps stay in memory that is
// already mapped, and a read of the whole table gives its answer the room the last one
// took, so that a repeated read writes it without growing it. Empty until first used;
// beyond 64 MiB it is given back after the call.
class ShortcutScratch {
 public:
  ShortcutScratch();
  ~ShortcutScratch();
  ShortcutScratch(const ShortcutScratch&) = delete;
  ShortcutScratch& operator=(const ShortcutScratch&) = delete;

  struct Memory;
  Memory& memory();
  void release_if_large();

 private:
  std::unique_ptr<Memory> memory_;
};

// The shortcut's answer text (the success object), or the display text of the storage error
// that stopped the read.
std::expected<std::string, std::string> answer_select_shortcut(storage::Database& database, const ShortcutQuery& query,
                                                               ShortcutScratch& scratch);

}  // namespace norvane::ffi
