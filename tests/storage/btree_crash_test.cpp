// Crash safety of the tree: the page writer is stopped after each of its writes in turn,
// and power cuts drop random subsets of the writes made since the last flush. Afterwards
// check-and-repair must give a tree that holds every completed (or, for a cut, every
// synced) entry with its newest value, passes the structural check and takes more inserts.
// The workload causes leaf, internal and root splits and overflow chains. Like the
// database, the harness keeps the root and page count in page 0, written after the tree.
#include <fstream>
#include <set>

#include "btree_fixture.h"
#include "io/page_write_faults.h"

namespace norvane::storage::btree::testing {
namespace {

struct Op {
  std::string key;
  std::string value;
};

// 420 writes over 350 long keys: leaves hold ~10 entries and internal nodes ~13 keys, so
// the run splits leaves, splits the root leaf, then splits an internal root.
std::vector<Op> workload() {
  std::mt19937 rng(2024);
  std::vector<Op> ops;
  for (int i = 0; i < 420; ++i) {
    std::string key = "k" + std::to_string(rng() % 350) + std::string(290, 'x');
    std::string value;
    if (i % 25 == 7) {
      value = std::string(6000 + i, static_cast<char>('A' + i % 26));
    } else if (i % 31 == 5) {
      value = std::string(kTombstone);
    } else {
      value = std::to_string(i) + std::string(60 + rng() % 60, 'v');
    }
    ops.push_back({std::move(key), std::move(value)});
  }
  return ops;
}

class BTreeCrashTest : public BTreeFixture {
 public:
  // Inserts and, when the tree's root or page count changed, rewrites page 0 after it.
  DbResult<void> insert(const Op& op) {
    auto effect = tree_.insert(file(), op.key, op.value);
    if (!effect) return std::unexpected(effect.error());
    if (effect->header_dirty()) return write_header();
    return {};
  }
  DbResult<void> write_header() {
    std::array<uint8_t, kPageSize> page{};
    store_u32(page.data(), tree_.root_page());
    store_u32(page.data() + 4, tree_.page_count());
    auto written = file().write_page(0, page);
    if (!written) return std::unexpected(to_db_error(written.error()));
    return {};
  }
  // The tree as a reopened database sees it: root and page count from page 0, then repair.
  PagedBTree reopen_and_repair() {
    auto header = file().page(0);
    PagedBTree tree(load_u32(header.data()), load_u32(header.data() + 4));
    auto repaired = tree.check_and_repair(file());
    EXPECT_TRUE(repaired.has_value()) << repaired.error().to_string();
    return tree;
  }
  bool replace_file_with(const std::string& image) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out);
  }
  static void apply(std::map<std::string, std::string>& model, const Op& op) {
    if (op.value == kTombstone) {
      model.erase(op.key);
    } else {
      model[op.key] = op.value;
    }
  }

  // Each key's value is one of the allowed ones (nullopt: absent).
  void expect_values_within(const PagedBTree& tree, const std::map<std::string, std::set<std::optional<std::string>>>& allowed) {
    for (const auto& [key, values] : allowed) {
      auto got = tree.get(file(), key);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(values.contains(*got)) << "unexpected value for " << key.substr(0, 5) << ": "
                                         << (got->has_value() ? (*got)->substr(0, 12) : "absent");
    }
  }
  void expect_sound(const PagedBTree& tree) {
    auto report = tree.check_structure(file());
    ASSERT_TRUE(report.ok()) << report.faults.front();
  }

  // More inserts work after the crash and read back.
  void expect_takes_more(PagedBTree& tree) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "after" + std::to_string(i * 37 % 40) + std::string(150, 'y');
      auto done = tree.insert(file(), key, "more" + std::to_string(i));
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }
    for (int i = 0; i < 40; ++i) {
      auto got = tree.get(file(), "after" + std::to_string(i * 37 % 40) + std::string(150, 'y'));
      ASSERT_TRUE(got.has_value() && got->has_value());
    }
    ASSERT_TRUE(tree.check_structure(file()).ok());
  }
};

TEST_F(BTreeCrashTest, WorkloadSplitsEveryKindOfNode) {
  ASSERT_TRUE(write_header());
  io::PageWriteFaults counter(file());
  file().set_observer(&counter);
  for (const auto& op : workload()) {
    ASSERT_TRUE(insert(op));
    apply(model_, op);
  }
  file().set_observer(nullptr);
  EXPECT_GE(tree_.height(), 3u) << "the internal root must have split";
  expect_matches_model(tree_);
}

