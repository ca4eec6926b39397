// Whether a text is exactly what the library's JSON writer gives for the value it holds:
// one JSON value, no white space, object keys in strictly rising byte order, numbers and
// string escapes in the writer's own forms, valid UTF-8. Such a text can be handed out as
// it is instead of being read and written again; a text this check does not recognise
// (including every text that is not JSON) takes the reading path, so the answer is the
// same either way. One pass, no allocation for documents nested up to 64 levels.
#pragma once
#include <string_view>

namespace norvane::util {

bool is_canonical_json(std::string_view text);
// Copies `text` to `out` (room for text.size() bytes) and answers as is_canonical_json: for
// most records the check's one pass over the text also makes the copy.
bool copy_and_check_json(std::string_view text, char* out);

}  // namespace norvane::util
