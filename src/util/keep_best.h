// keep_best: offers one row to a list that keeps only the best `limit` rows seen so far
// (all of them without a limit). While a limit bounds it, the list is a heap with the
// worst kept row on top, so each offer costs O(log limit); sort the list afterwards.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace norvane::util {

template <typename Row, typename Limit, typename Before>
void keep_best(std::vector<Row>& kept, Row row, const std::optional<Limit>& limit, Before before) {
  if (!limit) {
    kept.push_back(std::move(row));
  } else if (kept.size() < *limit) {
    kept.push_back(std::move(row));
    std::push_heap(kept.begin(), kept.end(), before);
  } else if (before(row, kept.front())) {
    std::pop_heap(kept.begin(), kept.end(), before);
    kept.back() = std::move(row);
    std::push_heap(kept.begin(), kept.end(), before);
  }
}

// Whether keep_best would keep `row` now: lets a caller skip building a row's payload.
template <typename Row, typename Limit, typename Before>
bool would_keep(const std::vector<Row>& kept, const Row& row, const std::optional<Limit>& limit, Before before) {
  return !limit || kept.size() < *limit || before(row, kept.front());
}

}  // namespace norvane::util
