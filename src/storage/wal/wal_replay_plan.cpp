#include "storage/wal/wal_replay_plan.h"

#include <algorithm>

namespace norvane::storage {

ReplayPlan plan_replay(WalContents contents, uint64_t page_file_flush) {
  ReplayPlan plan;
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
    plan.dropped = contents.records.size() - until;
    plan.cut = d;
    break;
  }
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
