/*
 * Checks how TransactionManager hands out transaction ids, ends transactions and keeps versions
 * per key. Begin makes a transaction active. Commit or abort ends it, and only commit leaves a
 * committed record behind. Writes and deletes are accepted only under an active id, and each
 * accepted write adds a version to its key's list. Abort removes the versions its transaction
 * wrote, and leaves the deletion marks it put on other transactions' versions. Every test builds
 * its own manager, so ids start again at 1 in each one.
 */
#include "storage/transaction/transaction_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace norvane::storage {
namespace {

// The expected errors are compared as whole values, and in one place also as display text, so the
// wording is part of the contract.
const DbError kNotFound = DbError::validation("Transaction not found");
const DbError kNotActive = DbError::validation("Transaction not active");

TEST(TransactionManager, BeginHandsOutIncreasingIdsStartingAtOne) {
  TransactionManager manager;
  // The isolation argument is stored as given. Zero is accepted, as every other test shows.
  auto first = manager.begin(3);
  auto second = manager.begin(0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(first->state, TxnState::Active);
  EXPECT_EQ(first->isolation, 3);
  EXPECT_FALSE(first->commit_time_us.has_value());
  EXPECT_GT(first->start_time_us, 0u);
  // The active record is equal to what begin returned, with the state, times and isolation
  // unchanged.
  EXPECT_EQ(manager.active_transaction(1), *first);
}

TEST(TransactionManager, CommitMovesTheTransactionToTheFinishedOnes) {
  TransactionManager manager;
  ASSERT_TRUE(manager.begin(1));
  ASSERT_TRUE(manager.commit(1));
  EXPECT_FALSE(manager.active_transaction(1));
  auto committed = manager.committed_transaction(1);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->state, TxnState::Committed);
  ASSERT_TRUE(committed->commit_time_us);
  // The commit time is set only at commit and is never before the start time.
  EXPECT_GE(*committed->commit_time_us, committed->start_time_us);
}

TEST(TransactionManager, CommitAndAbortOfAnIdThatIsNotActiveAreRefused) {
  struct Case {
    const char* name;
    bool abort_instead;  // the second call
    bool first_commits;  // how id 1 was ended before
  };
  // The four cases cover each pairing of how id 1 was ended (commit or abort) with the second
  // call.
  for (const Case c : {Case{"commit after commit", false, true}, Case{"abort after commit", true, true},
                       Case{"commit after abort", false, false}, Case{"abort after abort", true, false}}) {
    SCOPED_TRACE(c.name);
    TransactionManager manager;
    ASSERT_TRUE(manager.begin(0));
    ASSERT_TRUE(c.first_commits ? manager.commit(1) : manager.abort(1));
    auto second = c.abort_instead ? manager.abort(1) : manager.commit(1);
    ASSERT_FALSE(second);
    // An ended id answers "not found", not "not active": commit and abort look only among the
    // active transactions.
    EXPECT_EQ(second.error(), kNotFound);
    EXPECT_EQ(second.error().to_string(), "Validation error: Transaction not found");
    // A refused call leaves the committed record as it was.
    EXPECT_EQ(manager.committed_transaction(1).has_value(), c.first_commits);
  }
  TransactionManager manager;
  // Id 0 is never handed out, because numbering starts at 1, so it is refused like an ended id.
  EXPECT_EQ(manager.commit(0).error(), kNotFound);
  EXPECT_EQ(manager.abort(0).error(), kNotFound);
}

TEST(TransactionManager, WritesUnderAnInactiveIdAreRefusedAndUseNoVersionNumber) {
  TransactionManager manager;
  // Before any begin, a write is refused with "not active", the error used for writes as opposed
  // to commit and abort.
  EXPECT_EQ(manager.record_write(1, "users:users_1", "a").error(), kNotActive);
  EXPECT_EQ(manager.record_delete(1, "users:users_1").error(), kNotActive);
  // A refused write or delete creates no version list for its key.
  EXPECT_FALSE(manager.versions_of("users:users_1"));

  ASSERT_TRUE(manager.begin(0));
  ASSERT_TRUE(manager.record_write(1, "users:users_1", "a"));
  auto versions = manager.versions_of("users:users_1");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  // The version number 1 shows that the two refused writes above used no number. In every case
  // shown, the second field is the writing transaction's id.
  EXPECT_EQ((*versions)[0], (TxnVersion{"a", 1, 1, std::nullopt}));

  // A committed transaction is no longer active either.
  ASSERT_TRUE(manager.commit(1));
  EXPECT_EQ(manager.record_write(1, "users:users_1", "b").error(), kNotActive);
}

TEST(TransactionManager, AbortDropsOnlyTheVersionsItWroteAndKeepsDeletionMarks) {
  TransactionManager manager;
  ASSERT_TRUE(manager.begin(0));  // 1
  ASSERT_TRUE(manager.begin(0));  // 2
  ASSERT_TRUE(manager.record_write(1, "t:k", "v1"));
  ASSERT_TRUE(manager.record_write(1, "t:k", "v2"));
  // A delete marks only the key's newest version: v2 gets deleted_by 2 and v1 stays unmarked.
  ASSERT_TRUE(manager.record_delete(2, "t:k"));

  auto versions = manager.versions_of("t:k");
  ASSERT_TRUE(versions && versions->size() == 2);
  EXPECT_EQ((*versions)[0], (TxnVersion{"v1", 1, 1, std::nullopt}));
  EXPECT_EQ((*versions)[1], (TxnVersion{"v2", 1, 2, 2}));

  // Aborting transaction 1 removes both of its versions, including v2 even though transaction 2
  // marked it.
  ASSERT_TRUE(manager.abort(1));
  versions = manager.versions_of("t:k");
  ASSERT_TRUE(versions);  // the emptied list stays under its key
  EXPECT_TRUE(versions->empty());

  // A transaction that only deleted leaves its marks behind when aborted.
  ASSERT_TRUE(manager.begin(0));  // 3
  ASSERT_TRUE(manager.record_write(3, "t:j", "w"));
  // Transaction 2 marks a version written by transaction 3.
  ASSERT_TRUE(manager.record_delete(2, "t:j"));
  ASSERT_TRUE(manager.abort(2));
  versions = manager.versions_of("t:j");
  ASSERT_TRUE(versions && versions->size() == 1);
  EXPECT_EQ((*versions)[0].deleted_by, 2u);
  // The mark stays after transaction 2 aborts. Version 3 shows that version numbers come from one
  // counter shared by all keys: t:k used 1 and 2.
  EXPECT_EQ((*versions)[0].version, 3u);
}

TEST(TransactionManager, DeleteOfAKeyWithoutVersionsCreatesNothing) {
  TransactionManager manager;
  ASSERT_TRUE(manager.begin(0));
  // A delete of a key with no versions still succeeds, but it creates no empty list.
  EXPECT_TRUE(manager.record_delete(1, "t:none"));
  EXPECT_FALSE(manager.versions_of("t:none"));
}

TEST(TransactionManager, ConcurrentBeginsNeverShareAnId) {
  TransactionManager manager;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  {
    // The jthreads join when this block ends, so the id lists are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread appends only to its own vector, so the vectors need no lock.
      threads.emplace_back([&manager, &mine = ids[t]] {
        for (int i = 0; i < kPerThread; ++i) {
          auto txn = manager.begin(0);
          if (txn) mine.push_back(txn->id);
          // Committing every other id mixes commits with begins, to show that ending transactions
          // does not make ids get reused.
          if (txn && i % 2 == 0) (void)manager.commit(txn->id);
        }
      });
    }
  }
  std::set<uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // With 4 threads of 200 begins each, 800 distinct ids running from 1 to 800 means that no id was
  // repeated or skipped.
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace norvane::storage
