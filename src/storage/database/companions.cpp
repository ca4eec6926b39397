#include "storage/database/companions.h"

#include "storage/database/file_set.h"
#include "util/assert.h"
#include "util/named_file.h"

namespace norvane::storage {
namespace {

using Contents = io::DoubleWriteFile::Contents;
using State = io::DoubleWriteFile::State;

std::string flush_text(uint64_t flush) { return "flush " + std::to_string(flush); }

constexpr const char* kForeign = "belongs to another database file";

// A copy of a version that counts flushes (2 and on).
bool counts_flushes(const Contents& c) {
  return c.version == io::double_write_layout::kVersion2 || c.version == io::double_write_layout::kVersion;
}

// Whether page 0 holds the token the copy names for its state: at the copy's flush the one
// that flush left, one flush behind it the one it found. A copy of a version that names no
// token fits any.
bool token_fits(const CompanionFacts& f, const Contents& c) {
  if (c.version != io::double_write_layout::kVersion) return true;
  return f.page_token == (c.flush == f.page_flush ? c.token_after : c.token_before);
}

// The page file is older than the log and the copy beside it.
DbError page_file_older(const CompanionFacts& f, const std::string& why) {
  const DatabaseFileSet files = DatabaseFileSet::of(f.path);
  return DbError::page_file_older(util::named_file("Database file", f.path) + " is older than the log beside it (" + why +
                            "): restore it together with " + util::named_file("the log", files.log) +
                            " and " + util::named_file("the double-write file", files.copy) +
                            " from one backup, or move those two aside to open the file as it is, without the "
                            "writes they hold");
}

// The copy the open needs cannot serve it.
DbError copy_unusable(const CompanionFacts& f, const std::string& problem) {
  const DatabaseFileSet files = DatabaseFileSet::of(f.path);
  const std::string log = util::named_file("the log", files.log);
  const std::string aside = f.copy == CompanionFacts::Copy::Missing ? "move " + log + " aside too"
                                                                    : "move it and " + log + " aside";
  return DbError::copy_unusable(util::named_file("Double-write file", files.copy) + " " + problem +
                            ": without the copy of its last flush the open cannot tell whether " +
                            util::named_file("the database file", f.path) +
                            " holds that flush whole. Put back the double-write file that belongs to it, or "
                            "restore all three files together; or " +
                            aside + " to open the file as it is, without the writes since its last sync");
}

// A checkpoint record in the log beyond `reachable`, the flush the file can stand at.
std::optional<DbError> check_log(const CompanionFacts& f, uint64_t reachable) {
  if (f.log_flush <= reachable) return std::nullopt;
  return page_file_older(f, "the log holds a checkpoint of " + flush_text(f.log_flush) + ", the file is of " +
                                flush_text(f.page_flush));
}

// Files from before the flush counter: an older version's copy mends torn pages only.
DbResult<CompanionPlan> plan_for_uncounted_file(const CompanionFacts& f, CompanionPlan plan) {
  if (auto refused = check_log(f, 0)) return std::unexpected(*refused);
  if (f.copy == CompanionFacts::Copy::Unreadable) {
    plan.action = CompanionPlan::Action::Unusable;
  } else if (f.copy == CompanionFacts::Copy::Read && f.contents->version == 1 &&
             f.contents->state == State::Whole && f.page_marked) {
    plan.action = CompanionPlan::Action::RestoreTorn;
  }
  return plan;
}

// A copy of this version that belongs to the file: the flush it holds against page 0's.
DbResult<CompanionPlan> plan_for_copy(const CompanionFacts& f, const Contents& c, const StoredPageCheck& stored_has,
                                      CompanionPlan plan) {
  const uint64_t copy_flush = c.flush;
  if (copy_flush < f.page_flush) {
    return std::unexpected(copy_unusable(f, "is of " + flush_text(copy_flush) + ", older than the file (" +
                                                flush_text(f.page_flush) + ")"));
  }
  if (copy_flush > f.page_flush + 1) {
    return std::unexpected(page_file_older(f, "its double-write file is of " + flush_text(copy_flush) +
                                                  ", the file of " + flush_text(f.page_flush)));
  }
  if (!token_fits(f, c)) return std::unexpected(copy_unusable(f, kForeign));
  if (copy_flush == f.page_flush + 1) {
    // That flush made its new pages and page 0's unclean mark durable before its copy could
    // verify: a file without them never saw it.
    if (!f.page_marked) {
      return std::unexpected(page_file_older(f, "its double-write file is of " + flush_text(copy_flush) +
                                                    ", but the file was closed cleanly at " +
                                                    flush_text(f.page_flush)));
    }
    if (!c.directory_known) return std::unexpected(copy_unusable(f, "is damaged"));
    for (const auto& page : c.fresh) {
      if (!stored_has(page.page, page.crc)) {
        return std::unexpected(page_file_older(f, flush_text(copy_flush) + " wrote page " +
                                                      std::to_string(page.page) + ", which the file does not hold"));
      }
    }
  }
  if (auto refused = check_log(f, copy_flush)) return std::unexpected(*refused);
  if (c.state == State::Damaged) {
    // Its images are needed unless the file already holds every page of that flush.
    bool whole = c.directory_known && copy_flush == f.page_flush;
    for (size_t i = 0; whole && i < c.copied.size(); ++i) whole = stored_has(c.copied[i].page, c.copied[i].crc);
    if (!whole) return std::unexpected(copy_unusable(f, "is damaged"));
    return plan;
  }
  plan.action = CompanionPlan::Action::WriteBack;
  return plan;
}

DbResult<CompanionPlan> plan_for(const CompanionFacts& f, const StoredPageCheck& stored_has) {
  using Copy = CompanionFacts::Copy;
  CompanionPlan plan;
  plan.reads_copy = f.page_marked || (f.log_present && !f.log_empty);
  if (!plan.reads_copy) {
    // A clean page 0 and an empty log: the last flush is whole, and the copy is needed only
    // by the flushes to come.
    if (f.copy == Copy::Unreadable) plan.action = CompanionPlan::Action::Unusable;
    return plan;
  }
  // No copy takes the file more than one flush further.
  if (auto refused = check_log(f, f.page_flush + 1)) return std::unexpected(*refused);
  // An open that depends on the copy has read it.
  NORVANE_ASSERT(f.copy != Copy::Read || f.contents != nullptr);
  const Contents* c = f.copy == Copy::Read ? f.contents : nullptr;
  const bool counted_copy = c != nullptr && counts_flushes(*c) && (c->state == State::Whole || c->state == State::Damaged);
  if (f.page_flush == 0 && !counted_copy) return plan_for_uncounted_file(f, plan);

  switch (f.copy) {
    case Copy::Missing:
      // Both companions moved aside: the user asked for the file as it is.
      if (!f.log_present) return plan;
      return std::unexpected(copy_unusable(f, "is missing"));
    case Copy::Unreadable:
      return std::unexpected(copy_unusable(f, "cannot be read (" + f.copy_error + ")"));
    case Copy::Read:
      break;
  }
  if (c->state == State::Foreign) {
    return std::unexpected(copy_unusable(f, c->version == 1 || counts_flushes(*c)
                                                ? kForeign
                                                : "is of a version this library does not read"));
  }
  if (c->version == 1) return std::unexpected(copy_unusable(f, "was written before the file's flush counter"));
  if (c->state == State::Unwritten) {
    // A copy that fails its own checks was never committed: its flush overwrote nothing.
    if (auto refused = check_log(f, f.page_flush)) return std::unexpected(*refused);
    return plan;
  }
  return plan_for_copy(f, *c, stored_has, plan);
}

// What the plan may do to the page file, whatever led to it: write back only a whole copy of
// this file, of its flush or (over a page 0 marked unclean) the next one; put back torn pages
// only from a whole copy of the older version, after a crash.
[[maybe_unused]] bool plan_is_sound(const CompanionFacts& f, const CompanionPlan& plan) {
  const Contents* c = f.copy == CompanionFacts::Copy::Read ? f.contents : nullptr;
  const bool whole =
      c != nullptr && c->state == State::Whole && (c->images_unread || c->images.size() == c->copied.size());
  switch (plan.action) {
    case CompanionPlan::Action::WriteBack:
      return plan.reads_copy && whole && counts_flushes(*c) && token_fits(f, *c) &&
             (c->flush == f.page_flush || (c->flush == f.page_flush + 1 && f.page_marked));
    case CompanionPlan::Action::RestoreTorn:
      return whole && c->version == 1 && f.page_marked;
    case CompanionPlan::Action::Trust:
    case CompanionPlan::Action::Unusable:
      return true;
  }
  return false;
}

}  // namespace

DbResult<CompanionPlan> plan_companions(const CompanionFacts& f, const StoredPageCheck& stored_has) {
  auto plan = plan_for(f, stored_has);
  NORVANE_ASSERT(!plan || plan_is_sound(f, *plan));
  return plan;
}

}  // namespace norvane::storage
