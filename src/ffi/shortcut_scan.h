// The SELECT shortcut run on the stored records: the WHERE and ORDER BY fields are read out
// of each record's text, a record is kept only when it matches, LIMIT without ORDER BY ends
// the read, ORDER BY with LIMIT keeps only the best records, and the answer is written in
// one buffer with each returned record copied from its stored bytes.
#pragma once
#include <string>

#include "ffi/select_shortcut.h"
#include "storage/database/database.h"

namespace norvane::ffi {

// The shortcut's answer text: the success object, or the failure object after a storage
// error (whose display text is then in `error_text`).
std::string answer_select_shortcut(storage::Database& database, const ShortcutQuery& query, std::string& error_text);

}  // namespace norvane::ffi
