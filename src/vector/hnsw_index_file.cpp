/*
 * Writes an HnswIndex as its JSON index file and reads one back, and keeps the per-id metadata
 * object that follows the index in that file. Writing prints only the head and the layer record,
 * gathers each node's stored text as views around them, and copies everything into one buffer
 * grown once. Reading parses the JSON, checks each record's fields, and rebuilds the index through
 * its own slot_for and store_node, so slots, rows and printed texts come out as store_node makes
 * them. HnswIndexCodec is the friend through which both paths reach the index's private state; the
 * free functions at the end only forward to it.
 */
#include "vector/hnsw_index_file.h"

#include <cmath>
#include <cstring>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::vector {

// Reads and writes the private state of HnswIndex for the file format.
struct HnswIndexCodec {
  // The caller must already have room for `text` at `at`; returns the position just past what was
  // copied.
  static char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }

  // Writes the lists as a JSON array of arrays of quoted ids: lists {{3,5},{}}, with slots 3 and 5
  // holding ids a and b, give [["a","b"],[]]. Every slot number must be an index into slots_.
  static char* put_id_lists(char* at, const HnswIndex& index, const std::vector<std::vector<uint32_t>>& lists) {
    *at++ = '[';
    for (size_t l = 0; l < lists.size(); ++l) {
      if (l) *at++ = ',';
      *at++ = '[';
      for (size_t i = 0; i < lists[l].size(); ++i) {
        if (i) *at++ = ',';
        at = put(at, index.slots_[lists[l][i]].quoted_id);
      }
      *at++ = ']';
    }
    *at++ = ']';
    return at;
  }

  // At least the length put_id_lists writes.
  static size_t id_lists_size(const HnswIndex& index, const std::vector<std::vector<uint32_t>>& lists) {
    // Two for the outer brackets, three per list (its brackets and a comma, which the first list
    // does not need), and per id its quoted text plus a comma. For [["a","b"],[]] this gives 2 +
    // (3 + 4 + 4) + 3 = 16 against the 14 written.
    size_t size = 2;
    for (const auto& list : lists) {
      size += 3;
      for (const uint32_t slot : list) size += index.slots_[slot].quoted_id.size() + 1;
    }
    return size;
  }

  // Everything but the layer record comes from text the index keeps: each node's id and
  // numbers, printed when it was stored, and its neighbour lists, printed when they last
  // changed. Those go into `pieces` as they lie; the head and the layer record are
  // written into `own`.
  static void head_pieces(const HnswIndex& index, std::string& own, std::vector<std::string_view>& pieces) {
    // The head ends with the open nodes object, whose text comes from the slots rather than from
    // `own`.
    own = "{\"metric\":";
    util::append_json_string(own, index.metric_);
    own += ",\"dim\":" + std::to_string(index.dim_) + ",\"m\":" + std::to_string(index.m_) +
           ",\"ef_construction\":" + std::to_string(index.ef_construction_) +
           ",\"ef_search\":" + std::to_string(index.ef_search_) + ",\"max_layer\":" + std::to_string(index.max_layer_) +
           ",\"entry_point\":";
    if (index.entry_slot_) {
      own += index.slots_[*index.entry_slot_].quoted_id;
    } else {
      own += "null";
    }
    own += ",\"nodes\":{";
    // `own` is split here: everything before is the head piece, everything after (the close of
    // nodes and the layer record) is the last piece.
    const size_t head_size = own.size();
    own += "},\"layers\":";
    const size_t start = own.size();
    // Sized by the estimate; the lambda returns the true end, so the unused slack is cut off.
    own.resize_and_overwrite(start + id_lists_size(index, index.layers_), [&](char* data, size_t) {
      return static_cast<size_t>(put_id_lists(data + start, index, index.layers_) - data);
    });
    // These views point into `own`, so `own` must outlive `pieces` and not change again.
    const std::string_view text(own);
    pieces.push_back(text.substr(0, head_size));
    const size_t head_piece = pieces.size();
    // Slots that hold no node, such as ids met only in neighbour lists, are skipped.
    for (uint32_t slot = 0; slot < index.slots_.size(); ++slot) {
      if (!index.has_node(slot)) continue;
      pieces.emplace_back(index.slots_[slot].text);
      pieces.emplace_back(index.slots_[slot].links_text);
    }
    // The last node's text ends "}" instead of "},": the object of nodes closes after it.
    if (pieces.size() > head_piece) pieces.back().remove_suffix(1);
    // The root object is still open after this piece; the caller appends the metadata and the
    // closing brace.
    pieces.push_back(text.substr(head_size));
  }

  static void append_head(std::string& out, const HnswIndex& index) {
    std::string own;
    std::vector<std::string_view> pieces;
    head_pieces(index, own, pieces);
    // Summing first lets `out` grow once before all pieces are copied in.
    size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    const size_t start = out.size();
    out.resize_and_overwrite(start + size, [&](char* data, size_t) {
      char* at = data + start;
      for (const auto piece : pieces) at = put(at, piece);
      return static_cast<size_t>(at - data);
    });
  }

  static std::expected<std::vector<std::vector<uint32_t>>, std::string> read_id_lists(HnswIndex& index,
                                                                                      const nlohmann::json& value,
                                                                                      std::string_view what) {
    // Each id goes through slot_for, which gives an id met for the first time a new slot, so a
    // list may name ids whose nodes come later in the file or never.
    if (!value.is_array()) return std::unexpected(std::string(what) + ": expected an array of id lists");
    std::vector<std::vector<uint32_t>> lists;
    lists.reserve(value.size());
    for (const auto& list : value) {
      if (!list.is_array()) return std::unexpected(std::string(what) + ": expected an array of ids");
      auto& out = lists.emplace_back();
      out.reserve(list.size());
      for (const auto& id : list) {
        if (!id.is_string()) return std::unexpected(std::string(what) + ": ids must be texts");
        auto slot = index.slot_for(id.get_ref<const std::string&>());
        if (!slot) return std::unexpected(slot.error());
        out.push_back(*slot);
      }
    }
    return lists;
  }

  static std::expected<void, std::string> read_node(HnswIndex& index, const std::string& key,
                                                    const nlohmann::json& value, std::vector<float>& scratch) {
    // The "id" field is only checked to be text; the key of the nodes object, not this field,
    // names the node.
    auto node = util::RecordReader::open(value, {"id", "vector", "connections"}, "HnswNode");
    if (!node) return std::unexpected(node.error());
    if (auto id = node->text("id"); !id) return std::unexpected(id.error());
    auto vector = node->require("vector");
    if (!vector) return std::unexpected(vector.error());
    const auto& components = vector->get();
    if (!components.is_array()) return std::unexpected("node '" + key + "': vector must be an array");
    if (components.size() != index.dim_) {
      return std::unexpected("node '" + key + "': vector dim " + std::to_string(components.size()) +
                             " != index dim " + std::to_string(index.dim_));
    }
    // `scratch` is reused across nodes. Each component is read as a double and narrowed to float,
    // and the finiteness check is made on the narrowed value.
    scratch.clear();
    for (const auto& c : components) {
      if (!c.is_number()) return std::unexpected("node '" + key + "': vector components must be numbers");
      const auto f = static_cast<float>(c.get<double>());
      if (!std::isfinite(f)) return std::unexpected("node '" + key + "': vector component is not a finite float");
      scratch.push_back(f);
    }
    auto connections = node->require("connections");
    if (!connections) return std::unexpected(connections.error());
    // The node's slot is taken only after its vector has passed every check, and before the ids in
    // its lists are resolved.
    auto slot = index.slot_for(key);
    if (!slot) return std::unexpected(slot.error());
    auto links = read_id_lists(index, connections->get(), "connections");
    if (!links) return std::unexpected(links.error());
    // kNoRow means there is no old row to reuse, and no undo record is kept while reading.
    index.store_node(*slot, scratch, std::move(*links), HnswIndex::kNoRow, nullptr);
    return {};
  }

  static std::expected<IndexFileContents, std::string> read(std::string_view text) {
    auto parsed = util::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& root = *parsed;
    auto record = util::RecordReader::open(root, {"metric", "dim", "m", "ef_construction", "ef_search", "max_layer",
                                                  "entry_point", "nodes", "layers"},
                                           "HnswIndex");
    if (!record) return std::unexpected(record.error());
    auto metric = record->text("metric");
    if (!metric) return std::unexpected(metric.error());
    auto dim = record->u64("dim");
    if (!dim) return std::unexpected(dim.error());
    // The index starts with the defaults; the loop below then overwrites m, ef_construction,
    // ef_search and max_layer with the file's values.
    IndexFileContents contents{HnswIndex(std::move(*metric), *dim), {}};
    HnswIndex& index = contents.index;
    for (auto [field, target] : {std::pair{"m", &index.m_}, std::pair{"ef_construction", &index.ef_construction_},
                                 std::pair{"ef_search", &index.ef_search_}, std::pair{"max_layer", &index.max_layer_}}) {
      auto value = record->u64(field);
      if (!value) return std::unexpected(value.error());
      *target = *value;
    }
    auto entry = record->require("entry_point");
    if (!entry) return std::unexpected(entry.error());
    auto nodes = record->require("nodes");
    if (!nodes) return std::unexpected(nodes.error());
    if (!nodes->get().is_object()) return std::unexpected(std::string("nodes: expected an object"));
    std::vector<float> scratch;
    // nlohmann::json keeps an object's members in a std::map, so nodes are read in key order, not
    // file order.
    for (const auto& [key, node] : nodes->get().items()) {
      if (auto ok = read_node(index, key, node, scratch); !ok) return std::unexpected(ok.error());
    }
    auto layers = record->require("layers");
    if (!layers) return std::unexpected(layers.error());
    auto layer_lists = read_id_lists(index, layers->get(), "layers");
    if (!layer_lists) return std::unexpected(layer_lists.error());
    index.layers_ = std::move(*layer_lists);
    // Searches walk down from max_layer and inserts extend `layers` up to it, so it must
    // stay within what the file describes.
    if (index.max_layer_ != 0 && index.max_layer_ >= index.layers_.size()) {
      return std::unexpected("max_layer " + std::to_string(index.max_layer_) + " beyond the " +
                             std::to_string(index.layers_.size()) + " layers listed");
    }
    // The entry point is resolved through slot_for like any listed id.
    if (entry->get().is_string()) {
      auto slot = index.slot_for(entry->get().get_ref<const std::string&>());
      if (!slot) return std::unexpected(slot.error());
      index.entry_slot_ = *slot;
    } else if (!entry->get().is_null()) {
      return std::unexpected(std::string("entry_point: expected a text or null"));
    }
    // Metadata is optional; each value goes through set, which prints its text once on the way in.
    if (root.is_object()) {
      if (const auto it = root.find("metadata"); it != root.end()) {
        if (!it->is_object()) return std::unexpected(std::string("metadata: expected an object"));
        for (const auto& [id, value] : it->items()) contents.metadata.set(id, value);
      }
    }
    return contents;
  }
};

