#include "storage/backup/copy_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "io/unfinished_create.h"
#include "storage/database/companion_reading.h"
#include "storage/database/file_set.h"
#include "util/file_events.h"
#include "util/named_file.h"
#include "util/platform.h"
#include "util/regular_target.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

// What a check found at the target, and what it holds there.
struct Found {
  enum class What : uint8_t { Nothing, File, PageFile } what = What::Nothing;
  struct stat seen {};   // File and PageFile: the name's own file (a link is not followed)
  util::UniqueFd look;   // PageFile, when asked for: the look at the page file
};

// One look's attempt to put the new file in place: done, refused, or a reason to look again.
struct Attempt {
  enum class Outcome : uint8_t { Placed, Refused, LookAgain } outcome = Outcome::Placed;
  std::string text;  // Refused: why; LookAgain: what the target is if this look was the last
};

using util::same_file;

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

// How many looks a writer takes at a target that keeps changing under it.
constexpr int kLooks = 3;
// What such a target is, by what changed at every look.
constexpr const char* kOpenedAgain = "a database file opened again at each of three looks (its log or copy came back)";
constexpr const char* kGivenAnother = "a name given another file at each of three looks";

std::string destination_is(const std::string& why) { return "the destination is " + why; }

std::string creating_name_in_the_way(const std::string& target) {
  return "the destination's create temporary name is taken by " +
         util::named_file("a file no create made", DatabaseFileSet::of(target).creating) + "; move it aside";
}

Attempt placed() { return {Attempt::Outcome::Placed, {}}; }
Attempt refused(std::string why) { return {Attempt::Outcome::Refused, std::move(why)}; }
Attempt look_again(const char* what) { return {Attempt::Outcome::LookAgain, what}; }

// Moves `temporary` over the target, replacing the file a look saw there, if the name
// still names it.
Attempt replace_seen(const std::string& temporary, const std::string& target, const struct stat& seen) {
  struct stat now {};
  if (::lstat(target.c_str(), &now) != 0 || !same_file(now, seen)) return look_again(kGivenAnother);
  if (const std::error_code renamed = util::rename_over(temporary, target)) {
    return refused("rename failed: " + renamed.message());
  }
  return placed();
}

// The target is one of the files of the database being copied.
std::optional<std::string> own_file_role(const std::string& target, const std::string& database_path) {
  struct stat target_stat {};
  if (database_path.empty() || ::stat(target.c_str(), &target_stat) != 0) return std::nullopt;
  const DatabaseFileSet files = DatabaseFileSet::of(database_path);
  if (same_file(target_stat, files.page_file)) return "the database file itself";
  if (same_file(target_stat, files.log)) return "the database's log";
  if (same_file(target_stat, files.copy)) return "the database's double-write file";
  return std::nullopt;
}

// The target's name makes it a companion of a database: its log or copy beside that
// database's file, or the name any create of a database file builds it under.
std::optional<std::string> companion_role(const std::string& target) {
  const auto name = companion_name_of(target);
  if (!name) return std::nullopt;
  if (name->role != CompanionName::Role::Creating && !is_database_file(name->page_file)) return std::nullopt;
  return std::string(companion_role_text(name->role)) + " of " + util::named_file("the database file", name->page_file);
}

// Why a file backup may not replace the page file at `target`, which it has a look at.
std::optional<std::string> page_file_in_use(const std::string& target, int look) {
  const DatabaseFileSet files = DatabaseFileSet::of(target);
  auto needed = needed_companion(target, look);
  if (!needed) return "a database file that cannot be examined: " + needed.error().message();
  switch (*needed) {
    case NeededCompanion::None:
      return std::nullopt;
    case NeededCompanion::Log:
      return "a database file that needs " + util::named_file("its log", files.log) +
             " to open: the log holds writes the file lacks";
    case NeededCompanion::Copy:
      return "a database file that needs " + util::named_file("its double-write file", files.copy) +
             " to open: the open writes the last flush back from it";
  }
  return std::nullopt;
}

