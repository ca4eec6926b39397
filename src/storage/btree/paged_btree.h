// PagedBTree: the one B-tree that holds every key of a database, in the pages of an
// MmapFile. Leaves are append logs (the newest entry of a key wins; the value
// "__TOMBSTONE__" deletes), internal nodes route by separator keys, and values too large
// for a leaf live in overflow page chains. The chain of an entry that a newer entry of its
// key replaces is freed (see free_pages.h), and inserts take freed pages before they grow
// the file; tree nodes are never freed.
//
// The tree keeps only `root_page`, `page_count` and `height`; the database keeps the first
// two in its header page and rewrites it when an insert reports a change. The file is
// passed to every call (the database owns it), so a moved database never leaves the tree
// pointing at a stale file.
//
// Crash safety: an insert's pages (a split's or a move's several existing pages among
// them) reach the file only in the flush of the next sync, and a flush is all or nothing
// (the open writes the double-write copy back), so a crash leaves the tree of one flush.
// The leaf chain is the truth from which `check_and_repair` rebuilds the internal levels
// when an unclean open finds them out of step with it: damage, or a failed insert.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/mmap_file.h"
#include "storage/btree/free_pages.h"
#include "storage/db_error.h"

namespace norvane::storage::btree {

using KeyValue = std::pair<std::string, std::string>;
class PageView;
struct LeafExtent;
struct Descent;
struct BranchIndex;
struct InsertPlan;
struct NewEntry;
struct PlannedPage;

// What an insert changed in the state the database persists.
struct InsertEffect {
  bool root_changed = false;
  bool page_count_changed = false;
  bool header_dirty() const { return root_changed || page_count_changed; }
};

// Where an insert takes the pages it allocates.
enum class PageSource : uint8_t {
  FreedFirst,  // freed pages that may be written anew, then the end of the file
  FileEnd,     // the end of the file only: the free set's listing does not change
};

// The structural check's findings.
struct StructureReport {
  uint64_t pages_checked = 0;
  std::vector<std::string> faults;
  bool ok() const { return faults.empty(); }
};

// What check_and_repair did.
struct RepairOutcome {
  bool rebuilt = false;        // the root moved (new internal levels): rewrite the header
  uint64_t leaves = 0;         // leaves in the chain
  uint64_t pages_written = 0;  // new internal pages
  std::string why;             // when rebuilt: how the old internal levels missed the chain
};

class PagedBTree {
 public:
  PagedBTree();
  PagedBTree(uint32_t root_page, uint32_t page_count);
  ~PagedBTree();
  PagedBTree(PagedBTree&&) noexcept;
  PagedBTree& operator=(PagedBTree&&) noexcept;

  uint32_t root_page() const { return root_page_; }
  uint32_t page_count() const { return page_count_; }
  uint32_t height() const { return height_; }

  // The newest value of `key`; nullopt when never written or deleted by the tombstone.
  DbResult<std::optional<std::string>> get(const io::MmapFile& file, std::string_view key) const;
  // The newest entry of every key starting with `prefix`, tombstones left out, sorted by key.
  DbResult<std::vector<KeyValue>> scan_live_records(const io::MmapFile& file, std::string_view prefix) const;
  // The same keys without their values (overflow chains are not read).
  DbResult<std::vector<std::string>> scan_live_keys(const io::MmapFile& file, std::string_view prefix) const;

  // Appends (key, value). Keys must be 1..1024 bytes ("Key of {} bytes exceeds the 1024-byte
  // limit"), values at most 16 MiB; a refused insert writes nothing. Once the file has
  // grown for it, an insert does not stop half-way: its page writes land in the cache.
  // The effect compares with the root and page count last reported (by an insert or a
  // repair). When the key's leaf holds an entry of the key whose value is in an overflow
  // chain, the new entry replaces it and the chain's pages are freed.
  DbResult<InsertEffect> insert(io::MmapFile& file, std::string_view key, std::string_view value,
                                PageSource source = PageSource::FreedFirst);
  // A hint that `key` will be inserted soon (after the insert about to run): walks the
  // internal levels to the key's leaf and asks the memory system for the leaf, so that its
  // load overlaps the work in between and the insert of `key` need not walk again. Nothing
  // is changed or reported; any change of the internal levels makes the walk be redone.
  void prepare_insert(const io::MmapFile& file, std::string_view key);

