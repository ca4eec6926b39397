// What an open makes of the log and the double-write copy beside a page file, rule by rule:
// which states a crash can leave (the copy at page 0's flush or one ahead, proving its new
// pages and page 0's mark, naming page 0's token for that state; no checkpoint past the
// flush the file can reach) and which mean that the page file is older than its
// companions, or that its own copy is not there.
#include <string>

#include <gtest/gtest.h>

#include "storage/database/companions.h"

namespace norvane::storage {
namespace {

using Copy = CompanionFacts::Copy;
using Action = CompanionPlan::Action;
using State = io::DoubleWriteFile::State;

enum class Outcome { Trust, WriteBack, RestoreTorn, Unusable, PageFileOlder, CopyRefused };

struct CopyOnDisk {
  Copy copy = Copy::Read;
  State state = State::Whole;
  uint32_t version = 2;
  uint64_t flush = 0;
  bool directory_known = true;
};

struct Case {
  const char* name;
  uint64_t page_flush;
  bool marked;
  bool log_present;
  bool log_empty;
  uint64_t log_flush;
  CopyOnDisk copy;
  Outcome expected;
  const char* says = nullptr;  // part of the refusal's text
  bool holds_copied = false;   // the file holds every page the copy has an image of
  bool holds_new = true;       // the file holds the copy's new pages
  bool token_fits = true;      // a copy of version 3 names page 0's token for its state
};

const Case kCases[] = {
    // Nothing to check: a clean page 0 and an empty log.
    {"clean, empty log", 7, false, true, true, 0, {Copy::Read, State::Whole, 3, 7}, Outcome::Trust},
    {"clean, no copy", 7, false, true, true, 0, {Copy::Missing}, Outcome::Trust},
    {"clean, copy unreadable", 7, false, true, true, 0, {Copy::Unreadable}, Outcome::Unusable},
    // What a crash leaves.
    {"marked, copy of the last flush", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 7}, Outcome::WriteBack},
    {"marked, copy one flush ahead", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 8}, Outcome::WriteBack},
    {"clean page 0, log written since", 7, false, true, false, 0, {Copy::Read, State::Whole, 3, 7}, Outcome::WriteBack},
    {"marked, checkpoint of the copy's flush", 7, true, true, false, 8, {Copy::Read, State::Whole, 3, 8},
     Outcome::WriteBack},
    {"marked, copy never committed", 7, true, true, false, 0, {Copy::Read, State::Unwritten, 0, 0}, Outcome::Trust},
    {"marked, log and copy both moved aside", 7, true, false, true, 0, {Copy::Missing}, Outcome::Trust},
    {"damaged copy of a flush the file holds whole", 7, true, true, false, 0, {Copy::Read, State::Damaged, 3, 7},
     Outcome::Trust, nullptr, true},
    // A copy written before page 0's token: its owner and number alone decide.
    {"marked, token-less copy of the last flush", 7, true, true, false, 0, {Copy::Read, State::Whole, 2, 7},
     Outcome::WriteBack},
    {"marked, token-less copy one flush ahead", 7, true, true, false, 0, {Copy::Read, State::Whole, 2, 8},
     Outcome::WriteBack},
    // A copy whose number fits but whose token names another state of the file: a backup
    // that went on on its own, or another database of the same second.
    {"copy of the last flush, another state's token", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 7},
     Outcome::CopyRefused, "belongs to another database file", false, true, false},
    {"copy one flush ahead, another state's token", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 8},
     Outcome::CopyRefused, "belongs to another database file", false, true, false},
    {"clean page 0, log written since, another state's copy", 7, false, true, false, 0,
     {Copy::Read, State::Whole, 3, 7}, Outcome::CopyRefused, "belongs to another database file", false, true, false},
    {"damaged copy of the last flush, another state's token", 7, true, true, false, 0,
     {Copy::Read, State::Damaged, 3, 7}, Outcome::CopyRefused, "belongs to another database file", true, true, false},
    // The page file is older than its companions.
    {"copy two flushes ahead", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 9}, Outcome::PageFileOlder,
     "its double-write file is of flush 9, the file of flush 7"},
    {"copy one ahead of a clean file", 7, false, true, false, 0, {Copy::Read, State::Whole, 3, 8},
     Outcome::PageFileOlder, "closed cleanly at flush 7"},
    {"copy one ahead, its new page missing", 6, true, true, false, 0, {Copy::Read, State::Whole, 3, 7},
     Outcome::PageFileOlder, "flush 7 wrote page 500, which the file does not hold", false, false},
    {"checkpoint past the copy", 7, true, true, false, 8, {Copy::Read, State::Whole, 3, 7}, Outcome::PageFileOlder,
     "the log holds a checkpoint of flush 8, the file is of flush 7"},
    {"checkpoint two ahead, no copy", 7, true, true, false, 9, {Copy::Missing}, Outcome::PageFileOlder,
     "the log holds a checkpoint of flush 9"},
    {"checkpoint beside a never-committed copy", 7, true, true, false, 8, {Copy::Read, State::Unwritten, 0, 0},
     Outcome::PageFileOlder, "checkpoint of flush 8"},
    {"file from before the counter, log of a counted one", 0, true, true, false, 3, {Copy::Missing},
     Outcome::PageFileOlder, "checkpoint of flush 3"},
    // The file's own copy is not there.
    {"copy missing", 7, true, true, false, 0, {Copy::Missing}, Outcome::CopyRefused, "is missing"},
    {"copy missing beside a clean page and a written log", 7, false, true, false, 0, {Copy::Missing},
     Outcome::CopyRefused, "is missing"},
    {"copy unreadable", 7, true, true, false, 0, {Copy::Unreadable}, Outcome::CopyRefused, "cannot be read (boom)"},
    {"copy of another database", 7, true, true, false, 0, {Copy::Read, State::Foreign, 3, 7}, Outcome::CopyRefused,
     "belongs to another database file"},
    {"copy of an unknown version", 7, true, true, false, 0, {Copy::Read, State::Foreign, 4, 0}, Outcome::CopyRefused,
     "of a version this library does not read"},
    {"copy older than the file", 7, true, true, false, 0, {Copy::Read, State::Whole, 3, 6}, Outcome::CopyRefused,
     "is of flush 6, older than the file (flush 7)"},
    {"older version's copy beside a counted file", 7, true, true, false, 0, {Copy::Read, State::Whole, 1, 3},
     Outcome::CopyRefused, "before the file's flush counter"},
    {"damaged copy the file needs", 7, true, true, false, 0, {Copy::Read, State::Damaged, 3, 8}, Outcome::CopyRefused,
     "is damaged"},
    {"damaged copy of the last flush, file not whole", 6, true, true, false, 0, {Copy::Read, State::Damaged, 3, 6},
     Outcome::CopyRefused, "is damaged"},
    {"copy ahead, directory damaged", 7, true, true, false, 0, {Copy::Read, State::Damaged, 3, 8, false},
     Outcome::CopyRefused, "is damaged"},
    // Files from before the counter open as they always did.
    {"uncounted, older version's copy", 0, true, true, false, 0, {Copy::Read, State::Whole, 1, 5},
     Outcome::RestoreTorn},
    {"uncounted, no copy", 0, true, true, false, 0, {Copy::Missing}, Outcome::Trust},
    {"uncounted, another database's copy", 0, true, true, false, 0, {Copy::Read, State::Foreign, 1, 0},
     Outcome::Trust},
    {"uncounted, copy unreadable", 0, true, true, false, 0, {Copy::Unreadable}, Outcome::Unusable},
    {"uncounted, first counted flush cut short", 0, true, true, false, 0, {Copy::Read, State::Whole, 3, 1},
     Outcome::WriteBack},
};

