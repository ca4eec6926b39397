// Vector exports: named HNSW indexes in the handle's vector store, vectors with JSON
// metadata, nearest-neighbour search.
#include <cmath>

#include "ffi/caller_json.h"
#include "ffi/export_guard.h"
#include "ffi/model_exports_support.h"
#include "norvane_db.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/unicode.h"
#include "vector/vector_literal.h"
#include "vector/vector_store.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// "[0.1, 0.2]" -> floats: brackets stripped from both ends, pieces split at ",".
std::expected<std::vector<float>, std::string> parse_vector_literal(std::string_view text) {
  // Whitespace is trimmed only at the outer ends; inside the brackets each piece is left to the
  // item parser.
  std::string_view body = util::trim_white_space(text);
  while (!body.empty() && body.front() == '[') body.remove_prefix(1);
  while (!body.empty() && body.back() == '[') body.remove_suffix(1);
  while (!body.empty() && body.front() == ']') body.remove_prefix(1);
  while (!body.empty() && body.back() == ']') body.remove_suffix(1);
  // Brackets are stripped in any number and position at the ends, so " [[1,2]] " becomes "1,2",
  // while "" or "[]" strips to nothing and is refused.
  if (body.empty()) return std::unexpected(std::string("Empty vector literal"));
  std::vector<float> values;
  size_t start = 0;
  // Each comma-separated piece goes to the item parser, including an empty piece after a trailing
  // comma; the first failing piece's error is returned.
  for (;;) {
    const size_t comma = body.find(',', start);
    auto value = vector::vector_literal_items_next(body.substr(start, comma == std::string_view::npos ? body.npos : comma - start));
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

extern "C" {

NORVANE_API int32_t norvane_create_vector_index(NorvaneHandle* handle, const char* table, const void* unused,
                                                uint32_t dimensions, const char* metric) {
  (void)unused;
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto name = require_text(table, "null table");
    if (!name || refuse_unsafe_store_name(*name, "vector index")) return -1;
    // A null metric means "cosine"; dimensions and the metric word are passed as given, so the
    // store's checks decide what is accepted.
    const std::string word = from_c_string(metric).value_or("cosine");
    if (auto done = h.vector_store().create_index(*name, dimensions, word); !done) {
      set_last_error_message(done.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API int32_t norvane_drop_vector_index(NorvaneHandle* handle, const char* table) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto name = require_text(table, "null table");
    if (!name || refuse_unsafe_store_name(*name, "vector index")) return -1;
    auto existed = h.vector_store().drop_index(*name);
    // A store error keeps its text, while a successful drop of a missing index gets its own
    // message.
    if (!existed) {
      set_last_error_message(existed.error());
      return -1;
    }
    if (!*existed) {
      set_last_error_message("Vector index not found");
      return -1;
    }
    return 0;
  });
}

NORVANE_API char* norvane_list_vector_indexes(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    // The JSON for the list is produced entirely by the collection's serializer.
    return to_c_string(vector::VectorCollection::serialize_list_json(h.vector_store().list_indexes()));
  });
}

NORVANE_API char* norvane_insert_vector(NorvaneHandle* handle, const char* table, const char* json,
                                        const char* embedding_json) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto name = require_text(table, "null table");
    if (!name) return nullptr;
    const auto metadata_text = require_text(json, "null json");
    if (!metadata_text) return nullptr;
    const auto embedding_text = require_text(embedding_json, "null embedding_json");
    if (!embedding_text) return nullptr;
    if (refuse_unsafe_store_name(*name, "vector index")) return nullptr;
    // Metadata may be any JSON value; only an object can supply an "_id".
    auto metadata = parse_caller_json(*metadata_text);
    if (!metadata) {
      set_last_error_message("JSON parse error: " + metadata.error());
      return nullptr;
    }
    auto embedding = parse_vector_literal(*embedding_text);
    if (!embedding) {
      set_last_error_message(embedding.error());
      return nullptr;
    }
    vector::VectorStore& store = h.vector_store();
    std::optional<std::string> given_id;
    if (metadata->is_object()) {
      // Only a string "_id" is used as the ID, and it stays inside the stored metadata; any other
      // "_id" value is ignored and an ID is generated.
      if (auto it = metadata->find("_id"); it != metadata->end() && it->is_string()) given_id = it->get<std::string>();
    }
    const std::string id = given_id ? *given_id : store.generate_vector_id(*name);
    if (auto done = store.insert_vector(*name, id, *embedding, std::move(*metadata)); !done) {
      set_last_error_message(done.error());
      return nullptr;
    }
    // The caller gets back the ID actually used, given or generated, as plain text.
    return to_c_string(id);
  });
}

NORVANE_API char* norvane_vector_search(NorvaneHandle* handle, const char* table, const char* query_vector_json,
                                        uint32_t k, const char* metric) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto name = require_text(table, "null table");
    if (!name) return nullptr;
    const auto query_text = require_text(query_vector_json, "null query_vector_json");
    if (!query_text) return nullptr;
    if (refuse_unsafe_store_name(*name, "vector index")) return nullptr;
    auto query = parse_vector_literal(*query_text);
    if (!query) {
      set_last_error_message(query.error());
      return nullptr;
    }
    // The override view points into word, which lives to the end of this lambda and so outlives
    // the search call; a null metric passes no override.
    const auto word = from_c_string(metric);
    std::optional<std::string_view> override_metric;
    if (word) override_metric = *word;
    // A k of 0 means the default of 10 hits.
    auto hits = h.vector_store().search(*name, *query, override_metric, k == 0 ? 10 : k);
    if (!hits) {
      set_last_error_message(hits.error());
      return nullptr;
    }
    return to_c_string(json_array_of(*hits, [](std::string& out, const vector::VectorHit& hit) {
      out += "{\"id\":";
      util::append_json_string(out, hit.id);
      out += ",\"metadata\":";
      // A hit without metadata is written with "metadata":null, so the key is always present.
      if (hit.metadata) {
        util::append_json(out, *hit.metadata);
      } else {
        out += "null";
      }
      out += ",\"score\":";
      // The float score is widened to double before it is written.
      util::append_json_double(out, static_cast<double>(hit.score));
      out += "}";
    }));
  });
}

}  // extern "C"