// The check of `target` for a writer of `kind` copying the database at `source`; with
// `look`, a page file a file backup may replace is looked at, and the look kept in the
// result.
std::expected<Found, std::string> examine(const std::string& target, const std::string& source, CopyKind kind,
                                          bool look) {
  if (auto role = own_file_role(target, source); role) return std::unexpected(destination_is(*role));
  if (auto not_regular = util::refuse_non_regular_target(target)) return std::unexpected(std::move(*not_regular));
  if (auto role = companion_role(target); role) return std::unexpected(destination_is(*role));
  Found found;
  // Nothing there (or nothing this process can see: the move then says why it failed).
  if (::lstat(target.c_str(), &found.seen) == 0) found.what = Found::What::File;
  if (found.what == Found::What::Nothing || !is_database_file(target)) {
    // No page file: a file backup takes the name's create temporary name.
    if (kind == CopyKind::PageFile && io::creating_name_holds_foreign_file(target)) {
      return std::unexpected(creating_name_in_the_way(target));
    }
    return found;
  }
  if (kind == CopyKind::Other) return std::unexpected(destination_is("a database file"));
  auto taken = look_at_page_file(target);
  if (!taken) {
    // Gone since it was found: the name is free.
    if (taken.error().io_errno() == ENOENT) return Found{};
    return std::unexpected(destination_is("a database file that cannot be examined: " + taken.error().message()));
  }
  if (!taken->valid()) return std::unexpected(destination_is("a database file another handle has open"));
  if (auto in_use = page_file_in_use(target, taken->get()); in_use) return std::unexpected(destination_is(*in_use));
  found.what = Found::What::PageFile;
  if (look) found.look = std::move(*taken);
  return found;
}

// Puts `temporary` over the page file at `target`, which `found` holds a look at.
Attempt place_over_page_file(const std::string& target, const std::string& temporary, Found found) {
  // The old file's log and copy go before the new file takes the name, and durably: an
  // open of the new file must never meet them. They are removed under the look, but the
  // folder sync that makes that durable, which can take seconds on a busy disk, is left
  // to the look's absence: an open of the target waits for a look only a moment. The
  // rename follows a look that finds nothing to remove; an open meanwhile may have left
  // new ones.
  const DatabaseFileSet files = DatabaseFileSet::of(target);
  auto removed = remove_companions(files);
  if (!removed) return refused(removed.error().message());
  if (*removed) {
    found.look.reset();
    if (const std::error_code synced = util::sync_folder_of(files.page_file)) {
      return refused("directory sync failed: " + synced.message());
    }
    return look_again(kOpenedAgain);
  }
  // The look ends when `found` goes, after the rename.
  return replace_seen(temporary, target, found.seen);
}

// Puts `temporary` at `target`, where `found` saw no page file.
Attempt place_at_name(const std::string& target, const std::string& source, CopyKind kind, const std::string& temporary,
                      Found found) {
  // A file backup takes the name as a create does (see the header); it goes, with the
  // name held, after the move.
  std::optional<io::CreatingNameHold> hold;
  if (kind == CopyKind::PageFile) {
    const DatabaseFileSet files = DatabaseFileSet::of(target);
    auto claim = io::hold_creating_name(target);
    if (!claim) return refused(claim.error().message);
    switch (claim->in_the_way) {
      case io::UnfinishedCreate::None: break;
      case io::UnfinishedCreate::Running: return refused(destination_is("a database file being created"));
      case io::UnfinishedCreate::Foreign: return refused(creating_name_in_the_way(target));
    }
    hold.emplace(std::move(*claim->hold));
    // No create can make a page file here now, but a writer outside the library may have.
    auto again = examine(target, source, kind, false);
    if (!again) return refused(std::move(again.error()));
    if (again->what == Found::What::PageFile) return look_again(kGivenAnother);
    found = std::move(*again);
    // Nothing opens a database here while the name is held: one removal does.
    if (auto cleared = remove_stale_companions(files); !cleared) return refused(cleared.error().message());
  }
  if (found.what == Found::What::File) return replace_seen(temporary, target, found.seen);
  if (const std::error_code moved = util::rename_without_replacing(temporary, target)) {
    if (moved == std::errc::file_exists) return look_again(kGivenAnother);
    return refused("rename failed: " + moved.message());
  }
  return placed();
}

}  // namespace

CopyTarget::CopyTarget(std::string target, std::string source_database, CopyKind kind)
    : target_(std::move(target)), source_(std::move(source_database)), kind_(kind) {}

std::expected<void, std::string> CopyTarget::check() const {
  auto found = examine(target_, source_, kind_, false);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

std::expected<void, std::string> CopyTarget::put_in_place(const std::string& temporary) {
  std::string again;
  for (int look = 1; look <= kLooks; ++look) {
    auto found = examine(target_, source_, kind_, kind_ == CopyKind::PageFile);
    if (!found) return std::unexpected(std::move(found.error()));
    const Attempt attempt = found->what == Found::What::PageFile ? place_over_page_file(target_, temporary, std::move(*found))
                                                                 : place_at_name(target_, source_, kind_, temporary, std::move(*found));
    switch (attempt.outcome) {
      case Attempt::Outcome::Placed: return {};
      case Attempt::Outcome::Refused: return std::unexpected(attempt.text);
      case Attempt::Outcome::LookAgain: again = attempt.text; break;
    }
  }
  return std::unexpected(destination_is(again));
}

}  // namespace norvane::storage
