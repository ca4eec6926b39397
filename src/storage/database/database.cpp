// Creating, opening and destroying a Database; page 0 and the unclean-shutdown mark.
#include "storage/database/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "io/double_write_file.h"
#include "io/file_events.h"
#include "io/unfinished_create.h"
#include "storage/btree/page_codec.h"
#include "storage/database/companion_reading.h"
#include "storage/database/companions.h"
#include "storage/database/file_set.h"
#include "storage/database/password_key.h"
#include "storage/database/record_key.h"
#include "storage/wal/wal_replay_plan.h"
#include "util/clock.h"
#include "util/events.h"
#include "util/named_file.h"
#include "util/platform.h"

namespace norvane::storage {

namespace {

// Removes a file this create made when a later step fails, so a failed create leaves
// nothing behind (and never touches a file it did not make). A removal that fails leaves
// a name the next create of the database clears away (a temporary file, a companion
// without its page file) or a whole database file (after the move), which opens.
class CreatedFileGuard {
 public:
  explicit CreatedFileGuard(std::string path) : path_(std::move(path)) {}
  ~CreatedFileGuard() {
    if (armed_) (void)io::remove_name(path_);
  }
  CreatedFileGuard(const CreatedFileGuard&) = delete;
  CreatedFileGuard& operator=(const CreatedFileGuard&) = delete;
  void keep() { armed_ = false; }
  // The file was moved to `path`.
  void now_named(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
  bool armed_ = true;
};

// The new page file under its temporary name, locked. What a create that died left there
// is cleared away first; a create still running there refuses this one, as a second open
// of a file is refused.
DbResult<io::MmapFile> make_unfinished_file(const DatabaseFileSet& files) {
  const std::string& path = files.page_file;
  const std::string& temporary = files.creating;
  const DbError busy = DbError::locked("Database file '" + path + "' is being created by another handle");
  auto file = io::MmapFile::create(temporary);
  if (!file && file.error().os_errno == EEXIST) {
    auto cleared = io::clear_unfinished_create(path);
    if (!cleared) return std::unexpected(to_db_error(cleared.error()));
    if (*cleared == io::UnfinishedCreate::Foreign) {
      // No error number: the database's own name is free, and must not read as taken.
      return std::unexpected(
          DbError::io("Cannot create database file '" + path + "': " +
                      util::named_file("its temporary file", temporary) + " is in the way; move it aside"));
    }
    if (*cleared == io::UnfinishedCreate::Running) return std::unexpected(busy);
    file = io::MmapFile::create(temporary);
    if (!file && file.error().os_errno == EEXIST) return std::unexpected(busy);  // another create came first
  }
  // Lost the new file to someone clearing away unfinished creates: another create runs.
  if (!file && file.error().kind == io::IoErrorKind::Locked) return std::unexpected(busy);
  if (!file) return std::unexpected(to_db_error(file.error()));
  return std::move(*file);
}

// The header of a new database file, protected by `password` when one is given.
DbResult<DatabaseHeader> new_header(std::optional<std::string_view> password) {
  DatabaseHeader header;
  header.created_at = util::unix_seconds();
  header.modified_at = header.created_at;
  auto token = new_flush_token();
  if (!token) return std::unexpected(token.error());
  header.flush_token = *token;
  if (!password) return header;
  if (auto valid = validate_password(*password); !valid) return std::unexpected(valid.error());
  PasswordSalt salt{};
  if (!util::secure_random_bytes(salt.data(), salt.size())) {
    return std::unexpected(DbError::security("Failed to generate salt"));
  }
  auto key = derive_password_key(*password, salt);
  if (!key) return std::unexpected(key.error());
  header.protection = Protection::Password;
  header.salt = salt;
  header.password_check = password_check_tag(*key);
  return header;
}

DbError double_write_unusable(const std::string& path, const std::string& why) {
  return DbError::io("Database is read-only: its double-write file '" + path + "' cannot be used (" + why +
                     "); reopen the database to write");
}

// A tree page whose stored CRC matches its bytes.
bool page_intact(uint32_t page, std::span<const uint8_t> image) { return btree::PageView::open(page, image).has_value(); }

DbResult<void> check_password(const DatabaseHeader& header, std::optional<std::string_view> password,
                              std::chrono::steady_clock::time_point started) {
  if (!header.is_protected()) {
    if (password) return std::unexpected(DbError::security("Password provided but database is not password-protected"));
    return {};
  }
  if (!password) return std::unexpected(DbError::security("Database is password-protected but no password provided"));
  if (!header.salt) return std::unexpected(DbError::security("Database is password-protected but salt is missing"));
  auto key = derive_password_key(*password, *header.salt);
  if (!key) return std::unexpected(key.error());
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (elapsed_ms > 100) {
    util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                     "Password validation took " + std::to_string(elapsed_ms) + "ms (target: <100ms)");
  }
  if (!header.password_check) {
    util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                     "Protected database has no password check; the password cannot be verified");
    return {};
  }
  if (!password_check_matches(*key, *header.password_check)) {
    return std::unexpected(DbError::wrong_password("Incorrect password"));
  }
  return {};
}

// The highest flush number a checkpoint record of the log carries.
uint64_t last_checkpointed_flush(const WalContents& log) {
  uint64_t flush = 0;
  for (const auto& e : log.records) {
    if (e.op == WalOp::Checkpoint) flush = std::max(flush, e.txn_id);
  }
  return flush;
}

}  // namespace

