#include "storage/wal/wal_replay_plan.h"

#include <algorithm>

#include "util/assert.h"

namespace norvane::storage {

namespace {

bool ends_or_marks(const WalEntry& e) { return e.op == WalOp::Commit || e.op == WalOp::Checkpoint; }

// Where the unfinished write at the end of `records[after, until)` begins: a run of records
// of one transaction, numbered from its id on (so written by one `Wal::append_group`), that
// the readable part ends before its Commit record. `until` when there is none.
size_t unfinished_write(const std::vector<WalEntry>& records, size_t after, size_t until) {
  if (until <= after) return until;
  const WalEntry& last = records[until - 1];
  if (last.txn_id == 0 || ends_or_marks(last)) return until;
  size_t start = until - 1;
  while (start > after && records[start - 1].txn_id == last.txn_id && !ends_or_marks(records[start - 1])) --start;
  // The run must begin with the group's first record and hold its records in order; a
  // transaction of another kind without its Commit is left to the replay's filter.
  for (size_t i = start; i < until; ++i) {
    if (records[i].lsn != last.txn_id + (i - start)) return until;
  }
  return start;
}

}  // namespace

ReplayPlan plan_replay(WalContents contents, uint64_t page_file_flush) {
  ReplayPlan plan;
  NORVANE_ASSERT(contents.offsets.size() == contents.records.size());
  // The last checkpoint is the one with the largest LSN (LSNs grow along the file; a log
  // where they do not is read the same way).
  size_t after = 0;  // index of the first record behind the checkpoint
  for (size_t i = 0; i < contents.records.size(); ++i) {
    const WalEntry& e = contents.records[i];
    if (e.op == WalOp::Checkpoint && e.txn_id <= page_file_flush && (after == 0 || e.lsn >= plan.checkpoint_lsn)) {
      plan.checkpoint_lsn = e.lsn;
      after = i + 1;
    }
  }
  size_t until = contents.records.size();
  for (const WalDamage& d : contents.damage) {
    if (d.records_before < after) {
      ++plan.damage_skipped;
      continue;
    }
    until = d.records_before;
    plan.cut = LogCut{d.offset, true, d.what};
    break;
  }
  if (const size_t start = unfinished_write(contents.records, after, until); start < until) {
    const WalEntry& first = contents.records[start];
    std::string what = "a write of " + std::to_string(until - start) + " log records from LSN " +
                       std::to_string(first.lsn) + " has no commit record";
    if (plan.cut) what += "; then " + plan.cut->what;
    plan.cut = LogCut{contents.offsets[start], false, std::move(what)};
    until = start;
  }
  if (plan.cut) plan.dropped = contents.records.size() - until;
  for (size_t i = after; i < until; ++i) {
    if (contents.records[i].lsn > plan.checkpoint_lsn || after == 0) {
      plan.records.push_back(std::move(contents.records[i]));
    }
  }
  return plan;
}

void trim_to(WalContents& contents, uint64_t end) {
  if (contents.file_size <= end) return;
  contents.file_size = end;
  std::erase_if(contents.damage, [end](const WalDamage& d) { return d.offset >= end; });
}

}  // namespace norvane::storage
