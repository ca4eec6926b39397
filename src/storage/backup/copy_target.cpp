#include "storage/backup/copy_target.h"

#include <sys/stat.h>

#include "storage/database/companion_reading.h"
#include "storage/database/file_set.h"
#include "util/file_events.h"
#include "util/named_file.h"
#include "util/regular_target.h"

namespace norvane::storage {
namespace {

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How many looks a file backup takes at a target whose companions keep coming back.
constexpr int kRemovalRounds = 3;

std::unexpected<std::string> destination_is(std::string why) { return std::unexpected("the destination is " + std::move(why)); }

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

}  // namespace

CopyTarget::CopyTarget(std::string target, std::string source_database, CopyKind kind)
    : target_(std::move(target)), source_(std::move(source_database)), kind_(kind) {}

std::expected<void, std::string> CopyTarget::check() const { return examine(nullptr); }

std::expected<void, std::string> CopyTarget::examine(util::UniqueFd* look) const {
  if (auto role = own_file_role(target_, source_); role) return destination_is(std::move(*role));
  if (auto not_regular = util::refuse_non_regular_target(target_)) return std::unexpected(std::move(*not_regular));
  if (auto role = companion_role(target_); role) return destination_is(std::move(*role));
  if (!is_database_file(target_)) return {};
  if (kind_ == CopyKind::Other) return destination_is("a database file");
  auto taken = look_at_page_file(target_);
  // Gone since it was found: nothing there to replace.
  if (!taken) return {};
  if (!taken->valid()) return destination_is("a database file another handle has open");
  if (auto in_use = page_file_in_use(target_, taken->get()); in_use) return destination_is(std::move(*in_use));
  if (look != nullptr) *look = std::move(*taken);
  return {};
}

std::expected<void, std::string> CopyTarget::before_rename() {
  if (kind_ != CopyKind::PageFile) return examine(&look_);
  // The old file's log and copy go before the new file takes the name, and durably: an
  // open of the new file must never meet them. They are removed under the look, but the
  // folder sync that makes that durable, which can take seconds on a busy disk, is left
  // to the look's absence: an open of the target waits for a look only a moment. After
  // the sync the look is taken and the check made again, and the rename may follow once a
  // look finds nothing to remove; an open meanwhile may have left new ones.
  const DatabaseFileSet files = DatabaseFileSet::of(target_);
  for (int round = 1;; ++round) {
    if (auto allowed = examine(&look_); !allowed) return allowed;
    auto removed = remove_companions(files);
    if (removed && !*removed) return {};
    look_.reset();
    if (!removed) return std::unexpected(removed.error().message());
    if (const std::error_code synced = util::sync_folder_of(files.page_file)) {
      return std::unexpected("directory sync failed: " + synced.message());
    }
    // Opened again at every look: as good as open.
    if (round == kRemovalRounds) return destination_is("a database file another handle has open");
  }
}

void CopyTarget::after_rename() { look_.reset(); }

}  // namespace norvane::storage
