#include "storage/database/companion_reading.h"

#include <sys/stat.h>

#include <array>

#include "io/page_size.h"
#include "io/positioned_write.h"
#include "storage/database/file_set.h"

namespace norvane::storage {
namespace {

// Page `page` of the file open as `fd`: false when the file ends before it.
DbResult<bool> read_stored_page(int fd, uint32_t page, std::array<uint8_t, io::kPageSize>& out) {
  auto got = io::read_all_at(fd, out.data(), out.size(), static_cast<uint64_t>(page) * io::kPageSize);
  if (!got) return std::unexpected(to_db_error(got.error()));
  return *got;
}

}  // namespace

CopyFound find_copy(const std::string& copy_path, const DatabaseHeader& header, bool depends,
                    io::DoubleWriteFile::Reading reading) {
  CopyFound out;
  struct stat st {};
  if (::lstat(copy_path.c_str(), &st) != 0) return out;
  auto opened = io::DoubleWriteFile::open(copy_path);
  if (!opened) {
    out.error = opened.error().message;
    return out;
  }
  out.file.emplace(std::move(*opened));
  // The copy's images are read only when the open may need them.
  if (!depends) return out;
  auto contents = out.file->read(header.created_at, reading);
  if (contents) {
    out.contents = std::move(*contents);
  } else {
    out.error = contents.error().message;
  }
  return out;
}

CompanionFacts companion_facts(const std::string& path, const DatabaseHeader& header, const LogFacts& log,
                               const CopyFound& copy) {
  CompanionFacts facts;
  facts.path = path;
  facts.page_flush = header.last_flush;
  facts.page_token = header.flush_token;
  facts.page_marked = header.shutdown_mark != 0;
  facts.log_present = log.present;
  facts.log_empty = log.empty;
  facts.log_flush = log.last_checkpointed_flush;
  facts.copy = copy.error  ? CompanionFacts::Copy::Unreadable
               : copy.file ? CompanionFacts::Copy::Read
                           : CompanionFacts::Copy::Missing;
  if (facts.copy == CompanionFacts::Copy::Read && (facts.page_marked || !facts.log_empty)) facts.contents = &copy.contents;
  facts.copy_error = copy.error.value_or("");
  return facts;
}

DbResult<NeededCompanion> needed_companion(const std::string& path, int page_file) {
  const DatabaseFileSet files = DatabaseFileSet::of(path);
  struct stat log {};
  const bool log_present = ::stat(files.log.c_str(), &log) == 0;
  if (log_present && S_ISREG(log.st_mode) && log.st_size > 0) return NeededCompanion::Log;

  std::array<uint8_t, io::kPageSize> page{};
  auto got = read_stored_page(page_file, 0, page);
  if (!got) return std::unexpected(got.error());
  if (!*got) return NeededCompanion::None;
  auto header = DatabaseHeader::decode(page);
  if (!header) return NeededCompanion::None;
  // A clean page 0 beside an empty log: the open reads no copy.
  if (header->shutdown_mark == 0) return NeededCompanion::None;

  const CopyFound copy = find_copy(files.copy, *header, true, io::DoubleWriteFile::Reading::HeaderAndDirectory);
  // One that cannot be read might hold the last flush: whether it is needed is not known.
  if (copy.error) return std::unexpected(DbError::io(*copy.error));
  const CompanionFacts facts = companion_facts(path, *header, LogFacts{.present = log_present}, copy);
  // The pages are taken as held: where that decides, the copy is needed.
  auto plan = plan_companions(facts, [](uint32_t, uint32_t) { return true; });
  // A plan that refuses the open writes nothing back: those companions keep no open going.
  if (!plan) return NeededCompanion::None;
  switch (plan->action) {
    case CompanionPlan::Action::WriteBack:
    case CompanionPlan::Action::RestoreTorn:
      return NeededCompanion::Copy;
    case CompanionPlan::Action::Trust:
    case CompanionPlan::Action::Unusable:
      return NeededCompanion::None;
  }
  return NeededCompanion::None;
}

}  // namespace norvane::storage