// The log and the double-write file as an open finds them, read without writing anything,
// and what the open is to do with them.
struct Database::CompanionsAtOpen {
  bool log_present = false;
  std::optional<WalContents> log;
  CopyFound copy;
  CompanionPlan plan;
};

DbResult<Database::CompanionsAtOpen> Database::read_companions(const io::MmapFile& file, const DatabaseHeader& header,
                                                               const std::string& path) {
  CompanionsAtOpen out;
  // A FIFO or device in the log's place fails the open at once rather than being waited
  // on or read. A log that is there but cannot be read (a directory in its place, a read
  // error) may hold acknowledged writes that the file lacks: the open fails rather than
  // serve an older state.
  const DatabaseFileSet files = DatabaseFileSet::of(path);
  bool missing = false;
  auto log = Wal::inspect(files.log, &missing);
  if (!log && !missing) {
    if (log.error().kind == WalErrorKind::NotRegular) return std::unexpected(log.error().to_db_error());
    return std::unexpected(log.error().unreadable_log(files.log));
  }
  out.log_present = !missing;
  if (log) out.log = std::move(*log);

  const LogFacts log_facts{.present = out.log_present,
                           .empty = !out.log || out.log->file_size == 0,
                           .last_checkpointed_flush = out.log ? last_checkpointed_flush(*out.log) : 0};
  out.copy = find_copy(files.copy, header, header.shutdown_mark != 0 || !log_facts.empty);
  const CompanionFacts facts = companion_facts(path, header, log_facts, out.copy);
  auto plan = plan_companions(facts, [&](uint32_t page, uint32_t crc) { return file.stored_page_has_crc(page, crc); });
  if (!plan) return std::unexpected(plan.error());
  out.plan = *plan;
  return out;
}

DbResult<bool> Database::apply_companions(io::MmapFile& file, DatabaseHeader& header, const std::string& path,
                                          const CompanionsAtOpen& companions) {
  const std::string dwb_path = DatabaseFileSet::of(path).copy;
  switch (companions.plan.action) {
    case CompanionPlan::Action::Trust:
    case CompanionPlan::Action::Unusable:
      return false;
    case CompanionPlan::Action::RestoreTorn: {
      auto restored = file.restore_torn_pages(companions.copy.contents, page_intact);
      if (!restored) return std::unexpected(to_db_error(restored.error()));
      if (!restored->empty()) {
        util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                         "Put back " + std::to_string(restored->size()) + " torn page(s) from '" + dwb_path + "'");
      }
      return false;
    }
    case CompanionPlan::Action::WriteBack:
      break;
  }
  // The copy stays as it is until the pages written back are durable: a crash meanwhile
  // makes the next open write the same pages again.
  auto written = file.write_back(companions.copy.contents);
  if (!written) return std::unexpected(to_db_error(written.error()));
  if (written->empty()) return false;
  util::emit_event(util::EventLevel::Info, kDatabaseEventTarget,
                   "Wrote back " + std::to_string(written->size()) + " page(s) of flush " +
                       std::to_string(companions.copy.contents.flush) + " from '" + dwb_path + "'");
  auto again = DatabaseHeader::decode(file.page(0));
  if (!again) return std::unexpected(again.error());
  header = std::move(*again);
  return true;
}

