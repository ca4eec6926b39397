// The English (Porter2) stemmer of full-text search, owned by whoever tokenizes. Not
// thread-safe: each owner keeps its own.
#pragma once
#include <memory>
#include <string>
#include <string_view>

struct sb_stemmer;

namespace norvane::storage::fulltext {

class Stemmer {
 public:
  Stemmer();
  ~Stemmer();
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // The stem of a lower-case UTF-8 word.
  std::string stem(std::string_view word);

 private:
  struct Deleter {
    void operator()(sb_stemmer* s) const;
  };
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

}  // namespace norvane::storage::fulltext
