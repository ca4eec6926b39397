// The index file is assembled from text kept per node and per metadata value since they
// were stored. Here a plain writer prints the whole file again from the index's public
// view; on indexes shaped by random inserts, replacements, taken-back inserts and reloads
// both must give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "util/json_writer.h"
#include "vector/hnsw_index.h"
#include "vector/hnsw_index_file.h"

namespace norvane::vector {
namespace {

void append_ids(std::string& out, const std::vector<std::string_view>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    util::append_json_string(out, ids[i]);
  }
  out += ']';
}

std::string plain_file(const HnswIndex& index, const IdMetadata& metadata) {
  std::string out = "{\"metric\":";
  util::append_json_string(out, index.metric());
  out += ",\"dim\":" + std::to_string(index.dim()) + ",\"m\":" + std::to_string(index.m()) +
         ",\"ef_construction\":" + std::to_string(index.ef_construction()) +
         ",\"ef_search\":" + std::to_string(index.ef_search()) + ",\"max_layer\":" + std::to_string(index.max_layer()) +
         ",\"entry_point\":";
  if (const auto entry = index.entry_point()) {
    util::append_json_string(out, *entry);
  } else {
    out += "null";
  }
  out += ",\"nodes\":{";
  bool first = true;
  for (const auto id : index.node_ids()) {
    if (!first) out += ',';
    first = false;
    util::append_json_string(out, id);
    out += ":{\"id\":";
    util::append_json_string(out, id);
    out += ",\"vector\":[";
    const auto vector = *index.vector_of(id);
    for (size_t i = 0; i < vector.size(); ++i) {
      if (i > 0) out += ',';
      util::append_json_float(out, vector[i]);
    }
    out += "],\"connections\":[";
    for (size_t layer = 0; const auto list = index.connections_of(id, layer); ++layer) {
      if (layer > 0) out += ',';
      append_ids(out, *list);
    }
    out += "]}";
  }
  out += "},\"layers\":[";
  const auto layers = index.layers();
  for (size_t l = 0; l < layers.size(); ++l) {
    if (l > 0) out += ',';
    append_ids(out, layers[l]);
  }
  out += "],\"metadata\":{";
  first = true;
  metadata.for_each([&](const std::string& id, const nlohmann::json& value) {
    if (!first) out += ',';
    first = false;
    util::append_json_string(out, id);
    out += ':';
    util::append_json(out, value);
  });
  out += "}}";
  return out;
}

class RandomIndex {
 public:
  RandomIndex(std::string metric, uint32_t seed) : index_(std::move(metric), 3), random_(seed) {}

  HnswIndex& index() { return index_; }
  IdMetadata& metadata() { return metadata_; }

  std::string pick_id() {
    // Ids that need escaping, and enough reuse that replacements (the entry point too) happen.
    static const char* const kNames[] = {"a", "quote\"", "back\\slash", "tab\t", "\xc3\xa9t\xc3\xa9", "ctl\x01"};
    const auto n = std::uniform_int_distribution<int>(0, 79)(random_);
    return std::string(kNames[n % 6]) + std::to_string(n / 6);
  }
  std::vector<float> vector(size_t dim) {
    std::vector<float> v(dim);
    // Values whose shortest forms differ in length and need exponents now and then.
    for (auto& x : v) x = std::normal_distribution<float>(0.0f, 1.0f)(random_) * std::pow(10.0f, float(pick(13)) - 6);
    return v;
  }
  nlohmann::json value() {
    switch (pick(4)) {
      case 0: return nullptr;
      case 1: return 0.1 * pick(100);
      case 2: return "text \"" + std::to_string(pick(9)) + "\"\n";
      default: return {{"z", {1, "two", nullptr}}, {"a", {{"nested", pick(5)}}}};
    }
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  HnswIndex index_;
  IdMetadata metadata_;
  std::mt19937 random_;
};

TEST(IndexFileWriter, KeptTextGivesTheBytesOfAPlainWriteAfterRandomChanges) {
  for (const char* metric : {"cosine", "l2", "dot"}) {
    RandomIndex random(metric, 7);
    for (int step = 0; step < 400; ++step) {
      const std::string id = random.pick_id();
      const int action = random.pick(10);
      if (action < 6) {
        ASSERT_TRUE(random.index().insert(id, random.vector(3)));
      } else if (action == 6) {
        EXPECT_FALSE(random.index().insert(id, random.vector(2)));
      } else if (action == 7) {
        // An insert taken back, as the store does when its file cannot be written.
        const std::string before = index_file_json(random.index(), metadata_json(random.metadata()));
        HnswInsertUndo undo;
        ASSERT_TRUE(random.index().insert(id, random.vector(3), &undo));
        random.index().roll_back(std::move(undo));
        ASSERT_EQ(index_file_json(random.index(), metadata_json(random.metadata())), before) << metric << step;
      } else if (action == 8) {
        random.metadata().set(id, random.value());
      } else {
        random.metadata().erase(id);
      }
      ASSERT_EQ(index_file_json(random.index(), metadata_json(random.metadata())),
                plain_file(random.index(), random.metadata()))
          << metric << " step " << step;
    }

    // A reloaded index writes the file it was read from, and keeps doing so as it changes.
    const std::string text = index_file_json(random.index(), metadata_json(random.metadata()));
    auto loaded = parse_index_file(text);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(plain_file(loaded->index, loaded->metadata), index_file_json(loaded->index, metadata_json(loaded->metadata)));
    for (int step = 0; step < 50; ++step) {
      ASSERT_TRUE(loaded->index.insert(random.pick_id(), random.vector(3)));
      ASSERT_EQ(index_file_json(loaded->index, metadata_json(loaded->metadata)),
                plain_file(loaded->index, loaded->metadata))
          << metric << " after reload, step " << step;
    }
  }
}

}  // namespace
}  // namespace norvane::vector