Database::Database(ConstructionKey, std::string path, io::MmapFile file, DatabaseHeader header,
                   std::optional<Wal> wal)
    : path_(std::move(path)),
      wal_(std::move(wal)),
      write_state_(std::chrono::steady_clock::now()),
      header_(std::move(header)),
      file_(std::move(file)),
      btree_(header_.root_page, static_cast<uint32_t>(header_.page_count)),
      flushed_root_(header_.root_page),
      flushed_page_count_(header_.page_count),
      flushed_mark_(header_.shutdown_mark),
      flushed_flush_(header_.last_flush),
      flushed_token_(header_.flush_token),
      length_at_open_(file_.file_len()) {
  btree_.set_first_write_hook([this] { return mark_unclean_shutdown(); });
}

Database::~Database() {
  if (!ready_) {
    // A half-built database (a refused open) writes nothing, and gives back the length its
    // checks and replay added for pages that never left the cache: the file is as the open
    // found it. One that cannot be given back stays as zero pages past the last used one,
    // which no reader reaches (as after a crash).
    (void)file_.cut_back_to(length_at_open_);
    return;
  }
  // No failure here reaches an owner, and none costs a write: a failed sync or flush has
  // made the database read-only, which announces it (a warning event), and leaves the log
  // with every record the pages may lack; a page 0 still marked unclean makes the next open
  // check the tree, as after a crash.
  // After a close's own sync nothing is left to write: a second sync would rewrite the
  // catalogue rows' leaf in place for nothing.
  const bool synced = !(write_state_.changed_since_sync() || file_.dirty_pages() != 0) || sync();
  // Room that cannot be given back stays as zero pages past the last used one, which no
  // reader reaches (as after a crash): dropped. A database that could not sync (read-only)
  // gives it back too: the pages it used stay where they are.
  (void)file_.release_reserve();
  if (!synced) return;  // keep the mark: the next open checks the tree
  if (header_.shutdown_mark == 0) return;
  header_.shutdown_mark = 0;
  if (!write_header()) return;
  // The copy of this flush is all the next session's first open may read: the copy's file
  // keeps that alone.
  file_.next_flush_is_last();
  // A clean mark that does not reach the disk leaves the unclean one there: dropped.
  (void)flush_pages();
}

std::optional<Wal> Database::open_wal(const std::string& path) {
  auto wal = Wal::open(DatabaseFileSet::of(path).log);
  if (!wal) return std::nullopt;
  return std::move(*wal);
}

DbResult<std::unique_ptr<Database>> Database::create(const std::string& path) {
  return create_with_password(path, std::nullopt);
}

DbResult<std::unique_ptr<Database>> Database::create_with_password(const std::string& path,
                                                                   std::optional<std::string_view> password) {
  // The password is checked and its key derived before the file exists, so a refused
  // password leaves nothing behind.
  auto header = new_header(password);
  if (!header) return std::unexpected(header.error());

  // The page file is built under a temporary name and moved to its own only once it is
  // whole: a create cut short by a kill or a power cut leaves no file an open refuses.
  const DatabaseFileSet files = DatabaseFileSet::of(path);
  auto file = make_unfinished_file(files);
  if (!file) return std::unexpected(file.error());
  CreatedFileGuard guard(file->path());
  // Nobody else can put a database at this name while we hold the temporary one, so a
  // name free now stays free for our move (unless something outside this library makes it).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(DbError::name_taken("File exists"));
  if (errno != ENOENT) {
    const int err = errno;
    return std::unexpected(DbError::io_errno(err, std::generic_category().message(err)));
  }

  const std::string page = header->encode_page();
  if (auto w = file->write_page(0, std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size())); !w) {
    return std::unexpected(to_db_error(w.error()));
  }
  if (auto f = file->flush(); !f) return std::unexpected(to_db_error(f.error()));

  // A log or double-write file beside a name that holds no database belongs to another,
  // removed one: its records must never be replayed into this one. They go, durably,
  // before the new file can appear beside them.
  auto cleared = remove_stale_companions(files);
  if (!cleared) return std::unexpected(cleared.error());

  // Without its double-write file no flush could overwrite a page safely: a create that
  // cannot make it fails.
  const std::string& dwb_path = files.copy;
  auto dwb = io::DoubleWriteFile::create(dwb_path);
  if (!dwb) {
    return std::unexpected(to_db_error(dwb.error(), "Cannot create double-write file: "));
  }
  CreatedFileGuard dwb_guard(dwb_path);
  file->attach_double_write(std::move(*dwb), header->created_at);

  // A log that cannot be made leaves a database that refuses writes (see check_writable).
  std::optional<Wal> wal = open_wal(path);
  std::optional<CreatedFileGuard> wal_guard;
  if (wal) wal_guard.emplace(files.log);

  if (auto moved = file->move_to(path); !moved) {
    // Something outside this library may have made the name since it was found free: it
    // stays (a taken name).
    return std::unexpected(to_db_error(moved.error()));
  }
  guard.now_named(path);
  // One folder sync once all three names exist: a power cut then loses none of them.
  if (auto d = io::sync_folder_of(path)) return std::unexpected(DbError::io(d));
  auto db = std::make_unique<Database>(ConstructionKey{}, path, std::move(*file), std::move(*header), std::move(wal));
  // The first sync writes the catalogue rows, as every sync did before they were written
  // only when they changed.
  db->write_state_.rows_never_stored(EngineRow::Catalogue);
  db->ready_ = true;
  guard.keep();
  dwb_guard.keep();
  if (wal_guard) wal_guard->keep();
  return db;
}

