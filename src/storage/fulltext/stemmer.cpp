#include "storage/fulltext/stemmer.h"

#include <libstemmer.h>

#include <cstdlib>

namespace norvane::storage::fulltext {

void Stemmer::Deleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

Stemmer::Stemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {
  // The English stemmer ships with libstemmer; without it search cannot work at all.
  if (!stemmer_) std::abort();
}

Stemmer::~Stemmer() = default;

std::string Stemmer::stem(std::string_view word) {
  const sb_symbol* out =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);  // out of memory inside the stemmer: keep the word
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_.get())));
}

}  // namespace norvane::storage::fulltext