Outcome outcome_of(const DbResult<CompanionPlan>& plan) {
  if (!plan) {
    switch (plan.error().cause()) {
      case ErrorCause::CopyUnusable: return Outcome::CopyRefused;
      case ErrorCause::PageFileOlder: return Outcome::PageFileOlder;
      default: ADD_FAILURE() << "a refusal without its cause: " << plan.error().message(); return Outcome::Trust;
    }
  }
  switch (plan->action) {
    case Action::Trust: return Outcome::Trust;
    case Action::WriteBack: return Outcome::WriteBack;
    case Action::RestoreTorn: return Outcome::RestoreTorn;
    case Action::Unusable: return Outcome::Unusable;
  }
  return Outcome::Trust;
}

TEST(CompanionsTest, AnOpenTrustsWritesBackOrRefusesAsTheFlushNumbersAndTokensSay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    io::DoubleWriteFile::Contents contents;
    contents.state = c.copy.state;
    contents.version = c.copy.version;
    contents.flush = c.copy.flush;
    contents.directory_known = c.copy.directory_known;
    // Page 0 holds token 42; a fitting copy names it as the token its flush found (one flush
    // ahead) or left (at page 0's flush), and other tokens elsewhere.
    constexpr uint64_t kPageToken = 42;
    if (c.copy.version == 3) {
      contents.token_before = c.token_fits && c.copy.flush == c.page_flush + 1 ? kPageToken : 7;
      contents.token_after = c.token_fits && c.copy.flush == c.page_flush ? kPageToken : 9;
    }
    contents.copied = {{0, 11}, {120, 12}};
    contents.fresh = {{500, 13}, {501, 14}};
    // A whole copy holds an image of every page it copied, as a read gives it.
    if (c.copy.state == State::Whole) contents.images.resize(contents.copied.size());
    CompanionFacts facts;
    facts.path = "/data/db.nvx";
    facts.page_flush = c.page_flush;
    facts.page_token = kPageToken;
    facts.page_marked = c.marked;
    facts.log_present = c.log_present;
    facts.log_empty = c.log_empty;
    facts.log_flush = c.log_flush;
    facts.copy = c.copy.copy;
    facts.copy_error = c.copy.copy == Copy::Unreadable ? "boom" : "";
    facts.contents = c.copy.copy == Copy::Read ? &contents : nullptr;
    auto plan = plan_companions(facts, [&](uint32_t page, uint32_t) { return page >= 500 ? c.holds_new : c.holds_copied; });
    EXPECT_EQ(outcome_of(plan), c.expected) << (plan ? "" : plan.error().message());
    if (c.says != nullptr) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind(), DbErrorKind::Corrupted);
      EXPECT_NE(plan.error().message().find(c.says), std::string::npos) << plan.error().message();
    }
    if (!plan && c.expected == Outcome::PageFileOlder) {
      EXPECT_TRUE(plan.error().message().starts_with("Database file '/data/db.nvx' is older than the log beside it"));
      EXPECT_NE(plan.error().message().find(
                    "restore it together with the log '/data/db.nvx.wal' and the double-write file '/data/db.nvx.dwb'"),
                std::string::npos);
    }
    if (!plan && c.expected == Outcome::CopyRefused) {
      EXPECT_TRUE(plan.error().message().starts_with("Double-write file '/data/db.nvx.dwb'"));
    }
  }
}

}  // namespace
}  // namespace norvane::storage
