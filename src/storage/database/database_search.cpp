// Full-text search and the postings behind it. A posting is the row
// "_sys_metadata:_fts:{token}:{table}:{id}" holding the byte 1 (an empty value withdraws
// it). Postings are derived from the records: they are written straight into the tree
// without log records, and the replay at open derives them again for every record it
// replays, so after a crash they answer exactly as the acknowledged writes left them.
#include <algorithm>
#include <unordered_map>

#include "storage/btree/btree_cursor.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/json_reader.h"

namespace norvane::storage {

namespace {

constexpr std::string_view kPostingPrefix = "_sys_metadata:_fts:";

std::string posting_key(std::string_view token, std::string_view table, std::string_view id) {
  std::string key;
  key.reserve(kPostingPrefix.size() + token.size() + table.size() + id.size() + 2);
  key.append(kPostingPrefix).append(token).append(":").append(table).append(":").append(id);
  return key;
}

// Each posting write of one record, in the order they go into the tree: the withdrawn words
// (an empty value, taken back by 1), then the new ones (1, taken back by an empty value). A
// word whose key would pass the key limit is skipped: it was never posted. `write` returns
// false to end the walk.
template <typename Write>
void each_posting_write(std::string_view table, std::string_view id, const fulltext::TokenSet& withdraw,
                        const fulltext::TokenSet& post, Write&& write) {
  static constexpr std::string_view kPosted("\x01", 1);
  for (const auto& token : withdraw) {
    std::string key = posting_key(token, table, id);
    if (key.size() <= kMaxKeyBytes && !write(std::move(key), std::string_view(), kPosted)) return;
  }
  for (const auto& token : post) {
    std::string key = posting_key(token, table, id);
    if (key.size() <= kMaxKeyBytes && !write(std::move(key), kPosted, std::string_view())) return;
  }
}

}  // namespace

std::vector<std::string> Database::tokenize(std::string_view text) const { return fulltext::tokenize(text, stemmer_); }

fulltext::TokenSet Database::index_text_tokens(const nlohmann::json& record) const {
  return fulltext::index_text_tokens(record, stemmer_);
}

DbResult<void> Database::write_postings(std::string_view table, std::string_view id, const fulltext::TokenSet& withdraw,
                                        const fulltext::TokenSet& post) {
  if (withdraw.empty() && post.empty()) return {};
  DbResult<void> done;
  each_posting_write(table, id, withdraw, post, [&](std::string key, std::string_view value, std::string_view) {
    done = insert_into_tree(key, value);
    return done.has_value();
  });
  if (!done) return done;
  return write_header_for_tree();
}

void Database::stage_postings(WriteSet& writes, std::string_view table, std::string_view id,
                              const fulltext::TokenSet& withdraw, const fulltext::TokenSet& post) {
  // Room for the postings and the catalogue rows that follow them.
  writes.tree.reserve(writes.tree.size() + withdraw.size() + post.size() + 4);
  each_posting_write(table, id, withdraw, post, [&](std::string key, std::string_view value, std::string_view undo) {
    writes.add_unlogged(std::move(key), value, std::string(undo));
    return true;
  });
}

std::vector<SearchHit> Database::search(std::string_view query) const {
  const std::vector<std::string> tokens = tokenize(query);
  std::vector<SearchHit> hits;
  std::unordered_map<std::string, size_t> position;
  std::vector<SearchHit> found;
  std::string prefix;
  for (const auto& token : tokens) {
    // The token's postings stream out of the leaves in key order, each record once; a
    // failed scan adds nothing for this token, so they are gathered before they count.
    prefix.assign(kPostingPrefix).append(token).append(":");
    found.clear();
    auto scanned = btree::for_each_live_entry(btree_, file_, prefix, [&](std::string_view key, std::string_view value) {
      if (!value.empty()) found.push_back(SearchHit{std::string(key.substr(prefix.size())), 1.0f});
      return true;
    });
    if (!scanned) continue;
    if (tokens.size() == 1) return found;  // one word: every hit scores 1, already in key order
    for (auto& hit : found) {
      auto [it, added] = position.try_emplace(std::move(hit.key), hits.size());
      if (added) hits.push_back(SearchHit{it->first, 0.0f});
      hits[it->second].score += 1.0f;
    }
  }
  auto by_score = [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; };
  if (!std::is_sorted(hits.begin(), hits.end(), by_score)) std::stable_sort(hits.begin(), hits.end(), by_score);
  return hits;
}

DbResult<void> Database::reconcile_postings_after_replay(
    const std::vector<WalEntry>& entries, const ReplayFilter& applies,
    const std::map<std::string, std::optional<std::string>>& before) {
  // Every version of a record since the last sync shows up in the log (new and old
  // values) or in the tree as the crash left it; any of them may have left postings.
  std::map<std::pair<std::string, std::string>, fulltext::TokenSet> seen;
  auto add_tokens = [&](const std::string& table, const std::string& id, const std::optional<std::string>& bytes) {
    auto& tokens = seen[{table, id}];
    if (!bytes || bytes->empty()) return;
    if (auto parsed = util::parse_json(*bytes)) {
      const auto more = index_text_tokens(*parsed);
      tokens.insert(more.begin(), more.end());
    }
  };
  for (const auto& e : entries) {
    if (e.table.empty() || is_engine_table(e.table) || !applies(e)) continue;
    if (e.op != WalOp::Insert && e.op != WalOp::Update && e.op != WalOp::Delete) continue;
    add_tokens(e.table, e.key, e.value);
    add_tokens(e.table, e.key, e.old_value);
    if (auto it = before.find(record_key(e.table, e.key)); it != before.end()) add_tokens(e.table, e.key, it->second);
  }
  // A posting that cannot be written fails the open: search would disagree with the table.
  auto failed = [](const std::string& table, const std::string& id, const DbError& cause) {
    return std::unexpected(
        replay_failure("postings of '" + record_key(table, id) + "' cannot be rebuilt after the replay: ", cause));
  };
  for (const auto& [record, candidates] : seen) {
    const auto& [table, id] = record;
    auto current = get_raw(table, id);
    if (!current) return failed(table, id, current.error());
    fulltext::TokenSet now;
    if (*current && !(*current)->empty()) {
      // A record that is not JSON has no words to post.
      if (auto parsed = util::parse_json(**current)) now = index_text_tokens(*parsed);
    }
    fulltext::TokenSet stale;
    for (const auto& token : candidates) {
      if (!now.contains(token)) stale.insert(token);
    }
    if (auto written = write_postings(table, id, stale, now); !written) return failed(table, id, written.error());
  }
  return {};
}

}  // namespace norvane::storage
