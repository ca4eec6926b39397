#include "storage/wal/wal_replay_plan.h"

namespace norvane::storage {

ReplayPlan plan_replay(WalContents contents) {
  ReplayPlan plan;
  // The last checkpoint is the one with the largest LSN (LSNs grow along the file; a log
  // where they do not is read the same way).
  size_t after = 0;  // index of the first record behind the checkpoint
  for (size_t i = 0; i < contents.records.size(); ++i) {
    const WalEntry& e = contents.records[i];
    if (e.op == WalOp::Checkpoint && (after == 0 || e.lsn >= plan.checkpoint_lsn)) {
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

}  // namespace norvane::storage
