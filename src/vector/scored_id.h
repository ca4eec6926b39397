// ScoredId: an id with a 32-bit float score, and the two stable orders of lists of them
// (ascending for distances, nearest first; descending for similarities, most similar
// first). Equal scores keep their relative order. NaN scores (possible only when a score
// overflows) are placed last in both orders, so sorting is always a strict weak order.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace norvane::vector {

struct ScoredId {
  std::string id;
  float score = 0.0f;
};

// Strict weak orders on scores with NaN last.
inline bool distance_before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
inline bool similarity_before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

template <class Scored>
void sort_ascending(std::vector<Scored>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Scored& a, const Scored& b) { return distance_before(a.score, b.score); });
}

template <class Scored>
void sort_descending(std::vector<Scored>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Scored& a, const Scored& b) { return similarity_before(a.score, b.score); });
}

}  // namespace norvane::vector
