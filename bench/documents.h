// The benchmark documents, shared by the benchmarks that load them.
//   records_document: a user with a bio of the 16 words in kRecordWords (every word is
//     common: each is in about a third of the records).
//   syllable_document: a user with a 15-word bio of three-syllable words drawn
//     log-uniformly from 8000, so that a few are frequent and most are rare, as in real text.
#pragma once
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace norvane::bench {

inline const char* const kRecordWords[] = {"river",  "mountain", "coffee", "garden",  "library", "engine",
                                           "harbor", "violin",   "planet", "silver",  "forest",  "window",
                                           "thunder", "pencil",  "castle", "meadow"};

inline std::string records_document(int i, std::mt19937& rng) {
  std::string text;
  while (text.size() < 100) {
    if (!text.empty()) text += ' ';
    text += kRecordWords[rng() % 16];
  }
  return "{\"name\":\"user_" + std::to_string(i) + "\",\"age\":" + std::to_string(i % 90) + ",\"city\":\"city_" +
         std::to_string(i % 100) + "\",\"bio\":\"" + text + "\"}";
}

class SyllableWords {
 public:
  SyllableWords() {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "ve", "dor", "pi", "nel",
                               "bra", "cu", "fi", "gan", "ho", "jus", "mer", "no", "qua", "zin"};
    for (const char* a : syllables)
      for (const char* b : syllables)
        for (const char* c : syllables) words_.push_back(std::string(a) + b + c);
  }
  const std::string& pick(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto i = static_cast<size_t>(std::pow(static_cast<double>(words_.size()), u)) - 1;
    return words_[std::min(i, words_.size() - 1)];
  }
  // The word of rank `i` (0 is drawn most often).
  const std::string& at(size_t i) const { return words_[std::min(i, words_.size() - 1)]; }

 private:
  std::vector<std::string> words_;
};

inline std::string syllable_document(int i, const SyllableWords& words, std::mt19937& rng) {
  std::string bio;
  for (int w = 0; w < 15; ++w) {
    if (w) bio += ' ';
    bio += words.pick(rng);
  }
  return "{\"name\":\"user " + std::to_string(i) + "\",\"age\":" + std::to_string(i % 90) + ",\"city\":\"city " +
         std::to_string(i % 100) + "\",\"bio\":\"" + bio + "\"}";
}

}  // namespace norvane::bench