DbResult<std::unique_ptr<Database>> Database::open(const std::string& path) {
  return open_impl(path, std::nullopt);
}

DbResult<std::unique_ptr<Database>> Database::open_with_password(const std::string& path,
                                                                 std::optional<std::string_view> password) {
  return open_impl(path, password);
}

DbResult<std::unique_ptr<Database>> Database::open_impl(const std::string& path,
                                                        std::optional<std::string_view> password) {
  const auto started = std::chrono::steady_clock::now();
  auto file = io::MmapFile::open(path);
  if (!file) return std::unexpected(to_db_error(file.error()));
  if (file->file_len() < io::kPageSize) return std::unexpected(DbError::invalid_header());
  auto header = DatabaseHeader::decode(file->page(0));
  if (!header) return std::unexpected(header.error());
  if (auto allowed = check_password(*header, password, started); !allowed) return std::unexpected(allowed.error());

  // Nothing is written before the log and the copy are known to continue this page file.
  auto companions = read_companions(*file, *header, path);
  if (!companions) return std::unexpected(companions.error());
  // From here an open that is refused may have written two repairs a crash requires: the
  // copy's pages written back, and a torn tail cut off the log.
  const bool was_marked = header->shutdown_mark != 0;
  auto wrote_back = apply_companions(*file, *header, path, *companions);
  if (!wrote_back) return std::unexpected(wrote_back.error());
  std::optional<Wal> wal;
  if (companions->log) {
    const std::string log_path = DatabaseFileSet::of(path).log;
    auto opened = Wal::open_inspected(log_path, *companions->log);
    if (!opened) {
      if (opened.error().kind == WalErrorKind::NotRegular) return std::unexpected(opened.error().to_db_error());
      return std::unexpected(opened.error().unreadable_log(log_path));
    }
    wal.emplace(std::move(*opened));
  }
  auto db = std::make_unique<Database>(ConstructionKey{}, path, std::move(*file), std::move(*header), std::move(wal));
  if (companions->log && db->wal_) {
    // What the log held before the open cut a torn tail off it is what the replay reads.
    db->log_read_at_open_ = std::move(*companions->log);
    trim_to(*db->log_read_at_open_, db->wal_->end_offset());
  }
  const bool unclean = was_marked || *wrote_back;
  if (auto checked = db->check_tree_at_open(unclean); !checked) return std::unexpected(checked.error());
  if (auto free = db->load_free_pages(); !free) return std::unexpected(free.error());

  if (auto c = db->load_constraints(); !c) return std::unexpected(c.error());
  if (auto c = db->load_catalogue(); !c) return std::unexpected(c.error());
  // The index definitions are read now (a read failure still fails the open before
  // anything is written) and built after the replay, so replayed records are indexed.
  auto definitions = db->get_raw(kMetadataTable, kIndexesRow);
  if (!definitions) return std::unexpected(definitions.error());

  // After a clean close with an empty log the counts the close wrote stand: a recount
  // would read every record, a page fault per leaf of a large file.
  const bool clean = !unclean && (!db->wal_ || db->wal_->end_offset() == 0);
  auto replayed = db->recover_from_wal();
  if (!replayed) return std::unexpected(replayed.error());
  // Every check that can refuse the open has passed.
  if (auto finished = db->finish_open(std::move(companions->copy.file), companions->copy.error); !finished) {
    return std::unexpected(finished.error());
  }
  if (!clean) db->finish_recovery(*replayed);
  db->apply_index_definitions(*definitions);
  db->ready_ = true;
  // A create of this name that died left its temporary file: it goes now. One that cannot
  // be cleared away is no concern of this database; the next create or open tries again.
  (void)io::clear_unfinished_create(path);
  return db;
}