  // Walks the leaf chain (the truth) and the internal levels; where the internal levels do
  // not route exactly to the chain's leaves, builds new ones from the chain (new pages at the
  // end of the file, flushed; root_page then changes and the header must be rewritten).
  // A broken chain is Corrupted and nothing is written.
  DbResult<RepairOutcome> check_and_repair(io::MmapFile& file);
  // Read-only check of every page of the tree: checksums, layouts, key order, routing,
  // overflow chains (those the newest entry of each key in a leaf holds: the chain of a
  // replaced entry is free), no page reached twice and none the free set lists. Damage is
  // listed in `faults`; only an unusable file is an error.
  StructureReport check_structure(const io::MmapFile& file) const;
  // The free set rebuilt from a walk of the whole tree: every page from kFirstTreePage up
  // to the page count that the walk does not reach (overflow chains included). Corrupted
  // when the walk meets damage: a page it could not look past might reach any page.
  DbResult<std::vector<uint32_t>> unreachable_pages(const io::MmapFile& file) const;

  // The pages the tree no longer reaches; inserts take them before they grow the file.
  const FreePages& free_pages() const { return free_; }
  FreePages& free_pages() { return free_; }
  // The cheap check run at open: the root lies inside the tree and the file (and is 0 only
  // in a tree of no pages), is a leaf or internal page, and an internal root's children
  // are leaf or internal pages inside the file. Damage is Corrupted.
  DbResult<void> check_root(const io::MmapFile& file) const;

  // Called once before the tree first writes to the file (page write or growth) after
  // construction or `rearm_first_write_hook`; an error refuses the write. The database uses
  // it to set its unclean-shutdown mark.
  void set_first_write_hook(std::function<DbResult<void>()> hook) { first_write_hook_ = std::move(hook); }
  void rearm_first_write_hook() { wrote_since_arm_ = false; }

 private:
  DbResult<void> notice_first_write();
  // The steps of an insert (see btree_insert.cpp): plan it in a tree with a root, apply the
  // plan to the file (growing it, writing its pages), then take the plan's root, height and
  // page count.
  DbResult<void> plan_insert(const io::MmapFile& file, const NewEntry& fresh, InsertPlan& plan);
  DbResult<void> apply_plan(io::MmapFile& file, const InsertPlan& plan, const NewEntry& fresh);
  DbResult<void> write_planned(io::MmapFile& file, const PlannedPage& planned);
  InsertEffect adopt_plan(const InsertPlan& plan);
  DbResult<RepairOutcome> repair(io::MmapFile& file);
  // Where the leaf's entries end: remembered from this tree's last write or walk of it, or
  // walked now.
  DbResult<LeafExtent> leaf_end(const PageView& leaf);
  // The child of internal `node` that receives `key`, searched by halves through the node's
  // kept index (made anew when the node changed).
  DbResult<uint32_t> route(const PageView& node, std::string_view key);
  void forget_page_layout(uint32_t page);
  // The walk to `key`'s leaf, taken from prepare_insert when it still holds.
  DbResult<Descent> descend_for_insert(const io::MmapFile& file, std::string_view key);
  void remember_leaf_end(uint32_t page, uint32_t used, uint32_t count, bool chained);

  uint32_t root_page_ = 0;
  uint32_t page_count_ = 0;
  uint32_t height_ = 0;
  uint32_t reported_root_ = 0;   // as the last InsertEffect or RepairOutcome told the caller
  uint32_t reported_count_ = 0;
  bool wrote_since_arm_ = false;
  std::function<DbResult<void>()> first_write_hook_;
  FreePages free_;

  // Each leaf's end and entry count as this tree last wrote or walked it, so that an append
  // to a leaf with room does not walk its entries (on a cold leaf that walk is the cost of
  // the insert). It is believed only while the leaf's header holds the same count and the
  // entries really end there.
  struct LeafEnd {
    uint16_t used = 0;
    uint16_t count = 0;  // 0: not known
    bool chained = false;  // holds an overflow entry (whose chain an update would free)
  };
  std::vector<LeafEnd> leaf_ends_;
  // Where the records of each internal node routed through start (see BranchIndex); a
  // node written by the tree has its index dropped.
  std::vector<uint32_t> branch_of_;  // page -> 1 + index into branches_, 0 when none
  std::vector<BranchIndex> branches_;
  // Walks done ahead by prepare_insert, the last few; good while `routing` is routing_.
  struct PreparedDescent {
    std::string key;
    std::vector<uint32_t> path;  // internal pages, root first
    uint32_t leaf = 0;
    uint64_t routing = 0;
  };
  static constexpr unsigned kPreparedWalks = 4;
  PreparedDescent prepared_[kPreparedWalks];
  unsigned next_prepared_ = 0;
  uint64_t routing_ = 1;  // changes whenever the internal levels or the root may have
  // An insert's plan and working room, kept so that inserts do not allocate them anew.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace norvane::storage::btree
