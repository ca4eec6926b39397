// VectorStore: the named vector indexes of one database folder. Creates, drops and lists
// indexes, inserts vectors with JSON metadata and answers k-nearest searches with an
// optional metric override. Owns the indexes (HnswIndex), their metadata and their list
// entries (VectorCollection), each map behind its own reader-writer lock, and the files
// of its directory ("_vector" beside the database):
//   "_vector_collections.json"  the list of indexes, rewritten whenever it changes;
//   "_vector_{name}.json"       one index with its metadata, rewritten after each insert.
// Files are replaced atomically (a temporary file forced to disk, then renamed over the
// old one) and are the owner's only (0600); `sync` makes the replacements' names durable,
// so a power cut after it keeps every change made before. A change whose file cannot be
// written fails and leaves the store as it was. A file that fails to load is moved aside
// before anything would overwrite it. Index names become file names, so names holding "/", "\", a control
// character, or equal to "." or "..", are refused.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/hnsw_index.h"
#include "vector/hnsw_index_file.h"
#include "util/store_folder.h"
#include "vector/vector_collection.h"

namespace norvane::storage {
class Compressor;
}

namespace norvane::vector {

// One search result: the distance (lower is nearer) and the vector's metadata, if any.
struct VectorHit {
  std::string id;
  float score = 0.0f;
  std::optional<nlohmann::json> metadata;
};

class VectorStore {
 public:
  // A store for `dir` (created if missing; failure is ignored and the store then lives in
  // memory only). With a compressor, index files pass through it.
  explicit VectorStore(std::filesystem::path dir, std::shared_ptr<storage::Compressor> compressor = nullptr);

  // Fills the store from its directory. Reports nothing: a missing or unreadable list
  // leaves the store empty; an index whose file is missing or unreadable comes back empty
  // from its list entry. What a save cut short by a crash left in the directory is removed.
  void load();

  // Makes every change so far durable; what fails stays owed to the next call.
  std::expected<void, std::string> sync();

  // A new empty index (m 16, ef_construction 200, ef_search 50). An existing name is
  // accepted and left unchanged. "Unknown metric '{}'. Use: cosine, euclidean, dot" for a
  // word that names no metric.
  std::expected<void, std::string> create_index(std::string_view name, uint64_t dim, std::string_view metric);
  // True when the index existed and is gone (with its metadata, list entry and file).
  std::expected<bool, std::string> drop_index(std::string_view name);
  std::vector<VectorCollection> list_indexes() const;

  // Inserts or replaces the vector under `id`; present metadata replaces what the id had.
  std::expected<void, std::string> insert_vector(std::string_view name, std::string_view id,
                                                 std::span<const float> vector, std::optional<nlohmann::json> metadata);
  // At most k hits, nearest first. A metric word that names a metric re-scores 2 x k
  // candidates with it; any other word means no override.
  std::expected<std::vector<VectorHit>, std::string> search(std::string_view name, std::span<const float> query,
                                                            std::optional<std::string_view> metric, size_t k) const;

  // "{name}_vec_{nanoseconds}" from the clock, never the same twice in one store even
  // within one clock tick, and always past every such id the loaded files hold (should
  // the clock have been set back).
  std::string generate_vector_id(std::string_view name);

  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  std::filesystem::path collections_path() const;
  std::filesystem::path index_path(std::string_view name) const;
  std::expected<void, std::string> save_index(std::string_view name);
  std::expected<void, std::string> save_collections();
  std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                std::span<const std::string_view> pieces);
  void roll_back_insert(std::string_view name, std::string_view id, HnswInsertUndo&& undo,
                        std::optional<std::optional<nlohmann::json>> previous_metadata, bool counted);

  util::StoreFolder folder_;
  mutable std::shared_mutex indexes_lock_;
  std::map<std::string, HnswIndex, std::less<>> indexes_;
  mutable std::shared_mutex metadata_lock_;
  std::map<std::string, IdMetadata, std::less<>> metadata_;
  mutable std::shared_mutex collections_lock_;
  CollectionMap collections_;
  std::shared_ptr<storage::Compressor> compressor_;

  // Serialises every change with its file writes, so a failed write can be taken back
  // before anything else builds on it. Taken before any map lock; the map locks are
  // never held two at once.
  std::mutex writer_;
  std::set<std::filesystem::path> move_aside_before_write_;  // guarded by writer_
  std::string save_buffer_;                                  // guarded by writer_
  std::string save_tail_;                                    // guarded by writer_
  std::vector<std::string_view> save_pieces_;                // guarded by writer_
  std::atomic<int64_t> last_generated_nanos_{0};
};

}  // namespace norvane::vector
