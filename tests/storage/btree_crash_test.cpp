// Crash safety of the tree: inserts land in the page cache and a flush every few dozen
// inserts writes them out, with its double-write copy. The flush is stopped after each of
// its writes in turn, and power cuts drop random subsets of the writes a flush made since
// its last data sync. Afterwards, as at the database's open, the last committed copy is
// written back and check-and-repair must find nothing to rebuild: every key holds its
// value of the last completed flush or one written since (the database's log restores the
// newest), the tree passes the structural check and takes more inserts. The workload
// causes leaf, internal and root splits and overflow chains. Like the database, the
// harness keeps the root and page count in page 0, written with the tree.
#include <fmt/format.h>

#include <fstream>
#include <set>

#include "btree_fixture.h"
#include "io/double_write_file.h"
#include "support/page_write_faults.h"

namespace norvane::storage::btree::testing {
namespace {

struct Op {
  std::string key;
  std::string value;
};

// 420 writes over 350 long keys: leaves hold ~10 entries and internal nodes ~13 keys, so
// the run splits leaves, splits the root leaf, then splits an internal root. Writes 240 to
// 299 are a run of growing keys in the middle of the tree, which fills leaves and splits
// them after the run.
std::vector<Op> workload() {
  std::mt19937 rng(2024);
  std::vector<Op> ops;
  for (int i = 0; i < 420; ++i) {
    std::string key = i >= 240 && i < 300 ? fmt::format("k2r{:04}{}", i, std::string(290, 'x'))
                                          : fmt::format("k{}{}", rng() % 350, std::string(290, 'x'));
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
  static constexpr size_t kFlushEvery = 60;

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
  // As the database's flush: page 0 in every one, so that a copy written back brings it along.
  bool flush() { return write_header().has_value() && file().flush({}, {++flushes_}).has_value(); }
  // A new empty file whose flushes keep their double-write copy beside it.
  void fresh_start() {
    fresh_file();
    auto copy = io::DoubleWriteFile::create(path_ + ".dwb");
    ASSERT_TRUE(copy.has_value()) << copy.error().message;
    file().attach_double_write(std::move(*copy), kOwner);
  }
  // The file as a new process opens it: the last committed copy written back first.
  void reopen_file() {
    file_.reset();
    auto reopened = io::MmapFile::open(path_);
    ASSERT_TRUE(reopened.has_value());
    file_.emplace(std::move(*reopened));
    auto copy_file = io::DoubleWriteFile::open(path_ + ".dwb");
    ASSERT_TRUE(copy_file.has_value());
    auto copy = copy_file->read(kOwner);
    ASSERT_TRUE(copy.has_value());
    if (copy->state == io::DoubleWriteFile::State::Whole) {
      ASSERT_TRUE(file().write_back(*copy).has_value());
    }
  }
  // Runs `ops` with a flush after every kFlushEvery of them, stopping at the first failed
  // flush. `synced` gets the model as of the last completed flush, `since` every value
  // written after it.
  void run(const std::vector<Op>& ops, std::map<std::string, std::string>& synced,
           std::map<std::string, std::set<std::optional<std::string>>>& since, bool& flush_failed) {
    flush_failed = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      ASSERT_TRUE(insert(ops[i]));
      apply(model_, ops[i]);
      since[ops[i].key].insert(ops[i].value == kTombstone ? std::nullopt : std::optional(ops[i].value));
      if ((i + 1) % kFlushEvery == 0 || i + 1 == ops.size()) {
        if (!flush()) {
          flush_failed = true;
          return;
        }
        synced = model_;
        since.clear();
      }
    }
  }
  static constexpr uint64_t kOwner = 7;
  uint64_t flushes_ = 0;

  static std::map<std::string, std::set<std::optional<std::string>>> allowed_after(
      const std::map<std::string, std::string>& synced, const std::map<std::string, std::set<std::optional<std::string>>>& since) {
    auto allowed = since;
    for (auto& [key, values] : allowed) {
      auto it = synced.find(key);
      values.insert(it != synced.end() ? std::optional(it->second) : std::nullopt);
    }
    for (const auto& [key, value] : synced) allowed[key].insert(value);
    return allowed;
  }
  // The tree as a reopened database sees it: root and page count from page 0, then repair.
  PagedBTree reopen_and_repair() {
    auto header = file().page(0);
    PagedBTree tree(load_u32(header.data()), load_u32(header.data() + 4));
    auto repaired = tree.check_and_repair(file());
    EXPECT_TRUE(repaired.has_value()) << repaired.error().to_string();
    if (repaired) {
      EXPECT_FALSE(repaired->rebuilt) << "a crash left internal levels to rebuild: " << repaired->why;
    }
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
  ASSERT_NO_FATAL_FAILURE(fresh_start());
  ASSERT_TRUE(write_header());
  std::map<std::string, std::string> synced;
  std::map<std::string, std::set<std::optional<std::string>>> since;
  bool failed = false;
  ASSERT_NO_FATAL_FAILURE(run(workload(), synced, since, failed));
  ASSERT_FALSE(failed);
  EXPECT_GE(tree_.height(), 3u) << "the internal root must have split";
  expect_matches_model(tree_);
  // What the flushes wrote reads the same from a fresh mapping.
  ASSERT_NO_FATAL_FAILURE(reopen_file());
  expect_matches_model(reopen_and_repair());
}

TEST_F(BTreeCrashTest, StopAfterEveryWriteOfAFlushRecovers) {
  const auto ops = workload();
  uint64_t total_writes = 0;
  {
    ASSERT_NO_FATAL_FAILURE(fresh_start());
    ASSERT_TRUE(write_header());
    norvane::testing::PageWriteFaults counter(file());
    file().set_observer(&counter);
    std::map<std::string, std::string> synced;
    std::map<std::string, std::set<std::optional<std::string>>> since;
    bool failed = false;
    ASSERT_NO_FATAL_FAILURE(run(ops, synced, since, failed));
    total_writes = counter.writes_seen();
    file().set_observer(nullptr);
  }
  ASSERT_GT(total_writes, ops.size() / kFlushEvery * 3);
  for (uint64_t k = 0; k < total_writes; ++k) {
    SCOPED_TRACE("stop after write " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(fresh_start());
    ASSERT_TRUE(write_header());
    norvane::testing::PageWriteFaults faults(file());
    file().set_observer(&faults);
    faults.stop_after(k);
    std::map<std::string, std::string> synced;
    std::map<std::string, std::set<std::optional<std::string>>> since;
    bool failed = false;
    ASSERT_NO_FATAL_FAILURE(run(ops, synced, since, failed));
    ASSERT_TRUE(failed);
    file().set_observer(nullptr);

    if (k % 2 == 0) {
      // The process lives on: the cache still holds every insert, and the next flush
      // writes them all.
      ASSERT_NO_FATAL_FAILURE(expect_matches_model(tree_));
      ASSERT_TRUE(flush());
      ASSERT_NO_FATAL_FAILURE(reopen_file());
      PagedBTree tree = reopen_and_repair();
      ASSERT_NO_FATAL_FAILURE(expect_matches_model(tree));
    } else {
      // The process died: a new one reads the file as the writes left it, writes the
      // copy back and repairs.
      ASSERT_NO_FATAL_FAILURE(reopen_file());
      PagedBTree tree = reopen_and_repair();
      ASSERT_NO_FATAL_FAILURE(expect_values_within(tree, allowed_after(synced, since)));
      ASSERT_NO_FATAL_FAILURE(expect_sound(tree));
      ASSERT_NO_FATAL_FAILURE(expect_takes_more(tree));
    }
  }
}

TEST_F(BTreeCrashTest, PowerCutsDuringAFlushKeepEverythingSynced) {
  const auto ops = workload();
  std::mt19937 rng(77);
  for (int run_no = 0; run_no < 120; ++run_no) {
    SCOPED_TRACE("power cut run " + std::to_string(run_no));
    const size_t cut_at = 1 + rng() % ops.size();
    const std::vector<Op> prefix(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(cut_at));
    std::map<std::string, std::string> synced;
    std::map<std::string, std::set<std::optional<std::string>>> since;
    bool failed = false;
    // How many page writes the flushes of the prefix make.
    uint64_t writes = 0;
    {
      ASSERT_NO_FATAL_FAILURE(fresh_start());
      ASSERT_TRUE(write_header());
      ASSERT_TRUE(flush());
      norvane::testing::PageWriteFaults counter(file());
      file().set_observer(&counter);
      ASSERT_NO_FATAL_FAILURE(run(prefix, synced, since, failed));
      writes = counter.writes_seen();
      file().set_observer(nullptr);
    }
    // The same prefix again, the flush stopped after a random one of those writes; then the
    // disk loses a random subset of the writes not yet data-synced.
    ASSERT_NO_FATAL_FAILURE(fresh_start());
    ASSERT_TRUE(write_header());
    ASSERT_TRUE(flush());
    norvane::testing::PageWriteFaults faults(file());
    file().set_observer(&faults);
    faults.stop_after(rng() % (writes + 1));
    synced.clear();
    since.clear();
    ASSERT_NO_FATAL_FAILURE(run(prefix, synced, since, failed));
    const double keep_share = std::array{0.0, 0.3, 0.7, 1.0}[run_no % 4];
    std::bernoulli_distribution keep(keep_share);
    const std::string image = faults.power_cut_image([&](uint64_t) { return keep(rng); });
    file().set_observer(nullptr);

    // The disk after the cut becomes the file.
    file_.reset();
    ASSERT_TRUE(replace_file_with(image));
    ASSERT_NO_FATAL_FAILURE(reopen_file());
    PagedBTree tree = reopen_and_repair();
    ASSERT_NO_FATAL_FAILURE(expect_values_within(tree, allowed_after(synced, since)));
    ASSERT_NO_FATAL_FAILURE(expect_sound(tree));
    ASSERT_NO_FATAL_FAILURE(expect_takes_more(tree));
  }
}

}  // namespace
}  // namespace norvane::storage::btree::testing