TEST_F(BTreeCrashTest, StopAfterEveryWriteRecovers) {
  const auto ops = workload();
  uint64_t total_writes = 0;
  {
    ASSERT_TRUE(write_header());
    io::PageWriteFaults counter(file());
    file().set_observer(&counter);
    for (const auto& op : ops) ASSERT_TRUE(insert(op));
    total_writes = counter.writes_seen();
    file().set_observer(nullptr);
  }
  ASSERT_GT(total_writes, ops.size());
  for (uint64_t k = 0; k < total_writes; ++k) {
    SCOPED_TRACE("stop after write " + std::to_string(k));
    fresh_file();
    ASSERT_TRUE(write_header());
    io::PageWriteFaults faults(file());
    file().set_observer(&faults);
    faults.stop_after(k);
    size_t done = 0;
    while (done < ops.size() && insert(ops[done])) apply(model_, ops[done++]);
    ASSERT_LT(done, ops.size());
    file().set_observer(nullptr);

    std::map<std::string, std::set<std::optional<std::string>>> allowed;
    for (const auto& [key, value] : model_) allowed[key].insert(value);
    // The interrupted insert may or may not have landed.
    const Op& cut = ops[done];
    auto& maybe = allowed[cut.key];
    maybe.insert(model_.contains(cut.key) ? std::optional(model_[cut.key]) : std::nullopt);
    maybe.insert(cut.value == kTombstone ? std::nullopt : std::optional(cut.value));

    if (k % 2 == 0) {
      // The process lives on: reads are right at once, the next insert repairs first.
      ASSERT_NO_FATAL_FAILURE(expect_values_within(tree_, allowed));
      ASSERT_NO_FATAL_FAILURE(expect_takes_more(tree_));
      ASSERT_NO_FATAL_FAILURE(expect_values_within(tree_, allowed));
    } else {
      // The process died: a new one reads page 0 and repairs.
      PagedBTree tree = reopen_and_repair();
      ASSERT_NO_FATAL_FAILURE(expect_values_within(tree, allowed));
      ASSERT_NO_FATAL_FAILURE(expect_sound(tree));
      ASSERT_NO_FATAL_FAILURE(expect_takes_more(tree));
    }
  }
}

TEST_F(BTreeCrashTest, PowerCutsKeepEverythingSynced) {
  const auto ops = workload();
  std::mt19937 rng(77);
  for (int run = 0; run < 120; ++run) {
    SCOPED_TRACE("power cut run " + std::to_string(run));
    fresh_file();
    ASSERT_TRUE(write_header());
    ASSERT_TRUE(file().flush());
    io::PageWriteFaults faults(file());
    file().set_observer(&faults);
    const size_t cut_at = 1 + rng() % ops.size();
    const size_t sync_every = 20 + rng() % 60;
    std::map<std::string, std::string> synced;
    std::map<std::string, std::set<std::optional<std::string>>> written_since;
    for (size_t i = 0; i < cut_at; ++i) {
      ASSERT_TRUE(insert(ops[i]));
      apply(model_, ops[i]);
      written_since[ops[i].key].insert(ops[i].value == kTombstone ? std::nullopt : std::optional(ops[i].value));
      if ((i + 1) % sync_every == 0) {
        ASSERT_TRUE(file().flush());
        synced = model_;
        written_since.clear();
      }
    }
    const double keep_share = std::array{0.0, 0.3, 0.7, 1.0}[run % 4];
    std::bernoulli_distribution keep(keep_share);
    const std::string image = faults.power_cut_image([&](uint64_t) { return keep(rng); });
    file().set_observer(nullptr);

    // The disk after the cut becomes the file.
    file_.reset();
    ASSERT_TRUE(replace_file_with(image));
    auto reopened = io::MmapFile::open(path_);
    ASSERT_TRUE(reopened.has_value());
    file_.emplace(std::move(*reopened));

    std::map<std::string, std::set<std::optional<std::string>>> allowed = written_since;
    for (auto& [key, values] : allowed) values.insert(synced.contains(key) ? std::optional(synced[key]) : std::nullopt);
    for (const auto& [key, value] : synced) allowed[key].insert(value);
    PagedBTree tree = reopen_and_repair();
    ASSERT_NO_FATAL_FAILURE(expect_values_within(tree, allowed));
    ASSERT_NO_FATAL_FAILURE(expect_sound(tree));
    ASSERT_NO_FATAL_FAILURE(expect_takes_more(tree));
  }
}

}  // namespace
}  // namespace norvane::storage::btree::testing
