/*
 * Keeps named HNSW vector indexes in memory and on disk. A folder holds a list file of every
 * index's entry plus one index file per index, compressed when a compressor is given. Writers are
 * serialized by writer_, while three shared mutexes guard the index, metadata and collection maps,
 * so searches read concurrently. A mutation changes memory first, then writes files, and reverses
 * the memory change when a write fails. load rebuilds all three maps from disk and records
 * unreadable files in move_aside_before_write_, so their first rewrite moves them aside instead of
 * overwriting them.
 */
#include "vector/vector_store.h"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "storage/compression/compressor.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/store_name.h"

namespace norvane::vector {
namespace {

constexpr std::string_view kFilePrefix = "_vector_";  // every file of the store begins with it
constexpr std::string_view kCollectionsFile = "_vector_collections.json";
// Generated ids have the form "{index}_vec_N". generate_vector_id builds them, and
// generated_id_number parses them back.
constexpr std::string_view kGeneratedIdMark = "_vec_";
constexpr std::string_view kNameWhat = "vector index";

std::string not_found_for_insert(std::string_view name) {
  return "Vector index '" + std::string(name) + "' not found. Use CREATE VECTOR INDEX first.";
}

std::string dim_mismatch(size_t got, uint64_t want) {
  return "Vector dim " + std::to_string(got) + " != index dim " + std::to_string(want);
}

// Only absence counts as harmless. Any other read error marks the file so that it is moved aside
// before being rewritten.
bool is_missing_file_error(const util::FileError& error) { return error.kind == util::FileErrorKind::Missing; }

// The number N of a generated id "{index}_vec_N", when `id` has that shape.
std::optional<int64_t> generated_id_number(std::string_view index, std::string_view id) {
  // The strict length check needs at least one character after the mark, so digits is never empty
  // and digits.front() below is safe to read. For index "a", the id "a_vec_" has length 6 = 1 + 5
  // and is rejected.
  if (id.size() <= index.size() + kGeneratedIdMark.size() || !id.starts_with(index) ||
      id.substr(index.size(), kGeneratedIdMark.size()) != kGeneratedIdMark) {
    return std::nullopt;
  }
  const std::string_view digits = id.substr(index.size() + kGeneratedIdMark.size());
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts a leading minus for int64_t, so negatives are refused here. Trailing text
  // and overflow also refuse: "a_vec_12" gives 12, while "a_vec_12x" and "a_vec_-3" give nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

VectorStore::VectorStore(std::filesystem::path dir, std::shared_ptr<storage::Compressor> compressor)
    : folder_(std::move(dir)), compressor_(std::move(compressor)) {}

std::filesystem::path VectorStore::collections_path() const { return folder_.path() / kCollectionsFile; }

std::filesystem::path VectorStore::index_path(std::string_view name) const {
  // The name is joined as is; callers check it with check_store_name or is_safe_store_name first,
  // so it cannot leave the folder.
  return folder_.path() / ("_vector_" + std::string(name) + ".json");
}

std::expected<void, std::string> VectorStore::sync() {
  if (auto synced = folder_.sync_names(); !synced) {
    return std::unexpected("Cannot make the vector store durable: " + synced.error());
  }
  return {};
}

// writer_ is held for the whole load so no create, drop or insert interleaves. The new maps are
// built locally and each is swapped in under its own lock only at the end.
void VectorStore::load() {
  std::lock_guard writer(writer_);
  // The prefix limits the cleanup of leftover temporaries to this store's files.
  folder_.remove_leftover_temporaries(kFilePrefix);
  const auto list_path = collections_path();
  auto list_text = util::read_whole_file(list_path.string());
  if (!list_text) {
    // A list that exists but cannot be read is marked so the next save_collections moves it aside
    // instead of overwriting it. The in-memory maps are left untouched.
    if (!is_missing_file_error(list_text.error())) move_aside_before_write_.insert(list_path);
    return;
  }
  auto list = parse_collection_list_file(*list_text);
  if (!list) {
    // A list that reads but does not parse is likewise kept for moving aside, and nothing is
    // loaded.
    move_aside_before_write_.insert(list_path);
    return;
  }

  std::map<std::string, HnswIndex, std::less<>> indexes;
  std::map<std::string, IdMetadata, std::less<>> metadata;
  CollectionMap collections;
  int64_t latest_generated = 0;
  for (auto& [name, entry] : *list) {
    // A name that cannot be a file name was never written by this store; leave it out.
    if (!util::is_safe_store_name(name)) continue;
    const auto path = index_path(name);
    // Starting as an error means a failed read leaves contents failed without any parse attempt.
    std::expected<IndexFileContents, std::string> contents = std::unexpected(std::string());
    auto bytes = util::read_whole_file(path.string());
    if (bytes) {
      // With a compressor configured, every index file is expected in its compressed framing;
      // plain text would fail to decompress.
      if (compressor_) {
        auto plain = storage::Compressor::decompress(*bytes);
        if (plain) {
          contents = parse_index_file(*plain);
        } else {
          contents = std::unexpected(plain.error().to_string());
        }
      } else {
        contents = parse_index_file(*bytes);
      }
    }
    if (contents) {
      // Tracks the largest N among generated ids in every index. For example, "docs_vec_5" and
      // "docs_vec_9" leave latest_generated at 9.
      for (const auto id : contents->index.node_ids()) {
        if (const auto number = generated_id_number(name, id); number && *number > latest_generated) {
          latest_generated = *number;
        }
      }
      indexes.insert_or_assign(name, std::move(contents->index));
      if (!contents->metadata.empty()) metadata.insert_or_assign(name, std::move(contents->metadata));
    } else {
      // The condition is true when the file was read but failed to decompress or parse, or when
      // reading failed for a reason other than absence. A missing file is not marked because there
      // is nothing to keep. In every failing case the index starts empty with the list's metric
      // and dim.
      if (!bytes.has_value() ? !is_missing_file_error(bytes.error()) : true) move_aside_before_write_.insert(path);
      indexes.insert_or_assign(name, HnswIndex(entry.metric, entry.dim));
    }
    // The list entry is kept even when its file failed, so the index is still listed with its
    // recorded count.
    collections.insert_or_assign(name, std::move(entry));
  }
  {
    std::unique_lock lock(indexes_lock_);
    indexes_ = std::move(indexes);
  }
  {
    std::unique_lock lock(metadata_lock_);
    metadata_ = std::move(metadata);
  }
  {
    std::unique_lock lock(collections_lock_);
    collections_ = std::move(collections);
  }
  // The counter only moves up, so later generated ids get numbers above every one found on disk.
  if (latest_generated > last_generated_nanos_.load()) last_generated_nanos_.store(latest_generated);
}

std::expected<void, std::string> VectorStore::replace_file(const std::filesystem::path& path,
                                                           std::span<const std::string_view> pieces) {
  // A marked path is moved aside once, on its first write, and then unmarked; if the file has
  // vanished meanwhile, the mark is simply dropped. A failed move refuses the write and keeps the
  // mark, so the next write tries again.
  if (move_aside_before_write_.contains(path)) {
    std::error_code ec;
    // The error_code overload does not throw; an error reads as absent.
    if (std::filesystem::exists(path, ec)) {
      if (auto moved = folder_.move_aside(path.string()); !moved) return std::unexpected(moved.error());
    }
    move_aside_before_write_.erase(path);
  }
  return folder_.replace(path.string(), pieces);
}

std::expected<void, std::string> VectorStore::save_collections() {
  std::string text;
  {
    // The text is built under the shared lock and written after it is released, so list readers
    // are not blocked by file I/O. The callers here hold writer_, so the map cannot change between
    // snapshot and write.
    std::shared_lock lock(collections_lock_);
    text = collection_list_file_json(collections_);
  }
  const std::string_view piece = text;
  if (auto written = replace_file(collections_path(), std::span(&piece, 1)); !written) {
    return std::unexpected("Cannot save the vector index list: " + written.error());
  }
  return {};
}

std::expected<void, std::string> VectorStore::save_index(std::string_view name) {
  // The file is handed to the kernel in pieces, the node texts where the index keeps them,
  // so the bulk of it is copied once (by the kernel) and not into a buffer first. Both
  // buffers are kept between saves so a save does not fault in fresh pages.
  std::string& tail = save_tail_;
  // tail holds everything after the head: the metadata member and the brace that closes the file
  // object. With no metadata it is ,"metadata":{}}.
  tail = ",\"metadata\":";
  {
    std::shared_lock lock(metadata_lock_);
    // The metadata lock is released before indexes_lock_ is taken, so this method never holds
    // both.
    if (const auto it = metadata_.find(name); it != metadata_.end()) {
      it->second.append_object(tail);
    } else {
      tail += "{}";
    }
  }
  tail.push_back('}');
  std::expected<void, std::string> written;
  {
    // Held until the file is written: the pieces point into the index.
    std::shared_lock lock(indexes_lock_);
    const auto it = indexes_.find(name);
    // A name with no index writes nothing and counts as success.
    if (it == indexes_.end()) return {};
    save_pieces_.clear();
    // The pieces point into save_buffer_ and into node texts of the index; both stay valid until
    // the write below because the lock is held and the buffer is not touched.
    index_file_head_pieces(it->second, save_buffer_, save_pieces_);
    save_pieces_.emplace_back(tail);
    // Compression needs the whole text, so the pieces are joined into one string and the framed
    // result is written as a single piece.
    if (compressor_) {
      std::string text;
      for (const auto piece : save_pieces_) text += piece;
      const std::string framed = std::move(compressor_->compress(text).bytes);
      const std::string_view piece = framed;
      written = replace_file(index_path(name), std::span(&piece, 1));
    } else {
      written = replace_file(index_path(name), save_pieces_);
    }
  }
  if (!written) return std::unexpected("Cannot save vector index '" + std::string(name) + "': " + written.error());
  return {};
}

std::expected<void, std::string> VectorStore::create_index(std::string_view name, uint64_t dim,
                                                           std::string_view metric) {
  // The name and metric are checked before writer_ is taken. The metric is only validated; the
  // word is stored as given.
  if (auto safe = util::check_store_name(name, kNameWhat); !safe) return safe;
  if (!DistanceMetric::parse(metric)) {
    return std::unexpected("Unknown metric '" + std::string(metric) + "'. Use: cosine, euclidean, dot");
  }
  std::lock_guard writer(writer_);
  {
    std::shared_lock lock(indexes_lock_);
    // An existing name returns success without change, even when dim or metric differ from the
    // request.
    if (indexes_.contains(name)) return {};
  }
  // A file of this name that no index of the store owns (left by an unreadable list, or
  // by a drop that could not remove it) must not become the new index's content, nor be
  // overwritten: move it aside.
  const auto path = index_path(name);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (auto moved = folder_.move_aside(path.string()); !moved) {
      return std::unexpected("Cannot create vector index '" + std::string(name) + "': " + moved.error());
    }
  }
  {
    std::unique_lock lock(indexes_lock_);
    indexes_.emplace(std::string(name), HnswIndex(std::string(metric), dim));
  }
  {
    std::unique_lock lock(collections_lock_);
    // A new entry starts with count 0.
    collections_.insert_or_assign(std::string(name), VectorCollection{std::string(name), dim, std::string(metric), 0});
  }
  // If the list cannot be saved, both maps drop the new entry so memory matches disk. The find
  // calls cannot miss because writer_ has been held since the emplace. A file moved aside above
  // stays aside.
  if (auto saved = save_collections(); !saved) {
    {
      std::unique_lock lock(indexes_lock_);
      indexes_.erase(indexes_.find(name));
    }
    {
      std::unique_lock lock(collections_lock_);
      collections_.erase(collections_.find(name));
    }
    return saved;
  }
  return {};
}

std::expected<bool, std::string> VectorStore::drop_index(std::string_view name) {
  if (auto safe = util::check_store_name(name, kNameWhat); !safe) return std::unexpected(safe.error());
  std::lock_guard writer(writer_);
  {
    std::shared_lock lock(indexes_lock_);
    // An unknown name gives false, not an error; true is returned only after a drop.
    if (!indexes_.contains(name)) return false;
  }
  std::optional<VectorCollection> entry;
  {
    std::unique_lock lock(collections_lock_);
    if (const auto it = collections_.find(name); it != collections_.end()) {
      entry = std::move(it->second);
      collections_.erase(it);
    }
  }
  // The list is saved before the index leaves memory, so a failed save restores the list entry and
  // leaves the index and metadata fully in place.
  if (auto saved = save_collections(); !saved) {
    if (entry) {
      std::unique_lock lock(collections_lock_);
      collections_.insert_or_assign(std::string(name), std::move(*entry));
    }
    return std::unexpected(saved.error());
  }
  {
    std::unique_lock lock(indexes_lock_);
    indexes_.erase(indexes_.find(name));
  }
  {
    std::unique_lock lock(metadata_lock_);
    if (const auto it = metadata_.find(name); it != metadata_.end()) metadata_.erase(it);
  }
  // The list no longer names the index, so its file goes too; a new index of the same
  // name starts empty. A file that failed to load is kept aside instead. Should removal
  // fail, create moves the leftover aside.
  const auto path = index_path(name);
  std::error_code ec;
  // The results of move_aside and remove are ignored: the drop already took effect once the list
  // was saved.
  if (move_aside_before_write_.erase(path) > 0 && std::filesystem::exists(path, ec)) {
    (void)folder_.move_aside(path.string());
  } else {
    (void)folder_.remove(path.string());
  }
  return true;
}

std::vector<VectorCollection> VectorStore::list_indexes() const {
  std::shared_lock lock(collections_lock_);
  std::vector<VectorCollection> list;
  list.reserve(collections_.size());
  // Returns a copy in name order, taken under the shared lock.
  for (const auto& [name, entry] : collections_) list.push_back(entry);
  return list;
}

// Reverses only the steps insert_vector completed. undo is applied to the index; a set outer
// optional means metadata was written, and its inner value is restored or, when empty, the id's
// metadata is erased; count is decremented only when it was incremented.
void VectorStore::roll_back_insert(std::string_view name, std::string_view id, HnswInsertUndo&& undo,
                                   std::optional<std::optional<nlohmann::json>> previous_metadata, bool counted) {
  {
    std::unique_lock lock(indexes_lock_);
    if (const auto it = indexes_.find(name); it != indexes_.end()) it->second.roll_back(std::move(undo));
  }
  if (previous_metadata) {
    std::unique_lock lock(metadata_lock_);
    // operator[] creates an empty IdMetadata when none exists, which can leave an empty entry for
    // the index.
    auto& map = metadata_[std::string(name)];
    if (*previous_metadata) {
      map.set(std::string(id), std::move(**previous_metadata));
    } else {
      map.erase(std::string(id));
    }
  }
  if (counted) {
    std::unique_lock lock(collections_lock_);
    if (const auto it = collections_.find(name); it != collections_.end()) --it->second.count;
  }
}

std::expected<void, std::string> VectorStore::insert_vector(std::string_view name, std::string_view id,
                                                            std::span<const float> vector,
                                                            std::optional<nlohmann::json> metadata) {
  if (auto safe = util::check_store_name(name, kNameWhat); !safe) return safe;
  // Steps run in order: index insert, metadata, count, index file, list file. Each one is recorded
  // so a later failure can undo exactly what happened.
  std::lock_guard writer(writer_);
  HnswInsertUndo undo;
  {
    std::unique_lock lock(indexes_lock_);
    const auto it = indexes_.find(name);
    if (it == indexes_.end()) return std::unexpected(not_found_for_insert(name));
    // A failed insert returns its own error before metadata or count are touched.
    if (auto inserted = it->second.insert(id, vector, &undo); !inserted) return inserted;
  }
  // Outer optional: whether metadata was replaced; inner: the value it replaced.
  std::optional<std::optional<nlohmann::json>> previous_metadata;
  // Without new metadata, the id's existing metadata stays. For example, replacing a vector
  // without metadata keeps the old value.
  if (metadata) {
    std::unique_lock lock(metadata_lock_);
    previous_metadata.emplace(metadata_[std::string(name)].set(std::string(id), std::move(*metadata)));
  }
  bool counted = false;
  {
    std::unique_lock lock(collections_lock_);
    if (const auto it = collections_.find(name); it != collections_.end()) {
      ++it->second.count;
      counted = true;
    }
  }
  if (auto saved = save_index(name); !saved) {
    roll_back_insert(name, id, std::move(undo), std::move(previous_metadata), counted);
    return saved;
  }
  // The list file is rewritten only when the count changed.
  if (counted) {
    if (auto saved = save_collections(); !saved) {
      roll_back_insert(name, id, std::move(undo), std::move(previous_metadata), counted);
      // The index file already holds the insert; put the previous state back on disk.
      (void)save_index(name);
      return saved;
    }
  }
  return {};
}

std::expected<std::vector<VectorHit>, std::string> VectorStore::search(std::string_view name,
                                                                       std::span<const float> query,
                                                                       std::optional<std::string_view> metric,
                                                                       size_t k) const {
  if (auto safe = util::check_store_name(name, kNameWhat); !safe) return std::unexpected(safe.error());
  std::vector<ScoredId> hits;
  {
    std::shared_lock lock(indexes_lock_);
    const auto it = indexes_.find(name);
    if (it == indexes_.end()) return std::unexpected("Vector index '" + std::string(name) + "' not found");
    const HnswIndex& index = it->second;
    if (query.size() != index.dim()) return std::unexpected(dim_mismatch(query.size(), index.dim()));
    if (auto finite = check_finite_components(query); !finite) return std::unexpected(finite.error());
    // An unrecognised metric word parses to nullopt, and the search then falls back to the index's
    // own metric with no error.
    const auto override_metric = metric ? DistanceMetric::parse(*metric) : std::nullopt;
    if (override_metric) {
      // The index ranks by its own metric, which may order vectors differently, so twice k
      // candidates are fetched and rescored. Doubling is capped at SIZE_MAX: k = 10 fetches 20 and
      // keeps the best 10 after sorting.
      const size_t candidates = k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * k;
      auto found = index.search(query, candidates);
      hits.reserve(found.size());
      for (auto& hit : found) {
        const auto stored = index.vector_of(hit.id);
        // A candidate whose stored vector cannot be found is dropped rather than scored.
        if (!stored) continue;
        hit.score = override_metric->distance(*stored, query);
        hits.push_back(std::move(hit));
      }
      // Override scores are distances, sorted smallest first with NaN last.
      sort_ascending(hits);
      if (hits.size() > k) hits.resize(k);
    } else {
      hits = index.search(query, k);
    }
  }
  std::vector<VectorHit> result;
  result.reserve(hits.size());
  // Taken after the index lock is released, so each hit gets a copy of its metadata as it stands
  // now, or nullopt.
  std::shared_lock lock(metadata_lock_);
  const auto map = metadata_.find(name);
  for (auto& hit : hits) {
    std::optional<nlohmann::json> value;
    if (map != metadata_.end()) {
      if (const auto* stored = map->second.find(hit.id)) value = *stored;
    }
    result.push_back(VectorHit{std::move(hit.id), hit.score, std::move(value)});
  }
  return result;
}

std::string VectorStore::generate_vector_id(std::string_view name) {
  // Uses the clock in nanoseconds, bumped to last + 1 when the clock has not passed the last
  // number. For example, last 100 and now 90 give 101.
  const int64_t now = util::unix_nanos();
  int64_t last = last_generated_nanos_.load();
  int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!last_generated_nanos_.compare_exchange_weak(last, next));
  return std::string(name) + "_vec_" + std::to_string(next);
}

}  // namespace norvane::vector