// The pointer stays valid only until that id is set again or erased.
const nlohmann::json* IdMetadata::find(const std::string& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.value;
}

// The "id":value text is printed before the entry is stored, so append_object only has to join
// texts later. Returns the value it replaced, or nothing when the id is new.
std::optional<nlohmann::json> IdMetadata::set(const std::string& id, nlohmann::json value) {
  Entry entry;
  util::append_json_string(entry.text, id);
  entry.text.push_back(':');
  util::append_json(entry.text, value);
  entry.value = std::move(value);
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(id, std::move(entry));
    return std::nullopt;
  }
  // The old value is moved out before the entry is overwritten, so it can be returned.
  std::optional<nlohmann::json> previous = std::move(it->second.value);
  it->second = std::move(entry);
  return previous;
}

void IdMetadata::erase(const std::string& id) { entries_.erase(id); }

void IdMetadata::append_object(std::string& out) const {
  // Two for the braces and each entry's text plus one for its comma, one more than the commas
  // actually written.
  size_t size = 2;
  for (const auto& [id, entry] : entries_) size += entry.text.size() + 1;
  out.reserve(out.size() + size);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, entry] : entries_) {
    if (!first) out.push_back(',');
    first = false;
    out += entry.text;
  }
  out.push_back('}');
}

void IdMetadata::for_each(const std::function<void(const std::string&, const nlohmann::json&)>& visit) const {
  for (const auto& [id, entry] : entries_) visit(id, entry.value);
}

std::string metadata_json(const IdMetadata& metadata) {
  std::string out;
  metadata.append_object(out);
  return out;
}

// Leaves the root object open, as head_pieces does.
void append_index_file_head(std::string& out, const HnswIndex& index) { HnswIndexCodec::append_head(out, index); }

void index_file_head_pieces(const HnswIndex& index, std::string& own, std::vector<std::string_view>& pieces) {
  HnswIndexCodec::head_pieces(index, own, pieces);
}

// `metadata_object` is copied in as it is, so it must already be the text of a JSON object, such
// as what metadata_json returns.
std::string index_file_json(const HnswIndex& index, std::string_view metadata_object) {
  std::string out;
  append_index_file_head(out, index);
  out += ",\"metadata\":";
  out += metadata_object;
  out += '}';
  return out;
}

// On any failure the partly built index is discarded and only the error text is returned.
std::expected<IndexFileContents, std::string> parse_index_file(std::string_view text) {
  return HnswIndexCodec::read(text);
}

}  // namespace norvane::vector