DbResult<void> Database::check_tree_at_open(bool unclean) {
  // A session that did not close cleanly may have left internal levels that no longer
  // route to the leaf chain; mend them before anything reads through them. After a
  // crash the copy's write-back leaves the pages of one flush, so this finds nothing to
  // rebuild: a rebuild means damage, and is announced.
  if (unclean) {
    auto repaired = btree_.check_and_repair(file_);
    if (!repaired) return std::unexpected(repaired.error());
    if (repaired->rebuilt) {
      util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                       "Rebuilt the internal levels of the tree from its " + std::to_string(repaired->leaves) +
                           " leaves (" + repaired->why + "): " + std::to_string(repaired->pages_written) +
                           " new page(s), root now page " + std::to_string(btree_.root_page()));
    }
    repair_at_open_ = *repaired;
    if (auto h = write_header_for_tree(); !h) return std::unexpected(h.error());
  }
  // A root that cannot be a tree's root (outside the tree, a page of another kind) would
  // make the file open as an empty database. Checked after the mend above, which may
  // move the root of a tree whose last session did not close.
  return btree_.check_root(file_);
}

DbResult<void> Database::finish_open(std::optional<io::DoubleWriteFile> copy, const std::optional<std::string>& copy_error) {
  // Room reserved by an older version in lengths that were not whole pages, and left by a
  // crash, is rounded up: the file is whole pages from here on.
  if (auto whole = file_.round_up_to_whole_pages(); !whole) return std::unexpected(to_db_error(whole.error()));
  bool made_name = false;
  // A log that is there was opened before the replay; only one that is not there and cannot
  // be made leaves the database read-only (it had nothing to replay, and no write could be
  // logged).
  if (!wal_) {
    wal_ = open_wal(path_);
    made_name = wal_.has_value();
  }
  // Without its double-write file no flush could overwrite a page safely: one that cannot
  // be made, opened or read leaves the database read-only, naming it.
  const std::string dwb_path = DatabaseFileSet::of(path_).copy;
  if (copy_error) {
    write_failure_ = double_write_unusable(dwb_path, *copy_error);
  } else if (!copy) {
    auto made = io::DoubleWriteFile::create(dwb_path);
    if (made) {
      copy.emplace(std::move(*made));
      made_name = true;
    } else {
      write_failure_ = double_write_unusable(dwb_path, made.error().message);
    }
  }
  if (copy) file_.attach_double_write(std::move(*copy), header_.created_at);
  // A log or double-write file made by this open has a durable name before anything is
  // written to rely on it.
  if (made_name) {
    if (auto d = io::sync_folder_of(path_)) return std::unexpected(DbError::io(d));
  }
  return {};
}

DbResult<void> Database::write_header() {
  write_state_.something_changed();
  return stage_header_page();
}

DbResult<void> Database::stage_header_page() {
  const std::string page = header_.encode_page();
  auto written = file_.write_page(0, std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
  if (!written) return std::unexpected(to_db_error(written.error()));
  return {};
}

DbResult<void> Database::write_header_for_tree(bool always) {
  const bool moved = btree_.root_page() != header_.root_page || btree_.page_count() != header_.page_count;
  if (!moved && !always) return {};
  header_.root_page = btree_.root_page();
  header_.page_count = btree_.page_count();
  return write_header();
}

DbResult<void> Database::mark_unclean_shutdown() {
  if (header_.shutdown_mark != 0) return {};
  // The tree's pages reach the file only through a flush, which puts the mark on disk
  // before the first rewritten page of this session (see flush_pages).
  header_.shutdown_mark = 1;
  auto written = write_header();
  if (!written) header_.shutdown_mark = 0;
  return written;
}

}  // namespace norvane::storage
